/*
 * Draws random bytes from OpenSSL, and makes and recognises version-4 UUID text. random_bytes
 * reports a failure to its caller, while uuid_v4 aborts on one.
 */
#include "platform/crypto/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto/encoding.hpp"

namespace qv::crypto {

std::expected<void, std::error_code> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so a longer span is filled in pieces.
    const std::size_t n = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      return std::unexpected(std::make_error_code(std::errc::io_error));
    done += n;
  }
  return {};
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b)) {
    std::fprintf(stderr, "fatal: the random generator could not be seeded\n");
    std::abort();
  }
  // The version and variant replace the top bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool is_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Positions 14 and 19 are the high digits of bytes 6 and 8, moved on by two and three hyphens.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace qv::crypto
