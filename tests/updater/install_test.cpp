// Unpacking and installing bundle archives into a bundle tree in a temporary folder.
#include "runtime/updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;
using nlohmann::json;

// Directory order is unspecified, so the names are sorted to compare with a literal list. Names
// that start with a dot are included, which is how leftover hidden folders are noticed.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class InstallTest : public ::testing::Test {
protected:
    // Archives and staging folders are made beside apps_, never in it. A listing of apps_
    // therefore shows just the bundle and whatever the installer left there, and outside_ holds a
    // known file that a hostile entry would add to or change.
    void SetUp() override {
        apps_ = dir_.path() / "apps";
        outside_ = dir_.path() / "outside";
        bundle_ = apps_ / "Zelvora.app";
        fs::create_directories(bundle_ / "bin");
        fs::create_directories(bundle_ / "lib");
        fs::create_directories(outside_);
        write_file(bundle_ / "bin" / "zelvora", "old program");
        write_file(bundle_ / "lib" / "data.txt", "old data");
        write_file(outside_ / "secret", "outside");
    }

    // The release as the release pipeline makes it: the tar tool over a staged bundle.
    std::string good_archive() {
        const fs::path stage = dir_.path() / "stage";
        const fs::path app = stage / "Zelvora.app";
        fs::create_directories(app / "bin");
        fs::create_directories(app / "lib");
        fs::create_directories(app / "share" / "doc");
        // Real program bytes are needed because the installer refuses a bundle whose program is
        // not an executable for this machine. tar records the mode set next, which is checked as
        // well.
        write_file(app / "bin" / "zelvora", release_program());
        fs::permissions(app / "bin" / "zelvora", fs::perms(0755));
        write_file(app / "lib" / "libz.so.1", "library");
        fs::create_symlink("libz.so.1", app / "lib" / "libz.so");
        // The target counts from the link's own folder: from share/doc, two levels up is the
        // bundle, then lib/libz.so.1.
        fs::create_symlink("../../lib/libz.so.1", app / "share" / "doc" / "lib-link");
        write_file(app / "share" / "doc" / "readme", "read me");
        const fs::path out = dir_.path() / "good.tar.gz";
        EXPECT_EQ(run({tools().tar, "-czf", out, "-C", stage, "Zelvora.app"}), 0);
        return read_file(out);
    }

    // An archive with exactly these entries, for what the tar tool will not make.
    std::string crafted_archive(const json& entries) {
        const fs::path out = dir_.path() / "crafted.tar.gz";
        // The script gets the output path as its argument and the list of entries as JSON on
        // standard input.
        EXPECT_EQ(run({tools().python, tools().archive_script, out}, nullptr, entries.dump()), 0);
        return read_file(out);
    }

    // Installs from archive bytes, read from a file as the updater reads its download.
    rt::Status install(const std::string& archive, const InstallOptions& options = {}) {
        const fs::path file = dir_.path() / "archive.tar.gz";
        write_file(file, archive);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto s = install_bundle(fd, bundle_, "zelvora", options);
        // close() succeeds only if install_bundle left the descriptor open; had it closed it, this
        // would fail with EBADF.
        EXPECT_EQ(close(fd), 0) << "the archive's descriptor belongs to the caller";
        return s;
    }

    // Shared check after a refused or failed installation: the old content is intact, nothing
    // temporary remains beside the bundle, and nothing was written or altered outside it.
    void expect_old_bundle_in_place() {
        EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), "old program");
        EXPECT_EQ(read_file(bundle_ / "lib" / "data.txt"), "old data");
        EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"}) << "temporary folders left behind";
        EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret"});
        EXPECT_EQ(read_file(outside_ / "secret"), "outside");
    }

    TempDir dir_;
    fs::path apps_, outside_, bundle_;
};

