#include "core/sync/executor.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/sync/conflict_names.hpp"
#include "core/sync/hashing.hpp"
#include "core/sync/local_checks.hpp"
#include "core/sync/walk_entry.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/common/ascii.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/layout.hpp"
#include "core/transfer/evidence/part_sizes.hpp"
#include "core/transfer/paths/paths.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kCycleTarget = "quorvane_core::sync::cycle";
constexpr std::string_view kContentTarget = "quorvane_core::sync::content";
const qv::aws::CallOptions kOneCall{.client_retry = false, .on_body_read = {}};

using Outcome = std::expected<SyncActionOutcome, CoreError>;

std::int64_t floor_millis(std::int64_t nanos) {
  std::int64_t q = nanos / 1000000;
  if (nanos % 1000000 < 0) --q;
  return q;
}

// The file read back at a download's destination is the one the engine placed there.
bool as_placed(const LocalFileState& now, const std::optional<transfer::PlacedFile>& placed) {
  if (!placed || !now.modified) return false;
  return now.identity.device == placed->device && now.identity.inode == placed->inode && now.size == placed->size &&
         *now.modified == placed->modified_nanos;
}

// Whether the file's own multipart ETag for one of `part_sizes` is `etag`, from one read of it.
boost::asio::awaitable<std::expected<bool, CoreError>> parts_match(LocalFileRecord local, std::string etag,
                                                                   std::vector<std::uint64_t> part_sizes) {
  using Result = std::expected<bool, CoreError>;
  if (part_sizes.empty()) co_return Result(false);
  std::expected<std::vector<std::string>, CoreError> etags;
  auto hashing = multipart_etags_of_file(local.path, local.identity, std::move(part_sizes));
  etags = co_await std::move(hashing);
  if (!etags) co_return Result(std::unexpected(std::move(etags.error())));
  for (const std::string& own : *etags)
    if (transfer::etag::same(own, etag)) co_return Result(true);
  co_return Result(false);
}

// A multipart object of `parts` parts with no whole-object checksum: the local file's ETag for
// the object's part size is worked out and compared. The part size is the one the service
// states (learn_part_layout); where it states none (RGW), the part sizes that tools write in and
// that give the listed part count are tried (this program's own first:
// multipart_part_size_candidates). Only a match decides; an object
// stitched from parts of other sizes cannot be told apart from other bytes.
boost::asio::awaitable<std::expected<ContentVerdict, CoreError>> compare_by_parts(SyncActionSharedPtr context,
                                                                                  LocalFileRecord local,
                                                                                  ListedObjectRecord remote,
                                                                                  std::uint64_t parts) {
  using Result = std::expected<ContentVerdict, CoreError>;
  std::expected<transfer::LearnedLayout, CoreError> learned;
  auto asking = transfer::learn_part_layout(transfer::LayoutQuestion{context->client.client, context->bucket,
                                                                     remote.key, remote.etag, std::nullopt,
                                                                     context->client.region, remote.size});
  learned = co_await std::move(asking);
  if (!learned) co_return Result(std::unexpected(std::move(learned.error())));
  if (learned->head &&
      transfer::etag_not_md5(learned->head->server_side_encryption, learned->head->sse_customer_algorithm)) {
    QV_DEBUG(kContentTarget, "a sync conflict candidate's parts cannot be matched; keeping both copies");
    co_return Result(ContentVerdict::Undecided);
  }
  // The stated uniform layout, else the sizes tools use (the stated part 1 first); a stated layout
  // of differing part sizes is not hashed here.
  std::vector<std::uint64_t> sizes;
  if (learned->layout) {
    sizes = learned->layout->part_sizes;
  } else {
    sizes = multipart_part_size_candidates(remote.size, parts);
    if (learned->first_part) {
      std::erase(sizes, *learned->first_part);
      if (transfer::makes_count(remote.size, parts, *learned->first_part))
        sizes.insert(sizes.begin(), *learned->first_part);
    }
  }
  if (sizes.empty()) {
    QV_DEBUG(kContentTarget, "a sync conflict candidate's parts cannot be matched; keeping both copies");
    co_return Result(ContentVerdict::Undecided);
  }
  std::expected<bool, CoreError> matched;
  auto matching = parts_match(local, *remote.etag, std::move(sizes));
  matched = co_await std::move(matching);
  if (!matched) co_return Result(std::unexpected(std::move(matched.error())));
  if (*matched) co_return Result(ContentVerdict::Same);
  QV_DEBUG(kContentTarget, "a sync conflict candidate's parts differ from the file; keeping both copies");
  co_return Result(ContentVerdict::Undecided);
}

