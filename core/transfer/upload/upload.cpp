#include "core/transfer/upload/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/error/io_error.hpp"
#include "core/transfer/common/ascii.hpp"
#include "core/transfer/common/blocking.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "core/transfer/upload/unrecorded.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::transfer {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::upload";
const qv::aws::CallOptions kOneCall{.client_retry = false, .on_body_read = {}};
// How long a gone upload's key is given to show the object its complete made.
constexpr std::chrono::milliseconds kCompletedObjectWait{1000};

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

CoreError source_changed(const UploadJob& job) {
  QV_WARN(kTarget, "the file changed while it was being uploaded; the upload was abandoned", {"bucket", job.bucket});
  return CoreError(errors::Conflict{.target = job.local_path.string(),
                                    .message = "The file changed while it was being uploaded, so the upload was "
                                               "abandoned. Start it again to upload the current version."});
}

// The source as it is now, compared field by field with the recorded one.
awaitable<std::expected<void, CoreError>> recheck_source(const UploadJob& job) {
  std::expected<SourceIdentity, CoreError> now;
  auto identifying = identify_upload_source(job.local_path);
  now = co_await std::move(identifying);
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (*now != job.source) co_return std::unexpected(source_changed(job));
  co_return std::expected<void, CoreError>{};
}

// ---- single request ------------------------------------------------------------------------

// What is wrong with sending [offset, offset + length) of the file as it is now; empty when
// nothing is.
std::string part_range_problem_blocking(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return qv::fs::IoError::last().describe();
  const auto size = static_cast<std::uint64_t>(s.st_size);
  if (offset > size || length > size - offset) {
    return fmt::format("the range {}+{} lies beyond the file's {} bytes", offset, length, size);
  }
  return {};
}

CoreError unreadable_part(const std::filesystem::path& path, const std::string& problem) {
  QV_WARN(kTarget, "could not read an upload part", {"path", path.string()}, {"err", problem});
  return internal_error("The file being uploaded could not be read.");
}

// The checksum of the job's algorithm and the MD5 of a single request's body, from one read;
// none of either when the file cannot be read (the request then hashes the body itself and
// reports the problem).
struct BodySums {
  std::optional<std::string> checksum;  // base64; none for an empty body
  std::optional<qv::crypto::Md5Digest> md5;
};
BodySums hash_body_blocking(const std::filesystem::path& path, std::uint64_t length, ChecksumAlgorithm algorithm);

// The single request's body with its sums, read in one job: the file's size is checked against
// the body's length, then the file is hashed.
struct PutBody {
  s3::Body body;
  BodySums sums;
};

awaitable<std::expected<PutBody, CoreError>> read_put_body(std::filesystem::path path, std::uint64_t length,
                                                           ChecksumAlgorithm algorithm) {
  struct Read {
    std::string problem;
    BodySums sums;
  };
  std::expected<Read, qv::fs::IoError> read = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([path, length, algorithm]() -> std::expected<Read, qv::fs::IoError> {
    Read out;
    out.problem = part_range_problem_blocking(path, 0, length);
    if (out.problem.empty()) out.sums = hash_body_blocking(path, length, algorithm);
    return out;
  });
  read = co_await std::move(job);
  const std::string problem = read ? read->problem : read.error().describe();
  if (!problem.empty()) co_return std::unexpected(unreadable_part(path, problem));
  if (length == 0) co_return PutBody{s3::Body::from_memory(std::string()), std::move(read->sums)};
  co_return PutBody{s3::Body::from_file(std::move(path), 0, length), std::move(read->sums)};
}

// A PutObject answered as a success whose answer does not show the body it was sent: a service
// that stored something else (or nothing) under a 200.
CoreError put_not_stored(const UploadJob& job, const WriteMatch& match) {
  const std::string_view evidence = match.evidence == WriteEvidence::NothingToCompare ? "MD5" : match.reason;
  QV_WARN(kTarget, "the answer to a PutObject does not match the bytes that were sent", {"bucket", job.bucket},
          {"algorithm", evidence});
  return CoreError(
      errors::Conflict{.target = job.bucket + "/" + job.key,
                       .message = fmt::format("The uploaded object failed its {} integrity check.", evidence)});
}

// What one PutObject attempt came to: the object's ETag, or (for a key found free ahead of the
// turn) an object that is not ours standing at the key.
struct PutDone {
  std::optional<std::string> etag;
  bool taken = false;
  bool etag_not_md5 = false;
};

awaitable<std::expected<PutDone, CoreError>> read_back_put(std::shared_ptr<const UploadJob> job, CoreError refusal) {
  s3::HeadObjectInput in;
  in.bucket = job->bucket;
  in.key = job->key;
  in.checksum_mode = true;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto call = head_object_classified(job->client.client, std::move(in), "HeadObject", job->client.region, kOneCall);
  head = co_await std::move(call);
  if (!*head) {
    const CoreError& e = head->error();
    QV_INFO(kTarget, "a refused PutObject could not be read back; reporting the refusal", {"kind", error_kind_name(e)});
    co_return std::unexpected(std::move(refusal));
  }
  const std::uint64_t size = (*head)->content_length.value_or(0);
  if (size != job->size) {
    QV_WARN(kTarget, "a refused PutObject left an object of a different size at the key", {"bucket", job->bucket},
            {"size", size}, {"expected", job->size});
    co_return std::unexpected(std::move(refusal));
  }
  const std::string_view algorithm = checksum_display_name(job->checksum_algorithm);
  // The file as it is now stands for the body sent: its checksum of the job's algorithm and its
  // MD5, for an object that keeps no checksum of that algorithm.
  std::expected<FileDigests, CoreError> local;
  auto hashing = hash_file(job->local_path, FileDigestSet{{job->checksum_algorithm}, true});
  local = co_await std::move(hashing);
  if (!local) {
    QV_INFO(kTarget, "a refused PutObject could not be checked against its source; reporting the refusal",
            {"kind", error_kind_name(local.error())});
    co_return std::unexpected(std::move(refusal));
  }
  OurWrite sent;
  sent.size = job->size;
  if (local->size == job->size) {
    if (!local->checksums.empty()) sent.checksum = local->checksums.front();
    if (local->md5_hex) sent.body_md5 = etag::md5_of(*local->md5_hex);
  }
  const WriteMatch match = match_our_write(sent, **head);
  if (!match.ours) {
    if (match.evidence == WriteEvidence::NothingToCompare) {
      QV_INFO(kTarget,
              "a refused PutObject left an object with no full-object checksum to compare; reporting the refusal",
              {"bucket", job->bucket}, {"algorithm", algorithm});
    } else {
      QV_WARN(kTarget, "a refused PutObject left an object at the key that is not the one we sent",
              {"bucket", job->bucket}, {"algorithm", algorithm});
    }
    co_return std::unexpected(std::move(refusal));
  }
  QV_INFO(kTarget, "the first attempt at this PutObject had already landed; reporting it as the success it was",
          {"bucket", job->bucket}, {"algorithm", match.reason});
  co_return PutDone{(*head)->etag, false,
                    etag_not_md5((*head)->server_side_encryption, (*head)->sse_customer_algorithm)};
}

