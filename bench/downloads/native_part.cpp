// The native part of saving a download, side by side with a plain file write.
//
// Run by hand (not part of ctest), on a display (the real GTK backend finds the
// Downloads folder):
//   cmake --build <build> --target downloads_native_bench
//   tests/on_display.sh <build>/bench/downloads/downloads_native_bench [runs] [folder]
// (defaults: 7 runs; the folder defaults to a fresh one under /tmp and is used as the
// home folder, so files land in <folder>/Downloads).
//
// For 1, 16 and 64 MiB of random bytes it builds the message text the page sends
// (JSON.stringify of {cmd, args: {bytes: [...], filename}}), then, alternating, several
// times each:
//   native:  rt::parse_ipc_message (packs the byte array) + the dispatcher's argument
//            extraction + save_download_bytes (folder lookup, name, exclusive create,
//            write, close), exactly what the shell does between receiving a message
//            and answering it;
//   plain:   open + write + close of the same bytes to a new file in the same folder.
// It prints the medians, the native part's split (parse / extract and save) and the
// ratio native / plain.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "runtime/ipc_message.hpp"
#include "src/app_context.hpp"
#include "src/commands.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string message_text(const std::vector<std::uint8_t>& bytes) {
    std::string text = R"({"cmd":"save_download_bytes","args":{"bytes":[)";
    text.reserve(bytes.size() * 4 + 100);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(bytes[i]);
    }
    text += R"(],"filename":"bench.bin"}})";
    return text;
}

void plain_write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::perror("open"), std::exit(1);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) std::perror("write"), std::exit(1);
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) std::perror("close"), std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    fs::path home;
    if (argc > 2) {
        home = argv[2];
    } else {
        std::string templ = "/tmp/zelvora-dl-bench-XXXXXX";
        if (!mkdtemp(templ.data())) return std::perror("mkdtemp"), 1;
        home = templ;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const fs::path downloads = home / "Downloads";

    auto context = zelvora::build_app_context();
    if (!context) return std::fprintf(stderr, "context: %s\n", context.error().c_str()), 1;
    rt::Builder builder;
    builder.service(std::make_unique<rt::UrlOpener>(true));
    auto built = builder.build(std::move(*context), rt::make_default_backend());
    if (!built) return std::fprintf(stderr, "app: %s\n", built.error().c_str()), 1;
    rt::App& app = **built;

    std::printf("folder %s, %d runs each, medians in ms\n", downloads.c_str(), runs);
    std::printf("%6s %10s %9s %9s %9s %9s %7s\n", "MiB", "JSON MB", "parse", "save", "native", "plain", "ratio");
    std::mt19937 gen(42);
    for (const std::size_t mib : {1, 16, 64}) {
        std::vector<std::uint8_t> bytes(mib << 20);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
        const std::string text = message_text(bytes);
        std::vector<double> parse_ms, save_ms, native_ms, plain_ms;
        for (int run = 0; run < runs; ++run) {
            fs::remove_all(downloads);
            fs::create_directories(downloads);

            auto t0 = Clock::now();
            auto message = rt::parse_ipc_message(text);
            if (!message) return std::fprintf(stderr, "parse: %s\n", message.error().c_str()), 1;
            const double parsed = ms_since(t0);
            auto t1 = Clock::now();
            std::string answer;
            {
                rt::InvokeRequest request{std::move(message->command), std::move(message->args), std::nullopt, "main",
                                          "main", {}, rt::Responder(&app, [&](std::string r) { answer = std::move(r); })};
                zelvora::dispatch_command(app, request);
            }
            const double saved = ms_since(t1);
            const double total = ms_since(t0);
            if (answer.find("\"ok\"") == std::string::npos) return std::fprintf(stderr, "save: %s\n", answer.c_str()), 1;
            if (fs::file_size(downloads / "bench.bin") != bytes.size()) return std::fprintf(stderr, "short file\n"), 1;

            auto t2 = Clock::now();
            plain_write(downloads / "plain.bin", bytes);
            const double plain = ms_since(t2);

            parse_ms.push_back(parsed);
            save_ms.push_back(saved);
            native_ms.push_back(total);
            plain_ms.push_back(plain);
        }
        const double native = median(native_ms), plain = median(plain_ms);
        std::printf("%6zu %10.1f %9.2f %9.2f %9.2f %9.2f %7.2f\n", mib, text.size() / 1e6, median(parse_ms),
                    median(save_ms), native, plain, native / plain);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(downloads, ec);
    if (argc <= 2) fs::remove_all(home, ec);  // the toolkit may keep a cache mount there
    return 0;
}
