/*
 * Puts four checksum algorithms behind one run-time choice and renders the result as base64. A
 * Checksum holds the chosen algorithm's running state in a variant; update() feeds it through
 * std::visit, and finish_base64() encodes the result and starts a new state. The name functions
 * translate between the enumerators and S3's text forms.
 */
#include "platform/crypto/checksum.hpp"

#include <array>

#include "platform/crypto/encoding.hpp"

namespace qv::crypto {

std::string_view checksum_algorithm_name(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::Crc32:
      return "CRC32";
    case ChecksumAlgorithm::Crc32c:
      return "CRC32C";
    case ChecksumAlgorithm::Crc64Nvme:
      return "CRC64NVME";
    case ChecksumAlgorithm::Sha256:
      return "SHA256";
  }
  return "CRC32";
}

std::string_view checksum_header_name(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::Crc32:
      return "x-amz-checksum-crc32";
    case ChecksumAlgorithm::Crc32c:
      return "x-amz-checksum-crc32c";
    case ChecksumAlgorithm::Crc64Nvme:
      return "x-amz-checksum-crc64nvme";
    case ChecksumAlgorithm::Sha256:
      return "x-amz-checksum-sha256";
  }
  return "x-amz-checksum-crc32";
}

// Compares an upper-cased copy, so crc32c gives Crc32c; surrounding white space is not trimmed and
// yields nothing.
std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view name) {
  std::string up(name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CRC32") return ChecksumAlgorithm::Crc32;
  if (up == "CRC32C") return ChecksumAlgorithm::Crc32c;
  if (up == "CRC64NVME") return ChecksumAlgorithm::Crc64Nvme;
  if (up == "SHA256") return ChecksumAlgorithm::Sha256;
  return std::nullopt;
}

namespace {
// The alternatives must stay the same as those of state_, which is initialised and reassigned from
// this result.
decltype(auto) make_state(ChecksumAlgorithm a) {
  using V = std::variant<Crc32, Crc32c, Crc64Nvme, Sha256>;
  switch (a) {
    case ChecksumAlgorithm::Crc32c:
      return V{std::in_place_type<Crc32c>};
    case ChecksumAlgorithm::Crc64Nvme:
      return V{std::in_place_type<Crc64Nvme>};
    case ChecksumAlgorithm::Sha256:
      return V{std::in_place_type<Sha256>};
    case ChecksumAlgorithm::Crc32:
      break;
  }
  return V{std::in_place_type<Crc32>};
}

template <class T>
std::string big_endian_base64(T v) {
  std::array<std::uint8_t, sizeof(T)> b{};
  // The shift puts the highest byte first whatever the host's byte order: for the 32-bit value
  // 0x12345678 the shifts are 24, 16, 8 and 0, giving 12 34 56 78.
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  return base64_encode(b);
}
}  // namespace

Checksum::Checksum(ChecksumAlgorithm a) : algorithm_(a), state_(make_state(a)) {}

void Checksum::update(ByteView bytes) {
  std::visit([&](auto& s) { s.update(bytes); }, state_);
}

std::string Checksum::finish_base64() {
  std::string out = std::visit(
      [](auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Sha256>) {
          return base64_encode(s.finish());
        } else {
          return big_endian_base64(s.value());
        }
      },
      state_);
  // Bytes passed to update() from here on belong to a new stream of the same algorithm.
  state_ = make_state(algorithm_);
  return out;
}

std::string checksum_base64(ChecksumAlgorithm a, ByteView bytes) {
  Checksum c(a);
  c.update(bytes);
  return c.finish_base64();
}

}  // namespace qv::crypto
