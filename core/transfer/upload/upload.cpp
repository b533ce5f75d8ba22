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
#include "core/transfer/parts/parts.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "core/transfer/upload/unrecorded.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/fs/time.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::transfer {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::upload";
const qv::aws::CallOptions kOneCall{.client_retry = false, .on_body_read = {}};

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

std::optional<std::string> hash_part_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t length, ChecksumAlgorithm algorithm);

// The single request's body with its checksum, read in one job: the file's size is checked
// against the body's length, then the file is hashed (no checksum when it cannot be read: the
// request then hashes the body itself and reports the problem).
struct PutBody {
  s3::Body body;
  std::optional<std::string> checksum;
};

awaitable<std::expected<PutBody, CoreError>> read_put_body(std::filesystem::path path, std::uint64_t length,
                                                          ChecksumAlgorithm algorithm) {
  struct Read {
    std::string problem;
    std::optional<std::string> checksum;
  };
  std::expected<Read, qv::fs::IoError> read = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([path, length, algorithm]() -> std::expected<Read, qv::fs::IoError> {
    Read out;
    out.problem = part_range_problem_blocking(path, 0, length);
    if (out.problem.empty() && length > 0) out.checksum = hash_part_blocking(path, 0, length, algorithm);
    return out;
  });
  read = co_await std::move(job);
  const std::string problem = read ? read->problem : read.error().describe();
  if (!problem.empty()) co_return std::unexpected(unreadable_part(path, problem));
  if (length == 0) co_return PutBody{s3::Body::from_memory(std::string()), std::nullopt};
  co_return PutBody{s3::Body::from_file(std::move(path), 0, length), std::move(read->checksum)};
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
  const auto stored = full_object_checksum(response_checksums((*head)->checksums), job->checksum_algorithm);
  if (!stored) {
    QV_INFO(kTarget, "a refused PutObject left an object with no full-object checksum to compare; reporting the refusal",
            {"bucket", job->bucket}, {"algorithm", algorithm});
    co_return std::unexpected(std::move(refusal));
  }
  std::expected<std::string, CoreError> local;
  auto hashing = verify_file_checksum(job->local_path, job->checksum_algorithm);
  local = co_await std::move(hashing);
  if (!local) {
    QV_INFO(kTarget, "a refused PutObject could not be checked against its source; reporting the refusal",
            {"kind", error_kind_name(local.error())});
    co_return std::unexpected(std::move(refusal));
  }
  if (*local != *stored) {
    QV_WARN(kTarget, "a refused PutObject left an object at the key that is not the one we sent", {"bucket", job->bucket},
            {"algorithm", algorithm});
    co_return std::unexpected(std::move(refusal));
  }
  QV_INFO(kTarget, "the first attempt at this PutObject had already landed; reporting it as the success it was",
          {"bucket", job->bucket}, {"algorithm", algorithm});
  co_return PutDone{(*head)->etag, false, etag_not_md5((*head)->server_side_encryption, (*head)->sse_customer_algorithm)};
}

