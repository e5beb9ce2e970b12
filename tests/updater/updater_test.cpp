// The updater service against a local HTTPS update server on 127.0.0.1: a CA and
// certificate made with the openssl tool, releases signed with the minisign tool,
// archives made with the tar tool.
#include "runtime/updater/updater.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/rollout.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;
using nlohmann::json;

const std::string kArch = running_platform().arch;

// Shared by all tests of this program: made once, removed at the end.
struct World {
    TempDir dir;
    fs::path www = dir.path() / "www";
    Pki pki;
    KeyPair key, other_key;
    std::unique_ptr<Server> server;
    std::string archive;  // the good release, bytes
    std::string sig, legacy_sig, other_sig, traversal_sig;
    // Signatures of the good release whose trusted comments name other versions, or none.
    std::string unversioned_sig, older_sig, prerelease_sig, v_tab_sig, legacy_older_sig;
    // ... and ones whose version carries build metadata, which never orders versions.
    std::string build_sig, prerelease_build_sig, legacy_build_sig;

    World() {
        fs::create_directories(www);
        pki = make_pki(dir.path());
        key = make_key_pair(dir.path(), "release");
        other_key = make_key_pair(dir.path(), "other");

        make_release_archive(dir.path() / "stage", release_program(), 3 * 1024 * 1024,
                             www / "Zelvora.app.tar.gz");
        archive = read_file(www / "Zelvora.app.tar.gz");
        sig = sign_file(key, www / "Zelvora.app.tar.gz");
        legacy_sig = sign_file(key, www / "Zelvora.app.tar.gz", /*legacy=*/true);
        other_sig = sign_file(other_key, www / "Zelvora.app.tar.gz");
        const fs::path good = www / "Zelvora.app.tar.gz";
        unversioned_sig = sign_file(key, good, false, "zelvora release 1.0.9");
        older_sig = sign_file(key, good, false, "zelvora release version:1.0.7");
        prerelease_sig = sign_file(key, good, false, "version:1.0.9-beta");
        v_tab_sig = sign_file(key, good, false, "zelvora\tversion:v1.0.9\tstable");
        legacy_older_sig = sign_file(key, good, true, "version:1.0.7");
        build_sig = sign_file(key, good, false, "zelvora release version:1.0.9+b.7");
        prerelease_build_sig = sign_file(key, good, false, "version:1.0.9-beta+b.7");
        legacy_build_sig = sign_file(key, good, true, "version:v1.0.9+exp.sha.5114f85");
        // Larger than the maximum the tests set (kMax).
        write_file(www / "big.bin", std::string(5u << 20, 'x'));

        const json evil = json::array({{{"name", "Zelvora.app/bin/zelvora"}, {"type", "file"}, {"data", "evil"}},
                                       {{"name", "Zelvora.app/../../planted"}, {"type", "file"}, {"data", "evil"}}});
        if (run({tools().python, tools().archive_script, www / "traversal.tar.gz"}, nullptr, evil.dump()) != 0)
            throw std::runtime_error("make_archive failed");
        traversal_sig = sign_file(key, www / "traversal.tar.gz");

        server = std::make_unique<Server>(www, pki, dir.path() / "requests.log");
    }
};

World* world = nullptr;

constexpr std::uint64_t kMax = 4u << 20;

// What an archive file holds.
std::string contents(const ArchiveFile& file) {
    std::string out(file.size(), '\0');
    EXPECT_EQ(pread(file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// The files this process holds open that have no name (any more): "<folder>/#<n> (deleted)".
std::vector<std::string> open_unnamed_files() {
    std::vector<std::string> out;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.ends_with(" (deleted)")) out.push_back(target);
    }
    return out;
}

class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!world) world = new World();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    Settings settings(std::vector<std::string> endpoints) const {
        Settings s;
        s.endpoints = std::move(endpoints);
        s.pubkey = world->key.public_base64();
        s.current_version = "1.0.8";
        s.user_agent = "Zelvora/1.0.8";
        s.extra_ca_file = world->pki.ca_cert;
        s.bundle_override = bundle_;
        s.program_name = "zelvora";
        s.max_archive_bytes = kMax;
        return s;
    }
    Updater make(std::vector<std::string> endpoints) const {
        auto u = Updater::create(settings(std::move(endpoints)));
        if (!u.ok()) throw std::runtime_error(u.error());
        return std::move(u).value();
    }
    // Serves `doc` and returns its address.
    std::string publish(const std::string& name, const json& doc) const {
        write_file(world->www / name, doc.dump());
        return world->server->url("/files/" + name);
    }
    std::string archive_url(const std::string& route = "files", const std::string& name = "Zelvora.app.tar.gz") const {
        return world->server->url("/" + route + "/" + name);
    }
    Offer offer(const std::string& url, const std::string& signature) const {
        return Offer{"1.0.8", "1.0.9", std::nullopt, std::nullopt, url, signature};
    }

    void SetUp() override {
        apps_ = bundle_dir_.path() / "apps";
        bundle_ = apps_ / "Zelvora.app";
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", "old program");
    }
    bool old_bundle_in_place() const {
        return read_file(bundle_ / "bin" / "zelvora") == "old program" &&
               std::distance(fs::directory_iterator(apps_), fs::directory_iterator()) == 1;
    }

    TempDir bundle_dir_;
    fs::path apps_, bundle_;
};

