#pragma once
// Random bytes from OpenSSL's CSPRNG (seeded from the operating system) and version-4 UUIDs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace qv::crypto {

// Fills `out` with cryptographically strong random bytes. Fails only when the generator cannot
// be seeded; the error is in the generic category (errc::io_error).
[[nodiscard]] std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in lower-case hyphenated form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
// with y one of 8, 9, a, b). Aborts the process when the generator cannot be seeded, since no
// id can then be made safely.
std::string uuid_v4();

// True when `text` is a UUID in exactly the form uuid_v4 produces: lower-case hex, hyphens at
// the usual places, version nibble 4 and variant 10xx.
bool is_uuid_v4(std::string_view text);

}  // namespace qv::crypto
