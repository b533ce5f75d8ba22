#pragma once
// One running checksum of S3's algorithms behind a single type, so callers that pick the
// algorithm at run time (request checksums, verification of stored checksums) share one path.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::crypto {

enum class ChecksumAlgorithm { Crc32, Crc32c, Crc64Nvme, Sha256 };

// "CRC32", "CRC32C", "CRC64NVME", "SHA256": the names S3 uses in x-amz-checksum-algorithm and
// x-amz-sdk-checksum-algorithm.
std::string_view checksum_algorithm_name(ChecksumAlgorithm a);
// Parses those names, ignoring ASCII case; nothing for anything else.
std::optional<ChecksumAlgorithm> parse_checksum_algorithm(std::string_view name);
// The header that carries a value: "x-amz-checksum-crc32", ... "-crc64nvme", "-sha256".
std::string_view checksum_header_name(ChecksumAlgorithm a);

class Checksum {
 public:
  explicit Checksum(ChecksumAlgorithm a);
  ChecksumAlgorithm algorithm() const { return algorithm_; }
  void update(ByteView bytes);
  // The digest as S3 transmits it: standard base64 of the CRC's big-endian bytes or of the
  // SHA-256 digest. Ends the stream: the object starts over afterwards.
  std::string finish_base64();

 private:
  ChecksumAlgorithm algorithm_;
  std::variant<Crc32, Crc32c, Crc64Nvme, Sha256> state_;
};

std::string checksum_base64(ChecksumAlgorithm a, ByteView bytes);

}  // namespace qv::crypto
