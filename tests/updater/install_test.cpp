// Unpacking and installing bundle archives into a bundle tree in a temporary folder.
#include "runtime/updater/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;
using nlohmann::json;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class InstallTest : public ::testing::Test {
protected:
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
        write_file(app / "bin" / "zelvora", "new program");
        fs::permissions(app / "bin" / "zelvora", fs::perms(0755));
        write_file(app / "lib" / "libz.so.1", "library");
        fs::create_symlink("libz.so.1", app / "lib" / "libz.so");
        fs::create_symlink("../../lib/libz.so.1", app / "share" / "doc" / "lib-link");
        write_file(app / "share" / "doc" / "readme", "read me");
        const fs::path out = dir_.path() / "good.tar.gz";
        EXPECT_EQ(run({tools().tar, "-czf", out, "-C", stage, "Zelvora.app"}), 0);
        return read_file(out);
    }

    // An archive with exactly these entries, for what the tar tool will not make.
    std::string crafted_archive(const json& entries) {
        const fs::path out = dir_.path() / "crafted.tar.gz";
        EXPECT_EQ(run({tools().python, tools().archive_script, out}, nullptr, entries.dump()), 0);
        return read_file(out);
    }

    // Installs from archive bytes, read from a file as the updater reads its download.
    rt::Status install(const std::string& archive, const RenameFn& rename = rename_path) {
        const fs::path file = dir_.path() / "archive.tar.gz";
        write_file(file, archive);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto s = install_bundle(fd, bundle_, "zelvora", rename);
        EXPECT_EQ(close(fd), 0) << "the archive's descriptor belongs to the caller";
        return s;
    }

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

TEST_F(InstallTest, ReplacesTheBundleWithTheArchiveContent) {
    const std::string archive = good_archive();
    fs::last_write_time(bundle_, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    const auto before = fs::last_write_time(bundle_);
    fs::permissions(bundle_, fs::perms(0755));

    auto s = install(archive);
    ASSERT_TRUE(s.ok()) << s.error();

    EXPECT_EQ(read_file(bundle_ / "bin" / "zelvora"), "new program");
    EXPECT_TRUE((fs::status(bundle_ / "bin" / "zelvora").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(bundle_ / "lib" / "data.txt")) << "old files must not survive";
    EXPECT_TRUE(fs::is_symlink(bundle_ / "lib" / "libz.so"));
    EXPECT_EQ(fs::read_symlink(bundle_ / "lib" / "libz.so"), "libz.so.1");
    EXPECT_EQ(read_file(bundle_ / "share" / "doc" / "lib-link"), "library");
    EXPECT_EQ(read_file(bundle_ / "share" / "doc" / "readme"), "read me");
    EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0755)) << "the bundle folder keeps its mode";
    EXPECT_GT(fs::last_write_time(bundle_), before);
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{"Zelvora.app"}) << "temporary folders left behind";
}

TEST_F(InstallTest, RefusesDangerousArchivesAndInstallsNothing) {
    const std::string outside = outside_.string();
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
        json entries = json::array({json{{"name", "Zelvora.app"}, {"type", "dir"}},
                                    json{{"name", "Zelvora.app/bin"}, {"type", "dir"}},
                                    file("Zelvora.app/bin/zelvora", "new program"),
                                    json{{"name", "Zelvora.app/lib"}, {"type", "dir"}}});
        for (const auto& e : c.evil) entries.push_back(e);
        auto s = install(crafted_archive(entries));
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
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
        TempDir dir;
        const fs::path root = dir.path() / "root";
        fs::create_directories(root / "lib");
        fs::create_directories(root / "share" / "doc");
        write_file(root / "lib" / "libz.so.1", "library");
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
    int calls = 0;
    std::error_code operator()(const fs::path& from, const fs::path& to) {
        ++calls;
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
        FailingRename rename{c.fail_on};
        auto s = install(archive, std::ref(rename));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
        EXPECT_NE(s.error().find(std::make_error_code(std::errc::io_error).message()), std::string::npos);
        expect_old_bundle_in_place();
    }
}

TEST_F(InstallTest, WhenTheOldBundleCannotBePutBackTheErrorSaysWhereItIs) {
    FailingRename rename{2, /*fail_later=*/true};
    auto s = install(good_archive(), std::ref(rename));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(rename.calls, 3);
    const std::string marker = "is kept at ";
    const auto at = s.error().find(marker);
    ASSERT_NE(at, std::string::npos) << s.error();
    const fs::path kept = s.error().substr(at + marker.size());
    EXPECT_EQ(kept.filename(), "current_app");
    EXPECT_EQ(read_file(kept / "bin" / "zelvora"), "old program");
}

TEST_F(InstallTest, MissingBundleIsAnError) {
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
