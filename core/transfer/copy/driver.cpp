// The copy driver: the single-request forms, the multipart upload of a large copy with its part
// scheduler, and the interpretation of a failure against the source's current ETag.

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/transfer/copy/copy.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "core/transfer/evidence/layout.hpp"
#include "core/transfer/parts/parts.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "core/transfer/upload/unrecorded.hpp"
#include "core/transfer/upload/upload.hpp"
#include "core/transfer/written/written.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::copy";

// The content headers a relayed copy carries over (Content-Type travels on its own field).
qv::aws::HeaderList content_headers(const CopyJob& job) {
  qv::aws::HeaderList h;
  if (job.content_encoding) h.emplace_back("Content-Encoding", *job.content_encoding);
  if (job.content_disposition) h.emplace_back("Content-Disposition", *job.content_disposition);
  if (job.content_language) h.emplace_back("Content-Language", *job.content_language);
  if (job.cache_control) h.emplace_back("Cache-Control", *job.cache_control);
  // Only a readable HTTP date is sent; anything else is left out.
  if (job.expires && qv::aws::parse_http_date(*job.expires)) h.emplace_back("Expires", *job.expires);
  return h;
}

// The pin of a source that reports no ETag.
std::optional<qv::aws::TimePoint> unmodified_pin(const CopyJob& job) {
  return job.source_etag ? std::nullopt : job.source_last_modified;
}

awaitable<std::expected<CopyOutcome, CoreError>> copy_object_attempt(const CopyJob* job, qv::aws::CallOptions options) {
  s3::CopyObjectInput in;
  in.bucket = job->destination.bucket;
  in.key = job->destination.key;
  in.copy_source = encode_copy_source(job->source.bucket, job->source.key);
  in.copy_source_if_match = job->source_etag;
  in.metadata_directive = "COPY";
  in.tagging_directive = "REPLACE";
  in.tagging = "";
  in.checksum_algorithm = qv::crypto::ChecksumAlgorithm::Crc32;
  std::optional<qv::aws::Outcome<s3::CopyResult>> copied;
  auto call = conditional_write<s3::CopyResult>(
      job->destination.client, job->destination.bucket, job->destination.key, job->replace_existing,
      job->destination_etag, [client = job->destination.client.client, in = std::move(in), options](s3::Conditions c) {
        s3::CopyObjectInput attempt = in;
        attempt.conditions = std::move(c);
        return client->copy_object(std::move(attempt), options);
      });
  copied = co_await std::move(call);
  if (!*copied) {
    co_return std::unexpected(classify_conditional_write("CopyObject", copied->error(), job->destination.bucket,
                                                         job->destination.key, job->destination.client.region));
  }
  CopyOutcome out;
  if (!(*copied)->etag.empty()) out.etag = header_form_etag((*copied)->etag);
  co_return out;
}

// The relayed bytes are not those the source's own digest (`what`: "MD5", "CRC32") names;
// nothing is completed.
CoreError relayed_read_mismatch(const CopyJob& job, std::string_view what) {
  QV_WARN(kTarget, "the bytes read from the source do not match the source's own checksum",
          {"bucket", job.source.bucket}, {"algorithm", what});
  return CoreError(
      errors::Conflict{job.source.bucket + "/" + job.source.key,
                       fmt::format("The object did not match its own {} while it was being copied. Nothing "
                                   "was written to the destination.",
                                   what)});
}

// What the source says of its own bytes, as the pre-flight saw it; whether its ETag is an MD5 is
// known only once an answer named its encryption (`etag_is_md5`).
ObjectEvidence source_evidence(const CopyJob& job, bool etag_is_md5) {
  return object_evidence(job.size, job.source_etag, job.source_checksum, etag_is_md5, job.source_layout);
}