// Both ways of putting the new bundle in place: the one-step swap and, where the
// file system has none, two renames.
TEST_F(InstallTest, ReplacesTheBundleWithTheArchiveContent) {
    const std::string archive = good_archive();
    struct Case {
        const char* what;
        bool swap;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"one-step swap", true, {"unpacked", "checked", "swapped"}},
        {"two renames", false, {"unpacked", "checked", "moved aside", "moved in"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is set outright because the one create_directories gives depends on the umask,
        // and it is compared after the installation.
        fs::permissions(bundle_, fs::perms(0755));
        // A year-old time makes the later comparison independent of how finely the file system
        // keeps times. It is read back because the stored value may be rounded.
        fs::last_write_time(bundle_, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        const auto before = fs::last_write_time(bundle_);
        std::vector<std::string> steps;
        InstallOptions options;
        // An empty exchange function sends the installer down the path with two renames.
        if (!c.swap) options.exchange = nullptr;
        options.at_step = [&](std::string_view step) { steps.emplace_back(step); };

        auto s = install(archive, options);
        ASSERT_TRUE(s.ok()) << s.error();

        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), release_program());
        EXPECT_TRUE((fs::status(bundle_ / "bin" / "zelvora").permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_FALSE(fs::exists(bundle_ / "lib" / "data.txt")) << "old files must not survive";
        EXPECT_TRUE(fs::is_symlink(bundle_ / "lib" / "libz.so"));
        EXPECT_EQ(fs::read_symlink(bundle_ / "lib" / "libz.so"), "libz.so.1");
        // Reading through the link shows that its relative target still resolves at the bundle's
        // final place.
        EXPECT_EQ(read_file(bundle_ / "share" / "doc" / "lib-link"), "library");
        EXPECT_EQ(read_file(bundle_ / "share" / "doc" / "readme"), "read me");
        EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0755)) << "the bundle folder keeps its mode";
        EXPECT_GT(fs::last_write_time(bundle_), before);
        // The old bundle is kept beside the new one, whole, until the new one has
        // started (trial.hpp); the marker names the new bundle folder.
        EXPECT_EQ(names_in(apps_), (std::vector<std::string>{".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"}))
            << "temporary folders left behind";
        EXPECT_EQ(read_file(apps_ / ".Zelvora.app.previous" / "bin" / "zelvora"), "old program");
        EXPECT_EQ(read_file(apps_ / ".Zelvora.app.previous" / "lib" / "data.txt"), "old data");
        // The marker identifies the bundle folder by device and inode, not by name: device 2049
        // and inode 131 would read "waiting 2049 131" and a newline. A different folder put at the
        // same path would not match it.
        struct stat st {};
        ASSERT_EQ(::stat(bundle_.c_str(), &st), 0);
        EXPECT_EQ(read_file(apps_ / ".Zelvora.app.trial"),
                  "waiting " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n");
        // The old bundle again, for the next case.
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        fs::create_directories(bundle_ / "lib");
        write_file(bundle_ / "bin" / "zelvora", "old program");
        write_file(bundle_ / "lib" / "data.txt", "old data");
    }
}

// A program that would not start is found before the old bundle is touched.
TEST_F(InstallTest, RefusesAProgramThatWouldNotStart) {
    std::string other_machine = release_program();
    // Flipping bits yields another processor whatever this machine is: 62 (x86-64) becomes 65.
    other_machine[18] = static_cast<char>(other_machine[18] ^ 0x7f);  // e_machine, low byte
    std::string other_word = release_program();
    // Class 2 is 64-bit and 1 is 32-bit, so the program always claims the word size it does not
    // have.
    other_word[4] = other_word[4] == 2 ? 1 : 2;  // ELF class
    std::string library = release_program();
    // The two bytes of e_type are written low byte first and read as 1, the type of an object
    // file.
    library[16] = 1;  // e_type: a relocatable object
    library[17] = 0;
    const std::string prefix = "the new bundle's program bin/zelvora ";
    struct Case {
        const char* what;
        std::string program;
        int mode;
        std::string error;
    };
    // The cut header keeps the ELF magic in its first four bytes but ends at 12, before the type
    // field at 16. The 4 KiB cut keeps the header whole and loses what it refers to. For the
    // shared library the test process must have libsodium loaded: otherwise the path is empty,
    // read_file gives no bytes, and the error would be the one for an empty program.
    const Case cases[] = {
        {"not executable", release_program(), 0644, prefix + "is not executable"},
        {"a script", "#!/bin/sh\necho 1.0.9\n", 0755, prefix + "is not a program for this machine (a script, not an ELF program)"},
        {"text", "new program", 0755, prefix + "is not a program for this machine (not an ELF program)"},
        {"empty", "", 0755, prefix + "is not a program for this machine (not an ELF program)"},
        {"a cut header", release_program().substr(0, 12), 0755, prefix + "is not a program for this machine (a cut ELF header)"},
        {"another processor", other_machine, 0755, prefix + "is not a program for this machine (ELF for another processor than "},
        {"another word size", other_word, 0755, prefix + "is not a program for this machine (not "},
        {"not a program", library, 0755, prefix + "is not a program for this machine (an ELF file that is not a program)"},
        {"a shared library", read_file(loaded_library("libsodium.so")), 0755,
         prefix + "is not a program for this machine (a shared library, not a program: it names no program interpreter)"},
        {"cut to 4 KiB", release_program().substr(0, 4096), 0755,
         prefix + "is not a program for this machine (cut short: "},
    };
    for (const auto& c : cases) {
        // The program travels as base64 because arbitrary bytes are not valid JSON text. The mode
        // goes out as a decimal number: 0644 is written as 420 and 0755 as 493.
        SCOPED_TRACE(c.what);
        auto s = install(crafted_archive(json::array({json{{"name", "Zelvora.app"}, {"type", "dir"}},
                                                      json{{"name", "Zelvora.app/bin"}, {"type", "dir"}},
                                                      json{{"name", "Zelvora.app/bin/zelvora"}, {"type", "file"},
                                                           {"data_base64", base64(c.program)}, {"mode", c.mode}}})));
        ASSERT_FALSE(s.ok());
        // Only the start is compared, since several messages go on with details that depend on the
        // machine or the file.
        EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
        expect_old_bundle_in_place();
    }
}

// An installation killed at each of its steps (a forked process stopped by SIGKILL
// there): the bundle is whole at every point but one, between the two renames of
// the path without a swap, and the recovery at the next start mends that one and
// removes what the others left.
TEST_F(InstallTest, AnInstallationKilledAtAnyStepLeavesAWholeBundle) {
    const std::string archive = good_archive();
    const fs::path file = dir_.path() / "archive.tar.gz";
    write_file(file, archive);
    // "old" and "new" stand for program contents, which program_of turns into the bytes to
    // compare. Here a null at_kill means that the bundle's path does not exist at that moment.
    struct Case {
        bool swap;
        const char* step;
        const char* at_kill;  // the program at the bundle's place when killed; nullptr: no bundle
        const char* after;    // after the recovery
    };
    const std::string old_program = "old program", new_program = release_program();
    const Case cases[] = {
        {true, "unpacked", "old", "old"},
        {true, "checked", "old", "old"},
        {true, "swapped", "new", "new"},
        {false, "checked", "old", "old"},
        {false, "moved aside", nullptr, "old"},
        {false, "moved in", "new", "new"},
    };
    // A new bundle swapped in keeps the old one beside it for its trial (trial.hpp),
    // except after "moved in", where the kill came before the old one was kept.
    const std::vector<std::string> on_trial = {".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"};
    auto program_of = [&](const char* which) { return std::string(which) == "old" ? old_program : new_program; };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.swap ? "swap, " : "two renames, ") + c.step);
        // Each case starts from a bare old bundle, because the previous one may have left the new
        // bundle, a kept copy and a marker.
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        write_file(bundle_ / "bin" / "zelvora", old_program);

        // The installation runs in a child because SIGKILL cannot be caught: no destructor or
        // clean-up code runs, as in a real crash, while the test itself survives to look at the
        // folders.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallOptions options;
            if (!c.swap) options.exchange = nullptr;
            const std::string stop = c.step;
            options.at_step = [&stop](std::string_view step) {
                if (step == stop) ::kill(::getpid(), SIGKILL);
            };
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            (void)install_bundle(fd, bundle_, "zelvora", options);
            // _exit also keeps the child from running the fixture's destructor, which would delete
            // the folder the parent still uses. Status 3 is a normal exit, so a step that never
            // came fails the WIFSIGNALED check.
            _exit(3);  // not reached when the step came
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the installer did not reach " << c.step;

        if (c.at_kill) {
            EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), program_of(c.at_kill));
        } else {
            EXPECT_FALSE(fs::exists(bundle_));
        }
        EXPECT_GT(names_in(apps_).size(), 1u) << "the kill left its temporary folders";

        const auto done = recover_interrupted_install(bundle_);
        // Only a kill after "swapped" leaves a complete trial state, with the old bundle kept and
        // the marker written. After "moved in" the new program is also in place, but recovery
        // still has folders to remove, so its result is not empty.
        const bool trial = c.swap && std::string(c.step) == "swapped";
        EXPECT_EQ(done.empty(), trial) << "a swapped-in bundle on trial leaves nothing to recover";
        EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), program_of(c.after));
        EXPECT_EQ(names_in(apps_), trial ? on_trial : std::vector<std::string>{"Zelvora.app"});
        // A second recovery must find nothing to do, whether the first one mended something or
        // left a trial alone.
        EXPECT_TRUE(recover_interrupted_install(bundle_).empty()) << "nothing more to do";
    }
}