// A PutObject answered as a success with nothing in its answer to compare: the object at the key
// is read back. It is ours by the rule; it is refuted by it (another size, checksum or MD5), or the
// key holds nothing, as a body that was not stored; with nothing there either (an encrypted object without a checksum),
// nothing speaks against the success, which stands.
awaitable<std::expected<PutDone, CoreError>> judge_put_by_reading_back(std::shared_ptr<const UploadJob> job,
                                                                       OurWrite sent) {
  s3::HeadObjectInput in;
  in.bucket = job->bucket;
  in.key = job->key;
  in.checksum_mode = true;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto call = head_object_classified(job->client.client, std::move(in), "HeadObject", job->client.region, kOneCall);
  head = co_await std::move(call);
  if (!*head) {
    // Nothing at the key: the answer's success stored nothing.
    if (head->error().is<errors::NoSuchKey>()) co_return std::unexpected(put_not_stored(*job, WriteMatch{}));
    co_return std::unexpected(std::move(head->error()));
  }
  const s3::ObjectHead& h = **head;
  const bool not_md5 = etag_not_md5(h.server_side_encryption, h.sse_customer_algorithm);
  const WriteMatch match = match_our_write(sent, h);
  if (match.ours) {
    QV_INFO(kTarget, "a PutObject answered without anything to compare was read back and is ours",
            {"bucket", job->bucket}, {"algorithm", match.reason});
    co_return PutDone{h.etag, false, not_md5};
  }
  if (match.evidence != WriteEvidence::NothingToCompare) co_return std::unexpected(put_not_stored(*job, match));
  QV_INFO(kTarget, "a PutObject answered without anything to compare has nothing to compare at its key either",
          {"bucket", job->bucket});
  co_return PutDone{h.etag, false, not_md5};
}

// `prepared`: the sums taken with the source's identity, for the first attempt only (they are
// emptied as they are taken); later attempts read and hash the file again.
awaitable<std::expected<PutDone, CoreError>> put_attempt(std::shared_ptr<const UploadJob> job,
                                                         std::shared_ptr<std::optional<BodySums>> prepared,
                                                         std::shared_ptr<ProgressMeter> meter,
                                                         qv::aws::CallOptions options) {
  std::expected<PutBody, CoreError> body;
  if (*prepared && (*prepared)->checksum && (*prepared)->md5 && job->size > 0 && job->size == job->source.size) {
    body = PutBody{s3::Body::from_file(job->local_path, 0, job->size), *std::exchange(*prepared, std::nullopt)};
  } else {
    prepared->reset();
    auto reading = read_put_body(job->local_path, job->size, job->checksum_algorithm);
    body = co_await std::move(reading);
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  s3::PutObjectInput in;
  in.bucket = job->bucket;
  in.key = job->key;
  in.body = std::move(body->body);
  in.checksum = job->checksum_algorithm;
  in.checksum_value = body->sums.checksum;
  // What the answer of a success must show: the checksum sent, or the MD5 of the body.
  OurWrite sent;
  sent.size = job->size;
  sent.body_md5 = body->sums.md5;
  if (body->sums.checksum) sent.checksum = FullObjectChecksum{*body->sums.checksum, job->checksum_algorithm};
  std::optional<qv::aws::Outcome<s3::PutResult>> put;
  // The one request is the upload's one part in flight until its answer is back.
  PartInFlight flying(meter);
  auto call = conditional_write<s3::PutResult>(job->client, job->bucket, job->key, job->replace, job->expected_etag,
                                               [job, in = std::move(in), options](s3::Conditions c) {
                                                 s3::PutObjectInput attempt = in;
                                                 attempt.conditions = std::move(c);
                                                 return job->client.client->put_object(std::move(attempt), options);
                                               });
  put = co_await std::move(call);
  flying.end();
  if (*put) {
    const bool not_md5 = etag_not_md5((*put)->server_side_encryption, (*put)->sse_customer_algorithm);
    const WriteMatch stored = match_put_answer(sent, **put);
    if (stored.ours) co_return PutDone{(*put)->etag, false, not_md5};
    if (stored.evidence != WriteEvidence::NothingToCompare) co_return std::unexpected(put_not_stored(*job, stored));
    // An answer with nothing to compare (no ETag, or one that is no MD5, and no checksum echoed):
    // the object is read back and judged by the same rule.
    std::expected<PutDone, CoreError> judged;
    auto reading = judge_put_by_reading_back(job, std::move(sent));
    judged = co_await std::move(reading);
    co_return judged;
  }
  CoreError e = classify_conditional_write("PutObject", put->error(), job->bucket, job->key, job->client.region);
  if (!e.is<errors::Conflict>()) co_return std::unexpected(std::move(e));
  std::expected<PutDone, CoreError> checked;
  auto reading_back = read_back_put(job, std::move(e));
  checked = co_await std::move(reading_back);
  if (checked) co_return std::move(*checked);
  // The key was free when it was looked at, but that look came before the turn: what stands
  // there now is for the caller's conflict check to judge, not a failure of this upload.
  if (job->free_ahead && !job->replace && checked.error().is<errors::Conflict>()) {
    QV_INFO(kTarget, "an object arrived at the key after it was found free; the destination is to be checked again",
            {"bucket", job->bucket});
    co_return PutDone{std::nullopt, true, false};
  }
  co_return std::unexpected(std::move(checked.error()));
}

// ---- multipart -----------------------------------------------------------------------------

// The checksum of one part's bytes, worked out ahead of the part's request by a task of its own
// so that a part slot does not sit idle while the next part is read and hashed. Taken by the
// part's first attempt only: a retry hashes the file again, as it may have changed meanwhile.
struct PartSumAhead {
  std::optional<qv::rt::JoinHandle<std::optional<std::string>>> task;
};
using PartSumPtr = std::shared_ptr<PartSumAhead>;

// Reads [offset, offset + length) of the file and returns its checksum; none when the file
// cannot be read (the request then hashes the body itself and reports the problem).
std::optional<std::string> hash_part_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t length, ChecksumAlgorithm algorithm) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  qv::fs::File file(fd);
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
  qv::crypto::Checksum sum(algorithm);
  auto complete = hash_file_range(fd, offset, length, buffer, sum);
  if (!complete || !*complete) return std::nullopt;
  return sum.finish_base64();
}

