/*
 * Gathers what the updater must know about this machine and user, and swaps an installed bundle
 * with administrator rights. Processor words come from uname at run time through arch_word, while
 * the expected program format is fixed by the compiler's macros at build time. The platform words
 * feed both the release lookup keys and the endpoint template. For the swap, swap_command builds a
 * shell line, administrator_script wraps it for AppleScript and swap_as_administrator runs the
 * result, so text is quoted in two layers, the shell's first.
 */
#include "runtime/updater/platform.hpp"

#include <errno.h>
#include <unistd.h>
#include <pwd.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace rt::updater {
namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Taking the bytes as
// unsigned keeps c >> 4 within the 16 digits for values above 127. "1.0+2" becomes "1.0%2B2".
std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// substr shortens the piece at the end of the text, so a pattern that no longer fits compares
// unequal. pos must not exceed the text's size, or substr throws.
bool matches_at(std::string_view text, std::size_t pos, std::string_view pattern) {
    return text.substr(pos, pattern.size()) == pattern;
}

// A word for sh, in single quotes: nothing inside them is special but the quote.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string arch_word(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64" || machine == "armv8l") return "aarch64";
    if (machine.substr(0, 5) == "armv7") return "armv7";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "i686";
    return std::string(machine);
}

ProgramFormat running_program_format() {
    ProgramFormat f;
#ifdef __APPLE__
    f.container = ProgramFormat::Container::MachO;
#endif
    f.wide = sizeof(void*) == 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    f.little_endian = false;
#endif
    // e_machine (ELF) and cputype (Mach-O, CPU_ARCH_ABI64 set for 64-bit) of the
    // processors this builds for; elsewhere the processor is not checked.
#if defined(__x86_64__)
    f.elf_machine = 62, f.macho_cpu = 0x01000007, f.name = "x86_64";
#elif defined(__aarch64__)
    f.elf_machine = 183, f.macho_cpu = 0x0100000c, f.name = "aarch64";
#elif defined(__i386__)
    f.elf_machine = 3, f.macho_cpu = 7, f.name = "i686";
#elif defined(__arm__)
    f.elf_machine = 40, f.macho_cpu = 12, f.name = "arm";
#elif defined(__riscv)
    f.elf_machine = 243, f.name = "riscv";
#elif defined(__powerpc64__)
    f.elf_machine = 21, f.macho_cpu = 0x01000012, f.name = "ppc64";
#elif defined(__s390x__)
    f.elf_machine = 22, f.name = "s390x";
#else
    f.name = "this machine";
#endif
    return f;
}

PlatformWords running_platform() {
    utsname u{};
    // A failed uname gives "unknown", which arch_word passes on unchanged, so the keys become
    // "linux-unknown-app" and the like instead of an error here.
    std::string machine = uname(&u) == 0 ? u.machine : "unknown";
    // Bundle type "app": the bundle is one folder replaced as a whole (install.hpp).
#ifdef __APPLE__
    // uname says "arm64" on Apple silicon, "x86_64" on Intel and under Rosetta.
    return PlatformWords{"darwin", arch_word(machine), "app"};
#else
    return PlatformWords{"linux", arch_word(machine), "app"};
#endif
}

std::filesystem::path program_folder() {
#ifdef __APPLE__
    return std::filesystem::path("Contents") / "MacOS";
#else
    return "bin";
#endif
}

