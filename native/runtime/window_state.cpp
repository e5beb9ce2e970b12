#include "runtime/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace rt {
namespace {

// A state file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kMaxStateBytes = 4096;
// Coordinates beyond any real arrangement of monitors.
constexpr long long kMaxCoordinate = 1'000'000;
constexpr long long kMaxSize = 100'000;

Result<int> member_int(const nlohmann::json& object, const char* name, long long low, long long high) {
    const auto& v = object.at(name);
    if (!v.is_number_integer()) return error(std::string("\"") + name + "\" is not an integer");
    long long n = 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(high)) return error(std::string("\"") + name + "\" is out of range");
        n = static_cast<long long>(u);
    } else {
        n = v.get<long long>();
    }
    if (n < low || n > high) return error(std::string("\"") + name + "\" is out of range");
    return static_cast<int>(n);
}

long long overlap(const ScreenRect& a, int x, int y, int w, int h) {
    const long long left = std::max<long long>(a.x, x), right = std::min<long long>(1LL * a.x + a.width, 1LL * x + w);
    const long long top = std::max<long long>(a.y, y), bottom = std::min<long long>(1LL * a.y + a.height, 1LL * y + h);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

}  // namespace

Result<WindowGeometry> parse_window_geometry(std::string_view text) {
    if (text.size() > kMaxStateBytes) return error("the window state is larger than " + std::to_string(kMaxStateBytes) + " bytes");
    nlohmann::json doc;
    // Duplicate members are refused: the parser's callback sees every key of the object.
    std::vector<std::string> keys;
    bool duplicate = false;
    auto seen = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && d == 1) {
            const auto key = parsed.get<std::string>();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = true;
            keys.push_back(key);
        }
        return true;
    };
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), seen);
    } catch (const nlohmann::json::exception& e) {
        return error(std::string("the window state is not JSON: ") + e.what());
    }
    if (!doc.is_object()) return error("the window state is not a JSON object");
    if (duplicate) return error("the window state names a member twice");
    static constexpr const char* kMembers[] = {"x", "y", "width", "height", "maximized"};
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        if (std::find(std::begin(kMembers), std::end(kMembers), key) == std::end(kMembers))
            return error("the window state has an unknown member \"" + key + "\"");
    }
    for (const char* name : kMembers)
        if (!doc.contains(name)) return error(std::string("the window state lacks \"") + name + "\"");
    WindowGeometry g;
    auto x = member_int(doc, "x", -kMaxCoordinate, kMaxCoordinate);
    if (!x) return std::move(x).take_error();
    auto y = member_int(doc, "y", -kMaxCoordinate, kMaxCoordinate);
    if (!y) return std::move(y).take_error();
    auto w = member_int(doc, "width", 1, kMaxSize);
    if (!w) return std::move(w).take_error();
    auto h = member_int(doc, "height", 1, kMaxSize);
    if (!h) return std::move(h).take_error();
    if (!doc.at("maximized").is_boolean()) return error("\"maximized\" is not true or false");
    g.x = *x;
    g.y = *y;
    g.width = *w;
    g.height = *h;
    g.maximized = doc.at("maximized").get<bool>();
    return g;
}

std::string format_window_geometry(const WindowGeometry& g) {
    nlohmann::ordered_json doc;
    doc["x"] = g.x;
    doc["y"] = g.y;
    doc["width"] = g.width;
    doc["height"] = g.height;
    doc["maximized"] = g.maximized;
    return doc.dump() + "\n";
}

Result<WindowGeometry> load_window_geometry(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return error("cannot read " + file.string() + ": " + (ec ? ec.message() : "not a regular file"));
    std::ifstream in(file, std::ios::binary);
    if (!in) return error("cannot read " + file.string() + ": " + std::strerror(errno));
    std::string text;
    text.resize(kMaxStateBytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    if (in.bad()) return error("cannot read " + file.string());
    text.resize(std::size_t(in.gcount()));
    auto parsed = parse_window_geometry(text);
    if (!parsed) return error(file.string() + ": " + parsed.error());
    return parsed;
}

Status save_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return error("cannot create " + file.parent_path().string() + ": " + ec.message());
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return error("cannot write " + file.string() + ": " + std::strerror(errno));
    const std::string text = format_window_geometry(geometry);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const int write_errno = done == text.size() ? 0 : (errno ? errno : EIO);
    const bool synced = write_errno == 0 && ::fsync(fd) == 0;
    const int sync_errno = synced ? 0 : errno;
    ::close(fd);
    if (write_errno || !synced || std::rename(pattern.c_str(), file.c_str()) != 0) {
        const int err = write_errno ? write_errno : sync_errno ? sync_errno : errno;
        ::unlink(pattern.c_str());
        return error("cannot write " + file.string() + ": " + std::strerror(err));
    }
    return {};
}

std::optional<WindowPlacement> fit_window_geometry(const WindowGeometry& saved,
                                                   const std::vector<ScreenRect>& work_areas, int frame_w,
                                                   int frame_h) {
    if (work_areas.empty()) return std::nullopt;
    const int outer_w = saved.width + frame_w, outer_h = saved.height + frame_h;
    const ScreenRect* best = nullptr;
    long long best_overlap = 0;
    for (const auto& area : work_areas) {
        const long long o = overlap(area, saved.x, saved.y, outer_w, outer_h);
        if (o > best_overlap) {
            best_overlap = o;
            best = &area;
        }
    }
    const ScreenRect& area = best ? *best : work_areas.front();
    WindowPlacement out;
    out.maximized = saved.maximized;
    out.width = std::max(1, std::min(saved.width, area.width - frame_w));
    out.height = std::max(1, std::min(saved.height, area.height - frame_h));
    if (best) {
        const int w = out.width + frame_w, h = out.height + frame_h;
        const int x = std::clamp(saved.x, area.x, std::max(area.x, area.x + area.width - w));
        const int y = std::clamp(saved.y, area.y, std::max(area.y, area.y + area.height - h));
        out.position = std::make_pair(x, y);
    }
    return out;
}

}  // namespace rt