BodySums hash_body_blocking(const std::filesystem::path& path, std::uint64_t length, ChecksumAlgorithm algorithm) {
  BodySums out;
  qv::crypto::Md5 md5;
  if (length == 0) {
    out.md5 = md5.finish();
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  qv::fs::File file(fd);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
  qv::crypto::Checksum sum(algorithm);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    const qv::crypto::ByteView bytes(buffer.data(), static_cast<std::size_t>(got));
    sum.update(bytes);
    md5.update(bytes);
    done += static_cast<std::uint64_t>(got);
  }
  out.checksum = sum.finish_base64();
  out.md5 = md5.finish();
  return out;
}

// A plain function (not a coroutine), so the job's captures live in the job.
awaitable<std::optional<std::string>> hash_part(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                                                ChecksumAlgorithm algorithm) {
  return qv::rt::spawn_blocking([path = std::move(path), offset, length, algorithm] {
    return hash_part_blocking(path, offset, length, algorithm);
  });
}

awaitable<std::expected<UploadedPart, CoreError>> upload_part_attempt(MultipartTarget target,
                                                                      std::filesystem::path path, std::uint32_t number,
                                                                      std::uint64_t offset, std::uint64_t length,
                                                                      ChecksumAlgorithm algorithm, PartSumPtr ahead,
                                                                      std::shared_ptr<ProgressMeter> meter,
                                                                      qv::aws::CallOptions options) {
  std::optional<std::string> sum;
  if (ahead && ahead->task) {
    auto task = std::move(*ahead->task);
    ahead->task.reset();
    std::optional<qv::rt::JoinResult<std::optional<std::string>>> joined;
    auto joining = task.join();
    joined = co_await std::move(joining);
    if (*joined) sum = std::move(**joined);
  }
  std::expected<s3::Body, CoreError> body;
  auto reading = read_upload_part(path, offset, length);
  body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  s3::UploadPartInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.upload_id = target.upload_id;
  in.part_number = static_cast<int>(std::min<std::uint32_t>(number, INT_MAX));
  in.body = std::move(*body);
  in.checksum = algorithm;
  in.checksum_value = std::move(sum);
  // The panel sees the part's bytes as they are sent, not only when the part ends.
  auto streamed = std::make_shared<StreamedBytes>(meter);
  options.on_body_read = [streamed](std::uint64_t taken) { streamed->to(taken); };
  std::optional<qv::aws::Outcome<s3::PutResult>> sent;
  PartInFlight flying(meter);
  auto call = target.client.client->upload_part(std::move(in), options);
  sent = co_await std::move(call);
  flying.end();
  // A sent part stays counted whole from here on, and the service holds it; a refused one is sent
  // anew.
  if (*sent) {
    streamed->settle_at(length);
    meter->add_stored(length);
  } else {
    streamed->settle();
  }
  if (!*sent)
    co_return std::unexpected(classify("UploadPart", sent->error(), target.bucket, target.key, target.client.region));
  co_return UploadedPart{.part = number, .bytes = length, .etag = (*sent)->etag, .checksum = (*sent)->checksums.crc32};
}

awaitable<std::expected<UploadedPart, CoreError>> retry_upload_part(
    MultipartTarget target, std::filesystem::path path, std::uint32_t number, std::uint64_t offset,
    std::uint64_t length, ChecksumAlgorithm algorithm, std::shared_ptr<TransferControl> control, RetryTiming timing,
    std::shared_ptr<ProgressMeter> meter, PartSumPtr ahead = nullptr) {
  std::expected<UploadedPart, CoreError> out;
  auto loop = retry_part(
      RetryLabel::UploadPart, control,
      [=](qv::aws::CallOptions options) {
        return upload_part_attempt(target, path, number, offset, length, algorithm, ahead, meter, options);
      },
      std::move(timing));
  out = co_await std::move(loop);
  co_return out;
}

// The parts as the journal (and the rule that recognises our writes) keeps them.
std::vector<JournalPart> journal_parts(const std::vector<UploadedPart>& parts) {
  std::vector<JournalPart> out;
  out.reserve(parts.size());
  for (const UploadedPart& p : parts) out.push_back(JournalPart{p.part, p.bytes, p.etag, p.checksum});
  return out;
}

// How far the service's clock runs ahead of ours, from an answer's Date (whole seconds, so its
// middle) against the moment the answer arrived.
std::optional<std::int64_t> server_clock_offset(const std::optional<qv::aws::TimePoint>& date) {
  if (!date) return std::nullopt;
  return qv::fs::epoch_millis(*date) + 500 - qv::fs::now_unix_millis();
}

// `offset`: set to the service's clock offset that the answer shows.
awaitable<std::expected<std::string, CoreError>> create_attempt(std::shared_ptr<const UploadJob> job,
                                                                std::shared_ptr<std::optional<std::int64_t>> offset,
                                                                qv::aws::CallOptions options) {
  s3::CreateMultipartUploadInput in;
  in.bucket = job->bucket;
  in.key = job->key;
  in.checksum_algorithm = job->checksum_algorithm;
  in.checksum_type = "FULL_OBJECT";
  std::optional<qv::aws::Outcome<s3::CreateMultipartUploadResult>> made;
  auto call = job->client.client->create_multipart_upload(std::move(in), options);
  made = co_await std::move(call);
  if (!*made) {
    co_return std::unexpected(
        classify("CreateMultipartUpload", made->error(), job->bucket, job->key, job->client.region));
  }
  *offset = server_clock_offset((*made)->date);
  co_return std::move((*made)->upload_id);
}

