#pragma once
// The copy of one object for one run of a Copy or Move transfer: server-side inside one
// account context (one CopyObject, or UploadPartCopy parts of 64 MiB above 5 GiB) or relayed
// through this computer between account contexts (one GetObject and PutObject up to 8 MiB, else
// ranged reads and UploadPart parts of 8 MiB, at most two in flight), and the verification of
// what was written. Multipart copies journal their upload id and every finished part, resume
// what an earlier run left open, and keep the upload open after a transient failure only.
// Every part request is pinned to the source version the copy started from: its ETag when the
// service gave one, else its LastModified; a multipart copy with neither is refused. Events go
// to "quorvane_core::transfer::copy".

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/common/progress.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/records/records.hpp"
#include "core/transfer/retry/retry.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/runtime/part_buffers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"

namespace qv::core::transfer {

// Up to this size a relay is one GetObject and one PutObject.
inline constexpr std::uint64_t kMaxSingleRelayBytes = 8 * 1024 * 1024;
// Up to this size a server-side copy is one CopyObject.
inline constexpr std::uint64_t kMaxSingleCopyBytes = 5ull * 1024 * 1024 * 1024;
// Relayed parts in flight: each holds its whole range in memory.
inline constexpr std::uint64_t kRelayPartsInFlight = 2;

// What the relayed parts of one copy share: one buffer per part in flight (their memory, however
// many parts the object has) and the turn to read from the source. Parts read one at a time, in
// the order they started, so the next part's GET runs while the one before sends its UploadPart,
// instead of both reading and then both sending.
struct RelayStages {
  RelayStages(std::uint64_t parts_in_flight, std::uint64_t part_size)
      : buffers(static_cast<std::size_t>(parts_in_flight), static_cast<std::size_t>(part_size)), read_turn(1) {}
  qv::rt::PartBufferPool buffers;
  qv::rt::Semaphore read_turn;
};

// The digests of a relayed source's bytes taken from the parts as they are read, in part order,
// beside the parts' uploads instead of on their way: each part begins its hash step as soon as its
// bytes are in and sends them meanwhile; the step waits until every part before it is hashed and
// then hashes the part on the blocking pool (one job of at most one part, owning the part's
// buffer until it ends, so the buffer goes back to the pool only then). The digest is of exactly
// what the destination's parts hold: a part whose upload is retried reads its bytes again and
// sends them only when they are those hashed (by their CRC32); for a part an earlier run sent,
// it is of its source bytes read again. The digests are held against the source's own evidence
// (core/transfer/evidence) before anything is completed. A part whose answer named an encryption
// under which the ETag is no MD5 takes the ETag out of that evidence; a part that will never feed
// (it failed) ends the feed: steps waiting for their turn go on, and there is no verdict.
class RelayedDigest {
 public:
  RelayedDigest(std::uint32_t part_count, ObjectEvidence evidence);

  // One part's hash step, running as a task of its own; dropping the handle aborts a step that
  // has not ended (a job already hashing runs to its end on what it owns).
  class Step {
   public:
    Step() = default;
    explicit Step(qv::rt::JoinHandle<void> task) : task_(std::move(task)) {}
    Step(Step&&) noexcept = default;
    Step& operator=(Step&&) noexcept = default;
    ~Step() { task_.abort(); }
    // Waits until the part is hashed (or the feed ended before its turn).
    boost::asio::awaitable<void> done();

   private:
    qv::rt::JoinHandle<void> task_;
  };

  // Begins the hash step of part `number` (from 1): it waits for the turn of the part, then hashes
  // `bytes`; at once when the feed has ended. Runs on the current runtime.
  Step begin(std::uint32_t number, std::shared_ptr<const std::string> bytes, bool etag_not_md5);
  void end_feed();
  // A part an earlier run sent could not be tied to the bytes read again for it: the verdict can
  // prove nothing of what the destination holds (a mismatch still stands).
  void untie();
  // Once every part task has ended: the verdict on all parts, or none when the feed ended early.
  std::optional<ReadVerdict> verdict();

