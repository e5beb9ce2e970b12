// Build-time packer: turns files into C++ sources so that nothing is read from
// disk at run time.
//   pack pages <out.cpp> <dir> <name>...   Brotli-compressed local pages
//   pack icon  <out.cpp> <png> [symbol]    a PNG decoded to 8-bit RGBA (kWindowIcon unless named)
//   pack text  <out.cpp> <symbol> <file>   a text file as a std::string_view
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(std::ostream& out, const unsigned char* data, size_t n) {
    out << "\"";
    for (size_t i = 0; i < n; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", data[i]);
        out << buf;
        if (i % 40 == 39) out << "\"\n\"";
    }
    out << "\"";
}

std::string brotli(const std::string& text) {
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const uint8_t*>(text.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

int pages(const std::string& out_path, const std::string& dir, const std::vector<std::string>& names) {
    std::ofstream out(out_path);
    out << "#include \"runtime/context.hpp\"\n\nnamespace zelvora::packaged {\n\n"
        << "extern const rt::PackedPage kPages[] = {\n";
    for (const auto& name : names) {
        std::string data = brotli(read_file(dir + "/" + name));
        out << "    {\"/" << name << "\", std::string_view(";
        write_bytes(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        out << ", " << data.size() << ")},\n";
    }
    out << "};\nextern const std::size_t kPageCount = " << names.size() << ";\n\n}  // namespace zelvora::packaged\n";
    return out ? 0 : 1;
}

int icon(const std::string& out_path, const std::string& png, const std::string& symbol) {
    GError* err = nullptr;
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), &err);
    if (!pix) {
        std::cerr << "pack: " << png << ": " << err->message << "\n";
        return 1;
    }
    if (!gdk_pixbuf_get_has_alpha(pix)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
        g_object_unref(pix);
        pix = with_alpha;
    }
    const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    std::vector<unsigned char> rgba;
    rgba.reserve(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) rgba.insert(rgba.end(), px + y * stride, px + y * stride + w * 4);
    std::ofstream out(out_path);
    out << "#include \"runtime/context.hpp\"\n\nnamespace zelvora::packaged {\n\n"
        << "static const char kIconPixels[] = ";
    write_bytes(out, rgba.data(), rgba.size());
    out << ";\nextern const rt::Icon " << symbol << "{" << w << ", " << h
        << ", std::string_view(kIconPixels, " << rgba.size() << ")};\n\n}  // namespace zelvora::packaged\n";
    g_object_unref(pix);
    return out ? 0 : 1;
}

int text(const std::string& out_path, const std::string& symbol, const std::string& file) {
    std::string data = read_file(file);
    std::ofstream out(out_path);
    out << "#include <string_view>\n\nnamespace zelvora::packaged {\n\nextern const std::string_view " << symbol
        << "(";
    write_bytes(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    out << ", " << data.size() << ");\n\n}  // namespace zelvora::packaged\n";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 3 && args[0] == "pages")
            return pages(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
        if ((args.size() == 3 || args.size() == 4) && args[0] == "icon")
            return icon(args[1], args[2], args.size() == 4 ? args[3] : "kWindowIcon");
        if (args.size() == 4 && args[0] == "text") return text(args[1], args[2], args[3]);
    } catch (const std::exception& e) {
        std::cerr << "pack: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: pack pages|icon|text ...\n";
    return 2;
}