// The bytes a single relay read against every piece of evidence the source has of them (its
// full-object checksum in its own algorithm, its ETag where that is an MD5 of them): a mismatch
// fails the attempt before anything is written; the verdict otherwise.
awaitable<std::expected<ReadVerdict, CoreError>> check_relayed_read(const CopyJob* job, const RelayedPart& read) {
  ObjectEvidence evidence = source_evidence(*job, !read.etag_not_md5);
  if (!evidence.any()) co_return ReadVerdict{};
  ReadVerdict verdict;
  auto hashing = qv::rt::spawn_blocking(
      [data = read.data, evidence = std::move(evidence)] { return judge_read(evidence, std::string_view(*data)); });
  verdict = co_await std::move(hashing);
  if (verdict.mismatch()) co_return std::unexpected(relayed_read_mismatch(*job, verdict_name(verdict)));
  co_return verdict;
}

awaitable<std::expected<CopyOutcome, CoreError>> relay_put_attempt(const CopyJob* job,
                                                                   std::shared_ptr<TransferControl> control,
                                                                   std::shared_ptr<ProgressMeter> progress,
                                                                   qv::aws::CallOptions options) {
  std::expected<RelayedPart, CoreError> read;
  auto reading = read_relay_part(job->source.client, job->source.bucket, job->source.key, std::nullopt,
                                 job->source_etag, std::nullopt, job->size, progress, control, nullptr, options);
  read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::expected<ReadVerdict, CoreError> intact;
  auto checking = check_relayed_read(job, *read);
  intact = co_await std::move(checking);
  if (!intact) {
    progress->take_back(read->data->size());
    co_return std::unexpected(std::move(intact.error()));
  }
  const std::uint32_t crc = read->crc32;
  const std::uint64_t length = read->data->size();
  s3::PutObjectInput in;
  in.bucket = job->destination.bucket;
  in.key = job->destination.key;
  in.body = s3::Body::from_shared(std::move(read->data));
  in.checksum = qv::crypto::ChecksumAlgorithm::Crc32;
  in.checksum_value = crc32_to_base64(crc);
  in.content_type = job->content_type;
  in.metadata = job->metadata;
  in.extra_headers = content_headers(*job);
  std::optional<qv::aws::Outcome<s3::PutResult>> put;
  auto call = conditional_write<s3::PutResult>(
      job->destination.client, job->destination.bucket, job->destination.key, job->replace_existing,
      job->destination_etag, [client = job->destination.client.client, in = std::move(in), options](s3::Conditions c) {
        s3::PutObjectInput attempt = in;
        attempt.conditions = std::move(c);
        return client->put_object(std::move(attempt), options);
      });
  put = co_await std::move(call);
  if (!*put) {
    // The next attempt reads the source again and counts its bytes anew.
    progress->take_back(length);
    co_return std::unexpected(classify_conditional_write("PutObject(copy)", put->error(), job->destination.bucket,
                                                         job->destination.key, job->destination.client.region));
  }
  CopyOutcome out;
  if ((*put)->etag && !(*put)->etag->empty()) out.etag = (*put)->etag;
  out.crc32 = crc;
  out.read_unproven = !intact->content_compared();
  co_return out;
}

awaitable<std::expected<std::string, CoreError>> create_attempt(const CopyJob* job, qv::aws::CallOptions options) {
  s3::CreateMultipartUploadInput in;
  in.bucket = job->destination.bucket;
  in.key = job->destination.key;
  in.checksum_algorithm = qv::crypto::ChecksumAlgorithm::Crc32;
  in.checksum_type = "FULL_OBJECT";
  in.content_type = job->content_type;
  in.metadata = job->metadata;
  in.extra_headers = content_headers(*job);
  std::optional<qv::aws::Outcome<s3::CreateMultipartUploadResult>> made;
  auto call = job->destination.client.client->create_multipart_upload(std::move(in), options);
  made = co_await std::move(call);
  if (!*made) {
    co_return std::unexpected(classify("CreateMultipartUpload(copy)", made->error(), job->destination.bucket,
                                       job->destination.key, job->destination.client.region));
  }
  co_return (*made)->upload_id;
}