TEST_F(UpdaterTest, CreateRefusesSettingsItCannotUse) {
    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"no endpoint", [](Settings& s) { s.endpoints.clear(); }, "no update endpoint is configured"},
        {"http endpoint", [](Settings& s) { s.endpoints = {"http://127.0.0.1/{{target}}"}; }, "is not an https URL"},
        {"second endpoint http", [](Settings& s) { s.endpoints.push_back("http://127.0.0.1/"); }, "is not an https URL"},
        {"not a URL", [](Settings& s) { s.endpoints = {"https://"}; }, "is not an https URL"},
        {"version", [](Settings& s) { s.current_version = "1.0"; }, "the current version cannot be used: "},
        {"key", [](Settings& s) { s.pubkey = "bm90IGEga2V5"; }, "invalid minisign public key"},
        {"key not Base64", [](Settings& s) { s.pubkey = "%%%"; }, "invalid public key"},
        {"extra CA missing", [](Settings& s) { s.extra_ca_file = "/nonexistent/ca.pem"; }, "cannot read the extra CA file"},
        {"extra CA not PEM", [](Settings& s) { s.extra_ca_file = world->pki.server_key; }, "holds no PEM certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = settings({"https://127.0.0.1/{{target}}/{{arch}}/{{current_version}}"});
        ASSERT_TRUE(Updater::create(s).ok());
        c.change(s);
        auto u = Updater::create(s);
        ASSERT_FALSE(u.ok());
        EXPECT_NE(u.error().find(c.error), std::string::npos) << u.error();
    }
}

// The endpoint and public key the build compiles in must be usable settings, or
// the application would fail to start.
TEST(UpdaterBuildSettings, AreUsable) {
    Settings s;
    s.endpoints = {ZELVORA_UPDATER_ENDPOINT};
    s.pubkey = ZELVORA_UPDATER_PUBKEY;
    s.current_version = "1.0.8";
    s.user_agent = "Zelvora/1.0.8";
    auto u = Updater::create(s);
    EXPECT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(fill_endpoint(ZELVORA_UPDATER_ENDPOINT, "1.0.8", {"linux", "x86_64", "app"}).find("{{"),
              std::string::npos);
}

TEST_F(UpdaterTest, CheckRequestCarriesPlaceholdersAcceptAndUserAgent) {
    const std::string endpoint = world->server->url(
        "/status/204/{{target}}/{{arch}}/{{current_version}}?channel=prod&bundle_type={{bundle_type}}"
        "&again=%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-%7B%7Bbundle_type%7D%7D-%7B%7Bcurrent_version%7D%7D");
    const std::size_t before = world->server->requests().size();
    auto r = make({endpoint}).check();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value());
    const auto requests = world->server->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const json req = json::parse(requests.back());
    EXPECT_EQ(req["path"], "/status/204/linux/" + kArch + "/1.0.8?channel=prod&bundle_type=app&again=linux-" + kArch +
                               "-app-1.0.8");
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"]["user-agent"], "Zelvora/1.0.8");
    for (const char* h : {"proxy-authorization", "authorization", "cookie", "accept-encoding"})
        EXPECT_FALSE(req["headers"].contains(h)) << h;
}

