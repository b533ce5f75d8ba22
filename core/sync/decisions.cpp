/*
 * Classifies the local file and the listed object of one path against its baseline entry, looks
 * the pair up in a table that depends on the job's direction, and turns the verdict into a
 * decision. Both entry points take the same route: side states, then verdict_against, then
 * decision_for, which plans an action where the verdict calls for one. They differ only where the
 * local file no longer matches its entry by size and time: the unread one returns empty, and the
 * coroutine hashes the file. Nothing is kept between calls.
 */
#include "core/sync/decisions.hpp"
#include "core/transfer/etag/etag.hpp"

#include <utility>

namespace qv::core::sync {

namespace {

using D = SyncDirection;
using S = SideState;
using V = Verdict;

// One row of the table: the verdict for Upload, Download and TwoWay jobs.
struct Row {
  V upload;
  V download;
  V two_way;
};

// Picks the job's column from a row. The row is written in the order Upload, Download, TwoWay, so
// swapping entries at a call changes a job's behaviour without a compile error.
V pick(const Row& r, D d) noexcept {
  switch (d) {
    case D::Upload:
      return r.upload;
    case D::Download:
      return r.download;
    case D::TwoWay:
      return r.two_way;
  }
  return r.two_way;
}

}  // namespace

Verdict sync_verdict(SideState local, SideState remote, SyncDirection direction) noexcept {
  // One side in either state is enough, because the deciding functions derive both sides from the
  // same baseline pointer: without an entry neither can be Unchanged, Changed or Gone.
  const bool fresh = local == S::Absent || local == S::New || remote == S::Absent || remote == S::New;
  if (fresh) {
    // No baseline entry: a file present on both sides is always compared, never blindly sent.
    const bool l = local == S::New;
    const bool r = remote == S::New;
    if (l && r) return V::Conflict;
    // Only the object exists. An Upload job does not write locally, so it keeps quiet; the other
    // two fetch it.
    if (r) return pick({V::Keep, V::DownloadNew, V::DownloadNew}, direction);
    if (l) return pick({V::UploadNew, V::Keep, V::UploadNew}, direction);
    return V::Keep;
  }
  // From here the path has an entry, and the inner default arms stand for a remote side that is
  // Gone.
  switch (local) {
    case S::Unchanged:
      switch (remote) {
        case S::Unchanged:
          return V::Keep;
        case S::Changed:
          return pick({V::Diverged, V::DownloadReplace, V::DownloadReplace}, direction);
        default:
          // The object is gone and the file untouched. An Upload job does not send the file again,
          // while the others report the deletion and leave the file in place.
          return pick({V::Keep, V::DeletedLocally, V::DeletedLocally}, direction);
      }
    case S::Changed:
      switch (remote) {
        case S::Unchanged:
          return pick({V::UploadReplace, V::Diverged, V::UploadReplace}, direction);
        case S::Changed:
          return V::Conflict;
        default:
          // UploadNew and not UploadReplace: with the object gone there is no version to replace,
          // and the executor then sends on condition that nothing is recorded at the key.
          return pick({V::UploadNew, V::Diverged, V::UploadNew}, direction);
      }
    default:  // Gone
      switch (remote) {
        case S::Unchanged:
          return pick({V::DeletedLocally, V::Keep, V::DeletedLocally}, direction);
        case S::Changed:
          // The file is gone, so the download is planned as new; a replacing one would need the
          // local record that the executor checks for.
          return pick({V::Diverged, V::DownloadNew, V::DownloadNew}, direction);
        default:
          return V::Forget;
      }
  }
}

// An entry that holds no remote ETag gives Changed for any listed object; verdict_against handles
// that case before the table is asked.
SideState remote_side(const ListedObjectRecord* remote, const BaselineEntry* base) noexcept {
  if (!base) return remote ? S::New : S::Absent;
  if (!remote) return S::Gone;
  if (transfer::etag::same_present(remote->etag, base->remote_etag)) return S::Unchanged;
  return S::Changed;
}

namespace {

// Two unknown times do not count as equal. A file of 10 bytes on both sides whose time differs by
// one nanosecond does not match either, and so has to be hashed.
bool same_size_and_time(std::uint64_t size, const std::optional<std::int64_t>& modified,
                        const BaselineEntry& base) noexcept {
  return modified && base.local_mtime_nanos && size == base.local_size && *modified == *base.local_mtime_nanos;
}

}  // namespace

bool local_matches_baseline(const WalkedFile& local, const BaselineEntry& base) noexcept {
  return same_size_and_time(local.size, local.modified, base);
}

bool local_matches_baseline(const LocalFileRecord& local, const BaselineEntry& base) noexcept {
  return same_size_and_time(local.size, local.modified, base);
}

}  // namespace qv::core::sync