awaitable<std::expected<UploadOutcome, CoreError>> run_multipart_upload(std::shared_ptr<const UploadJob> job,
                                                                        TransferJournal& journal,
                                                                        std::shared_ptr<TransferControl> control,
                                                                        std::shared_ptr<ProgressMeter> progress,
                                                                        RetryTiming timing) {
  auto planned = plan_parts(job->size, kUploadPartSize);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  const PartPlan plan = *planned;
  if (plan.part_size != journal.header.part_size) {
    co_return std::unexpected(internal_error("The upload plan does not match the saved progress."));
  }
  // Parts are started in ascending order; while one is sent, the checksums of the next few (as
  // many as may be in flight) are worked out ahead, and for a new upload those of the first
  // parts while the upload is being created. A SHA-256 stays with the request, which also signs
  // the body with it.
  const bool hash_ahead = job->checksum_algorithm != ChecksumAlgorithm::Sha256;
  const std::uint64_t ahead_limit = std::max<std::uint64_t>(1, job->part_concurrency);
  std::map<std::uint32_t, PartSumPtr> sums;
  const auto range_of = [&](std::uint32_t n) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * plan.part_size;
    if (n == 0 || n - 1 >= plan.part_count || offset > job->size) return std::nullopt;
    return std::pair{offset, std::min(job->size - offset, plan.part_size)};
  };
  // Parts whose bytes are already on the service (a resumed upload); filled once they are known.
  std::set<std::uint32_t> have;
  std::uint32_t hashed_through = 0;  // parts up to this one have been considered for hashing
  // Hashes, in ascending order, the next parts after `n` that are still to be sent, until as
  // many as may be in flight are waiting.
  const auto hash_after = [&](std::uint32_t n) {
    sums.erase(sums.begin(), sums.lower_bound(n + 1));
    hashed_through = std::max(hashed_through, n);
    while (sums.size() < ahead_limit && hashed_through < plan.part_count) {
      const std::uint32_t next = ++hashed_through;
      const auto range = range_of(next);
      if (have.contains(next) || !range || range->second == 0) continue;
      auto sum = std::make_shared<PartSumAhead>();
      sum->task = qv::rt::spawn(hash_part(job->local_path, range->first, range->second, job->checksum_algorithm));
      sums.emplace(next, std::move(sum));
    }
  };
  if (hash_ahead && !journal.header.upload_id) hash_after(0);
  MultipartTarget target{job->client, job->bucket, job->key, {}};
  std::vector<UploadedPart> finished;
  std::uint32_t reused = 0;
  bool create = true;
  if (journal.header.upload_id) {
    target.upload_id = *journal.header.upload_id;
    std::expected<SavedUpload, CoreError> saved;
    auto resuming = resume_saved_upload(target, plan, journal.parts,
                                        on_server_clock(journal.header, journal.header.created_at), control, timing);
    saved = co_await std::move(resuming);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (saved->state == SavedUpload::State::Completed) {
      // The object is the file only if the file stayed the one whose identity was taken.
      std::expected<void, CoreError> same;
      auto checking = recheck_source(*job);
      same = co_await std::move(checking);
      if (!same) co_return std::unexpected(std::move(same.error()));
      progress->add_found(job->size);
      progress->add_stored(job->size);
      co_return UploadOutcome{.etag = std::move(saved->etag), .parts_uploaded = 0, .parts_reused = plan.part_count};
    }
    if (saved->state == SavedUpload::State::Open) {
      finished = std::move(saved->parts);
      std::expected<void, CoreError> adopted;
      auto adopting = adopt_listed_parts(journal, finished);
      adopted = co_await std::move(adopting);
      if (!adopted) co_return std::unexpected(std::move(adopted.error()));
      reused = static_cast<std::uint32_t>(finished.size());
      QV_INFO(kTarget, "resuming a multipart upload", {"bucket", job->bucket}, {"parts", reused},
              {"of", plan.part_count});
      create = false;
    }
  }
  if (create) {
    std::expected<std::string, CoreError> made;
    auto offset = std::make_shared<std::optional<std::int64_t>>();
    auto creating = retry_part(
        RetryLabel::CreateMultipart, control,
        [job, j = &journal, offset](qv::aws::CallOptions o) {
          // The moment goes into the journal first: a run stopped before it records the id
          // leaves a journal that tells the upload from other clients'.
          return create_after_journalling(j, [job, offset, o] { return create_attempt(job, offset, o); });
        },
        timing);
    made = co_await std::move(creating);
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (made->empty()) co_return std::unexpected(internal_error("The service did not return an upload id."));
    target.upload_id = *made;
    // The journal's moments were taken on this computer's clock; the first answer that tells the
    // service's keeps them comparable with its times, also for a later run whose clock was set
    // right (or wrong) meanwhile. It is written with the upload's id.
    if (!journal.header.server_clock_offset_ms) journal.header.server_clock_offset_ms = *offset;
    // The parts of a gone upload are none of the new one's.
    journal.parts.clear();
    std::expected<void, CoreError> saved;
    auto saving = save_upload_id(journal, *made);
    saved = co_await std::move(saving);
    if (!saved) {
      bool gone = false;
      auto aborting = abort_multipart_upload(target);
      gone = co_await std::move(aborting);
      if (!gone) {
        QV_WARN(kTarget,
                "a multipart upload could neither be journalled nor aborted; its parts will remain until the bucket's "
                "lifecycle rules reap them",
                {"bucket", job->bucket});
      }
      co_return std::unexpected(std::move(saved.error()));
    }
  }

  // Every failure from here on: keep the upload open for a transient one, abort otherwise.
  const auto dispose = [&](CoreError error, bool parts_phase) -> awaitable<std::expected<UploadOutcome, CoreError>> {
    if (is_retryable(error)) {
      if (parts_phase) {
        QV_INFO(kTarget, "keeping the multipart upload open for a retry", {"bucket", job->bucket},
                {"kind", error_kind_name(error)});
      }
      co_return std::unexpected(std::move(error));
    }
    auto aborting = abort_multipart_upload(target);
    (void)co_await std::move(aborting);
    co_return std::unexpected(std::move(error));
  };

  std::uint64_t kept_bytes = 0;
  for (const UploadedPart& p : finished) {
    kept_bytes += p.bytes;
    have.insert(p.part);
  }
  progress->add_found(kept_bytes);
  progress->add_stored(kept_bytes);
  std::deque<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= plan.part_count; ++n) {
    if (!have.contains(n)) pending.push_back(n);
  }
  std::uint32_t uploaded = 0;
  auto start = [&](std::uint32_t n) -> std::expected<awaitable<std::expected<UploadedPart, CoreError>>, CoreError> {
    const auto range = range_of(n);
    if (!range) return std::unexpected(internal_error("Invalid part number in the upload plan."));
    PartSumPtr ahead;
    if (hash_ahead) {
      if (auto it = sums.find(n); it != sums.end()) ahead = std::move(it->second);
      hash_after(n);
    }
    return retry_upload_part(target, job->local_path, n, range->first, range->second, job->checksum_algorithm, control,
                             timing, progress, std::move(ahead));
  };
  // A joined part's bytes are already on the meter: its attempt left them counted.
  auto joined = [&](UploadedPart part) -> awaitable<std::expected<void, CoreError>> {
    std::expected<void, CoreError> appended;
    auto append = append_journal_part(journal, JournalPart{part.part, part.bytes, part.etag, part.checksum});
    appended = co_await std::move(append);
    if (!appended) co_return appended;
    finished.push_back(std::move(part));
    ++uploaded;
    co_return std::expected<void, CoreError>{};
  };
  std::optional<CoreError> failed;
  auto running = run_part_tasks<UploadedPart>(
      control, std::move(pending), job->part_concurrency, start, joined,
      PartTaskFailure{kTarget, "an upload part task failed", "An upload part could not be sent."},
      PartsInFlight::Finish);
  failed = co_await std::move(running);
  if (failed) {
    std::expected<UploadOutcome, CoreError> out;
    auto disposing = dispose(std::move(*failed), true);
    out = co_await std::move(disposing);
    co_return out;
  }
  std::sort(finished.begin(), finished.end(),
            [](const UploadedPart& a, const UploadedPart& b) { return a.part < b.part; });

  {
    std::expected<void, CoreError> same;
    auto checking = recheck_source(*job);
    same = co_await std::move(checking);
    if (!same) {
      std::expected<UploadOutcome, CoreError> out;
      auto disposing = dispose(std::move(same.error()), false);
      out = co_await std::move(disposing);
      co_return out;
    }
  }

  std::expected<CompleteOutcome, CoreError> completed;
  auto completing = retry_part(
      RetryLabel::CompleteMultipart, control,
      [target, job, finished,
       created = on_server_clock(journal.header, journal.header.created_at)](qv::aws::CallOptions o) {
        return complete_multipart_upload(target, job->size, job->expected_etag, job->replace, finished, created, o);
      },
      timing);
  completed = co_await std::move(completing);
  if (!completed) {
    std::expected<UploadOutcome, CoreError> out;
    auto disposing = dispose(std::move(completed.error()), false);
    out = co_await std::move(disposing);
    co_return out;
  }
  if (completed->superseded) {
    auto aborting = abort_multipart_upload(target);
    (void)co_await std::move(aborting);
  }
  {
    // A CreateMultipartUpload of this transfer whose answer never came may have made an upload
    // that nothing names; with the object in place, what it made is of no use.
    bool looked = false;
    auto looking = look_for_unrecorded_uploads(journal, job->client, job->bucket, job->key);
    looked = co_await std::move(looking);
    (void)looked;
  }
  co_return UploadOutcome{.etag = std::move(completed->etag), .parts_uploaded = uploaded, .parts_reused = reused};
}

