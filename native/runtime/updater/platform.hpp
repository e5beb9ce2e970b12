// The words that name this platform towards the update endpoint, and the filling
// of an endpoint template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rt::updater {

struct PlatformWords {
    std::string target;       // operating system: "linux"
    std::string arch;         // processor: "x86_64", "aarch64", "armv7", "i686", "riscv64", ...
    std::string bundle_type;  // kind of installed package: "app" (see install.hpp)
};

// The words for the running machine.
PlatformWords running_platform();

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

}  // namespace rt::updater
