// File-system calls whose form differs between the platforms, for the application
// and the runtime alike.
#pragma once

#include <filesystem>

#include "runtime/result.hpp"

namespace rt {

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache; ~/Library/Caches on macOS. An error when there is no absolute home.
Result<std::filesystem::path> user_cache_folder();

// Renames `from` to `to` only when nothing is there: 0, or the errno (EEXIST when
// `to` exists; EINVAL where the file system cannot rename without replacing).
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rt