// The source as it is now must still be the version the parts were taken from; a service that
// ignores the copy-source conditions (some do) would otherwise stitch two versions together.
awaitable<std::optional<CoreError>> recheck_source(const CopyJob& job) {
  s3::HeadObjectInput in;
  in.bucket = job.source.bucket;
  in.key = job.source.key;
  std::optional<std::expected<s3::ObjectHead, CoreError>> head;
  auto call = head_object_classified(job.source.client.client, std::move(in), "HeadObject(copy source)",
                                     job.source.client.region);
  head = co_await std::move(call);
  if (!*head) {
    CoreError e = std::move(head->error());
    if (e.is<errors::NoSuchKey>()) co_return copy_source_changed_error(job);
    co_return e;
  }
  bool changed = false;
  if (job.source_etag) {
    changed = !etag::same_present((*head)->etag, job.source_etag);
  } else if (job.source_last_modified) {
    changed = !(*head)->last_modified || *(*head)->last_modified != *job.source_last_modified;
  }
  changed = changed || (*head)->content_length.value_or(0) != job.size;
  if (changed) {
    QV_WARN(kTarget, "the object changed while it was being copied; the copy was abandoned",
            {"bucket", job.source.bucket}, {"kind", "Conflict"});
    co_return copy_source_changed_error(job);
  }
  co_return std::nullopt;
}

// Whether the source's ETag is an MD5 of its bytes as far as its encryption tells (a HeadObject,
// one request); not known when the look fails or the source is no longer the pinned version.
awaitable<std::optional<bool>> source_etag_is_md5(const CopyJob& job) {
  s3::HeadObjectInput in;
  in.bucket = job.source.bucket;
  in.key = job.source.key;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto call = job.source.client.client->head_object(std::move(in), kRetriedCallOptions);
  head = co_await std::move(call);
  if (!*head || !etag::same_present((*head)->etag, job.source_etag)) co_return std::nullopt;
  co_return !etag_not_md5((*head)->server_side_encryption, (*head)->sse_customer_algorithm);
}

// Step 7: a failure while the source's ETag changed becomes the abandoned-copy Conflict.
awaitable<CoreError> interpret_failure(const CopyJob& job, CoreError error) {
  if (is_retryable(error) || error.is<errors::Cancelled>() || !job.source_etag) co_return error;
  s3::HeadObjectInput in;
  in.bucket = job.source.bucket;
  in.key = job.source.key;
  std::optional<qv::aws::Outcome<s3::ObjectHead>> head;
  auto call = job.source.client.client->head_object(std::move(in), kRetriedCallOptions);
  head = co_await std::move(call);
  if (!*head) co_return error;
  if (etag::same_present((*head)->etag, job.source_etag)) co_return error;
  QV_WARN(kTarget, "the object changed while it was being copied; the copy was abandoned",
          {"bucket", job.source.bucket}, {"kind", error_kind_name(error)});
  co_return copy_source_changed_error(job);
}

}  // namespace

CoreError copy_source_changed_error(const CopyJob& job) {
  return CoreError(errors::Conflict{
      job.source.bucket + "/" + job.source.key,
      "The object being copied changed on the server, so the copy was abandoned. Start it again to copy the current "
      "version."});
}