TEST_F(UpdaterTest, CheckAnswersFromTheReleaseDocument) {
    const std::string url = archive_url();
    auto one = [&](json extra) {
        json d = {{"version", "1.0.9"}, {"url", url}, {"signature", world->sig}};
        d.update(extra);
        return d;
    };
    auto entry = [&](const std::string& u) { return json{{"url", u}, {"signature", world->sig}}; };
    const std::string kind_key = "linux-" + kArch + "-app", plain_key = "linux-" + kArch;
    const std::string not_found = "none of the platform keys `" + kind_key + "`, `" + plain_key +
                                  "` was found in the response's `platforms` object";
    struct Case {
        const char* what;
        json doc;
        const char* version;       // offered version; "" for no offer
        std::string offered_url;   // checked when offered
        std::string error;         // exact error, or a prefix ending in ": "
    };
    const Case cases[] = {
        {"form one, newer", one({{"notes", "Fixes"}, {"pub_date", "2024-05-01T10:00:00+02:00"}}), "1.0.9", url, ""},
        {"form one, v-prefixed", one({{"version", "v1.0.9"}}), "1.0.9", url, ""},
        {"form one, pre-release of a newer version", one({{"version", "1.0.9-beta.1"}}), "1.0.9-beta.1", url, ""},
        {"form one, same version", one({{"version", "1.0.8"}}), "", "", ""},
        {"form one, pre-release of the same version", one({{"version", "1.0.8-beta"}}), "", "", ""},
        {"form one, same version with build metadata", one({{"version", "1.0.8+rebuild"}}), "", "", ""},
        {"form one, older", one({{"version", "v1.0.7"}}), "", "", ""},
        {"form two, kind key preferred",
         json{{"version", "1.0.9"}, {"platforms", {{plain_key, entry("https://127.0.0.1/plain")}, {kind_key, entry(url)}}}},
         "1.0.9", url, ""},
        {"form two, target-arch key",
         json{{"version", "1.0.9"}, {"platforms", {{plain_key, entry(url)}, {"darwin-aarch64-app", entry("https://x/d")}}}},
         "1.0.9", url, ""},
        {"form two, other platforms only",
         json{{"version", "1.0.9"}, {"platforms", {{"darwin-aarch64", entry(url)}, {"linux-riscv32", entry(url)}}}},
         "", "", not_found},
        {"form two, other platforms only and not newer",
         json{{"version", "1.0.8"}, {"platforms", {{"darwin-aarch64", entry(url)}}}}, "", "", not_found},
        {"missing url", json{{"version", "1.0.9"}, {"signature", world->sig}}, "", "",
         "the `url` field was not set on the updater response"},
        {"missing signature", json{{"version", "1.0.9"}, {"url", url}}, "", "",
         "the `signature` field was not set on the updater response"},
        {"bad pub_date", one({{"pub_date", "2024-02-30T10:00:00Z"}}), "", "", "invalid value for `pub_date`: "},
        {"bad version", one({{"version", "1.0.9.1"}}), "", "", "invalid value for `version`: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make({publish("doc" + std::to_string(n++) + ".json", c.doc)}).check();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            if (c.error.size() > 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0)
                EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            else
                EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        if (std::string(c.version).empty()) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        const Offer& o = **r;
        EXPECT_EQ(o.current_version, "1.0.8");
        EXPECT_EQ(o.version, c.version);
        EXPECT_EQ(o.url, c.offered_url);
        EXPECT_EQ(o.signature, world->sig);
        if (c.doc.contains("notes")) {
            EXPECT_EQ(o.notes, c.doc["notes"].get<std::string>());
            EXPECT_EQ(o.pub_date, c.doc["pub_date"].get<std::string>());
        }
    }
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpointAfterAFailure) {
    const std::string doc = publish("next.json", json{{"version", "1.0.9"}, {"url", archive_url()}, {"signature", world->sig}});
    // A port nobody listens on: the server's own port after it is known to be taken
    // would be unreliable, so use port 1 on loopback (privileged, not served here).
    const std::string unreachable = "https://127.0.0.1:1/update";
    struct Case {
        const char* what;
        std::vector<std::string> endpoints;
        bool offered;
        std::string error;  // exact, or a substring when `contains`
        bool contains;
    };
    const Case cases[] = {
        {"500 then a document", {world->server->url("/status/500"), doc}, true, "", false},
        {"unreachable then a document", {unreachable, doc}, true, "", false},
        {"404 then 204", {world->server->url("/status/404"), world->server->url("/status/204")}, false, "", false},
        {"only bad statuses", {world->server->url("/status/500"), world->server->url("/status/404")}, false,
         "Could not fetch a valid release JSON from the remote", false},
        {"one 503", {world->server->url("/status/503")}, false, "Could not fetch a valid release JSON from the remote", false},
        {"unreachable", {unreachable}, false, "request to " + unreachable + " failed: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make(c.endpoints).check();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            if (c.contains)
                EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            else
                EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), c.offered);
    }
}

