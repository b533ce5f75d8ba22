#include "core/transfer/move_object/move.hpp"

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/copy/plan/checks.hpp"
#include "core/redact/redact.hpp"
#include "core/transfer/preflight/preflight.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::move_object";
constexpr std::string_view kSourceChangedText =
    "The original changed on the server after it was copied, so it was not deleted. The copy is the version that was "
    "there when the move started; check both before removing anything.";

using MoveResultOf = std::expected<CopyVerification, MoveFailure>;

MoveResultOf failure(std::optional<CopyVerification> v, CoreError e, MoveStage at,
                     std::optional<MoveRefusal> refusal = std::nullopt) {
  return std::unexpected(MoveFailure{std::move(v), std::move(e), at, refusal});
}

CoreError source_conflict(const CopyJob& job, std::string_view message) {
  return CoreError(errors::Conflict{job.source.bucket + "/" + job.source.key, std::string(message)});
}

awaitable<std::expected<s3::ObjectHead, CoreError>> source_head(const CopyJob* job, const char* operation,
                                                                qv::aws::CallOptions options) {
  s3::HeadObjectInput in;
  in.bucket = job->source.bucket;
  in.key = job->source.key;
  std::expected<s3::ObjectHead, CoreError> head;
  auto call =
      head_object_classified(job->source.client.client, std::move(in), operation, job->source.client.region, options);
  head = co_await std::move(call);
  co_return head;
}

// What one delete attempt did: the source went, or it was found to be another object than
// the one copied just before the delete would have been sent (nothing was sent then).
struct DeleteStep {
  bool changed = false;
};

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Whether the object `now` describes is still the one the move copied. The ETag and version
// alone do not tell the object from a rewrite of the same bytes: a copy that landed on the
// source itself (two account entries that spell one server differently) keeps both on an
// unversioned bucket. Any write gives the object a new modification time, so a source whose
// time or size differs from the pre-flight's is not the object copied.
bool still_the_copied_source(const s3::ObjectHead& now, const CopyJob& job) {
  const bool same_write = now.last_modified == job.source_last_modified && now.content_length.value_or(0) == job.size;
  return now.etag && job.source_etag && *now.etag == *job.source_etag &&
         same_text(now.version_id, job.source_version_id) && same_write;
}

// One delete of the source: of the key, never of a version, so that on a versioned bucket it
// leaves a delete marker over the copied version and any newer one stays listed. `look_first`:
// the source is looked at right before the delete, since some services (Ceph RGW) ignore If-Match
// on DeleteObject and delete whatever is there; a rewrite since the last look (a pause, a retry's
// wait) is then refused here, not deleted. The first attempt follows the guard at once and needs
// no look of its own.
awaitable<std::expected<DeleteStep, CoreError>> delete_attempt(const CopyJob* job, std::string etag, bool look_first,
                                                               qv::aws::CallOptions options) {
  if (look_first) {
    std::expected<s3::ObjectHead, CoreError> now;
    auto looking = source_head(job, "HeadObject(move source guard)", options);
    now = co_await std::move(looking);
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (!still_the_copied_source(*now, *job)) co_return DeleteStep{.changed = true};
  }
  s3::DeleteObjectInput in;
  in.bucket = job->source.bucket;
  in.key = job->source.key;
  // Conditional on the copied version's ETag, with the bare-ETag retry of every conditional
  // write; a service that refuses the condition itself on a versioned bucket is sent the delete
  // without it, which only adds a marker.
  std::optional<qv::aws::Outcome<s3::DeleteObjectResult>> deleted;
  auto call = conditional_write<s3::DeleteObjectResult>(
      job->source.client, job->source.bucket, job->source.key, true, std::move(etag),
      [client = job->source.client.client, in = std::move(in), options](s3::Conditions c) {
        s3::DeleteObjectInput attempt = in;
        attempt.if_match = std::move(c.if_match);
        return client->delete_object(std::move(attempt), options);
      });
  deleted = co_await std::move(call);
  if (!*deleted) {
    co_return std::unexpected(classify_conditional_write(
        "DeleteObject(move source)", deleted->error(), job->source.bucket, job->source.key, job->source.client.region));
  }
  co_return DeleteStep{};
}