 private:
  struct State;
  static boost::asio::awaitable<void> hash_in_turn(std::shared_ptr<State> state, std::uint32_t number,
                                                   std::shared_ptr<const std::string> bytes, bool etag_not_md5);
  std::shared_ptr<State> state_;
};

// A part an earlier run sent, held against its source bytes read again: by the CRC32 it was sent
// with when the record has a readable one, else by its ETag where that is the MD5 of its bytes.
//
// | the record has                          | read again        | result                  |
// |-----------------------------------------|-------------------|-------------------------|
// | a CRC32 (base64 of four bytes)          | same CRC32        | same, by "CRC32"        |
// | a CRC32                                 | another CRC32     | differs, by "CRC32"     |
// | no readable CRC32, a plain MD5 ETag     | same MD5          | same, by "MD5"          |
// | no readable CRC32, a plain MD5 ETag     | another MD5       | differs, by "MD5"       |
// | no readable CRC32, a plain MD5 ETag     | MD5 not taken yet | none yet: take the MD5  |
// | neither                                 | any               | none: cannot be tied    |
struct SentPartMatch {
  bool same = false;
  std::string_view by;  // "CRC32" or "MD5"
  bool operator==(const SentPartMatch&) const = default;
};
std::optional<SentPartMatch> match_sent_part(const JournalPart& sent, std::uint32_t crc32,
                                             const std::optional<qv::crypto::Md5Digest>& md5);
// Whether match_sent_part needs the MD5 of the bytes read again to decide.
bool sent_part_needs_md5(const JournalPart& sent);

// Conflict "{source bucket}/{key}": the bytes read from the source are not those that `by` (the
// evidence that decided: "MD5", "CRC32", "ETag", ...) names; nothing is completed.
CoreError relayed_read_mismatch_error(std::string_view bucket, std::string_view key, std::string_view by);

// One object: the client of its account context in its bucket's region, bucket and key.
struct ObjectLocation {
  ClientHandle client;
  std::string bucket;
  std::string key;
};

// One run of one Copy or Move transfer, built from the transfer and its pre-flight.
struct CopyJob {
  ObjectLocation source;
  ObjectLocation destination;
  std::optional<std::string> source_etag;
  std::optional<std::string> source_version_id;
  std::optional<FullObjectChecksum> source_checksum;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_language;
  std::optional<std::string> cache_control;
  std::optional<std::string> expires;
  std::map<std::string, std::string> metadata;
  std::uint64_t size = 0;
  std::optional<std::string> destination_etag;
  std::uint64_t part_concurrency = 4;
  bool relay = false;
  bool replace_existing = false;
  // The source's LastModified from the pre-flight: the pin of a multipart copy whose source
  // reports no ETag.
  std::optional<qv::aws::TimePoint> source_last_modified;
  // The largest object one CopyObject takes (lowered only by tests, to reach the parts).
  std::uint64_t max_single_copy_bytes = kMaxSingleCopyBytes;
  RetryTiming timing = RetryTiming::system();
  // The source's part layout as the service stated it (learn_part_layout), for a relay; none
  // leaves the uniform guesses.
  std::optional<PartLayouts> source_layout;
};

struct CopyOutcome {
  std::optional<std::string> etag;
  std::optional<std::uint32_t> crc32;  // of the bytes this program sent (relay only)
  // The destination is an earlier run's completed upload, recognised by the identity of its
  // parts without its bytes being compared (an encrypted object): a move must not delete its
  // source on that.
  bool content_unproven = false;
  // A relayed read that nothing of the source's own could be held against (no full-object
  // checksum, no ETag that is an MD5 of its bytes or parts): a copy stands on it, a move must not
  // delete its source.
  bool read_unproven = false;
  bool operator==(const CopyOutcome&) const = default;
};

// "bucket/key" with every key byte but A-Z a-z 0-9 - . _ ~ / as %XX (upper-case hex).
std::string encode_copy_source(std::string_view bucket, std::string_view key);

// An ETag read from an XML answer in the form HeadObject's header gives it: some services
// leave the quotes out of CopyObjectResult and CompleteMultipartUploadResult.
std::string header_form_etag(std::string_view etag);

// Conflict "{bucket}/{key}" of the source: the copy was abandoned because the source changed.
CoreError copy_source_changed_error(const CopyJob& job);

// One run of the copy stage: checkpoint, the saved-progress check, one form, and the
// interpretation of a failure (a source whose ETag changed ends as the abandoned-copy Conflict).
boost::asio::awaitable<std::expected<CopyOutcome, CoreError>> copy_object_transfer(
    const CopyJob& job, TransferJournal& journal, std::shared_ptr<TransferControl> control,
    std::shared_ptr<ProgressMeter> progress);

// ---- Multipart copies ----

// The upload id of the destination's multipart upload and the parts it already holds
// (ascending), resumed from the journal (resume_saved_upload) or created and journalled.
struct MultipartCopyStart {
  std::string upload_id;
  std::vector<JournalPart> parts;
  // An earlier run completed the upload without recording it; `etag` is the object's, and
  // `content_compared` says whether its bytes were matched (SavedUpload).
  bool completed = false;
  std::optional<std::string> etag;
  bool content_compared = false;
};
boost::asio::awaitable<std::expected<MultipartCopyStart, CoreError>> run_multipart_copy(
    const CopyJob& job, TransferJournal& journal, const PartPlan& plan, std::shared_ptr<TransferControl> control);

// Plans, resumes or creates, runs the missing parts, journals each and completes.
boost::asio::awaitable<std::expected<CopyOutcome, CoreError>> copy_in_parts(const CopyJob& job,
                                                                            TransferJournal& journal,
                                                                            std::shared_ptr<TransferControl> control,
                                                                            std::shared_ptr<ProgressMeter> progress);

// "bytes=first-last" of part `number` (from 1) of the plan, and its length; Internal
// "Invalid part number in the copy plan." outside the plan.
struct CopyPartRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::string text;
};
std::expected<CopyPartRange, CoreError> copy_part_range(const PartPlan& plan, std::uint32_t number);

