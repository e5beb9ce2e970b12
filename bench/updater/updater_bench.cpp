// Updater throughput against the reference tools.
//
// Run by hand (not part of ctest):
//   cmake --build <build> --target updater_bench
//   <build>/bench/updater/updater_bench [runs] [MiB]        (defaults: 5 runs, 64 MiB)
//
// It makes a CA and server certificate (openssl), a minisign key pair, a release
// archive of incompressible data (tar + gzip) and its signature, and starts the
// test update server on 127.0.0.1. Then, alternating, several times each:
//   updater:   Updater::create + check (release document) + download (to a file beside
//              the bundle, hashed as it arrives) + verify, in process, a fresh updater each run
//   reference: `curl` downloading the same archive to a file + `minisign -V` verifying it;
//              curl trusts the same certificates as the updater (system bundle + test CA)
// and prints every time, the medians and the ratio updater / reference (target: <= 1.2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "runtime/updater/http.hpp"
#include "runtime/updater/updater.hpp"

using namespace updater_test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int mib = argc > 2 ? std::atoi(argv[2]) : 64;
    try {
        TempDir dir;
        const fs::path www = dir.path() / "www";
        const fs::path app = dir.path() / "stage" / "Zelvora.app";
        fs::create_directories(www);
        fs::create_directories(app / "bin");
        write_file(app / "bin" / "zelvora", "program");
        // Incompressible content, so that the archive is as large as the payload.
        if (run({"/bin/sh", "-c", "head -c " + std::to_string(mib) + "M /dev/urandom > '" +
                                      (app / "payload").string() + "'"}) != 0)
            throw std::runtime_error("cannot make the payload");
        const fs::path archive = www / "Zelvora.app.tar.gz";
        if (run({tools().tar, "-czf", archive, "-C", app.parent_path(), "Zelvora.app"}) != 0)
            throw std::runtime_error("tar failed");
        const Pki pki = make_pki(dir.path());
        const KeyPair key = make_key_pair(dir.path(), "release");
        const std::string signature = sign_file(key, archive);
        const fs::path sig_file = archive.string() + ".minisig";
        Server server(www, pki, dir.path() / "requests.log");
        const std::string archive_url = server.url("/files/Zelvora.app.tar.gz");
        write_file(www / "release.json",
                   nlohmann::json{{"version", "1.0.9"}, {"url", archive_url}, {"signature", signature}}.dump());

        rt::updater::Settings settings;
        settings.endpoints = {server.url("/files/release.json")};
        settings.pubkey = key.public_base64();
        settings.current_version = "1.0.8";
        settings.user_agent = "Zelvora/1.0.8";
        settings.extra_ca_file = pki.ca_cert;

        const std::string curl = std::getenv("CURL") ? std::getenv("CURL") : "/usr/bin/curl";
        const fs::path fetched = dir.path() / "fetched.tar.gz";
        // curl trusts the same certificates as the updater: the system's and the test CA.
        const fs::path trusted = dir.path() / "trusted.pem";
        write_file(trusted, read_file(rt::updater::http::system_ca_bundle_path()) + "\n" + read_file(pki.ca_cert));
        std::printf("archive: %.1f MiB, %d runs each\n", fs::file_size(archive) / 1048576.0, runs);

        std::vector<double> ours, reference;
        for (int i = 0; i < runs; ++i) {
            // A fresh updater each time, as in the application: no connection or
            // certificate state carried over from the previous run.
            auto start = Clock::now();
            auto updater = rt::updater::Updater::create(settings);
            if (!updater) throw std::runtime_error(updater.error());
            auto offer = updater->check();
            if (!offer || !offer->has_value()) throw std::runtime_error("check gave no offer");
            const double t_check = seconds_since(start);
            std::uint64_t bytes = 0;
            auto data = updater->download(
                **offer, [&](std::uint64_t n, std::optional<std::uint64_t>) { bytes += n; }, nullptr);
            if (!data) throw std::runtime_error(data.error());
            if (auto verified = updater->verify(**offer, *data); !verified) throw std::runtime_error(verified.error());
            ours.push_back(seconds_since(start));
            if (bytes != fs::file_size(archive)) throw std::runtime_error("chunk lengths do not add up");
            std::printf("  updater steps: create + check %.3f s, download + verify %.3f s\n", t_check, ours.back() - t_check);

            start = Clock::now();
            if (run({curl, "-sS", "--fail", "--cacert", trusted, "-o", fetched, archive_url}) != 0)
                throw std::runtime_error("curl failed");
            const double t_curl = seconds_since(start);
            if (run({tools().minisign, "-V", "-q", "-p", key.public_file, "-x", sig_file, "-m", fetched}) != 0)
                throw std::runtime_error("minisign -V failed");
            reference.push_back(seconds_since(start));
            std::printf("  reference steps: curl %.3f s, minisign %.3f s\n", t_curl, reference.back() - t_curl);
            fs::remove(fetched);
            std::printf("run %d: updater %.3f s, curl + minisign %.3f s\n", i + 1, ours.back(), reference.back());
        }
        const double a = median(ours), b = median(reference);
        std::printf("median: updater %.3f s, curl + minisign %.3f s, ratio %.2fx\n", a, b, a / b);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "updater_bench: %s\n", e.what());
        return 1;
    }
}