TEST_F(InstallTest, RefusesDangerousArchivesAndInstallsNothing) {
    const std::string outside = outside_.string();
    // Both helpers build one entry for the archive script. A symlink's target counts from the
    // link's own folder, but a hard link's target is an entry name counted from the top of the
    // archive, which is why the hard link cases spell out "Zelvora.app/".
    auto file = [](std::string name, std::string data = "x") {
        return json{{"name", name}, {"type", "file"}, {"data", data}};
    };
    auto link = [](std::string type, std::string name, std::string target) {
        return json{{"name", name}, {"type", type}, {"target", target}};
    };
    struct Case {
        const char* what;
        json evil;  // entries added after a sound bundle's first entries
        const char* error;
    };
    // In "x/../../.." from Zelvora.app/lib, the steps go into x, back to lib, up to the bundle and
    // then above it. In the hard link to a link, "../../.." from a/b/c reaches just the bundle's
    // top, which is allowed; the same link standing at Zelvora.app/escape would start from the top
    // and climb three levels out of it.
    const Case cases[] = {
        {"absolute path", json::array({file(outside + "/planted")}), "has an absolute path"},
        {"dot-dot path", json::array({file("Zelvora.app/../../outside/planted")}), "climbs out of its folder"},
        {"dot-dot below the top", json::array({file("Zelvora.app/lib/../../../outside/planted")}),
         "climbs out of its folder"},
        {"link to an absolute path", json::array({link("symlink", "Zelvora.app/lib/esc", outside)}),
         "is a link to an absolute path"},
        {"link climbing out", json::array({link("symlink", "Zelvora.app/lib/esc", "../../outside")}),
         "points outside the bundle"},
        {"link climbing out, then a file through it",
         json::array({link("symlink", "Zelvora.app/esc", ".."), file("Zelvora.app/esc/outside/planted")}),
         "points outside the bundle"},
        {"link climbing after descending", json::array({link("symlink", "Zelvora.app/lib/esc", "x/../../..")}),
         "climbs after descending"},
        {"hard link out", json::array({link("hardlink", "Zelvora.app/lib/h", "Zelvora.app/../outside/secret")}),
         "climbs out of its folder"},
        {"hard link to an absolute path", json::array({link("hardlink", "Zelvora.app/lib/h", outside + "/secret")}),
         "has an absolute path"},
        // The link is sound where it stands; its hard link one level up is not.
        {"hard link to a link, climbing out from its own place",
         json::array({json{{"name", "Zelvora.app/a/b/c"}, {"type", "dir"}},
                      link("symlink", "Zelvora.app/a/b/c/l", "../../.."),
                      link("hardlink", "Zelvora.app/escape", "Zelvora.app/a/b/c/l")}),
         "\"Zelvora.app/escape\" is a link that points outside the bundle"},
        {"FIFO", json::array({json{{"name", "Zelvora.app/lib/pipe"}, {"type", "fifo"}}}),
         "is a device, FIFO or socket"},
        {"character device", json::array({json{{"name", "Zelvora.app/lib/null"}, {"type", "chardev"}}}),
         "is a device, FIFO or socket"},
        {"second top-level folder", json::array({file("Other.app/bin/zelvora")}),
         "lies outside the archive's one top-level folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The program in this base is plain text, which would be refused by itself. Matching
        // c.error below therefore shows that the added entry caused the refusal, before the
        // program was looked at.
        json entries = json::array({json{{"name", "Zelvora.app"}, {"type", "dir"}},
                                    json{{"name", "Zelvora.app/bin"}, {"type", "dir"}},
                                    file("Zelvora.app/bin/zelvora", "new program"),
                                    json{{"name", "Zelvora.app/lib"}, {"type", "dir"}}});
        for (const auto& e : c.evil) entries.push_back(e);
        auto s = install(crafted_archive(entries));
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        // The fixed opening marks a refusal of the archive's content, as distinct from a failure
        // to write or move files.
        EXPECT_EQ(s.error().rfind("the update archive was refused: ", 0), 0u) << s.error();
        expect_old_bundle_in_place();
    }
}

// The walk over the unpacked tree resolves links as the system does, through the
// links met on the way, where a look at each target alone sees nothing wrong.
TEST(LinkWalk, EveryLinkMustResolveInsideTheTree) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> links;  // name, target
        const char* refused;  // the link named in the error; nullptr: accepted
    };
    // "lib/up" pointing to ".." is sound, as it leads to the root itself. "../lib/up/.." looks
    // like lib when read as text, but following lib/up lands on the root and the last ".." leaves
    // it, so share/esc is the link blamed. A dangling link is accepted while its path stays
    // inside; a link to itself never resolves and is refused.
    const Case cases[] = {
        {"sound links", {{"lib/libz.so", "libz.so.1"}, {"share/doc/lib", "../../lib"}, {"dangling", "no/such/file"},
                         {"via", "share/doc/lib/libz.so"}}, nullptr},
        {"climbing out", {{"lib/up", "../.."}}, "lib/up"},
        {"absolute", {{"lib/etc", "/etc"}}, "lib/etc"},
        {"inside as text, outside through a link", {{"lib/up", ".."}, {"share/esc", "../lib/up/.."}}, "share/esc"},
        {"a loop", {{"lib/a", "a"}}, "lib/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the links of one from affecting the walk of the next.
        TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directories(root / "lib");
        fs::create_directories(root / "share" / "doc");
        write_file(root / "lib" / "libz.so.1", "library");
        // create_symlink takes the target first and the link's own path second; the target is
        // stored as given, not resolved against the root.
        for (const auto& [name, target] : c.links) fs::create_symlink(target, root / name);
        auto s = check_links_stay_inside(root);
        if (!c.refused) {
            EXPECT_TRUE(s.ok()) << s.error();
            continue;
        }
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "the update archive was refused: the entry \"" + std::string(c.refused) +
                                 "\" is a link that does not resolve inside the bundle");
    }
}