// `prepared`: the checksum taken with the source's identity, for the first attempt only (it is
// emptied as it is taken); later attempts read and hash the file again.
awaitable<std::expected<PutDone, CoreError>> put_attempt(std::shared_ptr<const UploadJob> job,
                                                         std::shared_ptr<std::optional<std::string>> prepared,
                                                         qv::aws::CallOptions options) {
  std::expected<PutBody, CoreError> body;
  if (*prepared && job->size > 0 && job->size == job->source.size) {
    body = PutBody{s3::Body::from_file(job->local_path, 0, job->size), std::exchange(*prepared, std::nullopt)};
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
  in.checksum_value = std::move(body->checksum);
  std::optional<qv::aws::Outcome<s3::PutResult>> put;
  auto call = conditional_write<s3::PutResult>(job->client, job->bucket, job->key, job->replace, job->expected_etag,
                                                [job, in = std::move(in), options](s3::Conditions c) {
                                                  s3::PutObjectInput attempt = in;
                                                  attempt.conditions = std::move(c);
                                                  return job->client.client->put_object(std::move(attempt), options);
                                                });
  put = co_await std::move(call);
  if (*put) co_return PutDone{(*put)->etag, false, etag_not_md5((*put)->server_side_encryption, (*put)->sse_customer_algorithm)};
  CoreError e = classify("PutObject", put->error(), job->bucket, job->key, job->client.region);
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

// A plain function (not a coroutine), so the job's captures live in the job.
awaitable<std::optional<std::string>> hash_part(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                                                ChecksumAlgorithm algorithm) {
  return qv::rt::spawn_blocking([path = std::move(path), offset, length, algorithm] {
    return hash_part_blocking(path, offset, length, algorithm);
  });
}

awaitable<std::expected<UploadedPart, CoreError>> upload_part_attempt(MultipartTarget target, std::filesystem::path path,
                                                                      std::uint32_t number, std::uint64_t offset,
                                                                      std::uint64_t length, ChecksumAlgorithm algorithm,
                                                                      PartSumPtr ahead, std::shared_ptr<ProgressMeter> meter,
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
  auto call = target.client.client->upload_part(std::move(in), options);
  sent = co_await std::move(call);
  // A sent part stays counted whole from here on; a refused one is sent anew.
  if (*sent) streamed->settle_at(length);
  else streamed->settle();
  if (!*sent) co_return std::unexpected(classify("UploadPart", sent->error(), target.bucket, target.key, target.client.region));
  co_return UploadedPart{.part = number, .bytes = length, .etag = (*sent)->etag, .checksum = (*sent)->checksums.crc32};
}

awaitable<std::expected<UploadedPart, CoreError>> retry_upload_part(MultipartTarget target, std::filesystem::path path,
                                                                    std::uint32_t number, std::uint64_t offset,
                                                                    std::uint64_t length, ChecksumAlgorithm algorithm,
                                                                    std::shared_ptr<TransferControl> control,
                                                                    RetryTiming timing, std::shared_ptr<ProgressMeter> meter,
                                                                    PartSumPtr ahead = nullptr) {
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

// The whole object's CRC32 from its parts', when every part has one.
std::optional<std::uint32_t> combined_crc32(const std::vector<UploadedPart>& parts) {
  if (parts.empty()) return std::nullopt;
  std::vector<PartCrc32> crcs;
  crcs.reserve(parts.size());
  for (const UploadedPart& p : parts) {
    if (!p.checksum) return std::nullopt;
    crcs.push_back(PartCrc32{p.part, p.bytes, *p.checksum});
  }
  return combined_part_crc32(static_cast<std::uint32_t>(parts.size()), crcs);
}

awaitable<std::expected<std::string, CoreError>> create_attempt(std::shared_ptr<const UploadJob> job,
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
    auto resuming = resume_saved_upload(target, plan, journal.parts, control, timing);
    saved = co_await std::move(resuming);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (saved->state == SavedUpload::State::Completed) {
      // The object is the file only if the file stayed the one whose identity was taken.
      std::expected<void, CoreError> same;
      auto checking = recheck_source(*job);
      same = co_await std::move(checking);
      if (!same) co_return std::unexpected(std::move(same.error()));
      progress->add(job->size);
      co_return UploadOutcome{.etag = std::move(saved->etag), .parts_uploaded = 0, .parts_reused = plan.part_count};
    }
    if (saved->state == SavedUpload::State::Open) {
      finished = std::move(saved->parts);
      reused = static_cast<std::uint32_t>(finished.size());
      QV_INFO(kTarget, "resuming a multipart upload", {"bucket", job->bucket}, {"parts", reused}, {"of", plan.part_count});
      create = false;
    }
  }
  if (create) {
    std::expected<std::string, CoreError> made;
    auto creating = retry_part(
        RetryLabel::CreateMultipart, control,
        [job, j = &journal](qv::aws::CallOptions o) {
          // The moment goes into the journal first: a run stopped before it records the id
          // leaves a journal that tells the upload from other clients'.
          return create_after_journalling(j, [job, o] { return create_attempt(job, o); });
        },
        timing);
    made = co_await std::move(creating);
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (made->empty()) co_return std::unexpected(internal_error("The service did not return an upload id."));
    target.upload_id = *made;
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
  progress->add(kept_bytes);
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
      PartTaskFailure{kTarget, "an upload part task failed", "An upload part could not be sent."}, PartsInFlight::Finish);
  failed = co_await std::move(running);
  if (failed) {
    std::expected<UploadOutcome, CoreError> out;
    auto disposing = dispose(std::move(*failed), true);
    out = co_await std::move(disposing);
    co_return out;
  }
  std::sort(finished.begin(), finished.end(), [](const UploadedPart& a, const UploadedPart& b) { return a.part < b.part; });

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

  std::expected<std::optional<std::string>, CoreError> completed;
  auto completing = retry_part(
      RetryLabel::CompleteMultipart, control,
      [target, job, finished](qv::aws::CallOptions o) {
        return complete_multipart_upload(target, job->size, job->expected_etag, job->replace, finished, o);
      },
      timing);
  completed = co_await std::move(completing);
  if (!completed) {
    std::expected<UploadOutcome, CoreError> out;
    auto disposing = dispose(std::move(completed.error()), false);
    out = co_await std::move(disposing);
    co_return out;
  }
  co_return UploadOutcome{.etag = std::move(*completed), .parts_uploaded = uploaded, .parts_reused = reused};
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
  if (!*listed) co_return std::unexpected(classify("ListParts", listed->error(), target.bucket, target.key, target.client.region));
  co_return std::move(**listed);
}

// The source's metadata and, when `algorithm` is given and the file takes one request, the
// checksum of its bytes, in one job: the file is read right after the identity is taken, as the
// single request reads it right before it is sent.
awaitable<std::expected<PreparedSource, CoreError>> prepare_source(std::filesystem::path path,
                                                                   std::optional<ChecksumAlgorithm> algorithm) {
  struct Read {
    struct stat st {};
    std::optional<std::string> checksum;
  };
  std::expected<Read, qv::fs::IoError> read = std::unexpected(qv::fs::IoError{});
  auto job = run_blocking_io([path, algorithm]() -> std::expected<Read, qv::fs::IoError> {
    Read out;
    if (::stat(path.c_str(), &out.st) != 0) return std::unexpected(qv::fs::IoError::last());
    const auto size = static_cast<std::uint64_t>(out.st.st_size);
    if (algorithm && size > 0 && size <= kSingleUploadMaxBytes) out.checksum = hash_part_blocking(path, 0, size, *algorithm);
    return out;
  });
  read = co_await std::move(job);
  if (!read) co_return std::unexpected(io_error_message(read.error(), path.string()));
  PreparedSource out;
  out.identity.size = static_cast<std::uint64_t>(read->st.st_size);
  out.identity.modified_nanos = qv::fs::file_time_nanos(read->st.st_mtim);
  out.identity.file_id =
      file_id_fingerprint(static_cast<std::uint64_t>(read->st.st_dev), static_cast<std::uint64_t>(read->st.st_ino));
  out.checksum = std::move(read->checksum);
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
  auto prepared = std::make_shared<std::optional<std::string>>(job->source_checksum);
  auto putting = retry_part(
      RetryLabel::Put, control, [job, prepared](qv::aws::CallOptions o) { return put_attempt(job, prepared, o); },
      timing);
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
  co_return out;
}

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
        QV_INFO(kTarget, "re-sending a part whose size does not match the plan", {"bucket", target.bucket}, {"number", n},
                {"size", listed.size}, {"expected", expected});
        parts[n] = std::nullopt;
        continue;
      }
      Kept candidate{non_empty(listed.etag), listed.checksums.crc32, listed.size};
      auto it = parts.find(n);
      if (it == parts.end()) {
        parts.emplace(n, std::move(candidate));
      } else if (!it->second || it->second->etag != candidate.etag || it->second->checksum != candidate.checksum) {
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

// Whether `head` is the object that a gone upload of `plan` stitched: it has the planned size,
// and its FULL_OBJECT CRC32 is the one the journalled parts make together or, where there is
// no CRC32 to compare (another algorithm, a service that keeps none, parts the journal missed),
// its ETag declares the plan's part count. A checksum or a part count that disagrees refutes it.
bool is_completed_upload(const s3::ObjectHead& head, const PartPlan& plan, std::vector<UploadedPart> parts) {
  if (head.content_length.value_or(0) != plan.size) return false;
  const auto declared = head.etag ? multipart_etag_part_count(*head.etag) : std::nullopt;
  if (declared && *declared != plan.part_count) return false;
  std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) { return a.part < b.part; });
  bool whole = parts.size() == plan.part_count;
  for (std::size_t i = 0; whole && i < parts.size(); ++i) whole = parts[i].part == i + 1;
  const std::optional<std::uint32_t> combined = whole ? combined_crc32(parts) : std::nullopt;
  const auto stored = full_object_checksum(response_checksums(head.checksums), ChecksumAlgorithm::Crc32);
  if (combined && stored) return *stored == crc32_to_base64(*combined);
  return declared.has_value();
}

}  // namespace