TEST_F(UpdaterTest, CertificatesAreVerified) {
    // Without the test CA the local server's certificate is not trusted.
    Settings s = settings({world->server->url("/status/204")});
    s.extra_ca_file.clear();
    auto u = Updater::create(s);
    ASSERT_TRUE(u.ok()) << u.error();
    auto r = u->check();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();

    // localhost is one of the names the certificate carries.
    r = make({"https://localhost:" + std::to_string(world->server->port()) + "/status/204"}).check();
    EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(UpdaterTest, ProxiesFromTheEnvironmentAreNotUsed) {
    // A proxy on a loopback port nobody serves: a request through it would fail.
    struct EnvGuard {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        void set(const char* name, const char* value) {
            const char* old = getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        ~EnvGuard() {
            for (const auto& [name, value] : saved) {
                if (value) setenv(name.c_str(), value->c_str(), 1);
                else unsetenv(name.c_str());
            }
        }
    } env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, "http://127.0.0.1:1");
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, nullptr);
    auto r = make({world->server->url("/status/204")}).check();
    EXPECT_TRUE(r.ok()) << r.error();
    std::uint64_t sum = 0;
    auto data = make({world->server->url("/status/204")})
                    .download(offer(archive_url(), world->sig),
                              [&](std::uint64_t len, std::optional<std::uint64_t>) { sum += len; }, nullptr);
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(sum, world->archive.size());
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkAndTheAnnouncedTotal) {
    struct Case {
        const char* route;
        bool announced;
    };
    for (const Case& c : {Case{"files", true}, Case{"chunked", false}}) {
        SCOPED_TRACE(c.route);
        std::uint64_t sum = 0, chunks = 0, finishes = 0, finish_after = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        std::vector<std::string> unnamed_during;
        auto data = make({world->server->url("/status/204")})
                        .download(offer(archive_url(c.route), world->sig),
                                  [&](std::uint64_t len, std::optional<std::uint64_t> total) {
                                      sum += len;
                                      if (++chunks == 1) unnamed_during = open_unnamed_files();
                                      totals.push_back(total);
                                  },
                                  [&] {
                                      ++finishes;
                                      finish_after = chunks;
                                  });
        ASSERT_TRUE(data.ok()) << data.error();
        EXPECT_EQ(contents(*data), world->archive);
        EXPECT_EQ(sum, world->archive.size());
        EXPECT_GT(chunks, 1u);
        // It arrives in a file without a name beside the bundle, and nothing is named there.
        ASSERT_EQ(unnamed_during.size(), 1u);
        EXPECT_EQ(fs::path(unnamed_during[0]).parent_path(), apps_);
        EXPECT_TRUE(old_bundle_in_place());
        EXPECT_EQ(finishes, 1u);
        EXPECT_EQ(finish_after, chunks) << "the finish observer comes after the last chunk";
        for (const auto& t : totals) {
            if (c.announced)
                EXPECT_EQ(t, std::optional<std::uint64_t>(world->archive.size()));
            else
                EXPECT_FALSE(t.has_value());
        }
    }
}

// The update's connections are closed with the update: none is handed to a
// program the shell starts meanwhile (the web view's processes), which would keep
// it open for as long as it lives.
TEST_F(UpdaterTest, ConnectionsAreNotInheritedByStartedPrograms) {
    std::size_t connections = 0;
    std::set<int> inherited;
    auto s = make({world->server->url("/status/204")})
                 .download_and_install(offer(archive_url(), world->sig),
                                       [&](std::uint64_t, std::optional<std::uint64_t>) {
                                           for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                                               const int fd = std::stoi(entry.path().filename().string());
                                               int domain = 0;
                                               socklen_t length = sizeof domain;
                                               if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
                                                   (domain != AF_INET && domain != AF_INET6))
                                                   continue;
                                               ++connections;
                                               if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inherited.insert(fd);
                                           }
                                       },
                                       [] {});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_GT(connections, 0u);
    EXPECT_EQ(inherited, std::set<int>{}) << "connections a started program would keep";
}

