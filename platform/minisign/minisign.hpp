#pragma once
// Minisign public keys and signatures (the formats of the minisign tool) and their check with
// libsodium: Ed25519 over the data itself (algorithm "Ed", the legacy form) or over its
// BLAKE2b-512 digest (algorithm "ED", the pre-hashed form), plus the global signature over the
// signature bytes and the trusted comment.
//
// Reading rules of the signature file: four lines, each ending at a line feed (a carriage
// return before it is dropped), any lines after the fourth ignored; line 1 is the untrusted
// comment, any text; line 2 the base64 signature line (74 bytes: algorithm, key id, signature);
// line 3 begins "trusted comment: "; line 4 the base64 global signature (64 bytes). Base64 is
// strict (standard alphabet, canonical padding); white space around lines 2 and 4 is ignored.
// An algorithm other than "Ed" or "ED" is a decoding failure.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"

namespace qv::minisign {

struct PublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};

  bool prehashed() const { return algorithm[1] == 'D'; }
};

// The key line of a public-key file: strict base64 of 42 bytes whose first byte is "E" and
// second "d" or "D". None otherwise.
std::optional<PublicKey> parse_public_key_line(std::string_view line);

// A whole signature file (text). None when it does not have the form above.
std::optional<Signature> parse_signature_file(std::string_view text);

// True when the key ids agree, the signature verifies over `data` (or its BLAKE2b-512 digest
// for "ED") and the global signature verifies over the signature bytes and trusted comment.
bool verify(const PublicKey& key, const Signature& signature, crypto::ByteView data);

}  // namespace qv::minisign
