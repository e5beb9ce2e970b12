// The check_and_install_update command on a real rt::App (GTK backend, the updater
// service registered as the shell registers it) against a local HTTPS update server
// on 127.0.0.1: certificates from the openssl tool, releases signed with the minisign
// tool, archives made with the tar tool, bundles in temporary folders.
#include "src/update.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/rollout.hpp"
#include "runtime/updater_service.hpp"
#include "src/app_context.hpp"
#include "src/commands.hpp"
#include "src/menus.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;
using zelvora::NativeUpdaterResult;

constexpr const char* kInitFailed = "初始化自动更新失败：";
constexpr const char* kCheckFailed = "检查自动更新失败：";
constexpr const char* kInstallFailed = "下载或安装自动更新失败：";
constexpr const char* kBusy = "检查自动更新失败：an update is already in progress";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// ---- the record -------------------------------------------------------------------

TEST(NativeUpdaterResultJson, KeysInDeclarationOrderWithNulls) {
    struct Case {
        const char* what;
        NativeUpdaterResult record;
        const char* json;
    } cases[] = {
        {"no update", {"no_update", "1.0.8", std::nullopt, 0, std::nullopt},
         R"({"status":"no_update","current_version":"1.0.8","version":null,"downloaded_bytes":0,"content_length":null})"},
        {"installed, size announced", {"installed", "1.0.8", "1.0.9", 4096, 4096},
         R"({"status":"installed","current_version":"1.0.8","version":"1.0.9","downloaded_bytes":4096,"content_length":4096})"},
        {"installed, no size announced", {"installed", "1.0.8", "2.0.0-beta.1", 123, std::nullopt},
         R"({"status":"installed","current_version":"1.0.8","version":"2.0.0-beta.1","downloaded_bytes":123,"content_length":null})"},
        {"counts beyond 2^53 stay exact", {"installed", "1.0.8", "1.0.9", 18446744073709551615ull, 9007199254740993ull},
         R"({"status":"installed","current_version":"1.0.8","version":"1.0.9","downloaded_bytes":18446744073709551615,"content_length":9007199254740993})"},
        {"a count that differs from the announced size is kept as received", {"installed", "1.0.8", "1.0.9", 10, 12},
         R"({"status":"installed","current_version":"1.0.8","version":"1.0.9","downloaded_bytes":10,"content_length":12})"},
    };
    for (const auto& c : cases) EXPECT_EQ(zelvora::to_json(c.record).dump(), c.json) << c.what;
}

// ---- real parts shared by the whole program -----------------------------------------

struct World {
    TempDir dir;
    fs::path www = dir.path() / "www";
    Pki pki;
    KeyPair key, other_key;
    std::unique_ptr<Server> server;
    std::uint64_t archive_size = 0;
    std::string new_program = release_program();

    World() {
        fs::create_directories(www);
        pki = make_pki(dir.path());
        key = make_key_pair(dir.path(), "release");
        other_key = make_key_pair(dir.path(), "other");

        make_release_archive(dir.path() / "dist", new_program, 2 * 1024 * 1024, www / "Zelvora.app.tar.gz");
        archive_size = fs::file_size(www / "Zelvora.app.tar.gz");
        server = std::make_unique<Server>(www, pki, dir.path() / "requests.log");

        const std::string sig = sign_file(key, www / "Zelvora.app.tar.gz");
        const std::string other_sig = sign_file(other_key, www / "Zelvora.app.tar.gz");
        const std::string archive = server->url("/files/Zelvora.app.tar.gz");
        publish("release.json", {{"version", "1.0.9"}, {"url", archive}, {"signature", sig}});
        publish("release-v.json", {{"version", "v1.0.9"}, {"notes", "fixes"}, {"url", archive}, {"signature", sig}});
        publish("release-chunked.json",
                {{"version", "1.0.9"}, {"url", server->url("/chunked/Zelvora.app.tar.gz")}, {"signature", sig}});
        publish("release-other-key.json", {{"version", "1.0.9"}, {"url", archive}, {"signature", other_sig}});
        publish("release-missing-archive.json",
                {{"version", "1.0.9"}, {"url", server->url("/files/missing.tar.gz")}, {"signature", sig}});
        publish("release-same.json", {{"version", "1.0.8"}, {"url", archive}, {"signature", sig}});
        publish("release-beta.json", {{"version", "1.0.8-beta"}, {"url", archive}, {"signature", sig}});
        publish("release-no-url.json", {{"version", "1.0.9"}, {"signature", sig}});
        publish("release-rollout-1.json", {{"version", "1.0.9"}, {"url", archive}, {"signature", sig}, {"rollout", 1}});
        publish("release-rollout-0.json", {{"version", "1.0.9"}, {"url", archive}, {"signature", sig}, {"rollout", 0}});
        publish("release-trickle.json",
                {{"version", "1.0.9"}, {"url", server->url("/trickle/Zelvora.app.tar.gz?bytes=1&every=0.2")}, {"signature", sig}});
    }
    void publish(const std::string& name, const json& doc) const { write_file(www / name, doc.dump()); }
    std::string doc(const std::string& name) const { return server->url("/files/" + name); }
    // How many times the archive was asked for so far.
    std::size_t archive_requests() const {
        std::size_t n = 0;
        for (const auto& line : server->requests())
            if (json::parse(line)["path"].get<std::string>().find("Zelvora.app.tar.gz") != std::string::npos) ++n;
        return n;
    }
};