TEST_F(UpdaterTest, DownloadWithABadStatusFails) {
    const std::size_t before = world->server->requests().size();
    for (const char* route : {"/status/404", "/status/500", "/files/missing.tar.gz"}) {
        SCOPED_TRACE(route);
        std::uint64_t chunks = 0, finishes = 0;
        auto s = make({world->server->url("/status/204")})
                     .download_and_install(offer(world->server->url(route), world->sig),
                                           [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; },
                                           [&] { ++finishes; });
        ASSERT_FALSE(s.ok());
        const std::string status = std::string(route).find("500") != std::string::npos ? "500" : "404";
        EXPECT_EQ(s.error(), "Download request failed with status: " + status);
        EXPECT_EQ(chunks, 0u);
        EXPECT_EQ(finishes, 0u);
        EXPECT_TRUE(old_bundle_in_place());
    }
    const auto requests = world->server->requests();
    ASSERT_EQ(requests.size(), before + 3);
    const json req = json::parse(requests.back());
    EXPECT_EQ(req["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(req["headers"]["user-agent"], "Zelvora/1.0.8");
}

TEST_F(UpdaterTest, DownloadAndInstallOnlyWhatVerifies) {
    struct Case {
        const char* what;
        std::string archive;
        std::string signature;
        bool installs;
        const char* error;
        const char* offered = "1.0.9";  // the document's version
    };
    const Case cases[] = {
        {"prehashed signature", "Zelvora.app.tar.gz", world->sig, true, ""},
        {"legacy signature", "Zelvora.app.tar.gz", world->legacy_sig, true, ""},
        {"signature from another key", "Zelvora.app.tar.gz", world->other_sig, false, "not with the configured public key"},
        {"signature of another file", "Zelvora.app.tar.gz", world->traversal_sig, false,
         "the signature does not match the downloaded update"},
        {"signature not Base64", "Zelvora.app.tar.gz", "***", false, "invalid signature"},
        {"traversal archive, signed", "traversal.tar.gz", world->traversal_sig, false, "the update archive was refused: "},
        // The signature must vouch for the offered version (1.0.9).
        {"version token with v, between tabs", "Zelvora.app.tar.gz", world->v_tab_sig, true, ""},
        {"no version token", "Zelvora.app.tar.gz", world->unversioned_sig, false,
         "the signature's trusted comment names no release version (version:<v>), so it cannot vouch for "
         "version 1.0.9"},
        {"older version", "Zelvora.app.tar.gz", world->older_sig, false,
         "the signature is for version \"1.0.7\", not for the offered version 1.0.9"},
        {"pre-release of the version", "Zelvora.app.tar.gz", world->prerelease_sig, false,
         "the signature is for version \"1.0.9-beta\", not for the offered version 1.0.9"},
        {"older version, legacy signature", "Zelvora.app.tar.gz", world->legacy_older_sig, false,
         "the signature is for version \"1.0.7\""},
        // Build metadata is ignored on both sides, as when versions are compared.
        {"signed version with build metadata", "Zelvora.app.tar.gz", world->build_sig, true, ""},
        {"signed version with build metadata, legacy signature", "Zelvora.app.tar.gz", world->legacy_build_sig, true,
         ""},
        {"offered version with build metadata", "Zelvora.app.tar.gz", world->sig, true, "", "1.0.9+b.8"},
        {"both with other build metadata", "Zelvora.app.tar.gz", world->build_sig, true, "", "v1.0.9+b.8"},
        {"pre-release with build metadata", "Zelvora.app.tar.gz", world->prerelease_build_sig, false,
         "the signature is for version \"1.0.9-beta+b.7\", not for the offered version 1.0.9"},
        {"offered pre-release with build metadata", "Zelvora.app.tar.gz", world->build_sig, false,
         "the signature is for version \"1.0.9+b.7\", not for the offered version 1.0.9-rc.1+b.7", "1.0.9-rc.1+b.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bundle for every case (an installation keeps the old one beside it).
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", "old program");

        std::uint64_t sum = 0;
        const Updater u = make({world->server->url("/status/204")});
        Offer o = offer(archive_url("files", c.archive), c.signature);
        o.version = c.offered;
        auto s = u.download_and_install(o,
                                        [&](std::uint64_t len, std::optional<std::uint64_t>) { sum += len; }, [] {});
        EXPECT_EQ(sum, fs::file_size(world->www / c.archive)) << "the archive is downloaded in full";
        if (c.installs) {
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(u.installed_program(), bundle_ / "bin" / "zelvora");
            EXPECT_EQ(read_file(u.installed_program()), release_program());
            EXPECT_EQ(read_file(bundle_ / "share" / "payload").size(),
                      fs::file_size(world->dir.path() / "stage" / "Zelvora.app" / "share" / "payload"));
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
            EXPECT_TRUE(old_bundle_in_place());
            EXPECT_FALSE(fs::exists(bundle_dir_.path() / "planted"));
        }
    }
}

// A server that sends too much or stops sending: the update fails, nothing is
// installed, and no download file is left, named or open. Only the case about
// time has small time limits, so that a pause of the machine cannot turn a size
// failure into a time failure.
TEST_F(UpdaterTest, DownloadsAreBounded) {
    const std::string too_large = "the update archive is larger than the maximum of 4194304 bytes";
    const std::uint64_t size = world->archive.size();
    TransferLimits stall_limits;
    stall_limits.min_rate = 1024;
    stall_limits.rate_window = std::chrono::milliseconds(700);
    struct Case {
        const char* what;
        std::string route;
        std::string error;
        std::uint64_t min_bytes, max_bytes;  // observed chunk lengths, summed
        TransferLimits limits;
    };
    const Case cases[] = {
        {"endless body", "/endless", too_large, 0, kMax, {}},
        {"announced size over the maximum", "/files/big.bin", too_large, 0, 0, {}},
        {"body over the maximum, no size announced", "/chunked/big.bin", too_large, 0, kMax, {}},
        // The transfer ends at the announced length: a cut archive, which does not verify.
        {"body longer than announced", "/longer/Zelvora.app.tar.gz", "the signature does not match the downloaded update",
         size / 2, size / 2, {}},
        {"stalled transfer", "/stall/Zelvora.app.tar.gz",
         "failed: less than 1024 bytes per second arrived over 700 ms", 1024, 1024, stall_limits},
    };
    const auto unnamed_before = open_unnamed_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = settings({world->server->url("/status/204")});
        s.limits = c.limits;
        auto u = Updater::create(s);
        ASSERT_TRUE(u.ok()) << u.error();
        std::uint64_t sum = 0;
        auto r = u->download_and_install(offer(world->server->url(c.route), world->sig),
                                         [&](std::uint64_t len, std::optional<std::uint64_t>) { sum += len; }, [] {});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        EXPECT_GE(sum, c.min_bytes);
        EXPECT_LE(sum, c.max_bytes);
        EXPECT_TRUE(old_bundle_in_place());
        EXPECT_EQ(open_unnamed_files(), unnamed_before);
    }
}

// Servers that keep sending, a little at a time (a slow loris): the check and the
// download end at their time limits, set small here, with the limit in the error,
// and nothing is installed. The same updater then checks again normally.
TEST_F(UpdaterTest, TricklingServersFailAtTheTimeLimits) {
    const std::uint64_t size = world->archive.size();
    write_file(world->www / "trickle.json",
               json{{"version", "1.0.9"}, {"url", archive_url()}, {"signature", world->sig}}.dump());
    const std::string slow_doc = world->server->url("/trickle/trickle.json?bytes=1&every=0.1");

    TransferLimits small;  // every limit generous but the one a case is about
    small.document_time = std::chrono::minutes(10);
    small.min_rate = 0;
    small.archive_time_base = std::chrono::minutes(10);
    small.archive_time_rate = 0;
    struct Case {
        const char* what;
        std::string document;  // checked when set, else the archive is downloaded from `archive`
        std::string archive;
        std::function<void(TransferLimits&)> limit;
        std::string error;
    };
    const Case cases[] = {
        {"release document, a byte every 100 ms", slow_doc, "",
         [](TransferLimits& l) { l.document_time = std::chrono::milliseconds(500); },
         "failed: the answer did not arrive whole within 500 ms"},
        {"archive, a byte every 200 ms", "", archive_url("trickle") + "?bytes=1&every=0.2",
         [](TransferLimits& l) {
             l.min_rate = 1024;
             l.rate_window = std::chrono::milliseconds(500);
         },
         "failed: less than 1024 bytes per second arrived over 500 ms"},
        // Steady, but at a pace that would take many minutes for the announced size.
        {"archive above the floor, past its deadline", "", archive_url("trickle") + "?bytes=256&every=0.02",
         [](TransferLimits& l) {
             l.archive_time_base = std::chrono::milliseconds(300);
             l.archive_time_rate = 1u << 30;
         },
         "failed: the transfer did not end within " + std::to_string(300 + size * 1000 / (1u << 30)) +
             " ms, the time allowed for " + std::to_string(size) + " bytes"},
        {"archive of unknown size, past the deadline of the maximum", "",
         archive_url("trickle") + "?bytes=256&every=0.02&chunked=1",
         [](TransferLimits& l) {
             l.archive_time_base = std::chrono::milliseconds(250);
             l.archive_time_rate = kMax;  // a second for the maximum size
         },
         "failed: the transfer did not end within 1250 ms, the time allowed for an archive of unknown size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = settings({c.document.empty() ? world->server->url("/status/204") : c.document});
        s.limits = small;
        c.limit(s.limits);
        auto u = Updater::create(s);
        ASSERT_TRUE(u.ok()) << u.error();
        std::string failure;
        if (!c.document.empty()) {
            auto r = u->check();
            ASSERT_FALSE(r.ok());
            failure = r.error();
        } else {
            auto r = u->download_and_install(offer(c.archive, world->sig), nullptr, nullptr);
            ASSERT_FALSE(r.ok());
            failure = r.error();
        }
        EXPECT_NE(failure.find(c.error), std::string::npos) << failure;
        EXPECT_TRUE(old_bundle_in_place());
        if (!c.document.empty()) continue;
        // The same updater, its transfer slot free again: the next check answers.
        auto r = u->check();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->has_value());
    }
}

TEST_F(UpdaterTest, WithoutABundleNothingIsInstalled) {
    // The test program itself does not run from a bundle.
    Settings s = settings({world->server->url("/status/204")});
    s.bundle_override.clear();
    auto u = Updater::create(s);
    ASSERT_TRUE(u.ok()) << u.error();
    auto r = u->download_and_install(offer(archive_url(), world->sig), nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to determine updater package extract path.");
    EXPECT_TRUE(u->installed_program().empty());
}

TEST_F(UpdaterTest, ArchiveAddressMustBeHttps) {
    auto s = make({world->server->url("/status/204")})
                 .download_and_install(offer("http://127.0.0.1:1/Zelvora.app.tar.gz", world->sig), nullptr, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("is not an https URL"), std::string::npos) << s.error();
    EXPECT_TRUE(old_bundle_in_place());
}

TEST_F(UpdaterTest, CheckThenInstallEndToEnd) {
    const Updater u = make({world->server->url("/status/503"),
                            publish("e2e.json", json{{"version", "v1.0.9"},
                                                     {"pub_date", "2024-05-01T10:00:00Z"},
                                                     {"platforms", {{"linux-" + kArch, {{"url", archive_url("chunked")}, {"signature", world->sig}}}}}})});
    auto offer = u.check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    std::uint64_t sum = 0;
    std::optional<std::uint64_t> last_total = 42;
    auto s = u.download_and_install(**offer, [&](std::uint64_t len, std::optional<std::uint64_t> total) {
        sum += len;
        last_total = total;
    }, [] {});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(sum, world->archive.size());
    EXPECT_FALSE(last_total.has_value());
    EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), release_program());
    EXPECT_TRUE((fs::status(bundle_ / "bin" / "zelvora").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

// ---- staged rollouts -----------------------------------------------------------------

// Whether a check is offered a release, by its rollout, the installation's stored
// bucket and who asked; the bucket file is left as it was.
TEST_F(UpdaterTest, RolloutAdmitsOnlyBucketsBelowIt) {
    const std::string url = archive_url();
    const std::string key = "linux-" + kArch + "-app";
    auto document = [&](std::optional<int> doc_rollout, std::optional<int> entry_rollout) {
        json entry = {{"url", url}, {"signature", world->sig}};
        if (entry_rollout) entry["rollout"] = *entry_rollout;
        json d = {{"version", "1.0.9"}, {"platforms", {{key, entry}, {"darwin-aarch64", {{"url", url}, {"signature", world->sig}, {"rollout", 100}}}}}};
        if (doc_rollout) d["rollout"] = *doc_rollout;
        return d;
    };
    constexpr auto kAuto = Asked::Automatically;
    constexpr auto kUser = Asked::ByUser;
    struct Case {
        const char* what;
        int bucket;
        std::optional<int> doc_rollout, entry_rollout;
        Asked asked;
        bool offered;
    } cases[] = {
        {"no rollout is everyone", 99, std::nullopt, std::nullopt, kAuto, true},
        {"100 is everyone", 99, 100, std::nullopt, kAuto, true},
        {"bucket just below", 41, 42, std::nullopt, kAuto, true},
        {"bucket equal is outside", 42, 42, std::nullopt, kAuto, false},
        {"bucket 0 inside 1", 0, 1, std::nullopt, kAuto, true},
        {"0 is nobody", 0, 0, std::nullopt, kAuto, false},
        {"the entry's rollout wins over the document's", 50, 10, 60, kAuto, true},
        {"the entry's 0 wins over the document's 100", 5, 100, 0, kAuto, false},
        {"the entry's narrow rollout wins", 50, 90, 10, kAuto, false},
        {"the user's check ignores the bucket", 99, 1, std::nullopt, kUser, true},
        {"the user's check of a rollout of 0 gets nothing", 0, std::nullopt, 0, kUser, false},
    };
    TempDir state;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = std::to_string(c.bucket) + "\n";
        write_file(state.path() / kBucketFileName, stored);
        Settings s = settings({publish("rollout" + std::to_string(n++) + ".json", document(c.doc_rollout, c.entry_rollout))});
        s.state_folder = state.path();
        auto u = Updater::create(s);
        ASSERT_TRUE(u.ok()) << u.error();
        auto r = u->check(c.asked);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ((*r)->url, url);
        }
        EXPECT_EQ(read_file(state.path() / kBucketFileName), stored);
    }
}

// The bucket file: a valid one is used as it is; anything else is replaced by a new
// bucket, which is then kept.
TEST(InstallationBucket, ReadsAValidFileAndReplacesAnythingElse) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
        int expected;                        // -1: a new bucket
    } cases[] = {
        {"single digit", "7\n", 7},
        {"two digits, no newline", "42", 42},
        {"zero", "0\n", 0},
        {"the largest", "99\n", 99},
        {"missing", std::nullopt, -1},
        {"empty", "", -1},
        {"100 is out of range", "100\n", -1},
        {"leading zero", "07\n", -1},
        {"negative", "-1\n", -1},
        {"spaces", " 5\n", -1},
        {"two newlines", "5\n\n", -1},
        {"not a number", "abc\n", -1},
        {"binary", std::string("4\0", 2), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        const fs::path file = state.path() / kBucketFileName;
        if (c.content) write_file(file, *c.content);
        const int bucket = installation_bucket(state.path());
        if (c.expected >= 0) {
            EXPECT_EQ(bucket, c.expected);
            EXPECT_EQ(read_file(file), *c.content);
            continue;
        }
        EXPECT_GE(bucket, 0);
        EXPECT_LE(bucket, 99);
        EXPECT_EQ(read_file(file), std::to_string(bucket) + "\n");
        EXPECT_EQ(installation_bucket(state.path()), bucket) << "the new bucket is kept";
        // Nothing but the bucket is left in the folder (no temporary file).
        EXPECT_EQ(std::distance(fs::directory_iterator(state.path()), fs::directory_iterator()), 1);
    }
}

// Anyone who can write the state folder can put something there that is not a
// file. Opening a FIFO for reading would wait for a writer for good, and with it
// the update slot; a link is not followed. Each is taken as missing (one line on
// stderr) and replaced by a file holding a new bucket where a rename can replace it.
TEST(InstallationBucket, WhatIsNotAFileIsNeverWaitedOnAndCountsAsMissing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> make;
        const char* line;     // the end of the stderr line
        bool replaced;        // a file with the new bucket stands there afterwards
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, " is not a regular file; treated as absent\n",
         true},
        {"a link to a valid bucket", [](const fs::path& f) {
             write_file(f.parent_path() / "elsewhere", "7\n");
             fs::create_symlink("elsewhere", f);
         },
         " is a symbolic link, not a file; treated as absent\n", true},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, " is not a regular file; treated as absent\n",
         false},
        {"a large file", [](const fs::path& f) { write_file(f, "7\n" + std::string(1 << 20, ' ')); },
         " holds more than 64 bytes; treated as absent\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        const fs::path file = state.path() / kBucketFileName;
        c.make(file);
        if (HasFatalFailure()) return;
        ::testing::internal::CaptureStderr();
        const int bucket = installation_bucket(state.path());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_GE(bucket, 0);
        EXPECT_LE(bucket, 99);
        EXPECT_EQ(said, "updater: " + file.string() + c.line);
        if (c.replaced) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
            EXPECT_EQ(read_file(file), std::to_string(bucket) + "\n");
        } else {
            EXPECT_TRUE(fs::is_directory(file));
        }
    }
}