awaitable<std::optional<std::optional<std::string>>> completed_upload_at_key(MultipartTarget target, PartPlan plan,
                                                                             std::vector<JournalPart> recorded) {
  std::vector<UploadedPart> parts;
  for (JournalPart& p : recorded) parts.push_back(UploadedPart{p.part, p.bytes, std::move(p.etag), std::move(p.checksum)});
  s3::HeadObjectInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  in.checksum_mode = true;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto heading = target.client.client->head_object(std::move(in), kOneCall);
  head = co_await std::move(heading);
  std::optional<std::optional<std::string>> out;
  if (*head && is_completed_upload(**head, plan, std::move(parts))) {
    QV_INFO(kTarget, "the saved multipart upload had already been completed; the object at the key is ours",
            {"bucket", target.bucket});
    out = (*head)->etag;
  }
  co_return out;
}

awaitable<std::optional<std::optional<std::string>>> completed_saved_upload(MultipartTarget target, PartPlan plan,
                                                                            std::vector<JournalPart> recorded) {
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
  std::optional<std::optional<std::string>> done;
  auto looking = completed_upload_at_key(std::move(target), plan, std::move(recorded));
  done = co_await std::move(looking);
  co_return done;
}

awaitable<std::expected<SavedUpload, CoreError>> resume_saved_upload(MultipartTarget target, PartPlan plan,
                                                                    std::vector<JournalPart> recorded,
                                                                    std::shared_ptr<TransferControl> control,
                                                                    RetryTiming timing) {
  std::expected<std::vector<UploadedPart>, CoreError> listed;
  auto reconciling = reconcile_listed_parts(target, plan, control, timing);
  listed = co_await std::move(reconciling);
  if (listed) co_return SavedUpload{SavedUpload::State::Open, std::move(*listed), std::nullopt};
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

  // Gone. An earlier run may have completed it and ended before recording that.
  std::optional<std::optional<std::string>> done;
  auto looking = completed_upload_at_key(target, plan, std::move(recorded));
  done = co_await std::move(looking);
  if (done) co_return SavedUpload{SavedUpload::State::Completed, {}, std::move(*done)};
  QV_INFO(kTarget, "the saved multipart upload is gone; starting a new one", {"bucket", target.bucket},
          {"kind", error_kind_name(listed.error())});
  co_return SavedUpload{};
}

