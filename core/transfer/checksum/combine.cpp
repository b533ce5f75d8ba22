// Combining CRCs by arithmetic in GF(2) modulo the CRC polynomial: the CRC of A then B is
// CRC(A) times x^(8 * len(B)) plus CRC(B). Works for the reflected CRCs with all-ones initial
// value and final XOR used here. The powers x^(2^k) are tabled once per polynomial, so a
// combine costs O(log len) polynomial products.

#include <array>
#include <cstdint>
#include <vector>

#include "core/transfer/checksum/checksum.hpp"
#include "platform/crypto/encoding.hpp"

namespace qv::core::transfer {

namespace {

template <typename T, T Poly>
struct Gf2 {
  static constexpr T kTop = T{1} << (sizeof(T) * 8 - 1);  // x^0 in reflected order

  // a * b modulo the polynomial, both in reflected order.
  static constexpr T multiply(T a, T b) noexcept {
    T m = kTop;
    T p = 0;
    for (;;) {
      if (a & m) {
        p ^= b;
        if ((a & (m - 1)) == 0) break;
      }
      m >>= 1;
      b = (b & 1) ? static_cast<T>((b >> 1) ^ Poly) : static_cast<T>(b >> 1);
    }
    return p;
  }

  static constexpr std::array<T, 67> powers() noexcept {
    std::array<T, 67> table{};
    T p = kTop >> 1;  // x^1
    table[0] = p;
    for (std::size_t k = 1; k < table.size(); ++k) {
      p = multiply(p, p);
      table[k] = p;
    }
    return table;
  }
  static constexpr std::array<T, 67> kPowers = powers();

  // x^(n * 2^k) modulo the polynomial; k starts at 3, so the 67 powers cover any 64-bit n.
  static T x_to_the(std::uint64_t n, unsigned k) noexcept {
    T p = kTop;
    while (n) {
      if (n & 1) p = multiply(kPowers[k], p);
      n >>= 1;
      ++k;
    }
    return p;
  }

  static T combine(T crc_a, T crc_b, std::uint64_t length_b) noexcept {
    return multiply(x_to_the(length_b, 3), crc_a) ^ crc_b;
  }
};

using Crc32Field = Gf2<std::uint32_t, 0xEDB88320u>;
using Crc32cField = Gf2<std::uint32_t, 0x82F63B78u>;
using Crc64NvmeField = Gf2<std::uint64_t, 0x9A6C9329AC4BC9B5ull>;

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept {
  return Crc32Field::combine(crc_a, crc_b, length_b);
}
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept {
  return Crc32cField::combine(crc_a, crc_b, length_b);
}
std::uint64_t crc64nvme_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t length_b) noexcept {
  return Crc64NvmeField::combine(crc_a, crc_b, length_b);
}

std::optional<std::uint32_t> combined_part_crc32(std::uint32_t part_count, std::span<const PartCrc32> parts) {
  std::vector<const PartCrc32*> by_number(part_count, nullptr);
  for (const PartCrc32& p : parts) {
    if (p.number >= 1 && p.number <= part_count && !by_number[p.number - 1]) by_number[p.number - 1] = &p;
  }
  std::uint32_t crc = 0;
  for (std::uint32_t i = 0; i < part_count; ++i) {
    const PartCrc32* p = by_number[i];
    if (!p) return std::nullopt;
    std::string_view text = p->crc32;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.starts_with("crc32:")) text.remove_prefix(6);
    auto bytes = qv::crypto::base64_decode(text);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    const std::uint32_t value = (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) |
                                (std::uint32_t{(*bytes)[2]} << 8) | std::uint32_t{(*bytes)[3]};
    crc = i == 0 ? value : crc32_combine(crc, value, p->bytes);
  }
  return crc;
}

}  // namespace qv::core::transfer
