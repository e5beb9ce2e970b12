// The words that name this platform towards the update endpoint, and the filling
// of an endpoint template.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "runtime/updater/program_file.hpp"

namespace rt::updater {

struct PlatformWords {
    std::string target;       // operating system: "linux", or "darwin" on macOS
    std::string arch;         // processor: "x86_64", "aarch64", "armv7", "i686", "riscv64", ...
    std::string bundle_type;  // kind of installed package: "app" (see install.hpp)
};

// The words for the running machine.
PlatformWords running_platform();

// What the programs of the machine this program was built for look like: ELF of
// this word size, byte order and processor on Linux, Mach-O of this processor on
// macOS (an update's program is judged against it, program_file.hpp).
ProgramFormat running_program_format();

// The processor word for a uname(2) machine name ("arm64" -> "aarch64", "armv7l" -> "armv7").
std::string arch_word(std::string_view machine);

// Platform keys in the order they are looked up in a release document:
// "<target>-<arch>-<bundle_type>" then "<target>-<arch>".
std::vector<std::string> platform_keys(const PlatformWords& words);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in their
// plain and percent-encoded forms (%7B%7Btarget%7D%7D, either hex case). The values
// are percent-encoded where they hold characters other than A-Z a-z 0-9 - . _ ~.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const PlatformWords& words);

// Where the program sits inside its bundle: "bin" in the Linux layout
// (<bundle>/bin/<program>), "Contents/MacOS" in a macOS application bundle.
std::filesystem::path program_folder();

// The folder where the application named `identifier` keeps what it remembers
// between runs for this user (not the bundle, which an update replaces): on Linux
// $XDG_STATE_HOME/<identifier> (~/.local/state/<identifier> when unset or relative),
// on macOS ~/Library/Application Support/<identifier>. Fails without a home folder.
Result<std::filesystem::path> state_folder(std::string_view identifier);

// The running program's file, links resolved (Linux: /proc/self/exe; macOS: the
// path the loader started).
Result<std::filesystem::path> running_program_file();

// Whether a bundle in a folder the user may not change can be replaced with
// administrator rights asked for through the system's prompt (macOS). Elsewhere
// such a bundle fails with the file system's error.
bool can_ask_for_administrator();

// Whether `bundle` runs from macOS's App Translocation: an application opened from
// where it was downloaded (still quarantined) runs from a random read-only copy
// (…/AppTranslocation/<id>/d/Zelvora.app), which an update must not replace.
bool is_translocated(const std::filesystem::path& bundle);
inline constexpr std::string_view kTranslocatedError =
    "Zelvora is running from a temporary read-only copy made by macOS: move Zelvora.app to the "
    "Applications folder, open it from there and update again";

// Platform reasons a bundle cannot be updated where it is, before anything is
// downloaded: on macOS a translocated bundle. A bundle this user may not write goes
// to the administrator prompt where there is one (can_ask_for_administrator), and
// is refused elsewhere.
Status check_location(const std::filesystem::path& bundle);

// The system's own certificate authorities as a PEM file where the TLS library
// would otherwise trust a bundle of its packager's (macOS: the system's
// /etc/ssl/cert.pem, not a Homebrew path the bundled curl was built with);
// nullptr where the TLS library's own default is the system's.
const char* system_ca_file();

// The error of a replacement that needed administrator rights and did not succeed.
inline constexpr std::string_view kAdministratorSwapError = "Failed to move the new app into place";

// The shell command that puts the bundle folder `fresh` in place of `bundle`: the
// old bundle is moved aside, the new one moved in, the old one removed; when the
// new one cannot be moved in, the old one is moved back and the command fails.
std::string swap_command(const std::filesystem::path& fresh, const std::filesystem::path& bundle);

// An AppleScript that runs `shell_command` with administrator privileges.
std::string administrator_script(std::string_view shell_command);

// Runs swap_command(fresh, bundle) with administrator rights; fails with
// kAdministratorSwapError when the user refuses or the command fails, and on
// platforms without an administrator prompt.
Status swap_as_administrator(const std::filesystem::path& fresh, const std::filesystem::path& bundle);

}  // namespace rt::updater
