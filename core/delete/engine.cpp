/*
 * Deletes the targets of a stored plan chunk by chunk, one request at a time, and reports to a
 * sink as it goes. run_delete cuts the plan into chunks; delete_chunk sends one through
 * delete_objects_batch, gives keys with a passing error a second try and sorts the outcome into
 * deleted and failed. An error on a single key is collected and the run goes on, while a chunk
 * whose first request fails ends the run. RunningDeletes maps a delete id to the control of its
 * run, which is how a cancel from elsewhere reaches the loop.
 */
#include "core/delete/engine.hpp"

#include <limits>

#include "core/aws/sdk_failure.hpp"
#include "core/redact/redact.hpp"
#include "core/transfer/common/ascii.hpp"
#include "platform/aws/xml.hpp"
#include "platform/log/log.hpp"

namespace qv::core::deletion {

namespace asio = boost::asio;

namespace {

using DeleteOutcome = std::expected<aws::s3::DeleteObjectsResult, CoreError>;

// Compares against max - b, which cannot wrap, instead of testing a sum that already might have.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

asio::awaitable<DeleteOutcome> send_delete_objects(std::shared_ptr<aws::S3Client> client,
                                                   aws::s3::DeleteObjectsInput in, aws::CallOptions options) {
  // Copied before `in` is moved into the call, since classifying an error still needs the bucket
  // name.
  const std::string bucket = in.bucket;
  std::optional<aws::Outcome<aws::s3::DeleteObjectsResult>> r;
  r = co_await client->delete_objects(std::move(in), options);
  if (!r->has_value()) co_return std::unexpected(classify("DeleteObjects", r->error(), bucket, std::nullopt));
  co_return std::move(**r);
}

// A second try resends the target itself, so an error that could not be matched to a target is not
// retryable, whatever its code.
bool retryable_key_error(const DeleteKeyError& e) {
  return e.target && (transfer::ascii_iequal(e.code, "InternalError") || transfer::ascii_iequal(e.code, "SlowDown"));
}

}  // namespace

void RunningDeletes::add(std::string delete_id, std::shared_ptr<transfer::TransferControl> control) {
  std::lock_guard lock(mutex_);
  by_id_.insert_or_assign(std::move(delete_id), std::move(control));
}

bool RunningDeletes::remove(std::string_view delete_id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(delete_id);
  if (it == by_id_.end()) return false;
  by_id_.erase(it);
  return true;
}

bool RunningDeletes::cancel(std::string_view delete_id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(delete_id);
  if (it == by_id_.end()) return false;
  // Taken out of the entry before the erase, so the control stays alive for the cancel call. With
  // the entry gone, a second cancel of the same id answers false.
  std::shared_ptr<transfer::TransferControl> control = std::move(it->second);
  by_id_.erase(it);
  // Under the registry's lock, so that the lock order is always registry, then the control's.
  control->cancel();
  return true;
}

bool RunningDeletes::holds(std::string_view delete_id) const {
  std::lock_guard lock(mutex_);
  return by_id_.find(delete_id) != by_id_.end();
}

// Finds the target an error entry speaks about. Current mode goes by key alone; Versions mode
// needs key and version id to agree. No match gives nullopt, and the caller then reports the error
// by its key only.
std::optional<DeleteTarget> match_delete_error(DeleteMode mode, const std::vector<DeleteTarget>& targets,
                                               const aws::s3::DeleteObjectError& entry) {
  if (mode == DeleteMode::Current || entry.version_id) {
    for (const auto& t : targets) {
      if (t.key != entry.key) continue;
      if (mode == DeleteMode::Current || t.version_id == entry.version_id) return t;
    }
    return std::nullopt;
  }
  // Versions without a version id in the answer: only an unambiguous key names its target.
  const DeleteTarget* only = nullptr;
  // With versions v1 and v2 of key `a` both in the chunk, an entry naming just `a` could mean
  // either, so the second hit gives up rather than blame the wrong version.
  for (const auto& t : targets) {
    if (t.key != entry.key) continue;
    if (only != nullptr) return std::nullopt;
    only = &t;
  }
  if (only == nullptr) return std::nullopt;
  return *only;
}

asio::awaitable<std::expected<std::vector<DeleteKeyError>, CoreError>> delete_objects_batch(
    DeleteBatchScope scope, std::vector<DeleteTarget> targets) {
  aws::s3::DeleteObjectsInput in;
  in.bucket = scope.bucket;
  // In quiet mode S3 lists only the keys that failed. delete_chunk relies on this: a key without
  // an error entry counts as deleted.
  in.quiet = true;
  in.objects.reserve(targets.size());
  for (const auto& t : targets) {
    aws::s3::ObjectIdentifier id;
    id.key = t.key;
    // Without a version id S3 acts on the current object, which in a versioned bucket adds a
    // delete marker instead of removing a version.
    if (scope.mode == DeleteMode::Versions) id.version_id = t.version_id;
    in.objects.push_back(std::move(id));
  }
  // A key the request cannot carry must not go out in any other form: the whole chunk stops.
  if (!aws::s3::delete_objects_body(in.objects, in.quiet))
    co_return std::unexpected(internal_error("Could not build the delete request."));

  auto client = scope.client.client;
  // The input is captured by value and copied again for each call, so every attempt sends the
  // complete request.
  auto attempt = [client, in](aws::CallOptions options) { return send_delete_objects(client, in, options); };
  std::optional<DeleteOutcome> answer;
  auto retried = transfer::retry_part(transfer::RetryLabel::DeleteBatch, scope.control, attempt, scope.timing);
  answer = co_await std::move(retried);
  if (!answer->has_value()) co_return std::unexpected(std::move(answer->error()));

  std::vector<DeleteKeyError> errors;
  errors.reserve((*answer)->errors.size());
  for (auto& e : (*answer)->errors) {
    DeleteKeyError out;
    // Must come before the moves below, because the match reads the key and version id of `e`.
    out.target = match_delete_error(scope.mode, targets, e);
    out.key = std::move(e.key);
    out.code = std::move(e.code);
    out.message = std::move(e.message);
    errors.push_back(std::move(out));
  }
  co_return errors;
}

asio::awaitable<std::expected<ChunkResult, CoreError>> delete_chunk(DeleteBatchScope scope,
                                                                    std::vector<DeleteTarget> targets) {
  // Counted before `targets` is moved away; the deleted count is worked out from it.
  const std::uint64_t n = targets.size();
  std::expected<std::vector<DeleteKeyError>, CoreError> first;
  auto sending = delete_objects_batch(scope, std::move(targets));
  first = co_await std::move(sending);
  if (!first) co_return std::unexpected(std::move(first.error()));

  std::vector<DeleteKeyError> others;
  std::vector<DeleteKeyError> retryable;
  // Splits the errors into those worth one more request and those that are final. From here on
  // `others` gathers every error that will stand.
  for (auto& e : *first) (retryable_key_error(e) ? retryable : others).push_back(std::move(e));

  if (!retryable.empty()) {
    // After a cancel nothing is sent again; these keys keep the error of the first pass.
    if (scope.control->is_cancelled()) {
      for (auto& e : retryable) others.push_back(std::move(e));
    } else {
      QV_DEBUG(kEngineTarget, "retrying per-key delete failures once", {"bucket", scope.bucket},
               {"keys", retryable.size()});
      std::vector<DeleteTarget> again;
      again.reserve(retryable.size());
      for (const auto& e : retryable) again.push_back(*e.target);
      std::expected<std::vector<DeleteKeyError>, CoreError> second;
      auto resending = delete_objects_batch(scope, std::move(again));
      second = co_await std::move(resending);
      // The second answer replaces the first errors of the resent keys: a key it doesn't list
      // counts as deleted, and one it lists is final, even with SlowDown again.
      if (second) {
        for (auto& e : *second) others.push_back(std::move(e));
      } else {
        QV_DEBUG(kEngineTarget, "the per-key retry pass failed", {"kind", error_kind_name(second.error())});
        // A failed second request doesn't fail the chunk. The first errors stand, so the deletions
        // already made in this chunk are still counted.
        for (auto& e : retryable) others.push_back(std::move(e));
      }
    }
  }

  ChunkResult result;
  // Of 1000 targets with 3 standing errors, 997 are deleted; if one of the 3 is NoSuchKey in
  // Current mode, the loop below raises that to 998 and leaves 2 failures. More errors than
  // targets gives 0 instead of wrapping around.
  result.deleted = others.size() > n ? 0 : n - others.size();
  for (auto& e : others) {
    if (scope.mode == DeleteMode::Current && e.target && (e.code == "NotFound" || e.code == "NoSuchKey")) {
      // Already gone: what the user asked for holds.
      result.deleted = saturating_add(result.deleted, 1);
      continue;
    }
    QV_DEBUG(kEngineTarget, "a key was not deleted", {"bucket", scope.bucket}, {"key", redact_and_truncate(e.key)},
             {"code", e.code}, {"in_batch", e.target.has_value()});
    DeleteFailure f;
    // A matched target supplies its own key and version id, whereas an unmatched error can offer
    // only the key from the answer.
    if (e.target) {
      f.key = std::move(e.target->key);
      f.version_id = std::move(e.target->version_id);
    } else {
      f.key = e.key;
    }
    f.reason = classify_delete_failure(e.code, e.message);
    f.message = delete_failure_message(f.reason, e.message);
    result.failures.push_back(std::move(f));
  }
  co_return result;
}

asio::awaitable<void> run_delete(DeleteRun run) {
  enum class Outcome { Finished, Stopped, ChannelGone };
  // Refers into `run`, which the coroutine holds by value, so it stays valid across every
  // co_await.
  const StoredDeletePlan& plan = run.plan;
  const std::uint64_t total = plan.targets.size();
  std::uint64_t deleted = 0;
  std::vector<DeleteFailure> failures;
  std::optional<CoreError> stop_error;
  Outcome outcome = Outcome::Finished;

  DeleteBatchScope scope{run.client, plan.bucket, plan.mode, run.control, run.timing};
  std::size_t cursor = 0;
  while (cursor < plan.targets.size()) {
    // The last chunk takes whatever is left. An empty plan skips the loop and ends as Finished
    // with zero deleted.
    const std::size_t n = std::min(kDeleteChunkSize, plan.targets.size() - cursor);
    std::vector<DeleteTarget> chunk(plan.targets.begin() + static_cast<std::ptrdiff_t>(cursor),
                                    plan.targets.begin() + static_cast<std::ptrdiff_t>(cursor + n));
    cursor += n;
    // Checked before each chunk is sent. What earlier chunks deleted or failed to delete is kept
    // and goes out with the Failed event.
    if (run.control->is_cancelled()) {
      stop_error = transfer::transfer_cancelled();
      outcome = Outcome::Stopped;
      break;
    }
    std::expected<ChunkResult, CoreError> done;
    auto deleting = delete_chunk(scope, std::move(chunk));
    done = co_await std::move(deleting);
    if (!done) {
      QV_WARN(kEngineTarget, "a delete batch failed; stopping the run", {"delete_id", run.delete_id},
              {"bucket", plan.bucket}, {"kind", error_kind_name(done.error())}, {"deleted", deleted});
      // Nothing from this chunk enters `deleted` or `failures`; both cover completed chunks only.
      stop_error = std::move(done.error());
      outcome = Outcome::Stopped;
      break;
    }
    deleted = saturating_add(deleted, done->deleted);
    for (auto& f : done->failures) failures.push_back(std::move(f));
    delete_events::Progress progress{run.delete_id, plan.account_context_id, plan.bucket,
                                     deleted,       failures.size(),         total};
    // A false answer means no one is listening, so the remaining targets are not deleted. This
    // holds after the last chunk too: the run then ends as ChannelGone and sends no Done.
    if (!run.sink(DeleteEvent{std::move(progress)})) {
      outcome = Outcome::ChannelGone;
      break;
    }
  }

  // Gone from the registry before the page hears the end, so a cancel that follows the final
  // message finds nothing to stop.
  run.registry->remove(run.delete_id);
  switch (outcome) {
    case Outcome::Finished:
      QV_INFO(kEngineTarget, "delete finished", {"delete_id", run.delete_id},
              {"account_context_id", plan.account_context_id}, {"bucket", plan.bucket},
              {"mode", delete_mode_name(plan.mode)}, {"total", total}, {"deleted", deleted},
              {"failed", failures.size()});
      // The log line above has to come first, because `failures` is moved into the event here.
      run.sink(DeleteEvent{
          delete_events::Done{run.delete_id, plan.account_context_id, plan.bucket, deleted, std::move(failures)}});
      break;
    case Outcome::Stopped:
      // `stop_error` can be dereferenced because both places that set Stopped fill it first.
      QV_INFO(kEngineTarget, "delete stopped early", {"delete_id", run.delete_id},
              {"account_context_id", plan.account_context_id}, {"bucket", plan.bucket}, {"total", total},
              {"deleted", deleted}, {"failed", failures.size()}, {"kind", error_kind_name(*stop_error)});
      run.sink(DeleteEvent{delete_events::Failed{run.delete_id, plan.account_context_id, plan.bucket, deleted,
                                                 std::move(failures), std::move(*stop_error)}});
      break;
    case Outcome::ChannelGone:
      QV_DEBUG(kEngineTarget, "delete channel closed; stopped", {"delete_id", run.delete_id}, {"deleted", deleted});
      break;
  }
}

}  // namespace qv::core::deletion