World* world = nullptr;

// A port on 127.0.0.1 with nothing listening.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A server that takes the connection and never answers: an update check against
// it stays in progress until the server lets go.
class StallingServer {
public:
    StallingServer() {
        // Close-on-exec: the web view's helper processes must not keep the sockets.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~StallingServer() { let_go(); }
    int port() const { return port_; }
    // Blocks until a client has connected.
    void wait_for_client() { client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Reads what the client sent until its end: true once it has closed the
    // connection (waits for that).
    bool client_closed() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(client_, buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0 && errno != EINTR) return errno == ECONNRESET;
        }
    }
    // Drops the connection (the client sees it reset) and stops listening.
    void let_go() {
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR), ::close(client_);
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR), ::close(listener_);
        client_ = listener_ = -1;
    }

private:
    int listener_ = -1, client_ = -1;
    int port_ = 0;
};

class UpdateCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!world) world = new World();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        apps_ = bundle_dir_.path() / "apps";
        bundle_ = apps_ / "Zelvora.app";
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        fs::create_directories(bundle_ / "lib");
        write_file(bundle_ / "bin" / "zelvora", "old program");
        write_file(bundle_ / "lib" / "old-only", "old");
    }

    // The packaged context with the updater pointed at `endpoint` on the test server.
    rt::Context context(const std::string& endpoint) const {
        auto ctx = zelvora::build_app_context();
        if (!ctx) throw std::runtime_error(ctx.error());
        ctx->config.updater.endpoints = {endpoint};
        ctx->config.updater.pubkey = world->key.public_base64();
        ctx->config.updater.extra_ca_file = world->pki.ca_cert;
        return std::move(*ctx);
    }

    // The application as the shell builds it (URL opener, then the updater service
    // installing into the test bundle, the shell's dispatcher), not yet running.
    rt::Result<std::unique_ptr<rt::App>> build(rt::Context ctx, rt::SetupHook setup = {}) const {
        rt::Builder builder;
        builder.service(std::make_unique<rt::UrlOpener>(true))
            .service(std::make_unique<rt::UpdaterService>(bundle_, "zelvora"))
            .invoke_handler(zelvora::dispatch_command);
        if (setup) builder.setup(std::move(setup));
        return builder.build(std::move(ctx), rt::make_default_backend());
    }
    std::unique_ptr<rt::App> app(const std::string& endpoint, rt::SetupHook setup = {}) const {
        auto built = build(context(endpoint), std::move(setup));
        if (!built) throw std::runtime_error(built.error());
        return std::move(*built);
    }

    bool old_bundle_in_place() const {
        return read_file(bundle_ / "bin" / "zelvora") == "old program" && fs::exists(bundle_ / "lib" / "old-only") &&
               std::distance(fs::directory_iterator(apps_), fs::directory_iterator()) == 1;
    }
    // The new bundle in place, the old one kept beside it with the marker of the
    // new one's trial, and nothing else.
    bool new_bundle_in_place() const {
        return read_file(bundle_ / "bin" / "zelvora") == world->new_program && fs::exists(bundle_ / "share" / "payload") &&
               !fs::exists(bundle_ / "lib") &&
               read_file(apps_ / ".Zelvora.app.previous" / "bin" / "zelvora") == "old program" &&
               fs::is_regular_file(apps_ / ".Zelvora.app.trial") &&
               std::distance(fs::directory_iterator(apps_), fs::directory_iterator()) == 3;
    }

    TempDir bundle_dir_;
    fs::path apps_, bundle_;
};

