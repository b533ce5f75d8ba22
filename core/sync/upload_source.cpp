#include "core/sync/upload_source.hpp"

#include <exception>

#include "core/transfer/etag/etag.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The walk's view of the file still holds for `now`.
bool same_file(const LocalFileState& now, std::uint64_t size, const std::optional<std::int64_t>& modified,
               const std::optional<FileIdentity>& identity) {
  if (now.size != size || now.modified != modified) return false;
  return !identity || now.identity == *identity;
}

// The first check's view still holds for `now`, its status-change time included: a program can
// rewrite the file and put its old modification time back, but cannot set that time back.
bool unchanged_since(const LocalFileState& now, const LocalFileState& before) {
  return same_file(now, before.size, before.modified, before.identity) && now.status_changed == before.status_changed;
}

SyncChanged changed(std::optional<SyncSentObject> sent = std::nullopt,
                    std::optional<CoreError> problem = std::nullopt) {
  return SyncChanged{std::move(sent), std::move(problem)};
}

}  // namespace

BaselineEntry to_baseline_entry(SyncEntryValues v) {
  return BaselineEntry{v.local_size,  v.local_mtime_nanos, std::move(v.local_hash), std::move(v.remote_etag),
                       v.remote_size, v.synced_at,         std::move(v.extra)};
}

std::optional<std::string> plain_md5_etag(std::string_view etag) {
  while (!etag.empty() && is_space(etag.front())) etag.remove_prefix(1);
  while (!etag.empty() && is_space(etag.back())) etag.remove_suffix(1);
  const auto md5 = transfer::etag::md5_of(etag);
  if (!md5) return std::nullopt;
  return transfer::etag::of_md5(*md5);
}

boost::asio::awaitable<std::expected<SyncUploadOutcome, CoreError>> sync_upload_source(
    SyncActionSharedPtr context, SyncAction action, LocalFileRecord local, std::string key,
    transfer::RecordedState condition, bool conflict_copy) {
  using Result = std::expected<SyncUploadOutcome, CoreError>;

  // 1. The file as the walk saw it, and settled.
  std::expected<std::optional<LocalFileState>, CoreError> first;
  auto checking = settled_local_file_state(local.path, context->clock);
  first = co_await std::move(checking);
  if (!first) co_return Result(std::unexpected(std::move(first.error())));
  if (!*first || !same_file(**first, local.size, local.modified, local.identity)) co_return Result(changed());
  const LocalFileState before = **first;
  if (context->hooks && context->hooks->before_hold) context->hooks->before_hold(local.path);

  // 2. Hold it: the walked file itself, with no writer.
  std::optional<std::expected<FileGuardPtr, ProbeRefused>> probed;
  try {
    auto probing = qv::rt::spawn_blocking(
        [path = local.path, identity = before.identity] { return probe_file_in_use(path, identity); });
    probed = co_await std::move(probing);
  } catch (const std::exception& e) {
    if (qv::rt::is_cancellation(e)) throw;
  }
  if (!probed) co_return Result(std::unexpected(internal_error(kSourceOpenFailedMessage)));
  if (!*probed) {
    if (probed->error().error) co_return Result(std::unexpected(std::move(*probed->error().error)));
    co_return Result(changed());
  }
  FileGuardPtr guard = std::move(**probed);
  if (!unchanged_since(guard->state(), before)) co_return Result(changed());
  if (context->hooks && context->hooks->before_send) context->hooks->before_send(local.path);

  // 3. The content's digests, read through the held descriptor when the pass has none.
  ContentHashes hashes;
  if (action.hashes) {
    hashes = *action.hashes;
  } else {
    std::expected<ContentHashes, CoreError> hashed;
    auto hashing = hash_guarded_file(guard);
    hashed = co_await std::move(hashing);
    if (!hashed) co_return Result(std::unexpected(std::move(hashed.error())));
    hashes = std::move(*hashed);
  }

  // 4. Send it through the held descriptor.
  transfer::SourceIdentity identity{before.size, before.modified,
                                    transfer::file_id_fingerprint(before.identity.device, before.identity.inode)};
  transfer::SyncUploadRequest request{std::move(condition),
                                      context->client,
                                      context->bucket,
                                      key,
                                      local.path,
                                      before.size,
                                      transfer::HeldUploadSource{guard->fd(), guard, identity}};
  std::expected<transfer::SyncUploadResult, CoreError> done;
  auto sending = context->transfers->upload(std::move(request));
  done = co_await std::move(sending);
  if (!done) co_return Result(std::unexpected(std::move(done.error())));

  // 5. What was stored. A file found changed after the request landed is sent again next time,
  // over the object it left.
  std::optional<SyncSentObject> sent;
  if (!conflict_copy) sent = SyncSentObject{done->etag, before.size};
  if (done->changed_after_landing) co_return Result(changed(std::move(sent)));

  // 6. A plain-MD5 ETag must be the content's MD5, unless the object's encryption makes its
  // ETag something else.
  if (done->etag && !done->etag_not_md5) {
    if (auto md5 = plain_md5_etag(*done->etag); md5 && !transfer::etag::same(*md5, hashes.md5)) {
      co_return Result(
          changed(std::move(sent),
                  CoreError(errors::Conflict{.target = key, .message = std::string(kChangedWhileUploadingMessage)})));
    }
  }

  // 7. Still the same file afterwards.
  std::expected<std::optional<LocalFileState>, CoreError> after;
  auto rechecking = settled_local_file_state(local.path, context->clock);
  after = co_await std::move(rechecking);
  if (!after) co_return Result(std::unexpected(std::move(after.error())));
  if (!*after || !unchanged_since(**after, before)) co_return Result(changed(std::move(sent)));

  // 8. Report.
  guard.reset();
  SyncSent out;
  out.values.local_size = (*after)->size;
  out.values.local_mtime_nanos = before.modified;
  out.values.local_hash = hashes.sha256;
  if (conflict_copy) {
    // The key's version stays: the remote side is the one the baseline last recorded, which the
    // file parted from. Without one (the file and the object met as both new), the version the
    // file went up as, the copy's: either way the next pass sees the key's object as another
    // version than the file's and reports it, instead of meeting the two as new once more.
    if (action.baseline && action.baseline->remote_etag) {
      out.values.remote_etag = action.baseline->remote_etag;
      out.values.remote_size = action.baseline->remote_size;
    } else if (done->etag) {
      out.values.remote_etag = done->etag;
      out.values.remote_size = before.size;
    } else if (action.remote) {
      out.values.remote_etag = action.remote->etag;
      out.values.remote_size = action.remote->size;
    }
  } else {
    out.values.remote_etag = done->etag;
    out.values.remote_size = before.size;
  }
  out.values.synced_at = context->started_at_ms;
  if (action.baseline) out.values.extra = action.baseline->extra;
  out.engine_value = done->size;
  co_return Result(std::move(out));
}

}  // namespace qv::core::sync
