#pragma once
// Whether the object at a key is the one this program wrote there: one rule for every place
// that has to tell (a refused write read back, a gone multipart upload found at its key, the
// answer of a write that says it succeeded). Only evidence that ties the object to our write
// counts: a checksum or an ETag that the bytes we sent (or the parts we journalled) make. A
// size, a part count or an ETag's form alone never do, since the key often holds the previous
// version of the same file, of the same size, written the same way.
//
// Plain functions without I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/journal/records.hpp"
#include "platform/aws/s3_requests.hpp"
#include "platform/crypto/digest.hpp"

namespace qv::core::transfer {

// How far the service's clock may run behind ours when an object's LastModified is compared
// with a moment we took: 15 minutes, the most that a signed request's time may differ from the
// service's before it is refused (RequestTimeTooSkewed), so any service that took our writes
// keeps a clock within it. An object older than that moment by more is not a write of ours.
// The moment is the service's where the journal recorded how far its clock is from ours:
//
// | journal's server clock offset          | moment compared with LastModified                |
// |----------------------------------------|--------------------------------------------------|
// | recorded (from the create's Date)      | the journal's moment plus the offset             |
// | none (journals written without it)     | the journal's moment as this computer took it     |
// | object without LastModified            | not a write of ours, whatever the moment         |
inline constexpr std::chrono::minutes kWriteClockMargin{15};

// Whether the encryption an answer names (x-amz-server-side-encryption, and the SSE-C
// algorithm) leaves an object's ETag something other than the MD5 of its bytes: SSE-KMS,
// DSSE-KMS and SSE-C do; none, AES256 (SSE-S3) do not.
bool etag_not_md5(const std::optional<std::string>& server_side_encryption,
                  const std::optional<std::string>& sse_customer_algorithm);

// What we know of one write we made, or may have made, at a key.
struct OurWrite {
  std::uint64_t size = 0;
  // One request: the MD5 of the body and the whole-object checksum it carried, when known.
  std::optional<qv::crypto::Md5Digest> body_md5;
  std::optional<FullObjectChecksum> checksum;
  // A multipart upload: the plan's part count (0 for one request) and the record of every part
  // sent (as journalled: number, bytes, ETag, CRC32), in any order.
  std::uint32_t part_count = 0;
  std::vector<JournalPart> parts;
  // The object cannot be ours when it was last modified before this moment (ms since 1970: the
  // journal's creation, or the moment the write was sent), less kWriteClockMargin. The moment is
  // on the service's clock where the journal knows how far it is from ours (on_server_clock).
  std::optional<std::int64_t> not_before_ms;
};

// What decided a match, or why there was none.
enum class WriteEvidence : std::uint8_t {
  Checksum,          // the checksum sent (or the parts' combined CRC32) against the stored one
  Md5,               // the body's MD5 against a plain-MD5 ETag
  Etag,              // the ETag the parts make against the object's
  NothingToCompare,  // neither side has evidence of the kind the other has
  Size,              // the object is of another size
  TooOld,            // the object was last modified before the write could have been made
  PartsNotRecorded,  // the journal misses a part: no complete was sent
  PartCount,         // the object's ETag declares another part count
};

struct WriteMatch {
  bool ours = false;
  // The match compared the bytes (a checksum, an MD5, or part ETags that are the parts' MD5s)
  // rather than only the identity of the parts that were stitched.
  bool content_compared = false;
  WriteEvidence evidence = WriteEvidence::NothingToCompare;
  // The same for the log: "CRC32" (the algorithm's name), "MD5", "ETag", or why nothing could.
  std::string_view reason;
};

// The object `head` describes against `write`, rule by rule in this order; the first that
// decides ends it. "Ours" lets a refused or unanswered write (a retried complete answered
// Conflict or NoSuchUpload, a journal's upload found gone) end Completed with the object's ETag;
// "not ours" leaves the refusal standing (the transfer Failed with it, or, for a journal, a new
// upload that sends the file again):
//
// | input                                              | verdict (evidence)                     |
// |----------------------------------------------------|----------------------------------------|
// | size differs                                       | not ours (Size)                        |
// | LastModified before the moment less the margin,    | not ours (TooOld)                      |
// |   or absent while a moment is known                |                                        |
// | one request: checksum of the algorithm sent stored | equal: ours / else not ours (Checksum) |
// | one request: no such checksum, MD5 known, ETag a   | equal: ours / else not ours (Md5)      |
// |   plain MD5 the encryption leaves an MD5           |                                        |
// | one request: none of these                         | not ours (NothingToCompare)            |
// | parts: a part 1..part_count not recorded           | not ours (PartsNotRecorded)            |
// | parts: the ETag declares another part count        | not ours (PartCount)                   |
// | parts: stored CRC32 against the combined one       | see the table below                    |
// | parts: ETag of a stitched object's form ("-N")     | equal to the parts' one: ours, content |
// |                                                    |   compared unless encrypted / else not |
// |                                                    |   ours (Etag)                          |
// | parts: ETag of another form (the whole object's    | not ours (NothingToCompare): no        |
// |   MD5, as some services show), or none             |   evidence of another writer either    |
//
// | stored CRC32 (no "-")          | against the combined CRC32 | decides                     |
// |--------------------------------|----------------------------|-----------------------------|
// | type FULL_OBJECT               | equal / different          | ours / not ours             |
// | no type (may be of the parts)  | equal                      | ours                        |
// | no type (may be of the parts)  | different                  | nothing: the ETag decides   |
// | none, COMPOSITE, or no combined| -                          | nothing: the ETag decides   |
//
// Nothing to compare is no match: the caller says "not known" (a complete's refusal stands,
// a finished complete's ETag is then taken by the object's version).
WriteMatch match_our_write(const OurWrite& write, const qv::aws::s3::ObjectHead& head);

// The same for the answer of a PutObject that said it stored the body: its echoed checksum of the
// algorithm sent, or its ETag against the body's MD5 where the answer's encryption leaves the
// ETag an MD5. Neither to compare is no match.
WriteMatch match_put_answer(const OurWrite& write, const qv::aws::s3::PutResult& answer);

// Every part 1..part_count recorded once, in part order; nothing when one is missing.
std::optional<std::vector<JournalPart>> whole_parts(std::uint32_t part_count, std::vector<JournalPart> parts);

// The CRC32 of the whole object that a whole set of parts makes; nothing when a part or its
// CRC32 is missing.
std::optional<std::uint32_t> combined_parts_crc32(std::uint32_t part_count, const std::vector<JournalPart>& parts);

// The ETag (unquoted) a listing shows for the object a whole set of parts stitched: the MD5 of
// the parts' binary MD5s and "-N"; nothing when a part is missing or its ETag is no plain MD5.
std::optional<std::string> listing_etag_of_parts(std::uint32_t part_count, const std::vector<JournalPart>& parts);

}  // namespace qv::core::transfer