awaitable<std::expected<s3::ListPartsResult, CoreError>> list_parts_attempt(MultipartTarget target,
                                                                            std::optional<int> marker,
                                                                            qv::aws::CallOptions options) {
  s3::ListPartsInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.upload_id = target.upload_id;
  in.part_number_marker = marker;
  std::optional<qv::aws::Outcome<s3::ListPartsResult>> listed;
  auto call = target.client.client->list_parts(std::move(in), options);
  listed = co_await std::move(call);
  if (!*listed)
    co_return std::unexpected(classify("ListParts", listed->error(), target.bucket, target.key, target.client.region));
  co_return std::move(**listed);
}

// The source's metadata and, when `algorithm` is given and the file takes one request, the
// checksum of its bytes, in one job: the file is read right after the identity is taken, as the
// single request reads it right before it is sent.
awaitable<std::expected<PreparedSource, CoreError>> prepare_source(std::filesystem::path path,
                                                                   std::optional<ChecksumAlgorithm> algorithm) {
  struct Read {
    struct stat st {};
    BodySums sums;
  };
  std::expected<Read, qv::fs::IoError> read = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([path, algorithm]() -> std::expected<Read, qv::fs::IoError> {
    Read out;
    if (::stat(path.c_str(), &out.st) != 0) return std::unexpected(qv::fs::IoError::last());
    const auto size = static_cast<std::uint64_t>(out.st.st_size);
    if (algorithm && size > 0 && size <= kSingleUploadMaxBytes) out.sums = hash_body_blocking(path, size, *algorithm);
    return out;
  });
  read = co_await std::move(job);
  if (!read) co_return std::unexpected(io_error_message(read.error(), path.string()));
  PreparedSource out;
  out.identity.size = static_cast<std::uint64_t>(read->st.st_size);
  out.identity.modified_nanos = qv::fs::file_time_nanos(read->st.st_mtim);
  out.identity.file_id =
      file_id_fingerprint(static_cast<std::uint64_t>(read->st.st_dev), static_cast<std::uint64_t>(read->st.st_ino));
  out.checksum = std::move(read->sums.checksum);
  if (out.checksum) out.md5 = read->sums.md5;
  co_return out;
}

}  // namespace

// ---- public --------------------------------------------------------------------------------

std::uint64_t file_id_fingerprint(std::uint64_t device, std::uint64_t inode) {
  std::uint8_t message[46] = {};
  std::memcpy(message, "qv-windows-file-id-v1", 21);
  message[21] = 2;
  for (int i = 0; i < 8; ++i) {
    message[22 + i] = static_cast<std::uint8_t>(device >> (8 * i));
    message[30 + i] = static_cast<std::uint8_t>(inode >> (8 * i));
  }
  const auto digest = qv::crypto::sha256(qv::crypto::ByteView(message, sizeof message));
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

bool same_upload_source(const UploadSourceIdentity& stored, const UploadSourceIdentity& fresh) {
  if (!stored.modified_nanos || !fresh.modified_nanos) return false;
  if (*stored.modified_nanos != *fresh.modified_nanos) return false;
  return stored.file_id == fresh.file_id;
}

awaitable<std::expected<SourceIdentity, CoreError>> identify_upload_source(std::filesystem::path path) {
  std::expected<PreparedSource, CoreError> prepared;
  auto preparing = prepare_source(std::move(path), std::nullopt);
  prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return prepared->identity;
}

awaitable<std::expected<PreparedSource, CoreError>> prepare_upload_source(std::filesystem::path path,
                                                                          ChecksumAlgorithm algorithm) {
  return prepare_source(std::move(path), algorithm);
}

awaitable<std::expected<s3::Body, CoreError>> read_upload_part(std::filesystem::path path, std::uint64_t offset,
                                                               std::uint64_t length) {
  std::expected<std::string, qv::fs::IoError> checked = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([path, offset, length]() -> std::expected<std::string, qv::fs::IoError> {
    return part_range_problem_blocking(path, offset, length);
  });
  checked = co_await std::move(job);
  const std::string problem = checked ? *checked : checked.error().describe();
  if (!problem.empty()) co_return std::unexpected(unreadable_part(path, problem));
  if (length == 0) co_return s3::Body::from_memory(std::string());
  co_return s3::Body::from_file(std::move(path), offset, length);
}

awaitable<std::expected<UploadOutcome, CoreError>> upload_file(UploadJob job_in, TransferJournal& journal,
                                                               std::shared_ptr<TransferControl> control,
                                                               std::shared_ptr<ProgressMeter> progress,
                                                               RetryTiming timing) {
  auto job = std::make_shared<const UploadJob>(std::move(job_in));
  // What the service holds is told from the start: nothing yet.
  progress->track_stored();
  {
    std::expected<void, CoreError> passed;
    auto checkpoint = control_checkpoint(control);
    passed = co_await std::move(checkpoint);
    if (!passed) co_return std::unexpected(std::move(passed.error()));
  }
  if (job->size > kSingleUploadMaxBytes) {
    std::expected<UploadOutcome, CoreError> out;
    auto running = run_multipart_upload(job, journal, control, progress, timing);
    out = co_await std::move(running);
    co_return out;
  }
  std::expected<PutDone, CoreError> put;
  auto prepared = std::make_shared<std::optional<BodySums>>();
  if (job->source_checksum) *prepared = BodySums{job->source_checksum, job->source_md5};
  auto putting = retry_part(
      RetryLabel::Put, control,
      [job, prepared, progress](qv::aws::CallOptions o) { return put_attempt(job, prepared, progress, o); }, timing);
  put = co_await std::move(putting);
  if (!put) co_return std::unexpected(std::move(put.error()));
  if (put->taken) {
    UploadOutcome taken;
    taken.destination_taken = true;
    co_return taken;
  }
  UploadOutcome out{.etag = std::move(put->etag), .parts_uploaded = 1, .parts_reused = 0};
  out.etag_not_md5 = put->etag_not_md5;
  // The object is the file only if the file stayed the one whose identity was taken.
  if (job->report_landed_change) {
    std::expected<SourceIdentity, CoreError> now;
    auto identifying = identify_upload_source(job->local_path);
    now = co_await std::move(identifying);
    if (!now || *now != job->source) {
      QV_INFO(kTarget, "the file changed after its upload landed; the object holds the version that was read",
              {"bucket", job->bucket});
      out.changed_after_landing = true;
    }
  } else {
    std::expected<void, CoreError> same;
    auto checking = recheck_source(*job);
    same = co_await std::move(checking);
    if (!same) co_return std::unexpected(std::move(same.error()));
  }
  progress->raise_to(job->size);
  progress->add_stored(job->size);
  co_return out;
}

namespace {

// The same part ETag, or none on either side.
bool same_part_etag(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || etag::same(*a, *b));
}

}  // namespace