// The loop of an application runs while it has a window: a hidden, empty one.
rt::Status keep_loop_running(rt::App& app) {
    rt::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    spec.visible = false;
    spec.focused = false;
    auto window = app.create_window(std::move(spec));
    if (!window) return std::move(window).take_error();
    return {};
}

// One page request to check_and_install_update through the shell's dispatcher;
// `on_answer` gets the answer on the main thread.
struct PageCall {
    std::optional<nlohmann::ordered_json> answer;  // {"ok": ...} or {"err": ...}, keys as sent
    void send(rt::App& app, std::function<void(rt::App&)> on_answer = {}) {
        rt::InvokeRequest request{"check_and_install_update", json::object(), std::nullopt, "main", "main", {},
                                  rt::Responder(&app, [this, &app, on_answer](std::string reply) {
                                      answer = nlohmann::ordered_json::parse(reply);
                                      if (on_answer) on_answer(app);
                                  })};
        if (!zelvora::dispatch_command(app, request)) answer = nlohmann::ordered_json{{"err", "not dispatched"}};
    }
    std::string error() const { return answer && answer->contains("err") ? (*answer)["err"].get<std::string>() : ""; }
};

// ---- the update, step by step ---------------------------------------------------------

TEST_F(UpdateCommand, NoOfferAnswersTheNoUpdateRecord) {
    struct Case {
        const char* what;
        std::string endpoint;
    } cases[] = {
        {"204 from the endpoint", world->server->url("/status/204/{{target}}/{{arch}}/{{current_version}}")},
        {"the same version", world->doc("release-same.json")},
        {"an older pre-release", world->doc("release-beta.json")},
    };
    for (const auto& c : cases) {
        const std::size_t downloads = world->archive_requests();
        auto a = app(c.endpoint);
        std::filesystem::path program = "untouched";
        auto result = zelvora::check_and_install_update(*a, &program);
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(zelvora::to_json(*result).dump(),
                  R"({"status":"no_update","current_version":"1.0.8","version":null,"downloaded_bytes":0,"content_length":null})")
            << c.what;
        EXPECT_EQ(program, "untouched") << c.what << ": no program to restart into";
        EXPECT_EQ(world->archive_requests(), downloads) << c.what << ": nothing is downloaded";
        EXPECT_TRUE(old_bundle_in_place()) << c.what;
    }
}

TEST_F(UpdateCommand, InstalledRecordCountsEveryChunk) {
    struct Case {
        const char* what;
        const char* document;
        std::optional<std::uint64_t> content_length;  // nullopt: the server announces none
    } cases[] = {
        {"Content-Length announced", "release.json", world->archive_size},
        {"chunked, no Content-Length", "release-chunked.json", std::nullopt},
        {"leading v in the version", "release-v.json", world->archive_size},
    };
    for (const auto& c : cases) {
        SetUp();  // a fresh old bundle for every case
        auto a = app(world->doc(c.document));
        std::filesystem::path program;
        auto result = zelvora::check_and_install_update(*a, &program);
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(result->status, "installed") << c.what;
        EXPECT_EQ(result->current_version, "1.0.8") << c.what;
        EXPECT_EQ(result->version, "1.0.9") << c.what;
        EXPECT_EQ(result->downloaded_bytes, world->archive_size) << c.what;
        EXPECT_EQ(result->content_length, c.content_length) << c.what;
        EXPECT_EQ(program, bundle_ / "bin" / "zelvora") << c.what;
        EXPECT_TRUE(new_bundle_in_place()) << c.what;
        // The chunk counters reach the page only in the final record.
        EXPECT_EQ(zelvora::to_json(*result)["content_length"],
                  c.content_length ? json(*c.content_length) : json(nullptr))
            << c.what;
    }
}

