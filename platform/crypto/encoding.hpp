#pragma once
// Base64 (RFC 4648: the standard alphabet with padding, and the URL-safe alphabet without
// padding as PKCE uses it) and lower-case hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/bytes.hpp"

namespace qv::crypto {

std::string base64_encode(ByteView bytes);     // standard alphabet, '=' padding
std::string base64url_encode(ByteView bytes);  // '-' and '_', no padding

// Strict decoders: the standard one requires canonical padding; the URL-safe one refuses
// padding. Any character outside the alphabet (including white space), a bad length or
// non-zero trailing bits give nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

std::string hex_encode(ByteView bytes);  // lower case
// Accepts upper and lower case; an odd length or a non-hex character gives nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace qv::crypto
