/*
 * Turns bytes into Base64 or hexadecimal text and back. Both Base64 alphabets share one encoder
 * and one decoder; the public functions choose the alphabet and whether padding is written or
 * demanded. Decoding looks characters up in a reverse table built from the same alphabet string
 * the encoder uses, so the two directions agree. Text that does not fit gives an empty optional,
 * not the bytes decoded so far.
 */
#include "platform/crypto/encoding.hpp"

#include <array>

namespace qv::crypto {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
    p += 3;
    n -= 3;
  }
  // One leftover byte fills two characters, the second with four zero bits at its end: 0x4D gives
  // the indexes 19 and 16, "TQ".
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n == 2) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // -1 marks a character outside the alphabet, '=' included.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view s, const std::array<std::int8_t, 256>& rev,
                                                bool padded) {
  std::size_t data_len = s.size();
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    // At most two '=' are dropped; a third stays in the data and fails the table lookup.
    if (data_len > 0 && s[data_len - 1] == '=') --data_len;
    if (data_len > 0 && s[data_len - 1] == '=') --data_len;
  }
  // A single character in the last group carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = rev[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet written stay in acc. "TQ" collects 12 bits, writes 0x4D and keeps
      // four zero bits; "TR" would keep a 1 and be refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one byte sequence.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrl, false); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const auto rev = reverse_table(kStd);
  return decode(text, rev, true);
}
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  static const auto rev = reverse_table(kUrl);
  return decode(text, rev, false);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes.data()[i] >> 4];
    out[2 * i + 1] = digits[bytes.data()[i] & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    // A bad digit drops the bytes already decoded.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace qv::crypto