TEST_F(InstallTest, RefusesArchivesThatAreNoBundle) {
    struct Case {
        const char* what;
        std::string archive;
        const char* error;
    };
    // Each archive gets one stage further than a plain reading error would: the single file has no
    // folder to serve as the bundle, and the third has a folder but no bin/zelvora. That third one
    // lists no folder entries, and the expected error shows that their absence is not what gets it
    // refused.
    const Case cases[] = {
        {"not an archive", "this is not gzip", "the update is not a gzip-compressed tar archive"},
        {"a single file at the top", crafted_archive(json::array({{{"name", "Zelvora.app"}, {"type", "file"}, {"data", "x"}}})),
         "stands at the top of the archive"},
        {"no program", crafted_archive(json::array({{{"name", "Zelvora.app/lib/x"}, {"type", "file"}, {"data", "x"}}})),
         "holds no program file bin/zelvora"},
        {"empty", crafted_archive(json::array()), "the update archive is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = install(c.archive);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        expect_old_bundle_in_place();
    }
}

// A rename that fails on chosen steps, for the failures the file system does not
// produce on demand (these tests may run as root, whom folder modes do not stop).
struct FailingRename {
    int fail_on = 0;       // 1: moving the old bundle aside, 2: moving the new one in, 3: putting the old one back
    bool fail_later = false;  // also fail every later step
    // Counts from 1 over the object's whole life, so each installation needs a new object for
    // fail_on to mean the same step.
    int calls = 0;
    std::error_code operator()(const fs::path& from, const fs::path& to) {
        ++calls;
        // With fail_on 2 alone, call 2 fails and call 3 is a real rename. With fail_later too,
        // calls 2 and 3 both fail. With fail_on 0 nothing fails, whatever fail_later says.
        if (calls == fail_on || (fail_later && calls > fail_on && fail_on > 0))
            return std::make_error_code(std::errc::io_error);
        return rename_path(from, to);
    }
};

TEST_F(InstallTest, FailedMovesLeaveTheOldBundleInPlace) {
    const std::string archive = good_archive();
    struct Case {
        int fail_on;
        const char* error;
    };
    const Case cases[] = {
        {1, "cannot move the running bundle aside: "},
        {2, "cannot move the new bundle into place: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_on);
        // When the second move fails, the third call goes through to rename_path and puts the old
        // bundle back; the check at the end of the loop depends on that.
        FailingRename rename{c.fail_on};
        InstallOptions options;
        options.exchange = nullptr;  // the two-rename path
        options.rename = std::ref(rename);
        auto s = install(archive, options);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
        // The system's own reason must follow the installer's words, so that the user learns why
        // the move failed.
        EXPECT_NE(s.error().find(std::make_error_code(std::errc::io_error).message()), std::string::npos);
        expect_old_bundle_in_place();
    }
}

// A swap that fails for a reason other than the file system's lack of it leaves the
// old bundle; one the file system cannot do falls back to the two renames.
TEST_F(InstallTest, AFailedSwapLeavesTheOldBundleAndAMissingOneFallsBack) {
    const std::string archive = good_archive();
    struct Case {
        std::errc swap_error;
        bool installs;
    };
    // On Linux an exchanging rename reports EINVAL when the file system does not support it and
    // ENOSYS when the kernel does not. Those two mean "try another way"; an I/O error is a real
    // failure.
    const Case cases[] = {
        {std::errc::io_error, false},
        {std::errc::invalid_argument, true},
        {std::errc::function_not_supported, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::make_error_code(c.swap_error).message());
        fs::remove_all(apps_);
        fs::create_directories(bundle_ / "bin");
        fs::create_directories(bundle_ / "lib");
        write_file(bundle_ / "bin" / "zelvora", "old program");
        write_file(bundle_ / "lib" / "data.txt", "old data");
        int renames = 0;
        InstallOptions options;
        options.exchange = [&](const fs::path&, const fs::path&) { return std::make_error_code(c.swap_error); };
        options.rename = [&](const fs::path& from, const fs::path& to) {
            ++renames;
            return rename_path(from, to);
        };
        auto s = install(archive, options);
        if (c.installs) {
            ASSERT_TRUE(s.ok()) << s.error();
            // On success the third rename keeps the old bundle as .previous; when moving in fails,
            // the third one puts it back instead.
            EXPECT_EQ(renames, 3) << "old aside, new in, old kept";
            EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), release_program());
            EXPECT_EQ(read_file(apps_ / ".Zelvora.app.previous" / "bin" / "zelvora"), "old program");
            EXPECT_EQ(names_in(apps_), (std::vector<std::string>{".Zelvora.app.previous", ".Zelvora.app.trial", "Zelvora.app"}));
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), "cannot swap the new bundle into place: " +
                                     std::make_error_code(c.swap_error).message());
            // A real swap error must not go on to the renames, so none may have been tried.
            EXPECT_EQ(renames, 0);
            expect_old_bundle_in_place();
        }
    }
}

