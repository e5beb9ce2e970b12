#include "runtime/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace rt::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The tool refuses longer trusted comments; so do we.
constexpr std::size_t kTrustedCommentMax = 8192;

static_assert(sizeof(crypto_generichash_blake2b_state) == 384);

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Splits a file into lines without their "\n" or "\r\n" ends; trailing empty
// lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    const std::size_t n = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(n, '\0');
    sodium_bin2base64(out.data(), n, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(n - 1);  // drop the terminating NUL
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return error("libsodium could not be initialised");
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return error("invalid Base64 text");
    out.resize(len);
    return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
    // The tool reads the 8 bytes as a little-endian number and prints it in hex,
    // without leading zeros.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out.substr(std::min(out.find_first_not_of('0'), out.size() - 1));
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2)
        return error("invalid minisign public key: expected an untrusted comment line and a key line");
    if (!starts_with(lines[0], kUntrustedPrefix))
        return error("invalid minisign public key: the first line must start with \"untrusted comment: \"");
    auto raw = base64_decode(lines[1]);
    if (!raw) return error("invalid minisign public key: the key line is not Base64");
    if (raw->size() != 2 + 8 + 32)
        return error("invalid minisign public key: the key line has the wrong length");
    if (raw->compare(0, 2, "Ed") != 0)
        return error("invalid minisign public key: unsupported signature algorithm");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4)
        return error("invalid minisign signature: expected four lines (untrusted comment, "
                     "signature, trusted comment, global signature)");
    if (!starts_with(lines[0], kUntrustedPrefix))
        return error("invalid minisign signature: the first line must start with \"untrusted comment: \"");
    auto raw = base64_decode(lines[1]);
    if (!raw) return error("invalid minisign signature: the signature line is not Base64");
    if (raw->size() != 2 + 8 + 64)
        return error("invalid minisign signature: the signature line has the wrong length");
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        sig.prehashed = false;
    else
        return error("invalid minisign signature: unsupported signature algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    if (!starts_with(lines[2], kTrustedPrefix))
        return error("invalid minisign signature: the third line must start with \"trusted comment: \"");
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (sig.trusted_comment.size() > kTrustedCommentMax)
        return error("invalid minisign signature: the trusted comment is too long");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return error("invalid minisign signature: the global signature line is not 64 bytes of Base64");
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
    auto text = base64_decode(base64);
    if (!text) return error("invalid public key: the configured key is not Base64");
    return parse_public_key_file(*text);
}

Result<Signature> decode_signature(std::string_view base64) {
    auto text = base64_decode(base64);
    if (!text) return error("invalid signature: the release signature is not Base64");
    return parse_signature_file(*text);
}

Blake2b512::Blake2b512() {
    sodium_ready();
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(std::string_view data) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::array<unsigned char, 64> Blake2b512::finish() {
    std::array<unsigned char, 64> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
    return out;
}

namespace {

Status check_key_id(const PublicKey& key, const Signature& sig) {
    if (sig.key_id != key.key_id)
        return error("the signature was made with the key " + key_id_text(sig.key_id) +
                     ", not with the configured public key " + key_id_text(key.key_id));
    return {};
}

Status check_global(const PublicKey& key, const Signature& sig) {
    // The global signature binds the trusted comment to the file signature.
    std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_part += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.key.data()) != 0)
        return error("the trusted comment of the signature does not verify");
    return {};
}

}  // namespace

Status verify_prehashed(const PublicKey& key, const Signature& sig,
                        const std::array<unsigned char, 64>& blake2b_512) {
    if (!sodium_ready()) return error("libsodium could not be initialised");
    if (!sig.prehashed) return error("the signature is not a prehashed signature");
    if (auto s = check_key_id(key, sig); !s) return s;
    if (crypto_sign_verify_detached(sig.signature.data(), blake2b_512.data(), blake2b_512.size(),
                                    key.key.data()) != 0)
        return error("the signature does not match the downloaded update");
    return check_global(key, sig);
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (!sodium_ready()) return error("libsodium could not be initialised");
    if (sig.prehashed) {
        Blake2b512 hash;
        hash.update(data);
        return verify_prehashed(key, sig, hash.finish());
    }
    if (auto s = check_key_id(key, sig); !s) return s;
    if (crypto_sign_verify_detached(sig.signature.data(),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                    key.key.data()) != 0)
        return error("the signature does not match the downloaded update");
    return check_global(key, sig);
}

}  // namespace rt::updater::minisign