TEST_F(UpdateCommand, FailuresCarryThePrefixOfTheirStep) {
    struct Case {
        const char* what;
        std::string endpoint;
        std::string expected;  // the whole text, or the prefix when `prefix_only`
        bool prefix_only;
        bool downloads;  // the archive was fetched in full before the refusal
    } cases[] = {
        {"unreachable loopback endpoint", "https://127.0.0.1:" + std::to_string(closed_port()) + "/update",
         kCheckFailed, true, false},
        {"endpoint answers 404", world->server->url("/status/404/update"),
         std::string(kCheckFailed) + "Could not fetch a valid release JSON from the remote", false, false},
        {"release without url", world->doc("release-no-url.json"),
         std::string(kCheckFailed) + "the `url` field was not set on the updater response", false, false},
        {"signature from another key", world->doc("release-other-key.json"), kInstallFailed, true, true},
        {"archive missing on the server", world->doc("release-missing-archive.json"),
         std::string(kInstallFailed) + "Download request failed with status: 404", false, false},
    };
    for (const auto& c : cases) {
        const std::size_t downloads = world->archive_requests();
        auto a = app(c.endpoint);
        std::filesystem::path program = "untouched";
        auto result = zelvora::check_and_install_update(*a, &program);
        ASSERT_FALSE(result) << c.what;
        if (c.prefix_only) {
            EXPECT_TRUE(starts_with(result.error(), c.expected)) << c.what << ": " << result.error();
            EXPECT_GT(result.error().size(), c.expected.size()) << c.what << ": the cause follows the prefix";
        } else {
            EXPECT_EQ(result.error(), c.expected) << c.what;
        }
        EXPECT_EQ(world->archive_requests(), downloads + (c.downloads ? 1 : 0)) << c.what;
        EXPECT_EQ(program, "untouched") << c.what;
        EXPECT_TRUE(old_bundle_in_place()) << c.what << ": nothing installed";
    }
}

TEST_F(UpdateCommand, PackageManagedInstallationIsRefusedBeforeTheDownload) {
    // What the Debian package puts into the bundle it installs under /opt.
    fs::create_directories(bundle_ / "share");
    write_file(bundle_ / "share" / "package-manager", "dpkg\n");
    const std::size_t downloads = world->archive_requests();
    auto a = app(world->doc("release.json"));
    std::filesystem::path program = "untouched";
    auto result = zelvora::check_and_install_update(*a, &program);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kInstallFailed) + "the installation at " + bundle_.string() +
                                  " is managed by the system's package manager (dpkg): install updates through it");
    EXPECT_EQ(world->archive_requests(), downloads) << "nothing is downloaded";
    EXPECT_EQ(program, "untouched");
    EXPECT_TRUE(old_bundle_in_place());
}

TEST_F(UpdateCommand, SettingsTheServiceCannotUse) {
    // At start: an endpoint that is not https fails the application's build.
    auto built = build(context("http://127.0.0.1:" + std::to_string(world->server->port()) + "/files/release.json"));
    ASSERT_FALSE(built);
    EXPECT_TRUE(starts_with(built.error(), "failed to initialise the updater service: ")) << built.error();
    EXPECT_NE(built.error().find("is not an https URL"), std::string::npos) << built.error();

    // Later: settings that stopped being usable after the start (the extra CA file
    // is gone) fail the command with the initialisation prefix.
    const fs::path ca = bundle_dir_.path() / "ca.pem";
    fs::copy_file(world->pki.ca_cert, ca);
    auto ctx = context(world->doc("release.json"));
    ctx.config.updater.extra_ca_file = ca;
    auto a = build(std::move(ctx));
    ASSERT_TRUE(a) << a.error();
    fs::remove(ca);
    auto result = zelvora::check_and_install_update(**a);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kInitFailed) + "cannot read the extra CA file \"" + ca.string() + "\"");
    EXPECT_TRUE(old_bundle_in_place());

    // Without the updater service there is nothing to initialise.
    auto no_service = rt::Builder().build(context(world->doc("release.json")), rt::make_default_backend());
    ASSERT_TRUE(no_service) << no_service.error();
    auto missing = zelvora::check_and_install_update(**no_service);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string(kInitFailed) + "the updater service is not registered");
}

// ---- the page's command: a task of its own, answered through the loop ---------------