// The same through a check against the update server: a FIFO as the bucket
// neither holds the check nor the next one.
TEST_F(UpdaterTest, AFifoAsTheBucketHoldsNoCheck) {
    TempDir state;
    ASSERT_EQ(::mkfifo((state.path() / kBucketFileName).c_str(), 0600), 0);
    Settings s = settings({publish("rollout-fifo.json", json{{"version", "1.0.9"},
                                                             {"url", archive_url()},
                                                             {"signature", world->sig},
                                                             {"rollout", 50}})});
    s.state_folder = state.path();
    auto u = Updater::create(s);
    ASSERT_TRUE(u.ok()) << u.error();
    ::testing::internal::CaptureStderr();
    auto first = u->check();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.ok()) << first.error();
    const int bucket = std::stoi(read_file(state.path() / kBucketFileName));
    EXPECT_EQ(first->has_value(), bucket < 50);
    auto second = u->check();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->has_value(), first->has_value());
}

// An application that ends while an update runs: the transfer in progress ends,
// and nothing is installed after it.
TEST_F(UpdaterTest, AnEndingApplicationStopsTheUpdate) {
    std::atomic<bool> ending{true};
    Settings s = settings({world->server->url("/files/release-cancel.json")});
    s.cancel = &ending;
    auto u = Updater::create(s);
    ASSERT_TRUE(u.ok()) << u.error();
    auto checked = u->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "request to " + world->server->url("/files/release-cancel.json") +
                                   " failed: the application is ending");
    auto installed = u->download_and_install(offer(archive_url(), world->sig), nullptr, nullptr);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "request to " + archive_url() + " failed: the application is ending");
    EXPECT_TRUE(old_bundle_in_place());

    // Told while the archive arrives (the stall route sends its first KiB, then nothing).
    ending = false;
    std::uint64_t received = 0;
    auto stalled = u->download_and_install(offer(archive_url("stall"), world->sig),
                                           [&](std::uint64_t len, std::optional<std::uint64_t>) {
                                               received += len;
                                               ending = true;
                                           },
                                           nullptr);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), "request to " + archive_url("stall") + " failed: the application is ending");
    EXPECT_GT(received, 0u);
    EXPECT_TRUE(old_bundle_in_place());
}

TEST(InstallationBucket, FolderMadeWhenMissingAndDrawnWhenItCannotBeWritten) {
    TempDir state;
    const fs::path nested = state.path() / "a" / "b";
    const int bucket = installation_bucket(nested);
    EXPECT_EQ(read_file(nested / kBucketFileName), std::to_string(bucket) + "\n");

    // A file where the folder should be: a bucket is still drawn, nothing is written.
    write_file(state.path() / "blocked", "x");
    const int drawn = installation_bucket(state.path() / "blocked");
    EXPECT_GE(drawn, 0);
    EXPECT_LE(drawn, 99);
    EXPECT_EQ(read_file(state.path() / "blocked"), "x");

    // Buckets are spread over the whole range (a fixed draw would pass the checks above).
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) seen.insert(installation_bucket({}));
    EXPECT_GT(seen.size(), 50u);
}

}  // namespace
