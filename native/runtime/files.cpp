#include "runtime/files.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2, renameatx_np

#include <cerrno>
#include <cstdlib>

namespace rt {

Result<std::filesystem::path> user_cache_folder() {
    const char* home = std::getenv("HOME");
#ifndef __APPLE__
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
#endif
    if (!home || *home != '/') return error("the user has no absolute home folder for a cache");
#ifdef __APPLE__
    return std::filesystem::path(home) / "Library" / "Caches";
#else
    return std::filesystem::path(home) / ".cache";
#endif
}

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef __APPLE__
    const int done = ::renameatx_np(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCL);
#else
    const int done = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
    return done == 0 ? 0 : errno;
}

}  // namespace rt