Result<std::filesystem::path> state_folder(std::string_view identifier) {
    // The identifier must stay exactly one path component: a slash or ".." would lead to another
    // folder, and an empty one would name the parent that all applications share.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
        return error("the application identifier \"" + std::string(identifier) + "\" cannot name a folder");
    std::string home;
    // An empty HOME counts as unset, and the password database is asked instead.
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    if (home.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
#ifdef __APPLE__
    if (home.empty()) return error("the user has no home folder for the application's state");
    return std::filesystem::path(home) / "Library" / "Application Support" / std::string(identifier);
#else
    // The XDG base directories: a relative value is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / std::string(identifier);
    // Tested only after XDG_STATE_HOME, so a user without a home folder still gets a state folder
    // when that variable is absolute.
    if (home.empty()) return error("the user has no home folder for the application's state");
    return std::filesystem::path(home) / ".local" / "state" / std::string(identifier);
#endif
}

Result<std::filesystem::path> running_program_file() {
    std::error_code ec;
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no room offered, this call only stores the needed size, terminator included; the second
    // call fills the buffer.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return error("cannot read the program's path");
    // Drops the terminator and anything after it, which would otherwise become part of the path.
    path.resize(path.find('\0'));
    std::filesystem::path exe = std::filesystem::canonical(path, ec);
#else
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    if (ec) return error("cannot read the program's path: " + ec.message());
    return exe;
}

bool can_ask_for_administrator() {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}

const char* system_ca_file() {
#ifdef __APPLE__
    return "/etc/ssl/cert.pem";
#else
    return nullptr;
#endif
}

bool is_translocated(const std::filesystem::path& bundle) {
    // Compares whole path components, so a folder named "AppTranslocation2" does not match.
    for (const auto& part : bundle)
        if (part == "AppTranslocation") return true;
    return false;
}

Status check_location(const std::filesystem::path& bundle) {
#ifdef __APPLE__
    if (is_translocated(bundle)) return error(std::string(kTranslocatedError));
    // Not writable here (/Applications for a standard user): the administrator
    // prompt decides at the swap.
    return {};
#else
    // The parent must be writable because entries are renamed in it, and the bundle itself because
    // moving a folder under another parent rewrites its ".." entry.
    if (::access(bundle.c_str(), W_OK) != 0 || ::access(bundle.parent_path().c_str(), W_OK) != 0)
        return error("the installation at " + bundle.string() +
                     " is not writable by this user: a system-wide installation is managed by the "
                     "system's package manager");
    return {};
#endif
}

// For /opt/App the old bundle waits in a fresh /opt/.App.old-XXXXXX as current_app. That folder
// sits beside the bundle, so moving aside and back are renames within one parent folder's file
// system. The old bundle is deleted only once the new one is in place. `bundle` must not end in a
// slash: filename() would be empty and parent_path() the bundle itself.
std::string swap_command(const std::filesystem::path& fresh, const std::filesystem::path& bundle) {
    const std::string parent = bundle.parent_path().string();
    const std::string name = bundle.filename().string();
    const std::string target = shell_quote(bundle.string());
    return "aside=$(mktemp -d " + shell_quote(parent + "/." + name + ".old-XXXXXX") + ") || exit 1; " +
           "mv -f " + target + " \"$aside/current_app\" || { rmdir \"$aside\"; exit 1; }; " +
           "if mv -f " + shell_quote(fresh.string()) + " " + target + "; then rm -rf \"$aside\"; touch " + target + "; " +
           "else mv -f \"$aside/current_app\" " + target + "; rmdir \"$aside\"; exit 1; fi";
}

// Backslash and double quote are the characters that would end or alter an AppleScript string. The
// shell's "$aside" becomes \"$aside\", and AppleScript turns it back before sh sees it.
std::string administrator_script(std::string_view shell_command) {
    std::string quoted;
    for (char c : shell_command) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return "do shell script \"" + quoted + "\" with administrator privileges";
}

Status swap_as_administrator(const std::filesystem::path& fresh, const std::filesystem::path& bundle) {
    if (!can_ask_for_administrator()) return error(std::string(kAdministratorSwapError));
    // osascript shows the system's authorisation prompt and runs the command as root.
    const std::string script = administrator_script(swap_command(fresh, bundle));
    // The script is passed as one argument with no shell in between, so it needs no further
    // quoting.
    const char* argv[] = {"/usr/bin/osascript", "-e", script.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return error(std::string(kAdministratorSwapError));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A refused prompt and a failed move both reach this point as a nonzero exit of osascript,
    // hence the single error for both.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return error(std::string(kAdministratorSwapError));
    return {};
}

std::vector<std::string> platform_keys(const PlatformWords& w) {
    std::vector<std::string> keys;
    if (!w.bundle_type.empty()) keys.push_back(w.target + "-" + w.arch + "-" + w.bundle_type);
    keys.push_back(w.target + "-" + w.arch);
    return keys;
}

// One pass from left to right: an inserted value is never scanned again, so placeholders inside it
// are not expanded. "/{{target}}/{{arch}}" gives "/linux/x86_64" on such a machine.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version,
                          const PlatformWords& w) {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", percent_encode(current_version)},
        {"target", percent_encode(w.target)},
        {"arch", percent_encode(w.arch)},
        {"bundle_type", percent_encode(w.bundle_type)},
    };
    std::string out;
    std::size_t i = 0;
    while (i < endpoint.size()) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            const std::string n(name);
            // Each encoded form uses one hex case throughout; a mixed "%7B%7b" is left as it
            // stands.
            for (const std::string& form : {"{{" + n + "}}", "%7B%7B" + n + "%7D%7D", "%7b%7b" + n + "%7d%7d"}) {
                if (matches_at(endpoint, i, form)) {
                    out += value;
                    i += form.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) break;
        }
        // Ordinary text and unknown placeholders such as "{{other}}" are copied one character at a
        // time.
        if (!replaced) out += endpoint[i++];
    }
    return out;
}

}  // namespace rt::updater
