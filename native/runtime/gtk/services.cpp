// What the shell asks of the desktop outside its windows: opening an address with
// the user's default handler, and where downloads go.
#include "runtime/gtk/backend_internal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace rt::gtk {

Status GtkBackend::open_url(std::string_view address) {
    GError* err = nullptr;
    const std::string text(address);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
        std::string message = err ? err->message : "no handler could be started";
        g_clear_error(&err);
        return error(message);
    }
    return {};
}

Result<std::filesystem::path> GtkBackend::downloads_dir() {
    const char* home = std::getenv("HOME");
    std::string home_dir = home ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return error("unknown path");
    // The XDG download folder, read afresh each time (the user may change it).
    g_reload_user_special_dirs_cache();
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (xdg && *xdg && std::string_view(xdg) != home_dir) return std::filesystem::path(xdg);
    return std::filesystem::path(home_dir) / "Downloads";
}

}  // namespace rt::gtk