awaitable<std::expected<std::vector<UploadedPart>, CoreError>> reconcile_listed_parts(
    MultipartTarget target, PartPlan plan, std::shared_ptr<TransferControl> control, RetryTiming timing) {
  struct Kept {
    std::optional<std::string> etag;
    std::optional<std::string> checksum;
    std::uint64_t size = 0;
  };
  std::map<std::uint32_t, std::optional<Kept>> parts;  // none: send again
  std::optional<int> marker;
  for (;;) {
    std::expected<void, CoreError> passed;
    auto checkpoint = control_checkpoint(control);
    passed = co_await std::move(checkpoint);
    if (!passed) co_return std::unexpected(std::move(passed.error()));
    std::expected<s3::ListPartsResult, CoreError> page;
    auto listing = retry_part(
        RetryLabel::ListParts, control,
        [target, marker](qv::aws::CallOptions o) { return list_parts_attempt(target, marker, o); }, timing);
    page = co_await std::move(listing);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const s3::Part& listed : page->parts) {
      if (listed.part_number <= 0) continue;
      const auto n = static_cast<std::uint32_t>(listed.part_number);
      const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * plan.part_size;
      if (n - 1 >= plan.part_count || offset > plan.size) continue;
      const std::uint64_t expected = std::min(plan.size - offset, plan.part_size);
      if (listed.size != expected) {
        QV_INFO(kTarget, "re-sending a part whose size does not match the plan", {"bucket", target.bucket},
                {"number", n}, {"size", listed.size}, {"expected", expected});
        parts[n] = std::nullopt;
        continue;
      }
      Kept candidate{non_empty(listed.etag), listed.checksums.crc32, listed.size};
      auto it = parts.find(n);
      if (it == parts.end()) {
        parts.emplace(n, std::move(candidate));
      } else if (!it->second || !same_part_etag(it->second->etag, candidate.etag) ||
                 it->second->checksum != candidate.checksum) {
        QV_WARN(kTarget, "the service listed one part number more than once; re-sending that part",
                {"bucket", target.bucket}, {"number", n});
        it->second = std::nullopt;
      }
    }
    if (!page->is_truncated || !page->next_part_number_marker) break;
    const int next = *page->next_part_number_marker;
    if (marker && *marker == next) break;
    marker = next;
  }
  std::vector<UploadedPart> out;
  for (auto& [n, entry] : parts) {
    if (entry) out.push_back(UploadedPart{n, entry->size, entry->etag, entry->checksum});
  }
  co_return out;
}

namespace {

OurWrite upload_write(const PartPlan& plan, std::vector<JournalPart> parts, std::optional<std::int64_t> created_ms) {
  OurWrite w;
  w.size = plan.size;
  w.part_count = plan.part_count;
  w.parts = std::move(parts);
  w.not_before_ms = created_ms;
  return w;
}

}  // namespace

awaitable<std::optional<CompletedAtKey>> completed_upload_at_key(MultipartTarget target, PartPlan plan,
                                                                 std::vector<JournalPart> recorded,
                                                                 std::int64_t journal_created_ms) {
  std::optional<CompletedAtKey> out;
  const OurWrite ours = upload_write(plan, std::move(recorded), journal_created_ms);
  // A journal that lacks a part never sent its complete: nothing at the key can be that upload's.
  if (!whole_parts(ours.part_count, ours.parts)) co_return out;
  s3::HeadObjectInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.checksum_mode = true;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto heading = target.client.client->head_object(in, kOneCall);
  head = co_await std::move(heading);
  if (!*head && head->error().status == 404) {
    // Every part was sent, so the complete may have been too: a service can drop a completed
    // upload a moment before its object can be read (moto, by up to about a third of a second).
    // The key is looked at once more before a new upload sends the whole file again.
    QV_INFO(kTarget, "the saved multipart upload is gone and its key shows nothing yet; looking again shortly",
            {"bucket", target.bucket});
    auto waiting = qv::rt::sleep_for(kCompletedObjectWait);
    co_await std::move(waiting);
    auto again = target.client.client->head_object(std::move(in), kOneCall);
    head = co_await std::move(again);
  }
  if (!*head) co_return out;
  const WriteMatch match = match_our_write(ours, **head);
  if (!match.ours) {
    QV_INFO(kTarget, "the object at the key is not the one the saved multipart upload would have made",
            {"bucket", target.bucket}, {"evidence", match.reason});
    co_return out;
  }
  QV_INFO(kTarget, "the saved multipart upload had already been completed; the object at the key is ours",
          {"bucket", target.bucket});
  out = CompletedAtKey{(*head)->etag, match.content_compared};
  co_return out;
}