// Clears a resumed move's stage whose copy is gone.
awaitable<void> clear_stage(TransferJournal& journal) {
  if (!journal.header.move_stage && !journal.header.move_destination_etag) co_return;
  journal.header.move_stage.reset();
  journal.header.move_destination_etag.reset();
  std::expected<void, CoreError> written;
  auto writing = rewrite_journal(journal);
  written = co_await std::move(writing);
  if (!written) QV_WARN(kTarget, "could not clear a move's saved stage", {"kind", error_kind_name(written.error())});
}

// Forgets the copy a journal recorded (its upload, parts and stage), keeping the journal's claim.
awaitable<void> forget_unprovable_copy(TransferJournal& journal) {
  if (!journal.header.upload_id && journal.parts.empty() && !journal.header.move_stage) co_return;
  journal.header.upload_id.reset();
  journal.header.upload_requested_at.reset();
  journal.header.move_stage.reset();
  journal.header.move_destination_etag.reset();
  journal.parts.clear();
  std::expected<void, CoreError> written;
  auto writing = rewrite_journal(journal);
  written = co_await std::move(writing);
  if (!written) {
    QV_WARN(kTarget, "could not forget a move's unprovable copy", {"kind", error_kind_name(written.error())});
  }
}

// The move's last steps once its copy is verified: the ETag check, the guard, the delete.
awaitable<MoveResultOf> delete_stage(const CopyJob& job, std::shared_ptr<TransferControl> control,
                                     CopyVerification verified) {
  if (!job.source_etag) {
    QV_WARN(kTarget, "the source object reports no ETag, so a move cannot prove what it would delete",
            {"source_bucket", job.source.bucket});
    co_return failure(verified,
                      source_conflict(job,
                                      "The copy succeeded, but the service does not report a version for the "
                                      "original, so Quorvane cannot confirm it is the object that was copied. The "
                                      "original was left in place; delete it yourself once you have checked the copy."),
                      MoveStage::DeleteSource, MoveRefusal::SourceVersionUnknown);
  }
  // The pause and cancel checkpoint comes before the guard, so that nothing waits between the
  // guard's look and the delete that relies on it.
  {
    std::expected<void, CoreError> passed;
    auto checkpoint = control_checkpoint(control);
    passed = co_await std::move(checkpoint);
    if (!passed) co_return failure(verified, std::move(passed.error()), MoveStage::DeleteSource);
  }
  std::expected<s3::ObjectHead, CoreError> guard;
  auto guarding = retry_part(
      RetryLabel::MoveSourceGuard, control,
      [j = &job](qv::aws::CallOptions o) { return source_head(j, "HeadObject(move source guard)", o); }, job.timing);
  guard = co_await std::move(guarding);
  if (!guard) {
    std::optional<MoveRefusal> refusal;
    if (guard.error().is<errors::NoSuchKey>()) {
      QV_WARN(kTarget, "the source object was already gone when the move went to delete it; the copy stands",
              {"source_bucket", job.source.bucket});
      refusal = MoveRefusal::SourceAlreadyGone;
    }
    co_return failure(verified, std::move(guard.error()), MoveStage::DeleteSource, refusal);
  }
  if (!still_the_copied_source(*guard, job)) {
    QV_WARN(kTarget, "the source object changed between the copy and the delete; nothing was deleted",
            {"source_bucket", job.source.bucket});
    QV_DEBUG(kTarget, "the source object the move would have deleted", {"source_bucket", job.source.bucket},
             {"source_key", redact_and_truncate(job.source.key)});
    co_return failure(verified, source_conflict(job, kSourceChangedText), MoveStage::DeleteSource,
                      MoveRefusal::SourceVersionChanged);
  }
  SourceDeleteOutcome deleted;
  auto deleting = delete_move_source(job, *job.source_etag, control);
  deleted = co_await std::move(deleting);
  if (auto* refused = std::get_if<DeleteRefused>(&deleted)) {
    co_return failure(verified, std::move(refused->error), MoveStage::DeleteSource, refused->refusal);
  }
  if (auto* failed = std::get_if<DeleteFailed>(&deleted)) {
    co_return failure(verified, std::move(failed->error), MoveStage::DeleteSource);
  }
  QV_INFO(kTarget, "moved an object: the copy was verified and the original removed",
          {"source_bucket", job.source.bucket}, {"destination_bucket", job.destination.bucket});
  QV_DEBUG(kTarget, "the moved object's original was deleted", {"source_bucket", job.source.bucket},
           {"source_key", redact_and_truncate(job.source.key)});
  co_return verified;
}

}  // namespace