// One relayed part, read and uploaded again on each attempt of the retry loop ("relay-part").
struct RelayPartArgs {
  ClientHandle source_client;
  std::string source_bucket;
  std::string source_key;
  std::string destination_bucket;
  std::string destination_key;
  std::string upload_id;
  std::string range;
  std::optional<std::string> source_etag;
  std::optional<qv::aws::TimePoint> source_unmodified_since;
  ClientHandle destination_client;
  std::shared_ptr<TransferControl> control;
  std::uint64_t part_length = 0;
  std::uint32_t part_number = 0;
  std::shared_ptr<ProgressMeter> progress;
  RetryTiming timing = RetryTiming::system();
  // Shared by the copy's parts; every attempt reads in its turn into a buffer of the pool.
  std::shared_ptr<RelayStages> stages;
  std::shared_ptr<RelayedDigest> digest;  // when the source has evidence of its own
  // The part was sent by an earlier run: it is read again for the digest only, not sent.
  std::optional<JournalPart> sent_before;
};

struct RelayedPart {
  std::shared_ptr<std::string> data;  // the buffer given to read_relay_part, filled
  std::uint32_t crc32 = 0;
  // The answer named an encryption (SSE-KMS, DSSE-KMS, SSE-C) under which the ETag is no MD5.
  bool etag_not_md5 = false;
};

// GetObject of the source (range when given, If-Match / If-Unmodified-Since pins when given),
// streamed into `buffer` (emptied first, room made for the expected length); every chunk is
// counted on `progress`, and a failure takes back what this call counted. A response whose ETag
// differs from the pinned one fails as a refused condition (412) would.
boost::asio::awaitable<std::expected<RelayedPart, CoreError>> read_relay_part(
    ClientHandle source_client, std::string bucket, std::string key, std::optional<std::string> range,
    std::optional<std::string> source_etag, std::optional<qv::aws::TimePoint> unmodified_since,
    std::uint64_t expected_length, std::shared_ptr<ProgressMeter> progress, std::shared_ptr<TransferControl> control,
    std::shared_ptr<std::string> buffer, qv::aws::CallOptions options = {});

boost::asio::awaitable<std::expected<JournalPart, CoreError>> retry_relay_part(RelayPartArgs args);

// One server-side part: UploadPartCopy under the retry loop ("upload-part-copy").
struct CopyPartArgs {
  std::string destination_bucket;
  std::string destination_key;
  std::string upload_id;
  std::string copy_source;
  std::string range;
  std::uint64_t range_first = 0;
  std::optional<std::string> source_etag;
  std::optional<qv::aws::TimePoint> source_unmodified_since;
  ClientHandle client;
  std::shared_ptr<TransferControl> control;
  std::uint64_t part_length = 0;
  std::uint32_t part_number = 0;
  RetryTiming timing = RetryTiming::system();
};
boost::asio::awaitable<std::expected<JournalPart, CoreError>> retry_upload_part_copy(CopyPartArgs args);

// The whole-object CRC32 from parts 1..count (first record of each number), or nothing when a
// part is missing or its checksum is not the base64 of four bytes.
std::optional<std::uint32_t> combined_journal_crc32(std::uint32_t part_count, const std::vector<JournalPart>& parts);

// Completes the upload after a successful parts phase ("complete-multipart", the copy's
// destination conditions); after a failed phase or completion keeps the upload open
// (Throttled, Network) or aborts it, and returns that failure.
// `journal_created_ms` bounds the age of an object a refused completion may take for this copy's.
boost::asio::awaitable<std::expected<CopyOutcome, CoreError>> finish_multipart_copy(
    std::optional<std::uint32_t> combined_crc32, std::optional<CoreError> parts_failure, const CopyJob& job,
    std::shared_ptr<TransferControl> control, std::string upload_id, std::vector<JournalPart> parts,
    std::optional<std::int64_t> journal_created_ms);

boost::asio::awaitable<void> keep_multipart_copy_open(const CoreError& error, const CopyJob& job,
                                                      std::string upload_id);

// ---- Verification ----

// "CRC32", "CRC32C", "CRC64NVME", "SHA256".
std::string checksum_algorithm_name(ChecksumAlgorithm algorithm);

// Conflict "{destination bucket}/{key}" with `detail` and the sentence that the destination
// was left in place.
CoreError verification_failed_error(const CopyJob& job, std::string_view detail);

// HeadObject of the destination ("verify-copy"): ownership (when an ETag is expected), size,
// then the checksum the copy can be compared by.
boost::asio::awaitable<std::expected<CopyVerification, CoreError>> verify_copy(
    std::optional<std::uint32_t> sent_crc32, const CopyJob& job, std::shared_ptr<TransferControl> control,
    std::optional<std::string> expected_etag);

}  // namespace qv::core::transfer