awaitable<std::expected<MultipartCopyStart, CoreError>> run_multipart_copy(const CopyJob& job, TransferJournal& journal,
                                                                           const PartPlan& plan,
                                                                           std::shared_ptr<TransferControl> control) {
  if (journal.header.upload_id) {
    MultipartTarget target{job.destination.client, job.destination.bucket, job.destination.key,
                           *journal.header.upload_id};
    std::expected<SavedUpload, CoreError> saved;
    auto resuming = resume_saved_upload(target, plan, journal.parts, journal.header.created_at, control, job.timing);
    saved = co_await std::move(resuming);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (saved->state == SavedUpload::State::Completed) {
      co_return MultipartCopyStart{.upload_id = target.upload_id,
                                   .parts = journal.parts,
                                   .completed = true,
                                   .etag = std::move(saved->etag),
                                   .content_compared = saved->content_compared};
    }
    if (saved->state == SavedUpload::State::Open) {
      std::expected<void, CoreError> adopted;
      auto adopting = adopt_listed_parts(journal, saved->parts);
      adopted = co_await std::move(adopting);
      if (!adopted) co_return std::unexpected(std::move(adopted.error()));
      QV_INFO(kTarget, "resuming a copy", {"bucket", job.destination.bucket}, {"parts", saved->parts.size()},
              {"of", plan.part_count});
      MultipartCopyStart out{.upload_id = target.upload_id, .parts = {}, .completed = false, .etag = std::nullopt};
      for (const UploadedPart& p : saved->parts) out.parts.push_back(JournalPart{p.part, p.bytes, p.etag, p.checksum});
      co_return out;
    }
  }
  if (journal.resumed && !journal.header.upload_id) {
    // A run of this copy sent a CreateMultipartUpload and was stopped before recording its id
    // (or lost the answers of earlier ones).
    bool listed = false;
    auto looking =
        look_for_unrecorded_uploads(journal, job.destination.client, job.destination.bucket, job.destination.key);
    listed = co_await std::move(looking);
    (void)listed;
  }
  std::expected<std::string, CoreError> made;
  auto creating = retry_part(
      RetryLabel::CreateMultipartCopy, control,
      [j = &job, journal = &journal](qv::aws::CallOptions o) {
        return create_after_journalling(journal, [j, o] { return create_attempt(j, o); });
      },
      job.timing);
  made = co_await std::move(creating);
  if (!made) co_return std::unexpected(std::move(made.error()));
  if (made->empty()) co_return std::unexpected(internal_error("The service did not return an upload id."));
  // The parts of a gone upload are none of the new one's.
  journal.parts.clear();
  std::expected<void, CoreError> saved;
  auto saving = save_upload_id(journal, *made);
  saved = co_await std::move(saving);
  if (!saved) {
    bool gone = false;
    auto aborting = abort_multipart_upload(
        MultipartTarget{job.destination.client, job.destination.bucket, job.destination.key, *made});
    gone = co_await std::move(aborting);
    if (!gone) {
      QV_WARN(kTarget,
              "a multipart copy could neither be journalled nor aborted; its parts will remain until the bucket's "
              "lifecycle rules reap them",
              {"bucket", job.destination.bucket});
    }
    co_return std::unexpected(std::move(saved.error()));
  }
  co_return MultipartCopyStart{.upload_id = std::move(*made), .parts = {}, .completed = false, .etag = std::nullopt};
}