awaitable<SourceDeleteOutcome> delete_move_source(const CopyJob& job, std::string expected_etag,
                                                  std::shared_ptr<TransferControl> control) {
  std::expected<DeleteStep, CoreError> deleted;
  // The caller's guard has just read the source: only an attempt after a failed one, with a
  // wait between, looks again.
  auto attempts = std::make_shared<std::uint32_t>(0);
  auto deleting = retry_part(
      RetryLabel::MoveDeleteSource, control,
      [j = &job, expected_etag, attempts](qv::aws::CallOptions o) {
        const bool look_first = (*attempts)++ > 0;
        return delete_attempt(j, expected_etag, look_first, o);
      },
      job.timing);
  deleted = co_await std::move(deleting);
  if (deleted && deleted->changed) {
    QV_WARN(kTarget, "the source object changed between the copy and the delete; nothing was deleted",
            {"source_bucket", job.source.bucket});
    QV_DEBUG(kTarget, "the source object the move would have deleted", {"source_bucket", job.source.bucket},
             {"source_key", redact_and_truncate(job.source.key)});
    co_return DeleteRefused{MoveRefusal::SourceVersionChanged, source_conflict(job, kSourceChangedText)};
  }
  if (deleted) co_return SourceDeleted{};
  if (deleted.error().is<errors::NoSuchKey>()) {
    QV_INFO(kTarget, "a move's source was already gone when the delete was sent; the move is complete",
            {"source_bucket", job.source.bucket});
    co_return SourceDeleted{};
  }
  if (!deleted.error().is<errors::Conflict>()) co_return DeleteFailed{std::move(deleted.error())};

  std::expected<s3::ObjectHead, CoreError> probe;
  auto probing = retry_part(
      RetryLabel::MoveDeleteRefusal, control,
      [j = &job](qv::aws::CallOptions o) { return source_head(j, "HeadObject(move delete refusal)", o); }, job.timing);
  probe = co_await std::move(probing);
  if (probe) {
    QV_WARN(kTarget,
            "the service refused the conditional delete and the source is still there, so it is no longer the object "
            "that was copied; nothing was deleted",
            {"source_bucket", job.source.bucket});
    QV_DEBUG(kTarget, "the source object the move would have deleted", {"source_bucket", job.source.bucket},
             {"source_key", redact_and_truncate(job.source.key)});
    co_return DeleteRefused{MoveRefusal::SourceVersionChanged, source_conflict(job, kSourceChangedText)};
  }
  if (probe.error().is<errors::NoSuchKey>()) {
    QV_INFO(kTarget, "the conditional delete was refused because the source had already gone; the move is complete",
            {"source_bucket", job.source.bucket});
    co_return SourceDeleted{};
  }
  QV_WARN(kTarget, "could not tell whether a refused conditional delete left the source in place; reporting it as kept",
          {"kind", error_kind_name(probe.error())}, {"source_bucket", job.source.bucket});
  co_return DeleteFailed{source_conflict(
      job,
      "The copy succeeded, but the service declined to delete the original and Quorvane could not then check it, so "
      "nothing was deleted. The original may still be there or may already have been removed \u2014 check the source "
      "before doing anything else.")};
}