// The time a conflict copy is stamped with: the kept version's own (the object's LastModified,
// the file's modification time), so that a pass that starts over after a kill names the same
// copy and its transfer again and resumes it; the pass's start for a version without one.
std::int64_t version_stamp_ms(const std::optional<std::chrono::system_clock::time_point>& at, std::int64_t fallback) {
  if (!at) return fallback;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  return ms < 0 ? fallback : ms;
}
std::int64_t version_stamp_ms(const std::optional<std::int64_t>& modified_nanos, std::int64_t fallback) {
  return modified_nanos ? floor_millis(*modified_nanos) : fallback;
}

// Whether the file holds the bytes of an object of its size with `etag`: a plain MD5 ETag equal
// to its MD5, or a multipart one equal to its own for a part size that gives that many parts.
// A file that cannot be read holds nothing.
boost::asio::awaitable<bool> file_has_etag(LocalFileRecord file, std::string etag) {
  if (transfer::etag::is_plain_md5(etag)) {
    std::expected<ContentHashes, CoreError> hashes;
    auto hashing = hash_sync_file(file.path, file.identity);
    hashes = co_await std::move(hashing);
    co_return hashes&& transfer::etag::same(hashes->md5, etag);
  }
  const std::optional<std::uint64_t> parts =
      transfer::etag::is_multipart_form(etag) ? transfer::etag::part_count(etag) : std::nullopt;
  if (!parts) co_return false;
  std::expected<bool, CoreError> matched;
  auto matching = parts_match(file, etag, multipart_part_size_candidates(file.size, *parts));
  matched = co_await std::move(matching);
  co_return matched&&* matched;
}

// At most this many earlier copies of one path are read to find the version to keep among them.
constexpr std::size_t kMaxEarlierCopiesRead = 8;

// A conflict copy an earlier pass made beside `path` (any stamp, side Remote) that holds the
// listed object's bytes: a kill after its transfer, before the pass recorded it, leaves one.
boost::asio::awaitable<std::optional<std::filesystem::path>> earlier_local_copy(std::filesystem::path path,
                                                                                ListedObjectRecord remote) {
  if (!remote.etag) co_return std::nullopt;
  std::optional<std::vector<LocalFileRecord>> found;
  try {
    auto looking = qv::rt::spawn_blocking([path, size = remote.size] {
      std::vector<LocalFileRecord> out;
      const std::string base = path.filename().native();
      std::error_code ec;
      std::filesystem::directory_iterator it(path.parent_path(), ec);
      for (; !ec && it != std::filesystem::directory_iterator() && out.size() < kMaxEarlierCopiesRead;
           it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!is_conflict_copy_name(base, name, ConflictSide::Remote)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != size)
          continue;
        out.push_back(LocalFileRecord{it->path(), size, std::nullopt, FileIdentity{st.st_dev, st.st_ino}});
      }
      return out;
    });
    found = co_await std::move(looking);
  } catch (const std::exception& e) {
    qv::rt::rethrow_if_cancelled(e);
  }
  if (!found) co_return std::nullopt;
  for (const LocalFileRecord& copy : *found) {
    bool same = false;
    auto checking = file_has_etag(copy, *remote.etag);
    same = co_await std::move(checking);
    if (same) co_return copy.path;
  }
  co_return std::nullopt;
}

// A conflict copy's object in the bucket.
struct RemoteCopy {
  std::string key;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
};

