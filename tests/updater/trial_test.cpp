// A new bundle on trial: installed for real from a release archive into a bundle
// tree in a temporary folder, its starts played by forked processes that judge the
// start as the shell's main does and then crash, are killed, fail, or reach their
// loop.
#include "runtime/updater/trial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "harness.hpp"
#include "runtime/updater/install.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `child` in a forked process; returns its wait status.
int in_child(const std::function<void()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

class TrialTest : public ::testing::Test {
public:
    void SetUp() override {
        apps_ = dir_.path() / "apps";
        bundle_ = apps_ / "Zelvora.app";
        kept_ = apps_ / ".Zelvora.app.previous";
        marker_ = apps_ / ".Zelvora.app.trial";
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", "old program");

        const fs::path app = dir_.path() / "stage" / "Zelvora.app";
        fs::create_directories(app / "bin");
        write_file(app / "bin" / "zelvora", release_program());
        fs::permissions(app / "bin" / "zelvora", fs::perms(0755));
        archive_ = dir_.path() / "release.tar.gz";
        ASSERT_EQ(run({tools().tar, "-czf", archive_, "-C", dir_.path() / "stage", "Zelvora.app"}), 0);
    }

    void install() {
        const int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto installed = install_bundle(fd, bundle_, "zelvora");
        ::close(fd);
        ASSERT_TRUE(installed.ok()) << installed.error();
    }

    std::string program() const { return read_file(bundle_ / "bin" / "zelvora"); }

    TempDir dir_;
    fs::path apps_, bundle_, kept_, marker_, archive_;
};

const std::vector<std::string> kOnTrial = {".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"};

// Whatever ends the first start of the new bundle before its loop runs, the next
// start puts the previous bundle back, says so in one line, and names the
// previous program to start; nothing of the failed one is left.
TEST_F(TrialTest, ATrialThatEndsBeforeItsLoopIsSwappedBackAtTheNextStart) {
    struct Case {
        const char* what;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"crash", [] {
             ::signal(SIGSEGV, SIG_DFL);
             ::raise(SIGSEGV);
         }},
        {"killed", [] { ::raise(SIGKILL); }},
        {"failed set-up", [] { _exit(101); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", "old program");
        install();
        ASSERT_EQ(names_in(apps_), kOnTrial);
        EXPECT_EQ(program(), release_program());
        EXPECT_EQ(read_file(kept_ / "bin" / "zelvora"), "old program");
        EXPECT_EQ(read_file(marker_).rfind("waiting ", 0), 0u) << read_file(marker_);

        // The new program's first start: the trial. It ends before its loop.
        in_child([&] {
            StartVerdict first = judge_start(bundle_, "zelvora");
            if (!first.trial.active() || first.start_instead || !first.lines.empty()) _exit(3);
            c.end();
        });
        EXPECT_EQ(read_file(marker_).rfind("started ", 0), 0u) << read_file(marker_);
        EXPECT_EQ(program(), release_program());

        // The next start.
        StartVerdict next = judge_start(bundle_, "zelvora");
        EXPECT_FALSE(next.trial.active());
        ASSERT_TRUE(next.start_instead);
        EXPECT_EQ(*next.start_instead, bundle_ / "bin" / "zelvora");
        EXPECT_EQ(next.lines, std::vector<std::string>{"the updated version at " + bundle_.string() +
                                                       " ended before it started up; the previous version is back "
                                                       "in its place"});
        EXPECT_EQ(program(), "old program");
        EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"});

        // The previous program's own start finds nothing more to do.
        StartVerdict after = judge_start(bundle_, "zelvora");
        EXPECT_FALSE(after.trial.active() || after.start_instead || !after.lines.empty());
        EXPECT_TRUE(recover_interrupted_install(bundle_).empty());
    }
}

// A trial that reaches its loop passes: the marker goes at once, the kept bundle
// when asked; while it runs, another start of the bundle leaves everything alone,
// and a crash after the loop ran is no reason to go back.
TEST_F(TrialTest, ATrialThatReachesItsLoopPassesAndKeepsTheNewBundle) {
    install();
    StartVerdict start = judge_start(bundle_, "zelvora");
    ASSERT_TRUE(start.trial.active());
    EXPECT_FALSE(start.start_instead);
    EXPECT_TRUE(start.lines.empty());
    EXPECT_EQ(start.trial.bundle(), fs::canonical(apps_) / "Zelvora.app");

    // A second start while the trial runs (this process holds the marker's lock).
    const int second = in_child([&] {
        StartVerdict v = judge_start(bundle_, "zelvora");
        _exit(v.trial.active() || v.start_instead || !v.lines.empty() ? 3 : 0);
    });
    ASSERT_TRUE(WIFEXITED(second));
    EXPECT_EQ(WEXITSTATUS(second), 0) << "a start beside a running trial must change nothing";
    EXPECT_EQ(names_in(apps_), kOnTrial);
    // Nor does the recovery at the trial's own start.
    EXPECT_TRUE(recover_interrupted_install(bundle_).empty());
    EXPECT_EQ(names_in(apps_), kOnTrial);

    start.trial.pass();
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(fs::exists(kept_)) << "the kept bundle is removed off the main thread, when asked";
    remove_passed_bundle(bundle_);
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"});

    // The new program ends in a crash now: the next start keeps it.
    StartVerdict later = judge_start(bundle_, "zelvora");
    EXPECT_FALSE(later.trial.active() || later.start_instead || !later.lines.empty());
    EXPECT_EQ(program(), release_program());
}

// A newer installation's kept bundle is not the passed trial's to remove.
TEST_F(TrialTest, RemovingAPassedBundleLeavesANewerTrialAlone) {
    install();
    remove_passed_bundle(bundle_);
    EXPECT_EQ(names_in(apps_), kOnTrial);
}

// Markers that cannot stand for a trial of the bundle in place are removed with one
// line (and what was kept for them by the recovery); a missing bundle is left to
// the recovery, which puts the kept one back.
TEST_F(TrialTest, MarkersThatCannotStandForATrialAreVoid) {
    const std::string prefix = "removed the trial marker " + (fs::canonical(apps_) / ".Zelvora.app.trial").string() + ": ";
    struct Case {
        const char* what;
        std::function<void(TrialTest&)> make;
        std::string line;  // empty: the start changes nothing
        const char* after;  // the program in place after the recovery
    };
    const Case cases[] = {
        {"a FIFO", [](TrialTest& t) { ASSERT_EQ(::mkfifo(t.marker_.c_str(), 0600), 0); },
         prefix + (fs::canonical(apps_) / ".Zelvora.app.trial").string() + " is not a regular file", "old program"},
        {"a link to a marker", [](TrialTest& t) {
             t.install();
             fs::rename(t.marker_, t.apps_ / "elsewhere");
             fs::create_symlink("elsewhere", t.marker_);
         },
         prefix + (fs::canonical(apps_) / ".Zelvora.app.trial").string() + " is a symbolic link, not a file", nullptr},
        {"not a trial's state", [](TrialTest& t) {
             t.install();
             write_file(t.marker_, "waiting for Godot\n");
         },
         prefix + "it does not hold a trial's state", nullptr},
        {"an update killed before its swap", [](TrialTest& t) {
             fs::create_directories(t.kept_ / "bin");
             write_file(t.kept_ / "bin" / "zelvora", "unpacked, never swapped in");
             ASSERT_TRUE(write_trial_marker(t.bundle_, t.kept_).ok());
         },
         prefix + "the bundle in place is not the one it names", "old program"},
        {"nothing kept", [](TrialTest& t) {
             t.install();
             fs::remove_all(t.kept_);
         },
         prefix + "no previous bundle is kept", nullptr},
        {"the bundle missing", [](TrialTest& t) {
             t.install();
             fs::remove_all(t.bundle_);
         },
         "", "old program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", "old program");
        c.make(*this);
        if (HasFatalFailure()) return;

        StartVerdict v = judge_start(bundle_, "zelvora");
        EXPECT_FALSE(v.trial.active());
        EXPECT_FALSE(v.start_instead);
        if (c.line.empty()) {
            EXPECT_TRUE(v.lines.empty());
        } else {
            EXPECT_EQ(v.lines, std::vector<std::string>{c.line});
            EXPECT_FALSE(fs::exists(fs::symlink_status(marker_)));
        }
        recover_interrupted_install(bundle_);
        fs::remove(apps_ / "elsewhere");
        EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"});
        EXPECT_EQ(program(), c.after ? std::string(c.after) : release_program());
    }
}

}  // namespace
