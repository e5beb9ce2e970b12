// Command: save a file the user downloads into the Downloads folder under a
// cleaned, non-colliding name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace zelvora {

inline constexpr const char* kDefaultDownloadName = "zelvora-download";

// The name-cleaning steps: trim, replace the nine reserved characters, control
// characters and bidirectional controls by "_", collapse inner white space, trim
// dots, default when empty. Names longer than a file system allows are shortened
// when the file is named.
std::string clean_download_name(const std::optional<std::string>& name);

// Answers the full path of the new file, which never appears under any name before
// it is complete.
rt::Result<std::string> save_download_bytes(rt::App& app, const std::vector<std::uint8_t>& bytes,
                                            const std::optional<std::string>& filename);

}  // namespace zelvora
