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
// The part boundaries of a multipart ETag. S3 lets every part but the last have any size of at
// least 5 MiB, so only a layout that is known can prove a read wrong: the one our own record
// names, or the one the service states (HeadObject with partNumber answers a part's size and the
// part count: learn_part_layout). Without one, the uniform sizes tools cut parts in
// (part_sizes.hpp) are tried: one that makes the ETag proves the read, none leaves it not
// compared, since the object may have been cut some other way.
//
// | layout                                            | tried                 | none makes the ETag |
// |---------------------------------------------------|-----------------------|---------------------|
// | known: named by the service or our own record      | that one (uniform, or | Mismatch            |
// | (uniform or of stated lengths); a count of 1      | its stated lengths)   |                     |
// | guessed: tool sizes that make the size and count  | those, most likely    | NotCompared         |
// |                                                   | first (at most        |                     |
// |                                                   | kMaxTriedLayouts)     |                     |
// | no size makes the size and count                  | nothing               | NotCompared         |
// | an ETag of no known form ("-03", "-+3", "--1")    | nothing               | NotCompared         |
//
// A read of another length than the object's is a Mismatch whenever there is evidence at all.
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

// The most guessed layouts one read is held against.
inline constexpr std::size_t kMaxTriedLayouts = 24;

// The part boundaries a multipart ETag is taken over: uniform parts of each of `part_sizes` (the
// last one holding the rest), or, when `part_lengths` is not empty, the one layout of parts of
// those lengths in order. `known`: this is the object's own layout (our record's or the
// service's), so none making the ETag proves the read wrong; otherwise they are guesses.
struct PartLayouts {
  std::vector<std::uint64_t> part_sizes;
  std::vector<std::uint64_t> part_lengths;
  bool known = false;
  bool operator==(const PartLayouts&) const = default;
};

// The guessed uniform layouts that cut `size` bytes into exactly `count` parts (part_sizes.hpp,
// at most kMaxTriedLayouts); for a count of 1 the one layout there is, known; nothing for a
// count or size no service holds.
PartLayouts uniform_layouts(std::uint64_t size, std::uint64_t count);

// The known uniform layout of parts of `part_size` (the service's part 1 with its part count),
// when it cuts `size` into `count` parts; nothing otherwise.
std::optional<PartLayouts> named_layout(std::uint64_t size, std::uint64_t count, std::uint64_t part_size);

// The known layout of parts of these lengths in order, when they add up to `size` within the
// service's bounds (every part but the last at least 5 MiB, none empty, at most 10,000); a
// uniform one (all equal but a last that is no larger) as its part size. Nothing otherwise.
std::optional<PartLayouts> stated_layout(std::uint64_t size, const std::vector<std::uint64_t>& lengths);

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
    std::uint64_t part_size = 0;         // uniform parts
    std::vector<std::uint64_t> lengths;  // or parts of these lengths, then the rest as one
    std::size_t index = 0;               // the part being fed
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

// Splits the guessed layouts of `evidence` after the first `keep`: `evidence` keeps those (and
// every other kind of evidence it has); the answer holds only the part ETag and the rest, for a
// later pass over the same bytes. Nothing to split (a known layout, no more than `keep`): the
// answer has no evidence.
ObjectEvidence take_later_layouts(ObjectEvidence& evidence, std::size_t keep);

// The verdict of one whole read held in memory.
ReadVerdict judge_read(const ObjectEvidence& evidence, std::string_view bytes);

}  // namespace qv::core::transfer
