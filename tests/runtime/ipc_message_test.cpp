// Strict reading of bridge messages, and the packing of byte arrays.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/ipc_message.hpp"

namespace {

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

TEST(IpcMessage, RejectsWhatIsNotAWellFormedRequest) {
    struct Case {
        std::string text;
        const char* error_part;
    } cases[] = {
        {"", "invalid IPC message: "},
        {"not json", "invalid IPC message: "},
        {"{\"cmd\":\"x\"", "invalid IPC message: "},
        {"{\"cmd\":\"x\"} trailing", "invalid IPC message: "},
        {"[1,2]", "expected a JSON object"},
        {"{\"args\":{}}", "missing command name"},
        {"{\"cmd\":7}", "missing command name"},
        {"{\"cmd\":\"x\",\"args\":[1]}", "arguments must be a JSON object"},
        {"{\"cmd\":\"x\",\"args\":\"s\"}", "arguments must be a JSON object"},
        {"{\"cmd\":\"x\",\"raw\":[1,300]}", "raw body must be an array of bytes"},
        {"{\"cmd\":\"x\",\"raw\":\"AAEC\"}", "raw body must be an array of bytes"},
        {"{\"cmd\":\"x\",\"args\":" + std::string(5000, '[') + std::string(5000, ']') + "}", "nested deeper than"},
        {"{\"cmd\":\"\xff\xfe\"}", "invalid IPC message: "},
        // A NUL ends nothing: what follows it is read, and refused, like any text.
        {std::string("{\"cmd\":\"x\",\"args\":{}}\0garbage", 29), "invalid IPC message: "},
        {std::string("{\"cmd\":\"x\0y\"}", 13), "invalid IPC message: "},
        // Bulk bytes are named by a key the arguments lack, and come with their length.
        {R"({"cmd":"x","args":{"bytes":[1]},"bulk":"bytes","length":1})", "a bulk argument must be named"},
        {R"({"cmd":"x","args":{},"bulk":5,"length":1})", "a bulk argument must be named"},
        {R"({"cmd":"x","args":{},"bulk":"bytes"})", "bulk bytes need their length"},
        {R"({"cmd":"x","args":{},"bulk":"bytes","length":-1})", "bulk bytes need their length"},
        {R"({"cmd":"x","args":{},"bulk":"bytes","length":1.5})", "bulk bytes need their length"},
        {R"({"cmd":"x","args":{},"bulk":"bytes","length":"9"})", "bulk bytes need their length"},
        // A name means one thing: the sender is judged by the first "cmd".
        {R"({"cmd":"x","args":{},"cmd":"y"})", "duplicate key \"cmd\""},
        {R"({"cmd":"x","args":{"a":1,"a":2}})", "duplicate key \"a\""},
        // What one message may hold is bounded; byte arrays count once.
        {"{\"cmd\":\"x\",\"args\":{\"v\":[" + repeated("{},", 70000) + "{}]}}", "more than 65536 values"},
    };
    for (const auto& c : cases) {
        auto parsed = rt::parse_ipc_message(c.text);
        ASSERT_FALSE(parsed) << c.text.substr(0, 60);
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

TEST(IpcMessage, ByteArraysArePackedAndMixedArraysAreNot) {
    auto parsed = rt::parse_ipc_message(
        R"({"cmd":"save","args":{"bytes":[0,1,255],"empty":[],"mixed":[1,256,"x"],"late":[1,2,-1],
            "nested":[[1],[2,3]],"floats":[1.0],"name":"a"}})");
    ASSERT_TRUE(parsed) << parsed.error();
    auto& args = parsed->args;
    EXPECT_TRUE(args["bytes"].is_binary());
    EXPECT_EQ(*rt::as_bytes(std::move(args["bytes"])), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(*rt::as_bytes(std::move(args["empty"])), std::vector<std::uint8_t>{});
    ASSERT_TRUE(args["mixed"].is_array());
    EXPECT_EQ(args["mixed"].dump(), R"([1,256,"x"])");
    EXPECT_EQ(args["late"].dump(), "[1,2,-1]");  // unpacked without losing the leading bytes
    EXPECT_FALSE(rt::as_bytes(std::move(args["late"])));
    EXPECT_TRUE(args["nested"].is_array());
    EXPECT_EQ(*rt::as_bytes(std::move(args["nested"][1])), (std::vector<std::uint8_t>{2, 3}));
    EXPECT_FALSE(rt::as_bytes(std::move(args["floats"])));
    EXPECT_EQ(args["name"], "a");
}

TEST(IpcMessage, ValuesUpToTheBoundAndLongByteArraysAreRead) {
    auto many = rt::parse_ipc_message("{\"cmd\":\"x\",\"args\":{\"v\":[" + repeated("0.5,", 65000) + "1]}}");
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(many->args["v"].size(), 65001u);
    auto bytes = rt::parse_ipc_message("{\"cmd\":\"x\",\"args\":{\"v\":[" + repeated("7,", 200000) + "7]}}");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(rt::as_bytes(std::move(bytes->args["v"]))->size(), 200001u);
}

// The command's name is read from the front of the message alone, so that a sender
// can be judged before the rest is read.
TEST(IpcMessage, CommandNameIsPeekedFromTheFront) {
    const struct {
        std::string text;
        const char* name;  // null: refused
    } cases[] = {
        {R"({"cmd":"open_external_url","args":{"url":"x"}})", "open_external_url"},
        {" { \"cmd\" : \"a\\u0062\" , then anything, unread", "ab"},
        {"{\"cmd\":\"x\"," + std::string(1 << 20, '['), "x"},
        {R"({"args":{},"cmd":"x"})", nullptr},
        {R"({"cmd":7})", nullptr},
        {R"({"cmd":"x)", nullptr},
        {R"(["cmd","x"])", nullptr},
        {"\xef\xbb\xbf{\"cmd\":\"x\"}", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto name = rt::peek_ipc_command(c.text);
        if (!c.name) {
            ASSERT_FALSE(name) << c.text;
            EXPECT_EQ(name.error(), "invalid IPC message: the command name must come first");
        } else {
            ASSERT_TRUE(name) << c.text;
            EXPECT_EQ(*name, c.name);
        }
    }
}

TEST(IpcMessage, BulkArgumentAndItsLength) {
    auto bulk = rt::parse_ipc_message(R"({"cmd":"c","args":{"filename":"a"},"bulk":"bytes","length":18446744073709551615})");
    ASSERT_TRUE(bulk) << bulk.error();
    EXPECT_EQ(bulk->bulk_key, "bytes");
    EXPECT_EQ(bulk->bulk_length, 18446744073709551615u);
    EXPECT_EQ(bulk->args, nlohmann::json({{"filename", "a"}}));
}

TEST(IpcMessage, RawBodyAndDefaults) {
    auto raw = rt::parse_ipc_message(R"({"cmd":"c","raw":[1,2,3]})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw->raw_body, (std::vector<std::uint8_t>{1, 2, 3}));
    auto bare = rt::parse_ipc_message(R"({"cmd":"retry_start_url"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
    EXPECT_FALSE(bare->raw_body);
}

TEST(IpcMessage, LargeByteArrayStaysCompact) {
    std::string text = R"({"cmd":"c","args":{"bytes":[)";
    const std::size_t n = 1 << 20;
    for (std::size_t i = 0; i < n; ++i) {
        text += std::to_string(i % 256);
        text += i + 1 < n ? "," : "]}}";
    }
    auto parsed = rt::parse_ipc_message(text);
    ASSERT_TRUE(parsed);
    auto bytes = rt::as_bytes(std::move(parsed->args["bytes"]));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), n);
    EXPECT_EQ((*bytes)[n - 1], (n - 1) % 256);
}

}  // namespace

namespace {

// The reader agrees with nlohmann's strict parser on what is JSON and what it means.
TEST(IpcMessage, ReaderAgreesWithAStrictJsonParser) {
    const char* cases[] = {
        "0", "-0", "01", "1.", ".5", "1e5", "1E+5", "-1.25e-3", "1e", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "true", "tru", "null", "nul", "\"a\"", "\"a", "\"\\u0041\"",
        "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\x\"", "\"\t\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
        "[]", "[ ]", "[1,]", "[,1]", "[1 2]", "[0,1,255]", "[0,1,256]", "[1,-1,2]", "[1,\"x\",3]", "[[1,2],[3]]",
        "[1, 2 , 3 ]", "[1.0,2]", "[007]", "[1,2", "{}", "{ }", "{,}", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":[1,2],\"b\":{}}",
        "{1:2}", " {\"k\" : [ 1 , { \"x\" : null } ] } ", "[] []", "", " ", "[\"\\/\\b\\f\\n\\r\\t\"]",
    };
    for (const char* text : cases) {
        const auto ours = rt::parse_packed_json(text);
        const auto theirs = nlohmann::json::parse(text, nullptr, false);
        ASSERT_EQ(bool(ours), !theirs.is_discarded()) << text << (ours ? "" : ": " + ours.error());
        if (!ours) continue;
        // Unpack byte arrays to compare the meaning.
        std::function<nlohmann::json(const nlohmann::json&)> plain = [&](const nlohmann::json& v) -> nlohmann::json {
            if (v.is_binary()) {
                nlohmann::json a = nlohmann::json::array();
                for (auto b : v.get_binary()) a.push_back(b);
                return a;
            }
            if (v.is_array() || v.is_object()) {
                nlohmann::json c = v.is_array() ? nlohmann::json::array() : nlohmann::json::object();
                for (auto it = v.begin(); it != v.end(); ++it)
                    if (v.is_array()) c.push_back(plain(*it)); else c[it.key()] = plain(*it);
                return c;
            }
            return v;
        };
        EXPECT_EQ(plain(*ours).dump(), theirs.dump()) << text;
    }
}

}  // namespace

namespace {

double number_of(const std::string& text) {
    auto parsed = rt::parse_packed_json("[" + text + "]");
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    if (!parsed || !(*parsed)[0].is_number_float()) {
        ADD_FAILURE() << text << " is not read as a floating-point number";
        return 0;
    }
    return (*parsed)[0].get<double>();
}

// Numbers that are no integers are the nearest double, read the same on every
// platform's C++ library; beyond a double's range they are refused, not clamped.
TEST(IpcMessage, FloatingPointNumbersAreCorrectlyRoundedAndBounded) {
    const struct {
        const char* text;
        double value;
    } exact[] = {
        {"0.1", 0.1},
        {"-1.25e-3", -1.25e-3},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},  // smallest normal
        {"4e-320", 4e-320},                                    // subnormal, still a number
        {"0.30000000000000004441", 0.30000000000000004441},
        {"9007199254740993.0", 9007199254740992.0},  // halfway: to even
        {"1e5", 1e5},
        {"123456789012345678901234567890", 1.2345678901234568e29},  // too large for 64 bits
        {"0e999999", 0.0},
        {"-0.0", -0.0},
    };
    for (const auto& c : exact) {
        const double got = number_of(c.text);
        EXPECT_EQ(std::memcmp(&got, &c.value, sizeof got), 0) << c.text << " read as " << got;
    }
    for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "1e-400", "2.4703282292062327e-324"}) {
        auto parsed = rt::parse_packed_json(std::string("[") + text + "]");
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find("number out of range"), std::string::npos) << parsed.error();
    }
}

// The process's locale (set by a library or the desktop) never changes what a
// number means: under a comma-decimal locale "1.5e1" is still fifteen.
TEST(IpcMessage, NumbersIgnoreTheProcessLocale) {
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "nl_NL.UTF-8"})
        if (std::setlocale(LC_ALL, name)) {
            chosen = name;
            break;
        }
    if (!chosen) GTEST_SKIP() << "no comma-decimal locale on this machine (scripts/setup.sh makes de_DE.UTF-8)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const double fifteen = number_of("1.5e1");
    const double quarter = number_of("-0.25");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(fifteen, 15.0) << "under " << chosen;
    EXPECT_EQ(quarter, -0.25) << "under " << chosen;
}

}  // namespace
