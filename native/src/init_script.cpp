#include "src/init_script.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

#include "app_config.hpp"
#include "src/text.hpp"

namespace zelvora::packaged {
extern const std::string_view kInitScriptTemplate;
}

namespace zelvora {

std::string js_string_literal(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (text::is_control(c)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Everything else as it stands (a malformed byte becomes U+FFFD).
                    if (c == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80)
                        text::append_utf8(out, c);
                    else
                        out.append(s.substr(start, pos - start));
                }
        }
    }
    out += '"';
    return out;
}

std::string normalize_release_channel(std::string_view channel) {
    std::string c(text::trim_white_space(channel));
    if (c.empty()) c = "prod";
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch); });
    return c == "dev" || c == "local" || c == "development" ? "dev" : "prod";
}

std::string native_platform_name() {
#if defined(__APPLE__)
    return "macos";
#else
    utsname info{};
    std::string name = ::uname(&info) == 0 ? info.sysname : "linux";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch); });
    return name;
#endif
}

namespace {
void replace_all(std::string& s, std::string_view from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}
}  // namespace

std::string build_initialization_script(std::string_view start_url) {
    std::string body(packaged::kInitScriptTemplate);
    replace_all(body, "\"__QVA_NATIVE_PLATFORM__\"", js_string_literal(native_platform_name()));
    replace_all(body, "\"__QVA_APP_VERSION__\"", js_string_literal(config::kVersion));
    replace_all(body, "\"__QVA_APP_BUILD__\"", js_string_literal(config::kBuild));
    replace_all(body, "\"__QVA_APP_CHANNEL__\"", js_string_literal(normalize_release_channel(config::kReleaseChannel)));
    return "window.QVA_APP_SHELL_START_URL = " + js_string_literal(start_url) + ";\n" + body;
}

}  // namespace zelvora