awaitable<std::expected<CopyOutcome, CoreError>> copy_in_parts(const CopyJob& job, TransferJournal& journal,
                                                               std::shared_ptr<TransferControl> control,
                                                               std::shared_ptr<ProgressMeter> progress) {
  auto planned = plan_parts(job.size, job.relay ? kRelayCopyPartSize : kServerCopyPartSize);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  const PartPlan plan = *planned;
  if (plan.part_size != journal.header.part_size) {
    co_return std::unexpected(internal_error("The copy plan does not match the saved progress."));
  }
  // Without an ETag or a LastModified nothing can keep the parts to one version of the source.
  if (!job.source_etag && !job.source_last_modified) {
    QV_WARN(kTarget, "the copy source reports neither an ETag nor a modification time; a multipart copy was refused",
            {"bucket", job.source.bucket});
    co_return std::unexpected(CoreError(errors::Conflict{
        job.source.bucket + "/" + job.source.key,
        "The service reports no version for the object being copied, so a copy in parts cannot be kept to one "
        "version of it. Nothing was copied."}));
  }
  std::expected<MultipartCopyStart, CoreError> started;
  auto starting = run_multipart_copy(job, journal, plan, control);
  started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (started->completed) {
    // An earlier run's complete landed unrecorded: the object at the destination is the copy.
    progress->raise_to(job.size);
    std::optional<std::string> etag;
    if (started->etag) etag = header_form_etag(*started->etag);
    std::optional<std::uint32_t> sent;
    if (job.relay) sent = combined_journal_crc32(plan.part_count, started->parts);
    CopyOutcome out{std::move(etag), sent};
    out.content_unproven = !started->content_compared;
    // That run sent its complete once what it read had been held against the source's own
    // evidence, and had not been refused by it. Where the source is still the version the
    // journal pinned and its evidence is of a kind that never leaves a read uncompared (a
    // full-object checksum, an ETag that is the MD5 of its bytes), that read was proven. A
    // multipart ETag leaves a read uncompared where its layout is unknown, and an ETag that
    // encryption makes no MD5 proves nothing: such a read is not known to have been proven.
    const bool pin_holds = journal.header.etag && etag::same_present(job.source_etag, journal.header.etag);
    bool proven = false;
    if (job.relay && pin_holds) {
      std::optional<bool> etag_is_md5;
      auto looking = source_etag_is_md5(job);
      etag_is_md5 = co_await std::move(looking);
      if (etag_is_md5) {
        const ObjectEvidence evidence = source_evidence(job, *etag_is_md5);
        proven = evidence.checksum.has_value() || evidence.md5.has_value();
      }
    }
    out.read_unproven = job.relay && !proven;
    co_return out;
  }
  const std::string upload_id = started->upload_id;
  std::vector<JournalPart> finished = std::move(started->parts);

  std::uint64_t credited = 0;
  std::set<std::uint32_t> have;
  for (const JournalPart& p : finished) {
    credited += p.bytes;
    have.insert(p.part);
  }
  progress->add_found(credited);
  std::deque<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= plan.part_count; ++n) {
    if (!have.contains(n)) pending.push_back(n);
  }

  const std::string copy_source = encode_copy_source(job.source.bucket, job.source.key);
  const auto pin = unmodified_pin(job);
  const bool relay = job.relay;
  const std::uint64_t limit =
      relay ? (job.part_concurrency < 2 ? 1 : kRelayPartsInFlight) : std::max<std::uint64_t>(1, job.part_concurrency);
  // The relay's memory: one part buffer per part in flight, used again part after part.
  const auto stages = relay ? std::make_shared<RelayStages>(limit, plan.part_size) : nullptr;
  // Every byte the relay sends is held against the source's own evidence; the parts an earlier
  // run sent are read again for it (and not sent again).
  const ObjectEvidence evidence = relay ? source_evidence(job, true) : ObjectEvidence{};
  const auto digest = evidence.any() ? std::make_shared<RelayedDigest>(plan.part_count, evidence) : nullptr;
  std::map<std::uint32_t, JournalPart> sent_before;
  if (digest) {
    for (const JournalPart& p : finished) sent_before.emplace(p.part, p);
    pending.clear();
    for (std::uint32_t n = 1; n <= plan.part_count; ++n) pending.push_back(n);
  }
  // What is read again was counted when it was first sent.
  const auto reread_progress = std::make_shared<ProgressMeter>();
  const auto start =
      [&](std::uint32_t n) -> std::expected<awaitable<std::expected<JournalPart, CoreError>>, CoreError> {
    auto range = copy_part_range(plan, n);
    if (!range) return std::unexpected(std::move(range.error()));
    if (relay) {
      if (range->length == 0) return std::unexpected(internal_error("Invalid range in the copy plan."));
      const auto before = sent_before.find(n);
      const bool again = before != sent_before.end();
      return retry_relay_part(RelayPartArgs{job.source.client, job.source.bucket, job.source.key,
                                            job.destination.bucket, job.destination.key, upload_id, range->text,
                                            job.source_etag, pin, job.destination.client, control, range->length, n,
                                            again ? reread_progress : progress, job.timing, stages, digest,
                                            again ? std::optional<JournalPart>(before->second) : std::nullopt});
    }
    return retry_upload_part_copy(CopyPartArgs{job.destination.bucket, job.destination.key, upload_id, copy_source,
                                               range->text, range->first, job.source_etag, pin, job.destination.client,
                                               control, range->length, n, job.timing});
  };
  const auto record = [&](JournalPart part) -> awaitable<std::expected<void, CoreError>> {
    if (sent_before.contains(part.part)) co_return std::expected<void, CoreError>{};
    if (!relay) progress->add(part.bytes);
    std::expected<void, CoreError> appended;
    auto appending = append_journal_part(journal, part);
    appended = co_await std::move(appending);
    if (appended) finished.push_back(std::move(part));
    co_return appended;
  };
  std::optional<CoreError> failed;
  auto running = run_part_tasks<JournalPart>(
      control, std::move(pending), limit, start, record,
      PartTaskFailure{kTarget, "a copy part task failed", "A part of the copy could not be sent."},
      PartsInFlight::Finish);
  failed = co_await std::move(running);

  std::sort(finished.begin(), finished.end(),
            [](const JournalPart& a, const JournalPart& b) { return a.part < b.part; });
  bool read_unproven = relay;
  if (!failed && digest) {
    if (const std::optional<ReadVerdict> verdict = digest->verdict()) {
      if (verdict->mismatch()) failed = relayed_read_mismatch(job, verdict_name(*verdict));
      read_unproven = !verdict->content_compared();
    }
  }
  if (!failed && !relay) {
    auto checking = recheck_source(job);
    failed = co_await std::move(checking);
  }
  const std::optional<std::uint32_t> combined =
      relay ? combined_journal_crc32(plan.part_count, finished) : std::optional<std::uint32_t>();
  std::expected<CopyOutcome, CoreError> out;
  auto finishing = finish_multipart_copy(combined, std::move(failed), job, control, upload_id, std::move(finished),
                                         journal.header.created_at);
  out = co_await std::move(finishing);
  if (out) out->read_unproven = read_unproven;
  co_return out;
}

