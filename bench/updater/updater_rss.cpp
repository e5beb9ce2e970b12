// Peak resident size of the updater while it downloads a large release archive.
//
// Run by hand (not part of ctest):
//   cmake --build <build> --target updater_rss_bench
//   <build>/bench/updater/updater_rss_bench [MiB]        (default: 1024)
//
// It serves a file of that many MiB from the test update server on 127.0.0.1 and
// runs download_and_install on it in this process, as the shell's update task
// does, into a bundle in a temporary folder. The file is not a signed archive, so
// the update fails after the download; what counts is the peak resident size of
// this process (getrusage) before and after, printed with the bytes received. Only
// calls that every version of the updater offers are used, so that the same file
// measures an older build side by side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "harness.hpp"
#include "runtime/updater/updater.hpp"

using namespace updater_test;

namespace {

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    try {
        TempDir dir;
        const fs::path www = dir.path() / "www";
        const fs::path bundle = dir.path() / "apps" / "Zelvora.app";
        fs::create_directories(www);
        fs::create_directories(bundle / "bin");
        write_file(bundle / "bin" / "zelvora", "program");
        // A file of zeros without disk blocks: the server reads it quickly.
        write_file(www / "blob.bin", "");
        fs::resize_file(www / "blob.bin", static_cast<std::uintmax_t>(mib) << 20);
        write_file(dir.path() / "small", "small");
        const Pki pki = make_pki(dir.path());
        const KeyPair key = make_key_pair(dir.path(), "release");
        const std::string signature = sign_file(key, dir.path() / "small");
        Server server(www, pki, dir.path() / "requests.log");

        rt::updater::Settings settings;
        settings.endpoints = {server.url("/status/204")};
        settings.pubkey = key.public_base64();
        settings.current_version = "1.0.8";
        settings.user_agent = "Zelvora/1.0.8";
        settings.extra_ca_file = pki.ca_cert;
        settings.bundle_override = bundle;
        settings.program_name = "zelvora";
        auto updater = rt::updater::Updater::create(settings);
        if (!updater) throw std::runtime_error(updater.error());
        const rt::updater::Offer offer{"1.0.8", "1.0.9", {}, {}, server.url("/files/blob.bin"), signature};

        const double before = peak_rss_mib();
        std::uint64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        auto result = updater->download_and_install(
            offer, [&](std::uint64_t n, std::optional<std::uint64_t>) { bytes += n; }, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("archive %ld MiB: received %.1f MiB in %.2f s; peak RSS before %.1f MiB, after %.1f MiB\n",
                    mib, bytes / 1048576.0, seconds, before, peak_rss_mib());
        std::printf("update: %s\n", result ? "installed (unexpected)" : result.error().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "updater_rss_bench: %s\n", e.what());
        return 1;
    }
}