// A conflict copy an earlier pass sent beside `key` (any stamp, side Local) that holds the local
// file's bytes. One page of the listing below the copies' common start is looked at.
boost::asio::awaitable<std::expected<std::optional<RemoteCopy>, CoreError>> earlier_remote_copy(
    SyncActionSharedPtr context, std::string key, LocalFileRecord local, ContentHashes digests) {
  using Result = std::expected<std::optional<RemoteCopy>, CoreError>;
  const std::size_t slash = key.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
  const std::string name = key.substr(dir.size());
  ConflictNameCandidates names = conflict_copy_name(name, ConflictSide::Local, context->started_at_ms);
  const std::string first = next_conflict_name(names).value_or(std::string());
  // The stem as a copy's name begins, cut to a whole character of at most 64 bytes.
  std::size_t cut =
      std::min<std::size_t>(first.size() - std::min(first.size(), names.suffix.size() + names.ext.size() + 1), 64);
  while (cut > 0 && cut < first.size() && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
  aws::s3::ListObjectsV2Input in;
  in.bucket = context->bucket;
  in.prefix = dir + first.substr(0, cut);
  std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> page;
  auto listing = context->client.client->list_objects_v2(std::move(in));
  page = co_await std::move(listing);
  if (!*page)
    co_return Result(std::unexpected(
        classify("ListObjectsV2", page->error(), context->bucket, std::nullopt, context->client.region)));
  for (const auto& object : (**page).contents) {
    if (!object.key.starts_with(dir) || object.key.find('/', dir.size()) != std::string::npos) continue;
    if (object.size != local.size || !object.etag) continue;
    if (!is_conflict_copy_name(name, std::string_view(object.key).substr(dir.size()), ConflictSide::Local)) continue;
    bool same = false;
    if (transfer::etag::is_plain_md5(*object.etag)) {
      same = transfer::etag::same(*object.etag, digests.md5);
    } else {
      auto checking = file_has_etag(local, *object.etag);
      same = co_await std::move(checking);
    }
    if (same) co_return Result(RemoteCopy{object.key, object.etag, object.size});
  }
  co_return Result(std::nullopt);
}

// At most this many pages of keys are listed to find a free conflict-copy key: the 1000
// candidates of one stamp and a few other keys that begin as they do.
constexpr int kMaxCopyKeyPages = 3;

// The first conflict-copy key beside `key` (side Local, stamped `at_ms`) that the bucket does
// not hold, as find_free_conflict_path looks beside a local file: the keys that begin as every
// candidate does are listed, and the first candidate not among them is taken. The create-only
// upload still refuses one taken meanwhile. Conflict {target: the name}
// kNoFreeConflictNameMessage when every candidate is taken (or more keys begin as they do than
// the pages looked at hold).
boost::asio::awaitable<std::expected<std::string, CoreError>> free_conflict_copy_key(SyncActionSharedPtr context,
                                                                                     std::string key,
                                                                                     std::int64_t at_ms) {
  using Result = std::expected<std::string, CoreError>;
  const std::size_t slash = key.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
  const std::string name = key.substr(dir.size());
  std::vector<std::string> candidates;
  ConflictNameCandidates names = conflict_copy_name(name, ConflictSide::Local, at_ms);
  while (auto next = next_conflict_name(names)) candidates.push_back(std::move(*next));
  if (candidates.empty())
    co_return Result(std::unexpected(
        CoreError(errors::Conflict{.target = name, .message = std::string(kNoFreeConflictNameMessage)})));
  // The start every candidate shares, cut to a whole character.
  std::size_t common = 0;
  const std::string& first = candidates.front();
  const std::string& last = candidates.back();
  while (common < first.size() && common < last.size() && first[common] == last[common]) ++common;
  while (common > 0 && common < first.size() && (static_cast<unsigned char>(first[common]) & 0xC0) == 0x80) --common;
  std::set<std::string> taken;
  std::optional<std::string> token;
  bool complete = false;
  for (int page_number = 0; page_number < kMaxCopyKeyPages && !complete; ++page_number) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = context->bucket;
    in.prefix = dir + first.substr(0, common);
    in.continuation_token = token;
    std::optional<aws::Outcome<aws::s3::ListObjectsV2Result>> page;
    auto listing = context->client.client->list_objects_v2(std::move(in));
    page = co_await std::move(listing);
    if (!*page)
      co_return Result(std::unexpected(
          classify("ListObjectsV2", page->error(), context->bucket, std::nullopt, context->client.region)));
    for (const auto& object : (**page).contents)
      if (object.key.starts_with(dir)) taken.insert(object.key.substr(dir.size()));
    token = (**page).next_continuation_token;
    complete = !(**page).is_truncated || !token;
  }
  for (const std::string& candidate : candidates) {
    if (taken.contains(candidate)) continue;
    // A key past the last one listed may be taken without being seen.
    if (!complete && !taken.empty() && candidate > *taken.rbegin()) break;
    co_return Result(dir + candidate);
  }
  co_return Result(
      std::unexpected(CoreError(errors::Conflict{.target = name, .message = std::string(kNoFreeConflictNameMessage)})));
}

