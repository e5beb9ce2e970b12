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

// The name-cleaning steps: trim, replace the nine reserved characters and control
// characters by "_", collapse inner white space, trim dots, default when empty.
std::string clean_download_name(const std::optional<std::string>& name);

// Answers the full path of the new file.
rt::Result<std::string> save_download_bytes(rt::App& app, const std::vector<std::uint8_t>& bytes,
                                            const std::optional<std::string>& filename);

}  // namespace zelvora
