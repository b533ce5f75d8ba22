#pragma once
// The upload of one local file to one key. Files of up to 16 MiB go up in one conditional
// PutObject; larger ones as a multipart upload (16 MiB parts, FULL_OBJECT checksum) whose
// upload id and finished parts are journalled, so that a later attempt lists the parts the
// service holds and sends only the rest. Bodies are ranges of the file, read with pread while
// the request is sent (never whole files in memory); the checksum of the job's algorithm is
// computed over the range first and travels as a header. The source's identity (size,
// st_mtim, a fingerprint of st_dev and st_ino) is checked again after the last byte went up:
// a file that changed meanwhile is never reported as uploaded.
//
// A refused conditional write (PutObject, CompleteMultipartUpload) is read back before it is
// reported, because its first attempt may have landed with its answer lost.
// Events go to "quorvane_core::transfer::upload".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/common/progress.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/retry/retry.hpp"
#include "core/transfer/written/written.hpp"
#include "platform/aws/s3_requests.hpp"

namespace qv::core::transfer {

// Files up to this size take one PutObject.
inline constexpr std::uint64_t kSingleUploadMaxBytes = 16 * 1024 * 1024;

struct SourceIdentity {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_nanos;  // st_mtim; absent before 1970
  std::optional<std::uint64_t> file_id;        // fingerprint of (st_dev, st_ino)
  bool operator==(const SourceIdentity&) const = default;
};

// Follows links. The only failure is unreadable metadata (io_error_message for the path).
boost::asio::awaitable<std::expected<SourceIdentity, CoreError>> identify_upload_source(std::filesystem::path path);

// The identity as identify_upload_source takes it and, for a file that goes up in one request,
// the `algorithm` checksum of its bytes read right after it, in one job. No checksum for an
// empty file, a larger one, or one that could not be read whole; the upload then reads it itself.
struct PreparedSource {
  SourceIdentity identity;
  std::optional<std::string> checksum;       // base64
  std::optional<qv::crypto::Md5Digest> md5;  // of the same bytes, with the checksum
};
boost::asio::awaitable<std::expected<PreparedSource, CoreError>> prepare_upload_source(std::filesystem::path path,
                                                                                       ChecksumAlgorithm algorithm);

// The fingerprint: the first 8 bytes (little-endian) of the SHA-256 of the 46-byte message
// "qv-windows-file-id-v1", source byte 2, the device as u64 LE, the inode as u64 LE, 8 zeros.
std::uint64_t file_id_fingerprint(std::uint64_t device, std::uint64_t inode);

// Whether a journal's stored source may be resumed with a fresh one: both times present and
// equal, and the fingerprints both absent or equal.
bool same_upload_source(const UploadSourceIdentity& stored, const UploadSourceIdentity& fresh);

struct UploadJob {
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::filesystem::path local_path;
  std::uint64_t size = 0;
  std::optional<std::string> expected_etag;
  bool replace = false;
  ChecksumAlgorithm checksum_algorithm = ChecksumAlgorithm::Crc32;  // CRC32, CRC64NVME or SHA256
  SourceIdentity source;                                            // as recorded when the transfer was planned
  std::uint64_t part_concurrency = 4;
  // The key was found free before the transfer's turn rather than at it (single requests with
  // `replace` false): a refused create-only PutObject whose object is not ours ends in
  // `destination_taken` instead of a Conflict, so that the caller checks the destination again.
  bool free_ahead = false;
  // The whole file's checksum taken with `source` (prepare_upload_source): the single request's
  // first attempt sends it as it is; a retry reads and hashes the file again.
  std::optional<std::string> source_checksum;
  // A single request that landed before the source was found changed is reported as
  // `changed_after_landing` with the stored object's ETag, instead of failing.
  bool report_landed_change = false;
  // The MD5 of the bytes `source_checksum` was taken over (the same read).
  std::optional<qv::crypto::Md5Digest> source_md5 = std::nullopt;
};

struct UploadOutcome {
  // The object's ETag as a listing shows it; none when it could not be learnt (the next listing
  // tells it).
  std::optional<std::string> etag;
  std::uint32_t parts_uploaded = 0;
  std::uint32_t parts_reused = 0;
  // With `free_ahead`: an object arrived at the key meanwhile; nothing was written.
  bool destination_taken = false;
  // The object is stored encrypted with a key of KMS or of the caller: its ETag is not the MD5
  // of its bytes, whatever its form.
  bool etag_not_md5 = false;
  // With `report_landed_change`: the object holds the file as it was read, and the file is no
  // longer that one.
  bool changed_after_landing = false;
};

// One upload attempt. A multipart upload stays open after Throttled or Network (the journal
// keeps its id) and is aborted after any other failure.
boost::asio::awaitable<std::expected<UploadOutcome, CoreError>> upload_file(UploadJob job, TransferJournal& journal,
                                                                            std::shared_ptr<TransferControl> control,
                                                                            std::shared_ptr<ProgressMeter> progress,
                                                                            RetryTiming timing = RetryTiming::system());

// The body of one request: `length` bytes of the file from `offset`, read as it is sent.
// Internal "The file being uploaded could not be read." when the range lies beyond the file.
boost::asio::awaitable<std::expected<qv::aws::s3::Body, CoreError>> read_upload_part(std::filesystem::path path,
                                                                                     std::uint64_t offset,
                                                                                     std::uint64_t length);

// One open multipart upload.
struct MultipartTarget {
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::string upload_id;
};

struct UploadedPart {
  std::uint32_t part = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> etag;
  std::optional<std::string> checksum;  // the part's CRC32 as the service reported it
  bool operator==(const UploadedPart&) const = default;
};

// The parts the service holds with the planned sizes, ascending; parts listed with another
// size or listed twice with different contents are left out (sent again).
boost::asio::awaitable<std::expected<std::vector<UploadedPart>, CoreError>> reconcile_listed_parts(
    MultipartTarget target, PartPlan plan, std::shared_ptr<TransferControl> control,
    RetryTiming timing = RetryTiming::system());

// What became of the multipart upload a journal names, for the upload and the multipart copy
// alike: still open (with the parts the service holds), completed by an earlier run whose end
// was never recorded (completed_upload_at_key), or gone, in which case a new one is to be made.
struct SavedUpload {
  enum class State : std::uint8_t { Open, Completed, Gone };
  State state = State::Gone;
  std::vector<UploadedPart> parts;  // Open: what the service holds, ascending
  std::optional<std::string> etag;  // Completed: the object's ETag
  // Completed: the object was matched by its bytes (a CRC32, or part ETags that are MD5s), not
  // only by the identity of the parts stitched (see WriteMatch).
  bool content_compared = false;
};

// Resumes the saved upload `target` of a plan whose finished parts the journal recorded as
// `recorded` in a journal created at `journal_created_ms`. Errors: a transient listing failure (Throttled, Network)
// keeps the upload open for the next run and is returned; a cancel aborts the upload (a cancelled transfer leaves
// nothing open behind it, as it does once its parts are under way) and returns Cancelled. Any
// other refusal of the listing is Gone: an upload that may still exist is aborted first,
// since the journal is about to forget its id.
boost::asio::awaitable<std::expected<SavedUpload, CoreError>> resume_saved_upload(
    MultipartTarget target, PartPlan plan, std::vector<JournalPart> recorded, std::int64_t journal_created_ms,
    std::shared_ptr<TransferControl> control, RetryTiming timing = RetryTiming::system());

// Makes the journal's parts exactly the ones a resumed upload holds (the listing's, adopted),
// rewriting it when they differ, so that a journal that lacks a part proves that no complete
// was sent. The journal's errors.
boost::asio::awaitable<std::expected<void, CoreError>> adopt_listed_parts(TransferJournal& journal,
                                                                          std::vector<UploadedPart> parts);

// The object at the key, found to be the completed upload of a journal.
struct CompletedAtKey {
  std::optional<std::string> etag;  // absent when it has none
  bool content_compared = false;    // as WriteMatch
};

// Whether the object at the target's key is the completed upload of `plan` whose journal,
// created at `journal_created_ms`, recorded `recorded`, for an upload the service no longer
// knows: match_our_write with every part recorded (a journal that lacks one never sent its
// complete). Nothing when it is not or cannot be read. One HeadObject, no retries; a key that
// answers 404 is looked at once more after a second, for a service that drops a completed
// upload before its object can be read. `journal_created_ms` is on the service's clock where the
// journal tells it (on_server_clock).
boost::asio::awaitable<std::optional<CompletedAtKey>> completed_upload_at_key(MultipartTarget target, PartPlan plan,
                                                                              std::vector<JournalPart> recorded,
                                                                              std::int64_t journal_created_ms);

// The same for a journal found before its transfer's run: one ListParts first, and only an
// upload the service answers "NoSuchUpload" (or 404) for is looked for at the key.
boost::asio::awaitable<std::optional<CompletedAtKey>> completed_saved_upload(MultipartTarget target, PartPlan plan,
                                                                             std::vector<JournalPart> recorded,
                                                                             std::int64_t journal_created_ms);

// The part count a multipart ETag declares ("...-3"), quotes ignored (etag::part_count).
std::optional<std::uint64_t> multipart_etag_part_count(std::string_view etag);

// What a complete came to.
struct CompleteOutcome {
  // The object's ETag as a listing shows it (quoted); none when it could not be learnt.
  std::optional<std::string> etag;
  // The complete was refused because the key already holds this upload's content, written by
  // an earlier run of the same transfer: the target upload is still open, for the caller to
  // abort, and the object is the transfer's result.
  bool superseded = false;
};

// One CompleteMultipartUpload attempt with the conditional-write rule; the upload, the overwrite,
// the relayed copy and move and the server-side copy in parts all complete through it. A
// complete sent again after its first attempt landed (the answer lost) may be refused, so a
// refusal that may be that is checked against the service with match_our_write
// (`journal_created_ms` bounds the object's age) before it is reported:
//
// | the complete's answer                      | then                                   | the transfer     |
// |--------------------------------------------|----------------------------------------|------------------|
// | 200 with an ETag, of any form              | that ETag, as the service answered it  | Completed        |
// | 200 without one, parts' ETags are MD5s     | the ETag the parts make (the listing's)| Completed        |
// | 200 without one, parts encrypted           | HeadObject's, if the object is this    | Completed (ETag  |
// |                                            | complete's; else none                  | maybe unknown)   |
// | Conflict, ListParts: still open, the key   | `superseded`: the caller aborts this   | Completed        |
// |   holds its content (an earlier run's)     | upload                                 |                  |
// | Conflict, ListParts: still open, otherwise | the refusal                            | Failed           |
// | Conflict, ListParts fails otherwise than   | the refusal (its fate is not known)    | Failed           |
// |   NoSuchUpload / 404                       |                                        |                  |
// | Conflict with the upload gone, or          | HeadObject of the key:                 |                  |
// |   NoSuchUpload (the id already retired)    |  - fails: the refusal                  | Failed           |
// |                                            |  - match_our_write: ours → its ETag    | Completed        |
// |                                            |  - another size, part count, or        | Failed (the      |
// |                                            |    evidence against it: the refusal    | refusal's text)  |
// | any other failure                          | returned unchanged (retries decide)    | as the error     |
boost::asio::awaitable<std::expected<CompleteOutcome, CoreError>> complete_multipart_upload(
    MultipartTarget target, std::uint64_t total_bytes, std::optional<std::string> expected_etag, bool replace,
    std::vector<UploadedPart> parts, std::optional<std::int64_t> journal_created_ms, qv::aws::CallOptions options = {});

// Never fails: true when the upload is gone (aborted now or before).
boost::asio::awaitable<bool> abort_multipart_upload(MultipartTarget target);

}  // namespace qv::core::transfer