TEST_F(UpdateCommand, PageCallAnswersFromItsOwnTaskWithoutRestartingForNoUpdate) {
    PageCall call;
    std::thread::id answered_on;
    auto a = app(world->server->url("/status/204"), [&](rt::App& app) -> rt::Status {
        call.send(app, [&](rt::App& on) {
            answered_on = std::this_thread::get_id();
            on.quit(7);  // the test's own way out: a restart would end the loop with 0
        });
        return keep_loop_running(app);
    });
    const int status = a->backend().run();
    EXPECT_EQ(status, 7) << "the loop ended before the answer";
    ASSERT_TRUE(call.answer);
    EXPECT_EQ(call.answer->dump(),
              R"({"ok":{"status":"no_update","current_version":"1.0.8","version":null,"downloaded_bytes":0,"content_length":null}})");
    EXPECT_EQ(answered_on, std::this_thread::get_id()) << "answers reach the page on the main thread";
}

// A server sending a byte at a time (limits set small here): the call fails with
// the usual prefix when the limit is reached, and the one update slot is free again:
// the next call runs (and fails the same way) instead of being refused as busy.
TEST_F(UpdateCommand, ATricklingServerFailsAtTheLimitAndFreesTheSlot) {
    struct Case {
        const char* what;
        std::string endpoint;
        bool small_document_time;  // else a small rate window: only the limit the case is about
        std::string error;
    } cases[] = {
        {"release document", world->server->url("/trickle/release.json?bytes=1&every=0.2"), true,
         std::string(kCheckFailed) + "request to " + world->server->url("/trickle/release.json?bytes=1&every=0.2") +
             " failed: the answer did not arrive whole within 500 ms"},
        {"archive", world->doc("release-trickle.json"), false,
         std::string(kInstallFailed) + "request to " +
             world->server->url("/trickle/Zelvora.app.tar.gz?bytes=1&every=0.2") +
             " failed: less than 1024 bytes per second arrived over 500 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rt::Context ctx = context(c.endpoint);
        if (c.small_document_time)
            ctx.config.updater.limits.document_time = std::chrono::milliseconds(500);
        else
            ctx.config.updater.limits.rate_window = std::chrono::milliseconds(500);
        PageCall first, second;
        auto built = build(std::move(ctx), [&](rt::App& app) -> rt::Status {
            first.send(app, [&](rt::App& on) { second.send(on, [](rt::App& last) { last.quit(0); }); });
            return keep_loop_running(app);
        });
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ((*built)->backend().run(), 0);
        EXPECT_EQ(first.error(), c.error);
        EXPECT_EQ(second.error(), c.error);
        EXPECT_TRUE(old_bundle_in_place());
    }
}

TEST_F(UpdateCommand, SecondCallWhileOneRunsIsRefused) {
    StallingServer stall;
    PageCall first, second, during, after;
    bool first_open_when_refused = false, first_open_during = false;
    std::thread holder;
    auto a = app("https://127.0.0.1:" + std::to_string(stall.port()) + "/update", [&](rt::App& app) -> rt::Status {
        first.send(app, [&](rt::App& on) {
            // The first run has ended: a new call runs again (and fails on the
            // closed port, not on the guard).
            after.send(on, [](rt::App& last) { last.quit(0); });
        });
        second.send(app);
        first_open_when_refused = !first.answer;
        // Once the first run is connected and waiting for the server, ask again,
        // then let the server go.
        holder = std::thread([&stall, &app, &during, &first, &first_open_during] {
            stall.wait_for_client();
            (void)app.post([&](rt::App& on) {
                first_open_during = !first.answer;
                during.send(on);
                stall.let_go();
            });
        });
        return keep_loop_running(app);
    });
    EXPECT_EQ(a->backend().run(), 0);
    holder.join();

    EXPECT_TRUE(first_open_when_refused);
    EXPECT_EQ(second.error(), kBusy);
    EXPECT_TRUE(first_open_during);
    EXPECT_EQ(during.error(), kBusy);
    ASSERT_TRUE(first.answer);
    EXPECT_TRUE(starts_with(first.error(), kCheckFailed)) << first.answer->dump();
    EXPECT_NE(first.error(), kBusy);
    ASSERT_TRUE(after.answer);
    EXPECT_TRUE(starts_with(after.error(), kCheckFailed)) << after.answer->dump();
    EXPECT_NE(after.error(), kBusy) << "the guard is released when a run ends";
    EXPECT_TRUE(old_bundle_in_place());
}

// The update runs on the application's worker: an application that ends while its
// update waits on a server (one that never answers, and a document time longer
// than any test) ends the update with it, as the worker is joined; the page gets no
// answer and nothing is installed.
TEST_F(UpdateCommand, AnApplicationThatEndsStopsItsUpdate) {
    StallingServer stall;
    PageCall call;
    std::thread holder;
    rt::Context ctx = context("https://127.0.0.1:" + std::to_string(stall.port()) + "/update");
    ctx.config.updater.limits.document_time = std::chrono::hours(24);
    auto built = build(std::move(ctx), [&](rt::App& app) -> rt::Status {
        call.send(app);
        holder = std::thread([&stall, &app] {
            stall.wait_for_client();
            (void)app.post([](rt::App& on) { on.quit(0); });
        });
        return keep_loop_running(app);
    });
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)->backend().run(), 0);
    holder.join();
    // What the application's exit path does once its loop has ended.
    (*built)->worker().stop();
    EXPECT_TRUE(stall.client_closed()) << "the update's connection outlived the application";
    EXPECT_FALSE(call.answer);
    EXPECT_TRUE(old_bundle_in_place());
}