TEST_F(InstallTest, WhenTheOldBundleCannotBePutBackTheErrorSaysWhereItIs) {
    FailingRename rename{2, /*fail_later=*/true};
    InstallOptions options;
    options.exchange = nullptr;
    // std::function copies what it is given. Through std::ref it calls this very object, so
    // rename.calls can be read afterwards; with a copy it would stay 0.
    options.rename = std::ref(rename);
    auto s = install(good_archive(), options);
    ASSERT_FALSE(s.ok());
    // The old bundle really moves aside in call 1, call 2 fails to bring the new one in, and call
    // 3 fails to put the old one back.
    EXPECT_EQ(rename.calls, 3);
    const std::string marker = "is kept at ";
    const auto at = s.error().find(marker);
    ASSERT_NE(at, std::string::npos) << s.error();
    // Everything after the marker is taken as the path, so the message has to end with it: even a
    // closing full stop would break this lookup.
    const fs::path kept = s.error().substr(at + marker.size());
    EXPECT_EQ(kept.filename(), "current_app");
    EXPECT_EQ(read_file(kept / "bin" / "zelvora"), "old program");
}

TEST_F(InstallTest, MissingBundleIsAnError) {
    // SetUp has still made Zelvora.app in the same folder, so the last check shows both that the
    // missing bundle was not created and that its neighbour stayed alone.
    bundle_ = apps_ / "Missing.app";
    auto s = install(good_archive());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("is not a folder"), std::string::npos) << s.error();
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"});
}

