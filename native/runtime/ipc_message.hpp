// Strict reading of the bridge transport's messages: {"cmd": text, "args": object},
// {"cmd": text, "raw": [bytes]}, or {"cmd": text, "args": object, "bulk": key,
// "length": n} when the n bytes of argument `key` follow as request bodies. Arrays
// made only of integers 0..255 are kept as packed JSON binary values, so a file sent
// as a byte array costs one byte a byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace rt {

inline constexpr std::size_t kMaxMessageDepth = 128;
// Values in one message, a packed byte array counting as one. With the bridge's
// size limit this bounds what one message can cost to read.
inline constexpr std::size_t kMaxMessageValues = 65536;

struct IpcMessage {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::vector<std::uint8_t>> raw_body;
    // The argument whose bytes follow apart, as request bodies, and their number.
    std::optional<std::string> bulk_key;
    std::uint64_t bulk_length = 0;
};

// Parse JSON text, packing byte arrays; fails on bad JSON, a key twice in one object,
// nesting deeper than kMaxMessageDepth or more than kMaxMessageValues values.
Result<nlohmann::json> parse_packed_json(std::string_view text);

Result<IpcMessage> parse_ipc_message(std::string_view text);

// The command a message names, read without the rest of it: the transport writes
// "cmd" as the first member, so the sender can be judged before the message is
// read. Fails when the message does not begin so.
Result<std::string> peek_ipc_command(std::string_view text);

// A JSON value as a byte sequence, if it is an array (packed or not) of integers
// 0..255.
std::optional<std::vector<std::uint8_t>> as_bytes(nlohmann::json&& value);

}  // namespace rt