SyncActionOutcome pass_on(SyncUploadOutcome sent) {
  if (auto* s = std::get_if<SyncSent>(&sent)) return std::move(*s);
  return std::move(std::get<SyncChanged>(sent));
}

boost::asio::awaitable<Outcome> run_upload(SyncAction action, SyncActionSharedPtr context) {
  transfer::RecordedState condition = transfer::RecordedNothing{};
  if (action.kind.replace) {
    if (!action.baseline || !action.baseline->remote_etag)
      co_return Outcome(std::unexpected(internal_error(kNoReplacedVersionMessage)));
    condition = transfer::RecordedObject{*action.baseline->remote_etag};
  }
  if (!action.local) co_return Outcome(std::unexpected(internal_error(kNoUploadFileMessage)));
  LocalFileRecord local = *action.local;
  std::string key = action.key;
  std::expected<SyncUploadOutcome, CoreError> sent;
  auto sending =
      sync_upload_source(context, std::move(action), std::move(local), std::move(key), std::move(condition), false);
  sent = co_await std::move(sending);
  if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
  co_return Outcome(pass_on(std::move(*sent)));
}

transfer::SyncDownloadRequest download_request(const SyncActionShared& context, const ListedObjectRecord& remote,
                                               transfer::RecordedState condition, std::filesystem::path destination,
                                               std::optional<std::filesystem::path> conflict_copy) {
  return transfer::SyncDownloadRequest{std::move(condition), context.client,           context.bucket,
                                       remote.key,           context.folder,           std::move(destination),
                                       remote.etag,          std::move(conflict_copy), remote.size,
                                       remote.last_modified, context.placement};
}

