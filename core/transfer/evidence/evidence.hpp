#pragma once
// Whether bytes read from an object are the object: one rule for a download, a relayed read, a
// copy and a move. An object carries up to three kinds of evidence of its own content, and a read
// is held against every one it has:
//
// | evidence the object has                          | what the read must make                   |
// |--------------------------------------------------|-------------------------------------------|
// | a full-object checksum (CRC32, CRC32C, CRC64NVME, | the same checksum in that algorithm       |
// | SHA-256)                                         |                                           |
// | a plain ETag of 32 hex digits, under an          | the same MD5 of its bytes                 |
// | encryption that leaves it the MD5                |                                           |
// | a multipart ETag "<hex>-N", under an encryption   | that ETag, made of the MD5s of its bytes  |
// | that leaves part ETags MD5s                       | cut on the object's part boundaries       |
// | none of these (KMS or SSE-C without a checksum,  | nothing: the read is not compared         |
// | an ETag of another form)                         |                                           |
//
// The verdict, for the read as a whole:
//
// | comparisons                                       | verdict                                  |
// |---------------------------------------------------|------------------------------------------|
// | any one compared and differs                      | Mismatch (by that evidence)              |
// | at least one compared, every one matches           | Proven (by the strongest that matched)   |
// | nothing could be compared                          | NotCompared (with the reason)            |
//
// The part boundaries of a multipart ETag: those the service or our own record names (one
// layout, confirmed), else every uniform layout (at least 5 MiB, the last part holding the rest)
// that cuts the size into exactly N parts with a part size of whole MiB, half MiB or whole
// decimal megabytes: the sizes tools cut parts in (this program, the AWS CLI and SDKs with their
// MiB sizes, boto3 with a size given in bytes such as 10,000,000 or 7.5 MiB, rclone, s3cmd,
// MinIO's client). When they are few enough to hash side by side, all are tried: one that makes
// the ETag proves the read, none proves it wrong. When there are more, only the sizes tools use
// by default are tried, and none matching leaves the read not compared (the layout may be one of
// those not tried). An object whose parts have a size outside those three families and few
// layouts is the one case this rule refuses although its bytes are whole.
//
// | part sizes the size and N allow                 | tried                | none makes the ETag |
// |-------------------------------------------------|----------------------|---------------------|
// | one layout named by the service or our record   | that one             | Mismatch            |
// | at most kMaxTriedLayouts of the three families  | all, tool sizes first| Mismatch            |
// | more                                            | the tool sizes       | NotCompared         |
// | none                                            | nothing              | NotCompared         |
//
// Plain computations without I/O; a ReadDigest is fed by one task at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::transfer {

// The most uniform layouts one read hashes side by side.
inline constexpr std::size_t kMaxTriedLayouts = 24;

// The part boundaries a multipart ETag is taken over: uniform parts of each size (the last one
// holding the rest). `every_layout`: these are all the layouts the object can have, so none
// making the ETag proves the read wrong.
struct PartLayouts {
  std::vector<std::uint64_t> part_sizes;
  bool every_layout = false;
};

// The uniform layouts of the three families that cut `size` bytes into exactly `count` parts, as above; one
// part of the whole size for a count of 1; nothing for a count of 0 or a size no such layout
// fits.
PartLayouts uniform_layouts(std::uint64_t size, std::uint64_t count);

// The layout the service named (the size of part 1 with the object's part count), when it fits
// `size` and `count`; nothing otherwise.
std::optional<PartLayouts> named_layout(std::uint64_t size, std::uint64_t count, std::uint64_t part_size);

// What an object says of its own bytes.
struct ObjectEvidence {
  std::uint64_t size = 0;
  std::optional<FullObjectChecksum> checksum;
  std::optional<qv::crypto::Md5Digest> md5;  // a plain ETag that is the MD5 of the bytes
  std::optional<std::string> part_etag;      // a multipart ETag that is made of part MD5s, unquoted
  PartLayouts layouts;                       // where part_etag is present
  bool any() const noexcept { return checksum || md5 || part_etag; }
};

// The evidence of an object of `size` with this ETag and full-object checksum. `etag_is_md5`:
// the encryption the service named leaves the ETag (or the part ETags) MD5s. `layout`, when
// known, replaces the uniform layouts of a multipart ETag.
ObjectEvidence object_evidence(std::uint64_t size, const std::optional<std::string>& etag,
                               std::optional<FullObjectChecksum> checksum, bool etag_is_md5,
                               std::optional<PartLayouts> layout = std::nullopt);

// Which evidence decided.
enum class ReadEvidence : std::uint8_t { Checksum, Md5, PartMd5s };

struct ReadVerdict {
  enum class Kind : std::uint8_t { Proven, Mismatch, NotCompared };
  Kind kind = Kind::NotCompared;
  std::optional<ReadEvidence> evidence;        // Proven and Mismatch
  std::optional<ChecksumAlgorithm> algorithm;  // with ReadEvidence::Checksum
  bool proven() const noexcept { return kind == Kind::Proven; }
  bool mismatch() const noexcept { return kind == Kind::Mismatch; }
  bool content_compared() const noexcept { return kind != Kind::NotCompared; }
  bool operator==(const ReadVerdict&) const = default;
};

// "CRC32", "CRC32C", "CRC64NVME", "SHA256", "MD5" or "ETag": the evidence named in logs and
// messages; "nothing to compare" for a read not compared.
std::string_view verdict_name(const ReadVerdict& verdict) noexcept;

// The digests of one read of an object, in byte order, of every kind its evidence asks for.
class ReadDigest {
 public:
  explicit ReadDigest(ObjectEvidence evidence);
  ReadDigest(ReadDigest&&) noexcept = default;
  ReadDigest& operator=(ReadDigest&&) noexcept = default;
  void update(qv::crypto::ByteView bytes);
  std::uint64_t bytes() const noexcept { return fed_; }
  // The object's ETag turned out to be no MD5 (an answer named such an encryption): only its
  // checksum is left to hold the read against.
  void forget_etag();
  // The verdict on the bytes fed; a read of another length than the object's is a mismatch
  // whenever there is evidence to hold it against. Ends the digest.
  ReadVerdict finish();

 private:
  struct Cut {
    std::uint64_t part_size = 0;
    std::uint64_t in_part = 0;
    qv::crypto::Md5 md5;
    etag::PartEtagBuilder parts;
  };
  ObjectEvidence evidence_;
  std::optional<qv::crypto::Checksum> checksum_;
  std::optional<qv::crypto::Md5> md5_;
  std::vector<Cut> cuts_;
  std::uint64_t fed_ = 0;
};

// The verdict on a read of `length` bytes whose MD5 was taken as they came (a plain MD5 ETag is
// the only evidence held against it; any other the object has is not compared by this).
ReadVerdict judge_md5(const ObjectEvidence& evidence, std::uint64_t length, const qv::crypto::Md5Digest& md5);

// The verdict of one whole read held in memory.
ReadVerdict judge_read(const ObjectEvidence& evidence, std::string_view bytes);

}  // namespace qv::core::transfer
