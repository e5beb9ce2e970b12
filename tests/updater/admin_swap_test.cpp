// The swap that the macOS installer runs with administrator rights is a plain sh
// command: here it runs, unprivileged, on real folders whose names need quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/updater/install.hpp"
#include "runtime/updater/platform.hpp"

namespace fs = std::filesystem;
using namespace rt::updater;

namespace {

std::string quoted_for_sh(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int run_sh(const std::string& command) {
    return std::system(("/bin/sh -c " + quoted_for_sh(command)).c_str());
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AdminSwap : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("zelvora-swap-" + std::to_string(::getpid()));
        fs::remove_all(root);
        folder = root / GetParam();
        bundle = folder / "Zelvora.app";
        fresh = root / "new bundle" / GetParam();
        write(bundle / "bin" / "zelvora", "old");
        write(fresh / "bin" / "zelvora", "new");
    }
    void TearDown() override { fs::remove_all(root); }
    std::size_t entries_in(const fs::path& dir) {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }
    fs::path root, folder, bundle, fresh;
};

TEST_P(AdminSwap, PutsTheNewBundleInPlaceAndLeavesNothingBehind) {
    ASSERT_EQ(run_sh(swap_command(fresh, bundle)), 0);
    EXPECT_EQ(read(bundle / "bin" / "zelvora"), "new");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(entries_in(folder), 1u);  // the bundle only: the old one is gone
}

TEST_P(AdminSwap, PutsTheOldBundleBackWhenTheNewOneCannotBeMovedIn) {
    fs::remove_all(fresh);
    EXPECT_NE(run_sh(swap_command(fresh, bundle)), 0);
    EXPECT_EQ(read(bundle / "bin" / "zelvora"), "old");
    EXPECT_EQ(entries_in(folder), 1u);
}

// Spaces, quotes of both kinds, backslashes and shell expansions in folder names.
INSTANTIATE_TEST_SUITE_P(FolderNames, AdminSwap,
                         ::testing::Values("plain", "with space", "it's", "say \"hi\"", "back\\slash",
                                           "$(touch pwned)`id`;*"));

// The AppleScript literal reads back as the command it carries.
TEST(AdminScript, CarriesTheCommandUnchanged) {
    const std::string command = swap_command("/tmp/a \"b\"\\c", "/Applications/it's.app");
    const std::string script = administrator_script(command);
    const std::string head = "do shell script \"", tail = "\" with administrator privileges";
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_GE(script.size(), head.size() + tail.size());
    ASSERT_EQ(script.substr(script.size() - tail.size()), tail);
    std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size()), back;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '"') FAIL() << "unescaped quote at " << i;
        if (literal[i] == '\\') ++i;
        back += literal[i];
    }
    EXPECT_EQ(back, command);
}

#ifndef __APPLE__
// Without an administrator prompt a denied swap is the file system's error, and
// the program lives in bin/.
TEST(AdminPrompt, IsMacOnly) {
    EXPECT_FALSE(can_ask_for_administrator());
    EXPECT_EQ(swap_as_administrator("/nonexistent/new", "/nonexistent/Zelvora.app").error(),
              std::string(kAdministratorSwapError));
    EXPECT_EQ(program_folder(), fs::path("bin"));
}
#endif

}  // namespace
