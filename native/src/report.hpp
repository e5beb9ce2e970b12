// Side actions report a failure as one line on standard error and go on.
#pragma once

#include <cstdio>
#include <string>

namespace zelvora {

// The fixed prefix directly followed by the error text, in one write.
inline void report_failure(const char* prefix, const std::string& error_text) {
    std::string line = prefix;
    line += error_text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zelvora