TEST_F(UpdateCommand, PageCallThatInstallsRequestsTheRestartAndAnswers) {
    PageCall call, later;
    auto a = app(world->doc("release.json"), [&](rt::App& app) -> rt::Status {
        call.send(app, [&](rt::App& on) {
            // Installed, restart pending: a further call must not install again.
            later.send(on);
        });
        return keep_loop_running(app);
    });
    // Nothing in this test quits the loop: it ends through the restart request.
    EXPECT_EQ(a->backend().run(), 0);
    ASSERT_TRUE(call.answer);
    const std::string size = std::to_string(world->archive_size);
    EXPECT_EQ(call.answer->dump(), R"({"ok":{"status":"installed","current_version":"1.0.8","version":"1.0.9","downloaded_bytes":)" +
                                       size + R"(,"content_length":)" + size + "}}");
    EXPECT_EQ(later.error(), kBusy);
    EXPECT_TRUE(new_bundle_in_place());
}

// ---- staged rollouts: the menu's check is the user's own -------------------------------

TEST_F(UpdateCommand, MenuCheckIsOfferedWhatItsBucketWouldNotBe) {
    TempDir state;
    const char* old_state = std::getenv("XDG_STATE_HOME");
    const std::string saved = old_state ? old_state : "";
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    struct Case {
        const char* what;
        const char* document;
        bool from_menu;
        const char* status;
    } cases[] = {
        {"automatic check outside a rollout of 1", "release-rollout-1.json", false, "no_update"},
        {"menu check, rollout of 0", "release-rollout-0.json", true, "no_update"},
        {"menu check outside a rollout of 1", "release-rollout-1.json", true, "installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        PageCall call;
        auto a = app(world->doc(c.document), [&](rt::App& app) -> rt::Status {
            auto kept = keep_loop_running(app);
            if (c.from_menu) zelvora::handle_menu_action(app, zelvora::kMenuCheckUpdate);
            call.send(app, [](rt::App& on) { on.quit(7); });
            return kept;
        });
        // This installation's bucket: the last one, outside every rollout below 100.
        auto folder = rt::updater::state_folder(a->context().config.identifier);
        ASSERT_TRUE(folder) << folder.error();
        ASSERT_EQ(folder->parent_path(), state.path());
        fs::create_directories(*folder);
        write_file(*folder / rt::updater::kBucketFileName, "99\n");
        a->backend().run();
        ASSERT_TRUE(call.answer);
        ASSERT_TRUE(call.answer->contains("ok")) << call.answer->dump();
        EXPECT_EQ((*call.answer)["ok"]["status"], c.status);
        EXPECT_EQ(std::string(c.status) == "installed", new_bundle_in_place());
        EXPECT_EQ(read_file(*folder / rt::updater::kBucketFileName), "99\n");
    }
    if (old_state) setenv("XDG_STATE_HOME", saved.c_str(), 1); else unsetenv("XDG_STATE_HOME");

    // The menu's request counts for one check only.
    rt::UpdaterService service;
    EXPECT_EQ(service.take_user_request(), rt::updater::Asked::Automatically);
    service.note_user_request();
    EXPECT_EQ(service.take_user_request(), rt::updater::Asked::ByUser);
    EXPECT_EQ(service.take_user_request(), rt::updater::Asked::Automatically);
}

}  // namespace

int main(int argc, char** argv) {
    // Each test builds applications of its own, one after the other. GTK would
    // export every one of them on a session bus under the same object path, and a
    // second export fails; without a bus the backend registers none.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
