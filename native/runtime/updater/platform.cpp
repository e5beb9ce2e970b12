#include "runtime/updater/platform.hpp"

#include <sys/utsname.h>

#include <utility>

namespace rt::updater {
namespace {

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

bool matches_at(std::string_view text, std::size_t pos, std::string_view pattern) {
    return text.substr(pos, pattern.size()) == pattern;
}

}  // namespace

std::string arch_word(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64" || machine == "armv8l") return "aarch64";
    if (machine.substr(0, 5) == "armv7") return "armv7";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "i686";
    return std::string(machine);
}

PlatformWords running_platform() {
    utsname u{};
    std::string machine = uname(&u) == 0 ? u.machine : "unknown";
    // Bundle type "app": the bundle is one folder replaced as a whole (install.hpp).
    return PlatformWords{"linux", arch_word(machine), "app"};
}

std::vector<std::string> platform_keys(const PlatformWords& w) {
    std::vector<std::string> keys;
    if (!w.bundle_type.empty()) keys.push_back(w.target + "-" + w.arch + "-" + w.bundle_type);
    keys.push_back(w.target + "-" + w.arch);
    return keys;
}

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
        if (!replaced) out += endpoint[i++];
    }
    return out;
}

}  // namespace rt::updater