awaitable<std::expected<CopyOutcome, CoreError>> copy_object_transfer(const CopyJob& asked, TransferJournal& journal,
                                                                      std::shared_ptr<TransferControl> control,
                                                                      std::shared_ptr<ProgressMeter> progress) {
  CopyJob job = asked;
  if (job.relay && !job.source_layout && job.source_etag && etag::is_multipart_form(*job.source_etag)) {
    // A relayed read of a multipart source is held against the layout the service states, once.
    std::expected<LearnedLayout, CoreError> learned;
    auto asking =
        learn_part_layout(LayoutQuestion{job.source.client.client, job.source.bucket, job.source.key, job.source_etag,
                                         job.source_version_id, job.source.client.region, job.size});
    learned = co_await std::move(asking);
    if (!learned) co_return std::unexpected(std::move(learned.error()));
    job.source_layout = layouts_from(*learned, job.size, etag::part_count(*job.source_etag).value_or(0));
  }
  {
    std::expected<void, CoreError> passed;
    auto checkpoint = control_checkpoint(control);
    passed = co_await std::move(checkpoint);
    if (!passed) co_return std::unexpected(std::move(passed.error()));
  }
  if (journal.header.etag && !etag::same_present(job.source_etag, journal.header.etag)) {
    QV_WARN(kTarget, "the source object changed while the copy was paused; the copy was abandoned",
            {"bucket", job.source.bucket});
    co_return std::unexpected(copy_source_changed_error(job));
  }
  std::expected<CopyOutcome, CoreError> out;
  if (job.relay && job.size <= kMaxSingleRelayBytes) {
    auto putting = retry_part(
        RetryLabel::RelayPut, control,
        [j = &job, control, progress](qv::aws::CallOptions o) { return relay_put_attempt(j, control, progress, o); },
        job.timing);
    out = co_await std::move(putting);
  } else if (!job.relay && job.size <= job.max_single_copy_bytes) {
    auto copying = retry_part(
        RetryLabel::CopyObject, control, [j = &job](qv::aws::CallOptions o) { return copy_object_attempt(j, o); },
        job.timing);
    out = co_await std::move(copying);
    if (out) progress->raise_to(job.size);
  } else {
    auto parts = copy_in_parts(job, journal, control, progress);
    out = co_await std::move(parts);
    if (out) {
      // A CreateMultipartUpload of this copy whose answer never came may have made an upload that
      // nothing names; with the copy in place, what it made is of no use.
      bool looked = false;
      auto looking =
          look_for_unrecorded_uploads(journal, job.destination.client, job.destination.bucket, job.destination.key);
      looked = co_await std::move(looking);
      (void)looked;
    }
  }
  if (!out) {
    auto interpreting = interpret_failure(job, std::move(out.error()));
    CoreError e = co_await std::move(interpreting);
    co_return std::unexpected(std::move(e));
  }
  co_return out;
}

}  // namespace qv::core::transfer