awaitable<std::optional<CompletedAtKey>> completed_saved_upload(MultipartTarget target, PartPlan plan,
                                                                std::vector<JournalPart> recorded,
                                                                std::int64_t journal_created_ms) {
  s3::ListPartsInput list;
  list.bucket = target.bucket;
  list.key = target.key;
  list.upload_id = target.upload_id;
  list.max_parts = 1;
  std::optional<qv::aws::Outcome<s3::ListPartsResult>> listed;
  auto listing = target.client.client->list_parts(std::move(list), kOneCall);
  listed = co_await std::move(listing);
  // Still open, or its fate unknown: the run resumes it as usual.
  if (*listed || (listed->error().code != "NoSuchUpload" && listed->error().status != 404)) co_return std::nullopt;
  std::optional<CompletedAtKey> done;
  auto looking = completed_upload_at_key(std::move(target), plan, std::move(recorded), journal_created_ms);
  done = co_await std::move(looking);
  co_return done;
}

awaitable<std::expected<SavedUpload, CoreError>> resume_saved_upload(MultipartTarget target, PartPlan plan,
                                                                     std::vector<JournalPart> recorded,
                                                                     std::int64_t journal_created_ms,
                                                                     std::shared_ptr<TransferControl> control,
                                                                     RetryTiming timing) {
  std::expected<std::vector<UploadedPart>, CoreError> listed;
  auto reconciling = reconcile_listed_parts(target, plan, control, timing);
  listed = co_await std::move(reconciling);
  if (listed) co_return SavedUpload{SavedUpload::State::Open, std::move(*listed), std::nullopt, false};
  if (is_retryable(listed.error())) co_return std::unexpected(std::move(listed.error()));
  if (listed.error().is<errors::Cancelled>() || !listed.error().is<errors::NoSuchKey>()) {
    // Still there, or it may be: the journal is about to forget its id (or the transfer ends).
    auto aborting = abort_multipart_upload(target);
    (void)co_await std::move(aborting);
    if (listed.error().is<errors::Cancelled>()) co_return std::unexpected(std::move(listed.error()));
    QV_INFO(kTarget, "the saved multipart upload is gone; starting a new one", {"bucket", target.bucket},
            {"kind", error_kind_name(listed.error())});
    co_return SavedUpload{};
  }

  // Gone: completed by an earlier run that ended before recording it, or aborted (a lifecycle
  // rule, another tool), in which case the key may well hold an older version of the same file.
  std::optional<CompletedAtKey> done;
  auto looking = completed_upload_at_key(target, plan, std::move(recorded), journal_created_ms);
  done = co_await std::move(looking);
  if (done) co_return SavedUpload{SavedUpload::State::Completed, {}, std::move(done->etag), done->content_compared};
  QV_INFO(kTarget, "the saved multipart upload is gone; starting a new one", {"bucket", target.bucket},
          {"kind", error_kind_name(listed.error())});
  co_return SavedUpload{};
}

awaitable<std::expected<void, CoreError>> adopt_listed_parts(TransferJournal& journal,
                                                             std::vector<UploadedPart> parts) {
  const auto by_number = [](const JournalPart& a, const JournalPart& b) { return a.part < b.part; };
  std::vector<JournalPart> held = journal_parts(parts);
  std::sort(held.begin(), held.end(), by_number);
  std::vector<JournalPart> recorded = journal.parts;
  std::sort(recorded.begin(), recorded.end(), by_number);
  if (held == recorded) co_return std::expected<void, CoreError>{};
  journal.parts = std::move(held);
  std::expected<void, CoreError> written;
  auto writing = rewrite_journal(journal);
  written = co_await std::move(writing);
  co_return written;
}

std::optional<std::uint64_t> multipart_etag_part_count(std::string_view etag) { return etag::part_count(etag); }

namespace {

// The ETag of the object a complete has just made, when the answer carried none of the
// listing's form and the parts' ETags cannot make it (an encrypted object): a HeadObject under
// the client's own retries, taken only for the object that complete made (match_our_write with
// the moment the complete was sent; where it finds nothing to compare, the complete's version).
// None otherwise: the ETag is left unknown for the next listing to tell.
awaitable<std::optional<std::string>> completed_object_etag(MultipartTarget target, OurWrite made,
                                                            s3::CompleteMultipartUploadResult answer) {
  s3::HeadObjectInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.checksum_mode = true;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto heading = head_object_classified(target.client.client, std::move(in), "HeadObject", target.client.region,
                                        qv::aws::CallOptions{});
  head = co_await std::move(heading);
  if (!*head) {
    QV_INFO(kTarget, "the completed object could not be read back for its ETag; it is left unknown",
            {"kind", error_kind_name(head->error())});
    co_return std::nullopt;
  }
  const s3::ObjectHead& h = **head;
  const WriteMatch match = match_our_write(made, h);
  bool same = match.ours && h.etag.has_value();
  // Parts stored encrypted make no ETag to compare: then the object is this complete's by its
  // version, or else by its time (which the rule has checked), with nothing refuting it.
  if (!match.ours && (match.evidence == WriteEvidence::NothingToCompare || match.evidence == WriteEvidence::Etag)) {
    same = h.etag.has_value() && (!answer.version_id || !h.version_id || *answer.version_id == *h.version_id);
  }
  if (!same) {
    QV_WARN(kTarget, "the object read back after a complete is not the one completed; its ETag is left unknown",
            {"bucket", target.bucket});
    co_return std::nullopt;
  }
  co_return etag::quoted(*h.etag);
}

// After a refused complete: the object at the key, read with its checksums.
awaitable<std::optional<std::expected<s3::ObjectHead, CoreError>>> head_for_readback(MultipartTarget target) {
  s3::HeadObjectInput head_in;
  head_in.bucket = target.bucket;
  head_in.key = target.key;
  head_in.checksum_mode = true;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto heading =
      head_object_classified(target.client.client, std::move(head_in), "HeadObject", target.client.region, kOneCall);
  head = co_await std::move(heading);
  co_return head;
}

std::optional<std::string> quoted_etag(const std::optional<std::string>& etag) {
  if (!etag) return std::nullopt;
  return etag::quoted(*etag);
}

}  // namespace

