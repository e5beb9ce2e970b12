// Signature checks against keys and signatures made by the minisign tool.
#include "runtime/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace {

using namespace rt::updater;
using namespace updater_test;

class MinisignTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = make_key_pair(dir_.path(), "release");
        other_ = make_key_pair(dir_.path(), "other");
        file_ = dir_.path() / "Zelvora.app.tar.gz";
        data_ = std::string(300000, 'z') + "end";
        write_file(file_, data_);
    }
    minisign::PublicKey key(const KeyPair& k) {
        auto parsed = minisign::decode_public_key(k.public_base64());
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return parsed.ok() ? *parsed : minisign::PublicKey{};
    }
    minisign::Signature signature(const std::string& b64) {
        auto parsed = minisign::decode_signature(b64);
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return parsed.ok() ? *parsed : minisign::Signature{};
    }

    TempDir dir_;
    KeyPair key_, other_;
    fs::path file_;
    std::string data_;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
    const auto k = key(key_);
    const auto prehashed = signature(sign_file(key_, file_));
    const auto legacy = signature(sign_file(key_, file_, /*legacy=*/true));
    EXPECT_TRUE(prehashed.prehashed);
    EXPECT_FALSE(legacy.prehashed);
    EXPECT_EQ(prehashed.trusted_comment, kReleaseComment);
    for (const auto* sig : {&prehashed, &legacy}) {
        auto s = minisign::verify(k, *sig, data_);
        EXPECT_TRUE(s.ok()) << s.error();
    }
    minisign::Blake2b512 hash;
    hash.update(std::string_view(data_).substr(0, 1000));
    hash.update(std::string_view(data_).substr(1000));
    EXPECT_TRUE(minisign::verify_prehashed(k, prehashed, hash.finish()).ok());
}

TEST_F(MinisignTest, RefusesChangedDataOtherKeysAndChangedTrustedComments) {
    const auto k = key(key_);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto sig = signature(sign_file(key_, file_, legacy));

        std::string changed = data_;
        changed[12345] ^= 1;
        auto s = minisign::verify(k, sig, changed);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "the signature does not match the downloaded update");
        EXPECT_FALSE(minisign::verify(k, sig, data_.substr(0, data_.size() - 1)).ok());

        auto other_sig = signature(sign_file(other_, file_, legacy));
        s = minisign::verify(k, other_sig, data_);
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find("not with the configured public key " + minisign::key_id_text(k.key_id)),
                  std::string::npos)
            << s.error();

        // Same key id, different key: the key id check alone must not be enough.
        auto forged_key = key(other_);
        forged_key.key_id = k.key_id;
        EXPECT_FALSE(minisign::verify(forged_key, sig, data_).ok());

        auto retold = sig;
        retold.trusted_comment += " (retold)";
        s = minisign::verify(k, retold, data_);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "the trusted comment of the signature does not verify");
    }
}

TEST_F(MinisignTest, KeyIdIsPrintedAsTheToolDoes) {
    // The tool writes the key id into the public key's untrusted comment.
    const std::string pub = read_file(key_.public_file);
    EXPECT_NE(pub.find("minisign public key " + minisign::key_id_text(key(key_).key_id)), std::string::npos)
        << pub;
    // A little-endian number in upper-case hex without leading zeros (one key in
    // sixteen has a zero top digit: the tool printed "488508A64927758").
    const std::vector<std::pair<std::array<unsigned char, 8>, std::string>> ids = {
        {{0x58, 0x77, 0x92, 0x64, 0x8A, 0x50, 0x88, 0x04}, "488508A64927758"},
        {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, "123456789ABCDEF"},
        {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}, "FEDCBA9876543210"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& [id, text] : ids) EXPECT_EQ(minisign::key_id_text(id), text);
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
    const std::string pub = read_file(key_.public_file);
    const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
    const std::vector<std::string> keys = {
        "",
        "not base64!",
        base64(key_line),                                           // the bare key line, not a file
        base64("comment\n" + key_line + "\n"),                       // no "untrusted comment: "
        base64("untrusted comment: x\nAAAA\n"),                      // too short
        base64("untrusted comment: x\n" + key_line + "\nextra\n"),   // a third line
    };
    for (const auto& k : keys) EXPECT_FALSE(minisign::decode_public_key(k).ok()) << k;
    // A key file with Windows line ends is still the same key.
    std::string crlf = "untrusted comment: x\r\n" + key_line + "\r\n";
    EXPECT_TRUE(minisign::decode_public_key(base64(crlf)).ok());

    sign_file(key_, file_);
    const std::string sig = read_file(file_.string() + ".minisig");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < sig.size();) {
        auto nl = sig.find('\n', at);
        lines.push_back(sig.substr(at, nl - at));
        at = nl == std::string::npos ? sig.size() : nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    auto joined = [](std::vector<std::string> l) {
        std::string s;
        for (auto& x : l) s += x + "\n";
        return s;
    };
    std::vector<std::string> sigs = {
        "", "@@@@", base64(lines[1]),
        base64(joined({lines[0], lines[1], lines[2]})),
        base64(joined({"comment", lines[1], lines[2], lines[3]})),
        base64(joined({lines[0], lines[1], "comment", lines[3]})),
        base64(joined({lines[0], lines[1].substr(0, 40), lines[2], lines[3]})),
        base64(joined({lines[0], lines[1], lines[2], lines[3].substr(4)})),
        base64(joined({lines[0], lines[1], "trusted comment: " + std::string(9000, 'x'), lines[3]})),
    };
    for (const auto& s : sigs) EXPECT_FALSE(minisign::decode_signature(s).ok()) << s;
    EXPECT_TRUE(minisign::decode_signature(base64(sig)).ok());
    EXPECT_FALSE(minisign::decode_signature(base64(sig) + "\n").ok()) << "trailing characters after the Base64";
}

}  // namespace