awaitable<MoveResultOf> run_move(const CopyJob& job, TransferJournal& journal, std::shared_ptr<TransferControl> control,
                                 std::shared_ptr<ProgressMeter> progress, bool is_move) {
  if (!is_move) {
    std::expected<CopyOutcome, CoreError> copied;
    auto copying = copy_object_transfer(job, journal, control, progress);
    copied = co_await std::move(copying);
    if (!copied) co_return failure(std::nullopt, std::move(copied.error()), MoveStage::Copy);
    std::expected<CopyVerification, CoreError> verified;
    // The destination must be the object this copy wrote.
    auto verifying = verify_copy(copied->crc32, job, control, copied->etag);
    verified = co_await std::move(verifying);
    if (!verified) co_return failure(std::nullopt, std::move(verified.error()), MoveStage::Verify);
    co_return *verified;
  }

  // Two account entries that reach the same storage name the same object: moving it onto
  // itself would delete the only copy.
  if (job.source.bucket == job.destination.bucket && job.source.key == job.destination.key &&
      (job.source.client.account_context_id == job.destination.client.account_context_id ||
       (job.source.client.client && job.destination.client.client &&
        copy::reach_same_storage(*job.source.client.client, *job.destination.client.client)))) {
    QV_WARN(kTarget, "a move onto its own source was refused", {"source_bucket", job.source.bucket});
    co_return failure(std::nullopt,
                      invalid_input("destination.keyPrefix",
                                    "Those objects are already in that folder. Choose a different destination."),
                      MoveStage::Copy);
  }

  std::optional<CopyVerification> verified;
  if (journal.header.move_stage == MoveStage::DeleteSource) {
    // The first run's pre-flight saw the source at this time; a source written since (its ETag
    // may be the same: a copy of the same bytes onto it) is no longer the version copied.
    const bool rewritten =
        journal.header.source_modified_nanos && job.source_last_modified &&
        *journal.header.source_modified_nanos !=
            std::chrono::duration_cast<std::chrono::nanoseconds>(job.source_last_modified->time_since_epoch()).count();
    if (rewritten || (journal.header.etag && (!job.source_etag || *job.source_etag != *journal.header.etag))) {
      QV_WARN(kTarget, "the source object changed while the move was not running; nothing was deleted",
              {"source_bucket", job.source.bucket});
      QV_DEBUG(kTarget, "the source object whose version the copy no longer matches",
               {"source_bucket", job.source.bucket}, {"source_key", redact_and_truncate(job.source.key)});
      co_return failure(std::nullopt, move_source_changed_error(job.source.bucket, job.source.key),
                        MoveStage::DeleteSource, MoveRefusal::SourceVersionChangedCopyUnverified);
    }
    std::expected<CopyVerification, CoreError> again;
    auto verifying = verify_copy(std::nullopt, job, control, journal.header.move_destination_etag);
    again = co_await std::move(verifying);
    if (again) {
      QV_INFO(kTarget, "resuming a move at its delete stage; the destination was re-verified",
              {"destination_bucket", job.destination.bucket});
      verified = *again;
    } else if (again.error().is<errors::NoSuchKey>()) {
      QV_INFO(kTarget, "a move's destination object is gone; copying it again",
              {"destination_bucket", job.destination.bucket});
      auto clearing = clear_stage(journal);
      co_await std::move(clearing);
    } else {
      co_return failure(std::nullopt, std::move(again.error()), MoveStage::Verify);
    }
  }

  if (!verified) {
    std::expected<CopyOutcome, CoreError> copied;
    auto copying = copy_object_transfer(job, journal, control, progress);
    copied = co_await std::move(copying);
    if (!copied) co_return failure(std::nullopt, std::move(copied.error()), MoveStage::Copy);
    {
      std::expected<void, CoreError> passed;
      auto checkpoint = control_checkpoint(control);
      passed = co_await std::move(checkpoint);
      if (!passed) co_return failure(std::nullopt, std::move(passed.error()), MoveStage::Verify);
    }
    std::expected<CopyVerification, CoreError> checked;
    // The source may only go once the destination is proven to be the object this move wrote.
    auto verifying = verify_copy(copied->crc32, job, control, copied->etag);
    checked = co_await std::move(verifying);
    if (!checked) co_return failure(std::nullopt, std::move(checked.error()), MoveStage::Verify);
    if (copied->content_unproven) {
      QV_WARN(kTarget,
              "a move's destination was taken for an earlier run's copy without comparing its content; nothing "
              "was deleted",
              {"destination_bucket", job.destination.bucket});
      co_return failure(*checked,
                        verification_failed_error(job,
                                                  "The object at the destination could not be compared with the "
                                                  "original, so the original was not deleted."),
                        MoveStage::Verify);
    }
    if (copied->read_unproven) {
      QV_WARN(kTarget,
              "a move's relayed read could not be compared with anything of the source's own; nothing was deleted",
              {"destination_bucket", job.destination.bucket});
      // No later run can prove this copy either: the journal forgets it, so the next run copies
      // afresh instead of meeting the same refusal for ever.
      auto forgetting = forget_unprovable_copy(journal);
      co_await std::move(forgetting);
      co_return failure(*checked,
                        verification_failed_error(job,
                                                  "The object at the destination could not be compared with the "
                                                  "original, so the original was not deleted."),
                        MoveStage::Verify);
    }
    verified = *checked;
    if (journal.header.move_stage != MoveStage::DeleteSource ||
        !same_text(journal.header.move_destination_etag, copied->etag)) {
      journal.header.move_stage = MoveStage::DeleteSource;
      journal.header.move_destination_etag = copied->etag;
      std::expected<void, CoreError> written;
      auto writing = rewrite_journal(journal);
      written = co_await std::move(writing);
      if (!written) {
        QV_WARN(kTarget, "could not record a move's stage; a retry would copy again",
                {"kind", error_kind_name(written.error())});
      }
    }
  }
  MoveResultOf out;
  auto finishing = delete_stage(job, control, *verified);
  out = co_await std::move(finishing);
  co_return out;
}