awaitable<std::expected<CompleteOutcome, CoreError>> complete_multipart_upload(
    MultipartTarget target, std::uint64_t total_bytes, std::optional<std::string> expected_etag, bool replace,
    std::vector<UploadedPart> parts, std::optional<std::int64_t> journal_created_ms, qv::aws::CallOptions options) {
  s3::CompleteMultipartUploadInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.upload_id = target.upload_id;
  for (const UploadedPart& p : parts) {
    s3::CompletedPart c;
    c.part_number = static_cast<int>(std::min<std::uint32_t>(p.part, INT_MAX));
    c.etag = p.etag.value_or("");
    c.checksums.crc32 = p.checksum;
    in.parts.push_back(std::move(c));
  }
  OurWrite ours;
  ours.size = total_bytes;
  ours.part_count = static_cast<std::uint32_t>(std::min<std::size_t>(parts.size(), UINT32_MAX));
  ours.parts = journal_parts(parts);
  ours.not_before_ms = journal_created_ms;
  const std::int64_t sent_ms = qv::fs::now_unix_millis();
  std::optional<qv::aws::Outcome<s3::CompleteMultipartUploadResult>> done;
  auto call = conditional_write<s3::CompleteMultipartUploadResult>(
      target.client, target.bucket, target.key, replace, expected_etag,
      [client = target.client.client, in = std::move(in), options](s3::Conditions c) {
        s3::CompleteMultipartUploadInput attempt = in;
        attempt.conditions = std::move(c);
        return client->complete_multipart_upload(std::move(attempt), options);
      });
  done = co_await std::move(call);
  if (*done) {
    const s3::CompleteMultipartUploadResult answer = **done;
    // The service's own word on the object it made, whatever its form: some services answer the
    // MD5 of the whole object, and their listings and HeadObject then show the same.
    if (!etag::unquoted(answer.etag).empty()) co_return CompleteOutcome{etag::quoted(answer.etag), false};
    // Some services answer an empty ETag (RGW): the listing's is the one the parts' ETags make,
    // unless the object's encryption leaves the parts' ETags something other than their MD5s.
    if (!etag_not_md5(answer.server_side_encryption, answer.sse_customer_algorithm)) {
      if (auto made = listing_etag_of_parts(ours.part_count, ours.parts)) {
        co_return CompleteOutcome{etag::quoted(*made), false};
      }
    }
    OurWrite made = ours;
    made.not_before_ms = sent_ms;
    std::optional<std::string> stored;
    auto reading = completed_object_etag(target, std::move(made), answer);
    stored = co_await std::move(reading);
    co_return CompleteOutcome{std::move(stored), false};
  }
  CoreError refusal = classify_conditional_write("CompleteMultipartUpload", done->error(), target.bucket, target.key,
                                                 target.client.region);
  // A service that has retired the upload id answers a complete sent again after its first
  // attempt landed with NoSuchUpload: the upload is gone, and the key tells whether it became
  // the object there.
  const bool upload_gone =
      done->error().code == "NoSuchUpload" || (done->error().status == 404 && done->error().code.empty());
  if (!refusal.is<errors::Conflict>() && !upload_gone) co_return std::unexpected(std::move(refusal));
  if (upload_gone) {
    QV_INFO(kTarget, "a complete was answered that its upload is gone; looking at the key", {"bucket", target.bucket});
  }

  // Did an earlier attempt of this complete land, or an earlier run's upload of the same bytes?
  if (!upload_gone) {
    s3::ListPartsInput list;
    list.bucket = target.bucket;
    list.key = target.key;
    list.upload_id = target.upload_id;
    std::optional<qv::aws::Outcome<s3::ListPartsResult>> listed;
    auto listing = target.client.client->list_parts(std::move(list), kOneCall);
    listed = co_await std::move(listing);
    if (*listed) {
      // This upload is still open, so the object at the key is not its work; but it may hold the
      // same bytes, written by an earlier run of this transfer whose complete the service finished
      // after that run was stopped (and after this run had found its upload gone).
      std::optional<std::expected<s3::ObjectHead, CoreError>> head;
      auto heading = head_for_readback(target);
      head = co_await std::move(heading);
      if (*head && match_our_write(ours, **head).ours) {
        QV_INFO(kTarget,
                "a refused complete found the key holding this upload's content, written by an earlier run; the new "
                "upload is dropped",
                {"bucket", target.bucket});
        co_return CompleteOutcome{quoted_etag((**head).etag), true};
      }
      QV_INFO(kTarget, "a retried complete was refused and the upload is still open, so the object is not ours",
              {"bucket", target.bucket});
      co_return std::unexpected(std::move(refusal));
    }
    const qv::aws::CallFailure& lf = listed->error();
    if (lf.code != "NoSuchUpload" && lf.status != 404) {
      const CoreError e = classify("ListParts", lf, target.bucket, target.key, target.client.region);
      QV_INFO(kTarget, "could not tell whether a retried complete had already landed; reporting the refusal",
              {"kind", error_kind_name(e)});
      co_return std::unexpected(std::move(refusal));
    }
  }
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto heading = head_for_readback(target);
  head = co_await std::move(heading);
  if (!*head) {
    const CoreError& e = head->error();
    QV_INFO(kTarget, "a retried complete was refused and the object cannot be read back; reporting the refusal",
            {"kind", error_kind_name(e)});
    co_return std::unexpected(std::move(refusal));
  }
  const s3::ObjectHead& h = **head;
  const WriteMatch match = match_our_write(ours, h);
  if (!match.ours) {
    if (match.evidence == WriteEvidence::Size) {
      QV_WARN(kTarget, "a retried complete was refused and the object at the key is a different size",
              {"bucket", target.bucket}, {"size", h.content_length.value_or(0)}, {"expected", total_bytes});
    } else if (match.evidence == WriteEvidence::PartCount) {
      QV_WARN(kTarget, "a refused complete left an object stitched from a different number of parts",
              {"bucket", target.bucket}, {"declared", h.etag ? etag::part_count(*h.etag).value_or(0) : 0},
              {"expected", parts.size()});
    } else {
      QV_WARN(kTarget, "a refused complete left an object at the key that is not the one its parts make",
              {"bucket", target.bucket}, {"evidence", match.reason});
    }
    co_return std::unexpected(std::move(refusal));
  }
  QV_INFO(kTarget, "the first attempt at completing this upload had already landed; reporting it as the success it was",
          {"bucket", target.bucket});
  co_return CompleteOutcome{quoted_etag(h.etag), false};
}

awaitable<bool> abort_multipart_upload(MultipartTarget target) {
  s3::AbortMultipartUploadInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.upload_id = target.upload_id;
  std::optional<qv::aws::Outcome<void>> aborted;
  auto call = target.client.client->abort_multipart_upload(std::move(in), kOneCall);
  aborted = co_await std::move(call);
  if (*aborted) {
    QV_INFO(kTarget, "aborted a multipart upload", {"bucket", target.bucket});
    co_return true;
  }
  const CoreError e =
      classify("AbortMultipartUpload", aborted->error(), target.bucket, target.key, target.client.region);
  if (e.is<errors::NoSuchKey>()) {
    QV_INFO(kTarget, "the multipart upload was already gone", {"bucket", target.bucket});
    co_return true;
  }
  QV_WARN(kTarget, "could not abort a multipart upload; it will be retried at startup", {"bucket", target.bucket},
          {"kind", error_kind_name(e)});
  co_return false;
}

}  // namespace qv::core::transfer