boost::asio::awaitable<Outcome> run_download(SyncAction action, SyncActionSharedPtr context, std::string sync_key) {
  if (!action.remote) co_return Outcome(std::unexpected(internal_error(kNoDownloadObjectMessage)));
  transfer::RecordedState condition = transfer::RecordedNothing{};
  if (action.kind.replace) {
    if (!action.baseline) co_return Outcome(std::unexpected(internal_error(kNoReplacedVersionMessage)));
    if (!action.local) co_return Outcome(std::unexpected(internal_error(kNoReplacedFileMessage)));
    std::optional<std::int64_t> modified_ms;
    if (action.local->modified) modified_ms = floor_millis(*action.local->modified);
    std::optional<transfer::LocalFileId> identity;
    if (action.local->identity)
      identity = transfer::LocalFileId{action.local->identity->device, action.local->identity->inode};
    condition = transfer::RecordedFile{action.local->size, modified_ms, identity};
  }
  auto destination = local_path_for_sync_key(context->folder, sync_key);
  if (!destination) co_return Outcome(std::unexpected(std::move(destination.error())));
  std::expected<std::filesystem::path, CoreError> copy_path;
  auto finding = find_free_conflict_path(*destination, ConflictSide::Remote,
                                         version_stamp_ms(action.remote->last_modified, context->started_at_ms));
  copy_path = co_await std::move(finding);
  if (!copy_path) co_return Outcome(std::unexpected(std::move(copy_path.error())));

  const ListedObjectRecord remote = *action.remote;
  std::expected<transfer::SyncDownloadResult, CoreError> done;
  auto downloading =
      context->transfers->download(download_request(*context, remote, std::move(condition), *destination, *copy_path));
  done = co_await std::move(downloading);
  if (!done) co_return Outcome(std::unexpected(std::move(done.error())));

  if (done->kept_as_conflict_copy) {
    co_return Outcome(SyncConflictKept{conflict_entry_values(action.baseline, remote, context->started_at_ms),
                                       std::nullopt, sync_display_path(context->folder, *copy_path), done->size});
  }
  if (context->hooks && context->hooks->after_placed) context->hooks->after_placed(*destination);

  SyncSent sent;
  sent.values.remote_etag = remote.etag;
  sent.values.remote_size = remote.size;
  sent.values.synced_at = context->started_at_ms;
  if (action.baseline) sent.values.extra = action.baseline->extra;
  sent.engine_value = done->size;
  // The file is read back by its name, so a program may have written it since the engine put it
  // there: the local side is recorded only for the file as placed, hashed with no change around
  // it; otherwise the entry keeps only the remote side and the next pass sees a local change.
  std::expected<std::optional<LocalFileState>, CoreError> state;
  auto reading = local_file_state(*destination);
  state = co_await std::move(reading);
  if (!state) co_return Outcome(std::unexpected(std::move(state.error())));
  // No file by its name: it went in through the folder the cycle holds, and the path shows that
  // folder no more (its drive pulled since) or a program took the file away. It was placed all
  // the same; only its remote side is recorded, and the next pass looks at the path afresh.
  if (!*state) {
    QV_DEBUG(kCycleTarget, "a downloaded file is not at its path any more; recording its remote side only");
    co_return Outcome(std::move(sent));
  }
  if (!as_placed(**state, done->placed)) co_return Outcome(std::move(sent));
  std::expected<ContentHashes, CoreError> hashes;
  auto hashing = hash_sync_file(*destination, (*state)->identity);
  hashes = co_await std::move(hashing);
  if (!hashes) co_return Outcome(std::unexpected(std::move(hashes.error())));
  std::expected<std::optional<LocalFileState>, CoreError> after;
  auto rereading = local_file_state(*destination);
  after = co_await std::move(rereading);
  if (!after) co_return Outcome(std::unexpected(std::move(after.error())));
  if (!*after || **after != **state) co_return Outcome(std::move(sent));
  sent.values.local_size = (*state)->size;
  sent.values.local_mtime_nanos = (*state)->modified;
  sent.values.local_hash = std::move(hashes->sha256);
  co_return Outcome(std::move(sent));
}