CopyJob copy_job_for(const MoveRun& run) {
  CopyJob job;
  job.source = ObjectLocation{run.source, run.transfer.bucket, run.transfer.key};
  job.destination = ObjectLocation{run.destination, run.job.bucket, run.job.key};
  const CopySourceInfo& s = run.source_info;
  job.source_etag = s.etag;
  job.source_version_id = s.version_id;
  job.source_checksum = s.checksum;
  job.content_type = s.content_type;
  job.content_encoding = s.content_encoding;
  job.content_disposition = s.content_disposition;
  job.content_language = s.content_language;
  job.cache_control = s.cache_control;
  job.expires = s.expires;
  job.metadata = s.metadata;
  job.size = s.size;
  job.replace_existing = run.replace;
  if (run.replace && run.existing) job.destination_etag = run.existing->etag;
  job.part_concurrency = run.part_concurrency;
  job.relay = run.job.route == CopyRoute::ViaThisComputer;
  job.source_last_modified = s.last_modified;
  return job;
}

MoveDriver make_move_driver(MoveDriverOptions options) {
  return [options](MoveRun run, TransferJournal& journal, std::shared_ptr<TransferControl> control,
                   std::shared_ptr<ProgressMeter> progress) -> awaitable<MoveResult> {
    CopyJob job = copy_job_for(run);
    job.timing = options.timing;
    job.max_single_copy_bytes = options.max_single_copy_bytes;
    std::expected<CopyVerification, MoveFailure> moved;
    auto moving = run_move(job, journal, control, progress, run.job.is_move);
    moved = co_await std::move(moving);
    MoveResult out;
    out.report.source_etag = job.source_etag;
    if (moved) {
      out.report.verification = *moved;
      co_return out;
    }
    out.report.verification = moved.error().verification;
    out.report.failed_at = moved.error().failed_at;
    out.report.refusal = moved.error().refusal;
    out.result = std::unexpected(std::move(moved.error().error));
    co_return out;
  };
}

}  // namespace qv::core::transfer