TEST(BundleLookup, FindsTheBundleFromTheProgramPath) {
    struct Case {
        const char* program;
        const char* bundle;  // nullptr: no bundle
    };
    // The program must sit directly in a folder named bin, whose parent has a name before its
    // ".app" ending: "/opt/.app" has none, and libexec is not bin. The program's own name is free,
    // as "tool" shows. The test creates none of these folders, so the answer has to come from the
    // path's text.
    const Case cases[] = {
        {"/opt/Zelvora.app/bin/zelvora", "/opt/Zelvora.app"},
        {"/home/u/Apps/My Tool.app/bin/tool", "/home/u/Apps/My Tool.app"},
        {"/usr/bin/zelvora", nullptr},
        {"/opt/Zelvora.app/zelvora", nullptr},
        {"/opt/Zelvora.app/libexec/zelvora", nullptr},
        {"/opt/Zelvora/bin/zelvora", nullptr},
        {"/opt/.app/bin/zelvora", nullptr},
        {"zelvora", nullptr},
    };
    for (const auto& c : cases) {
        auto b = bundle_of_program(c.program);
        if (c.bundle) {
            ASSERT_TRUE(b.ok()) << c.program;
            EXPECT_EQ(*b, fs::path(c.bundle));
        } else {
            ASSERT_FALSE(b.ok()) << c.program;
            EXPECT_EQ(b.error(), "Failed to determine updater package extract path.");
        }
    }
}

}  // namespace