// The downloaded copy of a two-way conflict goes up under its own key; a failure only logs.
boost::asio::awaitable<std::optional<SyncKeptCopy>> upload_conflict_copy(SyncActionSharedPtr context,
                                                                         std::filesystem::path copy_path,
                                                                         std::string conflict_path) {
  auto failed = [](const CoreError& e) {
    QV_WARN(kCycleTarget, "a sync conflict copy was kept locally but could not be uploaded",
            {"kind", error_kind_name(e)});
    return std::optional<SyncKeptCopy>();
  };
  std::expected<std::optional<LocalFileState>, CoreError> state;
  auto reading = local_file_state(copy_path);
  state = co_await std::move(reading);
  if (!state) co_return failed(state.error());
  if (!*state) co_return std::nullopt;
  auto key = transfer::key_from_local_path(context->prefix, std::filesystem::path(conflict_path));
  if (!key) co_return failed(key.error());
  // The copy is held while it is hashed and sent, like any other upload of a sync file.
  std::optional<std::expected<FileGuardPtr, ProbeRefused>> probed;
  try {
    auto probing = qv::rt::spawn_blocking(
        [copy_path, identity = (*state)->identity] { return open_walked_file(copy_path, identity); });
    probed = co_await std::move(probing);
  } catch (const std::exception& e) {
    if (qv::rt::is_cancellation(e)) throw;
  }
  if (!probed) co_return failed(internal_error(kSourceOpenFailedMessage));
  if (!*probed) co_return failed(probed->error().error ? *probed->error().error : replaced_file_error(copy_path));
  FileGuardPtr guard = std::move(**probed);
  std::expected<ContentHashes, CoreError> hashes;
  auto hashing = hash_guarded_file(guard);
  hashes = co_await std::move(hashing);
  if (!hashes) co_return failed(hashes.error());
  const LocalFileState& held = guard->state();
  transfer::SourceIdentity identity{held.size, held.modified,
                                    transfer::file_id_fingerprint(held.identity.device, held.identity.inode)};
  transfer::SyncUploadRequest request{transfer::RecordedNothing{},
                                      context->client,
                                      context->bucket,
                                      *key,
                                      copy_path,
                                      (*state)->size,
                                      transfer::HeldUploadSource{guard->fd(), guard, identity}};
  std::expected<transfer::SyncUploadResult, CoreError> done;
  auto sending = context->transfers->upload(std::move(request));
  done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  SyncKeptCopy copy;
  copy.sync_key = std::move(conflict_path);
  copy.values.local_size = (*state)->size;
  copy.values.remote_size = (*state)->size;
  copy.values.local_mtime_nanos = (*state)->modified;
  copy.values.local_hash = std::move(hashes->sha256);
  copy.values.remote_etag = done->etag;
  copy.values.synced_at = context->started_at_ms;
  co_return copy;
}