namespace qv::core::sync {

namespace {

// The flag says whether an existing version is replaced. The default arm is meant for Conflict
// alone, as decision_for has already returned for the verdicts that plan nothing.
SyncActionKind kind_of(Verdict v, SyncDirection direction) {
  switch (v) {
    case V::UploadNew:
      return SyncActionKind::upload(false);
    case V::UploadReplace:
      return SyncActionKind::upload(true);
    case V::DownloadNew:
      return SyncActionKind::download(false);
    case V::DownloadReplace:
      return SyncActionKind::download(true);
    default:
      return SyncActionKind::conflict(direction);
  }
}

// The table's verdict, except for a remote side the baseline keeps no version of while a listed
// ETag stands there (the upload that made the entry never learnt its object's ETag): the listing
// settles it by comparing the content, as for a file and an object both new.
Verdict verdict_against(SideState local, SideState remote_state, const ListedObjectRecord* remote,
                        const BaselineEntry* base, SyncDirection direction) noexcept {
  // Without this, an unchanged file in a TwoWay job would get DownloadReplace although the object
  // may hold the same bytes. A local side that is Gone has nothing to compare and stays with the
  // table.
  if (remote_state == S::Changed && base && !base->remote_etag && remote && remote->etag &&
      (local == S::Unchanged || local == S::Changed)) {
    return V::Conflict;
  }
  return sync_verdict(local, remote_state, direction);
}

// Must name the same verdicts that decision_for returns early for: the unread path uses it to
// choose whether to build the local record.
bool is_action(Verdict v) noexcept {
  return v != V::Keep && v != V::Forget && v != V::Diverged && v != V::DeletedLocally;
}

// What the table's verdict makes of the path, with the digests the decision computed (if any);
// `record` is the local file's whole record, given whenever the verdict is an action and the
// file exists.
SyncDecision decision_for(const DecisionView& view, Verdict verdict, const ContentHashes* hashes, bool refresh,
                          const LocalFileRecord* record) {
  switch (verdict) {
    case V::Keep:
      // Refresh is set only after a hash equal to the entry's, so the entry, the file and the
      // digests are all present here. The remote fields stay as they were in the entry.
      if (refresh) {
        BaselineEntry entry = *view.base;
        entry.local_size = view.local->size;
        entry.local_mtime_nanos = view.local->modified;
        entry.local_hash = hashes->sha256;
        return SyncDecision(DecideSet{std::move(entry)});
      }
      return SyncDecision(DecideKeep{});
    case V::Forget:
      return SyncDecision(DecideForget{});
    case V::Diverged:
      return SyncDecision(DecideDiverged{});
    case V::DeletedLocally:
      return SyncDecision(DecideDeletedLocally{});
    default:
      break;
  }
  SyncActionView action;
  action.remote = view.remote;
  action.prefix = view.prefix;
  action.relative_key = view.path;
  action.local = record;
  action.baseline = view.base;
  action.hashes = hashes;
  auto planned = plan_sync_action(action, kind_of(verdict, view.direction));
  // A plan that fails becomes the path's decision, carrying the error.
  if (!planned) return SyncDecision(std::move(planned.error()));
  return SyncDecision(DecideAction{std::move(*planned)});
}

}  // namespace

std::optional<SyncDecision> decide_sync_path_unread(const DecisionView& view) {
  SideState local_state = view.local ? S::New : S::Absent;
  if (view.base) {
    if (!view.local)
      local_state = S::Gone;
    else if (local_matches_baseline(*view.local, *view.base))
      local_state = S::Unchanged;
    else
      return std::nullopt;
  }
  const Verdict verdict =
      verdict_against(local_state, remote_side(view.remote, view.base), view.remote, view.base, view.direction);
  // The null record is enough here, since decision_for reads it only when it plans an action.
  if (!view.local || !is_action(verdict)) return decision_for(view, verdict, nullptr, false, nullptr);
  const LocalFileRecord record =
      walked_file_record(view.folder ? *view.folder : std::filesystem::path(), view.path, *view.local);
  return decision_for(view, verdict, nullptr, false, &record);
}

boost::asio::awaitable<SyncDecision> decide_sync_path(DecisionInput input) {
  const BaselineEntry* base = input.base ? &*input.base : nullptr;
  const LocalFileRecord* local = input.local ? &*input.local : nullptr;
  const ListedObjectRecord* remote = input.remote ? &*input.remote : nullptr;

  SideState local_state = local ? S::New : S::Absent;
  std::optional<ContentHashes> hashes;
  bool refresh = false;
  if (base) {
    if (!local) {
      local_state = S::Gone;
    } else if (local_matches_baseline(*local, *base)) {
      local_state = S::Unchanged;
    } else {
      std::expected<ContentHashes, CoreError> hashed;
      hashed = co_await hash_sync_file(local->path, local->identity);
      if (!hashed) co_return SyncDecision(std::move(hashed.error()));
      // A file merely touched, with a new time but the same SHA-256, counts as Unchanged and has
      // its entry refreshed, so the next pass can match it without reading. An entry without a
      // stored hash always gives Changed.
      if (base->local_hash && *base->local_hash == hashed->sha256) {
        local_state = S::Unchanged;
        refresh = true;
      } else {
        local_state = S::Changed;
      }
      // Kept for a changed file too, so that a conflict action can reuse the digests instead of
      // reading the file again.
      hashes = std::move(*hashed);
    }
  }
  const SideState remote_state = remote_side(remote, base);
  const Verdict verdict = verdict_against(local_state, remote_state, remote, base, input.direction);
  std::optional<WalkedFile> walked;
  // The view only borrows this value, so it has to outlive the call below. An action still carries
  // the caller's full record.
  if (local) walked = WalkedFile{local->size, local->modified, local->identity};
  const DecisionView view{input.path, input.prefix, input.direction, walked ? &*walked : nullptr, remote, base};
  co_return decision_for(view, verdict, hashes ? &*hashes : nullptr, refresh, local);
}

}  // namespace qv::core::sync
