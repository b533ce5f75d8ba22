#pragma once
// Whole-object checksums as S3 reports them, the running checksum of bytes the transfers
// compute, the hashing of a local file for a comparison with an object's checksum, and the
// combination of part CRCs into the CRC of the whole. Every checksum is carried as text: the
// standard base64 of the digest's big-endian bytes. Only full-object checksums are used; a
// composite one (a checksum of part checksums) is never compared with a file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "platform/aws/s3_model.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::transfer {

// CRC32, CRC32C, CRC64NVME, SHA256, in this order.
using ChecksumAlgorithm = qv::crypto::ChecksumAlgorithm;

// "CRC32", "CRC32C", "CRC64NVME", "SHA256".
std::string_view checksum_display_name(ChecksumAlgorithm algorithm) noexcept;

// The running checksum of one byte stream; one task at a time; consumed by finishing.
class ChecksumHasher {
 public:
  explicit ChecksumHasher(ChecksumAlgorithm algorithm) : state_(algorithm) {}
  ChecksumAlgorithm algorithm() const noexcept { return state_.algorithm(); }
  void update(qv::crypto::ByteView bytes) { state_.update(bytes); }
  void update(std::string_view bytes) {
    update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

 private:
  friend std::string checksum_to_base64(ChecksumHasher&& hasher);
  qv::crypto::Checksum state_;
};

inline void checksum_update(ChecksumHasher& hasher, qv::crypto::ByteView bytes) { hasher.update(bytes); }
// The digest's big-endian bytes in standard base64 with padding.
std::string checksum_to_base64(ChecksumHasher&& hasher);

// What a HeadObject or GetObject response says about the object's checksums.
struct ResponseChecksums {
  std::optional<std::string> crc32;
  std::optional<std::string> crc32c;
  std::optional<std::string> crc64nvme;
  std::optional<std::string> sha256;
  std::optional<std::string> checksum_type;  // "FULL_OBJECT", "COMPOSITE", or other text
};

struct FullObjectChecksum {
  std::string value;
  ChecksumAlgorithm algorithm = ChecksumAlgorithm::Crc32;
  bool operator==(const FullObjectChecksum&) const = default;
};

// The algorithm's value, trimmed of white space, when it is a usable full-object checksum:
// present, not blank, not composite (no "-"), and the type absent, blank or "full_object" in
// any ASCII case. Otherwise nothing.
std::optional<std::string> full_object_checksum(const ResponseChecksums& checksums, ChecksumAlgorithm algorithm);

// The first usable full-object checksum of SHA256, CRC64NVME, CRC32C, CRC32; nothing if none.
std::optional<FullObjectChecksum> pick_full_object_checksum(const ResponseChecksums& checksums);

// Whether the checksum's type is stated as FULL_OBJECT (in any ASCII case).
bool stated_full_object(const ResponseChecksums& checksums);

// The same for an object with this ETag. An object written in parts (its ETag declares a part
// count) has a full-object checksum only where the type says FULL_OBJECT: some services report
// a checksum of the parts' checksums without "-N" and without a type.
//
// | ETag            | checksum type        | value            | used                        |
// |-----------------|----------------------|------------------|-----------------------------|
// | none, plain     | absent or FULL_OBJECT| no "-"           | yes                         |
// | "…-N"           | FULL_OBJECT          | no "-"           | yes                         |
// | "…-N"           | absent               | any              | no (may be composite)       |
// | any             | COMPOSITE, other     | any              | no                          |
std::optional<FullObjectChecksum> pick_full_object_checksum(const ResponseChecksums& checksums,
                                                            const std::optional<std::string>& etag);

// The checksums of a HeadObject, GetObject or PutObject answer.
ResponseChecksums response_checksums(const qv::aws::s3::Checksums& checksums);

// Reads [offset, offset + length) of an open file through `buffer` into `sum`. Blocking. False
// when the file ends first; a read failure is its errno.
std::expected<bool, int> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, qv::crypto::Checksum& sum);
// The same into an MD5 (the digest a single-request object's ETag carries).
std::expected<bool, int> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, qv::crypto::Md5& sum);

// Which digests one pass over a file feeds: any of the S3 checksums and MD5 (the digest a
// single-part upload's ETag carries), so a comparison that needs several reads the file once.
struct FileDigestSet {
  std::vector<ChecksumAlgorithm> checksums;  // each at most once
  bool md5 = false;
};

struct FileDigests {
  std::uint64_t size = 0;                     // the bytes read
  std::vector<FullObjectChecksum> checksums;  // base64 as S3 sends it, in the order asked
  std::optional<std::string> md5_hex;         // lower-case hex; present when asked
};

// The running digests of one byte stream, every one fed by the same update; one task at a time.
class MultiDigest {
 public:
  explicit MultiDigest(const FileDigestSet& set);
  void update(qv::crypto::ByteView bytes);
  // Ends the stream: the digests of every byte fed so far.
  FileDigests finish();

 private:
  std::vector<qv::crypto::Checksum> checksums_;
  std::optional<qv::crypto::Md5> md5_;
  std::uint64_t size_ = 0;
};

// The digests of the whole file as it is now, read once in 1 MiB pieces on the blocking pool.
// An open or read failure is the CoreError io_error_message makes of it for the path.
boost::asio::awaitable<std::expected<FileDigests, CoreError>> hash_file(std::filesystem::path path, FileDigestSet set);

// The checksum text of the whole file as it is now (hash_file with one checksum).
boost::asio::awaitable<std::expected<std::string, CoreError>> verify_file_checksum(std::filesystem::path path,
                                                                                   ChecksumAlgorithm algorithm);

// One part's share of a combined CRC32: its number (from 1), its length, and its CRC32 as
// base64 of the four big-endian bytes, as the service reports it or as the journal records it
// ("crc32:" before it, surrounding white space ignored); empty when the part has none.
struct PartCrc32 {
  std::uint32_t number = 0;
  std::uint64_t bytes = 0;
  std::string_view crc32;
};

// The CRC32 of parts 1 to part_count laid end to end, from their own CRC32s (in any order, the
// first entry of each number counts; 0 for no part); none when a part is missing or its CRC32
// does not read as four bytes.
std::optional<std::uint32_t> combined_part_crc32(std::uint32_t part_count, std::span<const PartCrc32> parts);

// The CRC of A followed by B from the CRCs of A and B and the length of B in bytes.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept;
std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept;
std::uint64_t crc64nvme_combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t length_b) noexcept;

}  // namespace qv::core::transfer