boost::asio::awaitable<Outcome> run_conflict(SyncAction action, SyncActionSharedPtr context, std::string sync_key) {
  if (!action.local) co_return Outcome(std::unexpected(internal_error(kNoUploadFileMessage)));
  if (!action.remote) co_return Outcome(std::unexpected(internal_error(kNoDownloadObjectMessage)));
  const LocalFileRecord local = *action.local;
  const ListedObjectRecord remote = *action.remote;
  ContentHashes digests;
  if (action.hashes) {
    digests = clone_content_hashes(*action.hashes);
  } else {
    std::expected<ContentHashes, CoreError> hashed;
    auto hashing = hash_sync_file(local.path, local.identity);
    hashed = co_await std::move(hashing);
    if (!hashed) co_return Outcome(std::unexpected(std::move(hashed.error())));
    digests = std::move(*hashed);
  }
  std::expected<ContentVerdict, CoreError> verdict;
  auto comparing = compare_conflict_content(context, local, digests, remote);
  verdict = co_await std::move(comparing);
  if (!verdict) co_return Outcome(std::unexpected(std::move(verdict.error())));

  if (*verdict == ContentVerdict::Same) {
    SyncAdopted adopted;
    adopted.values.local_size = local.size;
    adopted.values.local_mtime_nanos = local.modified;
    adopted.values.local_hash = digests.sha256;
    adopted.values.remote_etag = remote.etag;
    adopted.values.remote_size = remote.size;
    adopted.values.synced_at = context->started_at_ms;
    if (action.baseline) adopted.values.extra = action.baseline->extra;
    co_return Outcome(std::move(adopted));
  }

  const SyncDirection direction = action.kind.direction;
  if (direction == SyncDirection::Upload) {
    std::expected<std::optional<RemoteCopy>, CoreError> earlier;
    auto looking = earlier_remote_copy(context, action.key, local, digests);
    earlier = co_await std::move(looking);
    if (!earlier) co_return Outcome(std::unexpected(std::move(earlier.error())));
    if (*earlier) {
      // Kept already: the entry the copy's upload would have given (sync_upload_source).
      SyncEntryValues entry;
      entry.local_size = local.size;
      entry.local_mtime_nanos = local.modified;
      entry.local_hash = digests.sha256;
      if (action.baseline) entry.extra = action.baseline->extra;
      if (action.baseline && action.baseline->remote_etag) {
        entry.remote_etag = action.baseline->remote_etag;
        entry.remote_size = action.baseline->remote_size;
      } else {
        entry.remote_etag = (*earlier)->etag;
        entry.remote_size = (*earlier)->size;
      }
      entry.synced_at = context->started_at_ms;
      // A run killed once the service had completed the copy's upload left that upload's journal.
      auto dropping = context->transfers->drop_left_upload(transfer::SyncUploadLeftover{
          context->client.account_context_id, context->bucket, (*earlier)->key, local.path});
      co_await std::move(dropping);
      co_return Outcome(SyncConflictKept{std::move(entry), std::nullopt, std::move((*earlier)->key), 0});
    }
    std::expected<std::string, CoreError> free_key;
    auto finding =
        free_conflict_copy_key(context, action.key, version_stamp_ms(local.modified, context->started_at_ms));
    free_key = co_await std::move(finding);
    if (!free_key) co_return Outcome(std::unexpected(std::move(free_key.error())));
    std::string copy_key = std::move(*free_key);
    std::expected<SyncUploadOutcome, CoreError> sent;
    auto sending = sync_upload_source(context, std::move(action), local, copy_key, transfer::RecordedNothing{}, true);
    sent = co_await std::move(sending);
    if (!sent) co_return Outcome(std::unexpected(std::move(sent.error())));
    if (auto* s = std::get_if<SyncSent>(&*sent))
      co_return Outcome(SyncConflictKept{std::move(s->values), std::nullopt, std::move(copy_key), s->engine_value});
    co_return Outcome(std::move(std::get<SyncChanged>(*sent)));
  }

  auto path = local_path_for_sync_key(context->folder, sync_key);
  if (!path) co_return Outcome(std::unexpected(std::move(path.error())));
  std::optional<std::filesystem::path> earlier;
  auto looking = earlier_local_copy(*path, remote);
  earlier = co_await std::move(looking);
  if (earlier) {
    // Kept already; the copy is a file of the folder like any other, so its own path (and its
    // upload in a two-way job) is the pass's to decide.
    co_return Outcome(SyncConflictKept{conflict_entry_values(action.baseline, remote, context->started_at_ms),
                                       std::nullopt, sync_display_path(context->folder, *earlier), 0});
  }
  std::expected<std::filesystem::path, CoreError> copy_path;
  auto finding = find_free_conflict_path(*path, ConflictSide::Remote,
                                         version_stamp_ms(remote.last_modified, context->started_at_ms));
  copy_path = co_await std::move(finding);
  if (!copy_path) co_return Outcome(std::unexpected(std::move(copy_path.error())));
  std::expected<transfer::SyncDownloadResult, CoreError> done;
  auto downloading = context->transfers->download(
      download_request(*context, remote, transfer::RecordedNothing{}, *copy_path, std::nullopt));
  done = co_await std::move(downloading);
  if (!done) co_return Outcome(std::unexpected(std::move(done.error())));
  std::string conflict_path = sync_display_path(context->folder, *copy_path);
  SyncConflictKept kept{conflict_entry_values(action.baseline, remote, context->started_at_ms), std::nullopt,
                        conflict_path, done->size};
  if (direction == SyncDirection::TwoWay) {
    auto uploading = upload_conflict_copy(context, *copy_path, conflict_path);
    kept.copy = co_await std::move(uploading);
  }
  co_return Outcome(std::move(kept));
}

}  // namespace

SyncEntryValues conflict_entry_values(const std::optional<BaselineEntry>& baseline, const ListedObjectRecord& remote,
                                      std::int64_t started_at_ms) {
  SyncEntryValues v;
  if (baseline) {
    v.local_size = baseline->local_size;
    v.local_mtime_nanos = baseline->local_mtime_nanos;
    v.local_hash = baseline->local_hash;
    v.extra = baseline->extra;
  }
  v.remote_etag = remote.etag;
  v.remote_size = remote.size;
  v.synced_at = started_at_ms;
  return v;
}

