// Minisign signatures (https://jedisct1.github.io/minisign/) checked with libsodium.
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 public key. A signature file is four
// lines: "untrusted comment: ...", the Base64 of algorithm + key id + 64-byte
// signature, "trusted comment: ...", and the Base64 of the 64-byte global
// signature over (signature || trusted comment text).
//
// The algorithm is "ED" (the tool's default: the Ed25519 signature covers the
// BLAKE2b-512 hash of the file) or "Ed" (the older form: it covers the file
// itself). Both are accepted; the key id must match and the global signature must
// verify, exactly as `minisign -V` checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace rt::updater::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the older "Ed"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// The key id as the minisign tool prints it (16 upper-case hex digits).
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Parse the text of a public-key or signature file.
Result<PublicKey> parse_public_key_file(std::string_view text);
Result<Signature> parse_signature_file(std::string_view text);

// The same, from the Base64 encoding of the file (the form the configuration and
// release documents carry).
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Incremental BLAKE2b-512 over the signed data, for callers that see it in pieces.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::string_view data);
    std::array<unsigned char, 64> finish();

private:
    alignas(64) unsigned char state_[384];
};

// Checks `signature` over `data` with `key`. The error says what did not match.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// As above, for a prehashed ("ED") signature when the caller already hashed the data.
Status verify_prehashed(const PublicKey& key, const Signature& signature,
                        const std::array<unsigned char, 64>& blake2b_512);

// Base64 (standard alphabet, padded) of arbitrary bytes and back; decode is strict:
// no whitespace, no trailing characters.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace rt::updater::minisign