bool etag_not_md5(const std::optional<std::string>& server_side_encryption,
                  const std::optional<std::string>& sse_customer_algorithm) {
  if (sse_customer_algorithm && !sse_customer_algorithm->empty()) return true;
  if (!server_side_encryption) return false;
  return ascii_iequal(*server_side_encryption, "aws:kms") || ascii_iequal(*server_side_encryption, "aws:kms:dsse");
}

std::optional<std::uint64_t> multipart_etag_part_count(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  const std::size_t dash = etag.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = etag.substr(dash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

namespace {

// The ETag of a multipart object as a listing shows it: in quotation marks, 32 hex digits, "-"
// and the part count.
bool listing_form_etag(const std::optional<std::string>& etag, std::size_t part_count) {
  if (!etag || etag->size() < 4 || etag->front() != '"' || etag->back() != '"') return false;
  const std::string_view inner = std::string_view(*etag).substr(1, etag->size() - 2);
  const std::size_t dash = inner.rfind('-');
  if (dash != 32) return false;
  for (char c : inner.substr(0, dash)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  const auto declared = multipart_etag_part_count(inner);
  return declared && *declared == part_count;
}

// The ETag of the object a complete has just made, read back when the answer carried none of
// the listing's form; none when the object cannot be read or is not the one completed.
awaitable<std::optional<std::string>> completed_object_etag(MultipartTarget target, std::uint64_t total_bytes,
                                                            std::size_t part_count) {
  s3::HeadObjectInput in;
  in.bucket = target.bucket;
  in.key = target.key;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto heading = head_object_classified(target.client.client, std::move(in), "HeadObject", target.client.region, kOneCall);
  head = co_await std::move(heading);
  if (!*head) {
    QV_INFO(kTarget, "the completed object could not be read back for its ETag", {"kind", error_kind_name(head->error())});
    co_return std::nullopt;
  }
  const auto declared = (*head)->etag ? multipart_etag_part_count(*(*head)->etag) : std::nullopt;
  if ((*head)->content_length.value_or(0) != total_bytes || !declared || *declared != part_count) {
    QV_WARN(kTarget, "the object read back after a complete is not the one completed", {"bucket", target.bucket});
    co_return std::nullopt;
  }
  co_return (*head)->etag;
}

}  // namespace

awaitable<std::expected<std::optional<std::string>, CoreError>> complete_multipart_upload(
    MultipartTarget target, std::uint64_t total_bytes, std::optional<std::string> expected_etag, bool replace,
    std::vector<UploadedPart> parts, qv::aws::CallOptions options) {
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
    std::optional<std::string> answered = non_empty((*done)->etag);
    if (listing_form_etag(answered, parts.size())) co_return answered;
    std::optional<std::string> stored;
    auto reading = completed_object_etag(target, total_bytes, parts.size());
    stored = co_await std::move(reading);
    if (stored) co_return stored;
    co_return answered;
  }
  CoreError refusal = classify("CompleteMultipartUpload", done->error(), target.bucket, target.key, target.client.region);
  if (!refusal.is<errors::Conflict>()) co_return std::unexpected(std::move(refusal));

  // Did an earlier attempt of this complete land?
  s3::ListPartsInput list;
  list.bucket = target.bucket;
  list.key = target.key;
  list.upload_id = target.upload_id;
  std::optional<qv::aws::Outcome<s3::ListPartsResult>> listed;
  auto listing = target.client.client->list_parts(std::move(list), kOneCall);
  listed = co_await std::move(listing);
  if (*listed) {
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
  s3::HeadObjectInput head_in;
  head_in.bucket = target.bucket;
  head_in.key = target.key;
  head_in.checksum_mode = true;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto heading =
      head_object_classified(target.client.client, std::move(head_in), "HeadObject", target.client.region, kOneCall);
  head = co_await std::move(heading);
  if (!*head) {
    const CoreError& e = head->error();
    QV_INFO(kTarget, "a retried complete was refused and the object cannot be read back; reporting the refusal",
            {"kind", error_kind_name(e)});
    co_return std::unexpected(std::move(refusal));
  }
  const std::uint64_t size = (*head)->content_length.value_or(0);
  if (size != total_bytes) {
    QV_WARN(kTarget, "a retried complete was refused and the object at the key is a different size",
            {"bucket", target.bucket}, {"size", size}, {"expected", total_bytes});
    co_return std::unexpected(std::move(refusal));
  }
  if ((*head)->etag) {
    if (auto declared = multipart_etag_part_count(*(*head)->etag); declared && *declared != parts.size()) {
      QV_WARN(kTarget, "a refused complete left an object stitched from a different number of parts",
              {"bucket", target.bucket}, {"declared", *declared}, {"expected", parts.size()});
      co_return std::unexpected(std::move(refusal));
    }
  }
  // A FULL_OBJECT CRC32 on the object must be the one the parts make together.
  if (auto stored = full_object_checksum(response_checksums((*head)->checksums), ChecksumAlgorithm::Crc32)) {
    if (auto combined = combined_crc32(parts)) {
      if (crc32_to_base64(*combined) != *stored) {
        QV_WARN(kTarget, "a refused complete left an object whose CRC32 is not the one of our parts",
                {"bucket", target.bucket});
        co_return std::unexpected(std::move(refusal));
      }
    }
  }
  QV_INFO(kTarget, "the first attempt at completing this upload had already landed; reporting it as the success it was",
          {"bucket", target.bucket});
  co_return (*head)->etag;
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
  const CoreError e = classify("AbortMultipartUpload", aborted->error(), target.bucket, target.key, target.client.region);
  if (e.is<errors::NoSuchKey>()) {
    QV_INFO(kTarget, "the multipart upload was already gone", {"bucket", target.bucket});
    co_return true;
  }
  QV_WARN(kTarget, "could not abort a multipart upload; it will be retried at startup", {"bucket", target.bucket},
          {"kind", error_kind_name(e)});
  co_return false;
}

}  // namespace qv::core::transfer