std::string sync_display_path(const std::filesystem::path& folder, const std::filesystem::path& path) {
  if (auto key = sync_relative_key(folder, path)) return *key;
  const std::string name = path.filename().native();
  if (!name.empty()) return qv::json::to_valid_utf8(name);
  return std::string();
}

ContentHashes clone_content_hashes(const ContentHashes& hashes) { return ContentHashes{hashes.sha256, hashes.md5}; }

boost::asio::awaitable<std::expected<ContentVerdict, CoreError>> compare_conflict_content(SyncActionSharedPtr context,
                                                                                          LocalFileRecord local,
                                                                                          ContentHashes digests,
                                                                                          ListedObjectRecord remote) {
  using Result = std::expected<ContentVerdict, CoreError>;
  if (local.size != remote.size) co_return Result(ContentVerdict::Different);
  // A plain-MD5 ETag that is the content's MD5 settles it. One that is not settles it only when
  // the object's encryption leaves its ETag the MD5 of its bytes (not so with KMS or SSE-C).
  std::optional<std::string> listed_md5;
  if (remote.etag) listed_md5 = plain_md5_etag(*remote.etag);
  if (listed_md5 && transfer::etag::same(*listed_md5, digests.md5)) co_return Result(ContentVerdict::Same);
  aws::s3::HeadObjectInput in;
  in.bucket = context->bucket;
  in.key = remote.key;
  in.checksum_mode = true;
  std::expected<aws::s3::ObjectHead, CoreError> head;
  auto asking =
      head_object_classified(context->client.client, std::move(in), "HeadObject", context->client.region, kOneCall);
  head = co_await std::move(asking);
  if (!head) co_return Result(std::unexpected(std::move(head.error())));
  const bool md5_etags = !transfer::etag_not_md5(head->server_side_encryption, head->sse_customer_algorithm);
  if (listed_md5 && md5_etags) co_return Result(ContentVerdict::Different);
  if (head->content_length.value_or(0) != remote.size) co_return Result(ContentVerdict::Undecided);
  const auto checksum = transfer::pick_full_object_checksum(transfer::response_checksums(head->checksums), head->etag);
  if (!checksum) {
    // Only for the listed object itself: the head must show the listed multipart ETag.
    std::optional<std::uint64_t> parts;
    if (md5_etags && remote.etag && head->etag && transfer::etag::same(*head->etag, *remote.etag) &&
        transfer::etag::is_multipart_form(*remote.etag))
      parts = transfer::etag::part_count(*remote.etag);
    if (parts) {
      std::expected<ContentVerdict, CoreError> by_parts;
      auto comparing = compare_by_parts(context, local, remote, *parts);
      by_parts = co_await std::move(comparing);
      co_return by_parts;
    }
    QV_DEBUG(kContentTarget, "a sync conflict candidate carries no whole-object checksum; keeping both copies");
    co_return Result(ContentVerdict::Undecided);
  }
  std::expected<transfer::FileDigests, CoreError> file;
  auto hashing = digest_sync_file(local.path, local.identity, transfer::FileDigestSet{{checksum->algorithm}, false});
  file = co_await std::move(hashing);
  if (!file) co_return Result(std::unexpected(std::move(file.error())));
  co_return Result(file->checksums.front().value == checksum->value ? ContentVerdict::Same : ContentVerdict::Different);
}

boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> execute_sync_action(SyncAction action,
                                                                                        SyncActionSharedPtr context,
                                                                                        std::string sync_key,
                                                                                        rt::Permit permit) {
  Outcome out;
  switch (action.kind.type) {
    case SyncActionType::Upload: {
      auto running = run_upload(std::move(action), context);
      out = co_await std::move(running);
      break;
    }
    case SyncActionType::Download: {
      auto running = run_download(std::move(action), context, sync_key);
      out = co_await std::move(running);
      break;
    }
    case SyncActionType::Conflict: {
      auto running = run_conflict(std::move(action), context, sync_key);
      out = co_await std::move(running);
      break;
    }
  }
  permit.release();
  co_return out;
}

}  // namespace qv::core::sync
