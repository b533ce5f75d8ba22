/*
 * Turns a request to upload, download or copy into transfer rows and starts a job for each row
 * that can run. Each of the three entry points first checks the request, then builds a complete
 * plan, and only then creates rows, so a failure while planning queues nothing. Upload plans come
 * from granted files and from folder walks on the blocking pool, download plans from HeadObject
 * calls and paged listings, and copy plans ready-made from the plan store. A row is created by
 * enqueue_transfers before queue spawn is called with its id, and the caller gets the transfers
 * back in plan order.
 */
#include "core/transfer/queue/enqueue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "core/aws/head.hpp"
#include "core/aws/pager.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/error/io_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/paths/paths.hpp"
#include "core/transfer/queue/json.hpp"
#include "core/validate/validate.hpp"
#include "platform/fs/write.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

namespace stdfs = std::filesystem;
namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::queue";

CoreError overwrite_unconfirmed() {
  return invalid_input("overwriteConfirmed", "Overwriting requires explicit confirmation.");
}

struct PlannedUpload {
  std::string key;
  stdfs::path local_path;
  std::uint64_t size = 0;
};

// One folder still to be read. For the chosen folder /data/photos, its subfolder 2024 has the path
// /data/photos/2024, the relative path photos/2024, the names {2024} and depth 1. The names are
// what the folder is opened by; the two paths serve messages, local paths and keys.
struct FolderVisit {
  stdfs::path path;                // as the user sees it: the chosen folder's path and the names below it
  stdfs::path relative_path;       // from the chosen folder's parent, for the key
  std::vector<std::string> names;  // the folders below the chosen one that lead here
  std::uint64_t depth = 0;
};

// The folder whose contents were not all looked at, so an upload of it would be partial.
CoreError folder_cut_error(const stdfs::path& chosen, std::optional<std::uint64_t> depth_limit) {
  // File names are arbitrary bytes on disk, so the name is made valid UTF-8 before it goes into a
  // message.
  const std::string name = qv::json::to_valid_utf8(chosen.filename().string());
  if (depth_limit) {
    return invalid_input("sources",
                         fmt::format("The folder \"{}\" holds folders nested more than {} levels deep, so it was not "
                                     "queued. Upload a folder further down at a time.",
                                     name, *depth_limit));
  }
  return invalid_input("sources", fmt::format("The folder \"{}\" could not be read in full, so it was not queued. "
                                              "Check that everything in it can be read, then try again.",
                                              name));
}

// A folder of the walk that could not be opened. One that became a link since it was chosen or
// listed is refused as leading outside the choice; the rest as the file error they are.
CoreError walk_open_error(const qv::fs::IoError& error, const stdfs::path& shown) {
  // O_DIRECTORY | O_NOFOLLOW on a link gives ELOOP or ENOTDIR; the path only picks the text.
  struct stat st {};
  // ELOOP settles it alone, but ENOTDIR also comes when a plain file took the folder's place, so
  // lstat has to tell the two apart.
  const bool link = error.errno_value() == ELOOP ||
                    (error.errno_value() == ENOTDIR && ::lstat(shown.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  if (link) {
    QV_WARN(kTarget, "refused to upload through a link that replaced a folder", {"path", shown.string()});
    return path_rejected_error(shown.string(), PathRejectReason::OutsideGrant,
                               "That folder was replaced by a link, which could lead outside what was chosen. Pick "
                               "the folder again.");
  }
  return io_error_message(error, shown.string());
}

// Opens the folder `names` below `root`, one level at a time, never through a link.
std::expected<qv::fs::File, qv::fs::IoError> open_below(int root, const std::vector<std::string>& names) {
  // The duplicate gives current a descriptor of its own to close, so stepping down a level leaves
  // the caller's root open. With no names the duplicate itself is returned, which stands for the
  // chosen folder.
  qv::fs::File current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.is_open()) return std::unexpected(qv::fs::IoError::last());
  for (const std::string& name : names) {
    // One name per call, because O_NOFOLLOW guards only the last part of a path: opening "a/b" in
    // one go would follow a link at "a". Assigning next to current afterwards gives up the parent,
    // so the depth of the tree does not add open descriptors.
    qv::fs::File next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return std::unexpected(qv::fs::IoError::last());
    current = std::move(next);
  }
  return current;
}

// A folder's entries read through its descriptor (the descriptor stays the caller's).
class FolderEntries {
 public:
  explicit FolderEntries(int fd) {
    // closedir also closes the descriptor the stream was built on, so the stream gets a duplicate.
    // Duplicates share one read position, which does no harm here because the walk lists each
    // folder, the root included, once.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      dir_ = ::fdopendir(own);
      // fdopendir takes over the descriptor only when it succeeds, so after a failure it is still
      // ours to close.
      if (!dir_) ::close(own);
    }
  }
  ~FolderEntries() {
    if (dir_) ::closedir(dir_);
  }
  // A copy would close the same stream a second time.
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;
  bool is_open() const noexcept { return dir_ != nullptr; }
  // The next name other than "." and ".."; none at the end; a read failure is its errno.
  std::expected<std::optional<std::string>, int> next() {
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what makes the test below meaningful.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return std::unexpected(errno);
        return std::optional<std::string>();
      }
      // This view points into the stream's own buffer, which the next readdir may overwrite, so
      // the name is returned as a string of its own.
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      return std::optional<std::string>(std::string(name));
    }
  }

 private:
  DIR* dir_ = nullptr;
};

// Breadth-first over the chosen folder, appending its regular files to `plan`. Runs on the
// blocking pool; one listing open at a time. Every step goes through descriptors: each folder
// is opened level by level from the chosen one with O_NOFOLLOW and its entries are looked at
// with fstatat relative to it, so no link is ever followed, also one that replaces a folder
// during the walk. A folder deeper than the limit or an entry whose details cannot be read
// refuses the whole folder: a partial folder is never queued as if whole.
std::expected<void, CoreError> walk_upload_folder(const stdfs::path& chosen, const std::string& prefix,
                                                  const QueueLimits& limits, std::vector<PlannedUpload>& plan) {
  const qv::fs::File root(::open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.is_open()) return std::unexpected(walk_open_error(qv::fs::IoError::last(), chosen));
  std::deque<FolderVisit> visits;
  // The walk starts at depth 0 with no names. The relative path begins with the chosen folder's
  // own name, so that name becomes part of what the keys are built from.
  visits.push_back(FolderVisit{chosen, chosen.filename(), {}, 0});
  while (!visits.empty()) {
    // Taking from the front while subfolders go to the back gives the breadth-first order. Waiting
    // folders are held as names and not as open descriptors, so a wide tree does not use them up.
    FolderVisit visit = std::move(visits.front());
    visits.pop_front();
    // With a limit of 2, the chosen folder and two levels below it are read, and a folder at depth
    // 3 refuses the upload even if it is empty, because the test comes before it is opened.
    if (visit.depth > limits.max_upload_walk_depth) {
      QV_WARN(kTarget, "stopping an upload walk at the depth limit", {"depth", visit.depth});
      return std::unexpected(folder_cut_error(chosen, limits.max_upload_walk_depth));
    }
    auto folder = open_below(root.fd(), visit.names);
    if (!folder) return std::unexpected(walk_open_error(folder.error(), visit.path));
    FolderEntries entries(folder->fd());
    if (!entries.is_open()) return std::unexpected(io_error_message(qv::fs::IoError::last(), visit.path.string()));
    for (;;) {
      auto entry = entries.next();
      if (!entry)
        return std::unexpected(io_error_message(qv::fs::IoError::from_errno(entry.error()), visit.path.string()));
      if (!*entry) break;
      const std::string& name = **entry;
      struct stat st {};
      // The entry is looked at through the open folder and not through its full path, so swapping
      // a parent folder for a link meanwhile cannot redirect the lookup. AT_SYMLINK_NOFOLLOW makes
      // a link show up as a link for the test below.
      if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        QV_WARN(kTarget, "skipping an unreadable entry",
                {"err", std::error_code(errno, std::generic_category()).message()});
        return std::unexpected(folder_cut_error(chosen, std::nullopt));
      }
      // Links and special files are left out without failing the walk, unlike an entry that cannot
      // be looked at, whose kind is unknown and which might have been a file to upload.
      if (S_ISLNK(st.st_mode)) {
        QV_INFO(kTarget, "skipping a symbolic link inside an upload folder");
      } else if (S_ISDIR(st.st_mode)) {
        // A copy, since the other subfolders of this visit still need the names that lead here.
        std::vector<std::string> names = visit.names;
        names.push_back(name);
        visits.push_back(FolderVisit{visit.path / name, visit.relative_path / name, std::move(names), visit.depth + 1});
      } else if (S_ISREG(st.st_mode)) {
        // The plan already holds what earlier sources of the same request added, so those files
        // count towards the limit too. With a limit of 1000, the walk refuses at the file that
        // would be the 1001st.
        if (plan.size() >= limits.max_objects_per_enqueue) {
          return std::unexpected(too_many_objects_error(limits.max_objects_per_enqueue));
        }
        auto key = key_from_local_path(prefix, visit.relative_path / name);
        if (!key) return std::unexpected(std::move(key.error()));
        plan.push_back(PlannedUpload{std::move(*key), visit.path / name, static_cast<std::uint64_t>(st.st_size)});
      } else {
        QV_INFO(kTarget, "skipping an entry inside an upload folder that is not a regular file");
      }
    }
  }
  return {};
}

// One object to fetch. Entries from HeadObject may carry a checksum, while those from a folder
// listing never do, which matters when the same key arrives both ways.
struct PlannedDownload {
  std::string key;
  std::optional<std::string> etag;
  std::optional<FullObjectChecksum> checksum;
  std::uint64_t size = 0;
  std::optional<qv::aws::TimePoint> last_modified;
};

// The fields are filled by position, so this order has to match the declaration of
// ResponseChecksums.
ResponseChecksums response_checksums(const s3::Checksums& c) {
  return ResponseChecksums{c.crc32, c.crc32c, c.crc64nvme, c.sha256, c.type};
}

constexpr PageFetchTexts kFolderListTexts{"ListObjectsV2", kTarget,
                                          "listing a folder to download in the bucket's region"};

// One ListObjectsV2 page; the client is held until the answer.
boost::asio::awaitable<qv::aws::Outcome<s3::ListObjectsV2Result>> list_page(std::shared_ptr<qv::aws::S3Client> client,
                                                                            s3::ListObjectsV2Input in) {
  std::optional<qv::aws::Outcome<s3::ListObjectsV2Result>> r;
  r = co_await client->list_objects_v2(std::move(in));
  co_return std::move(*r);
}

// Builds the download plan in three steps: the chosen keys, each with a HeadObject; the files
// listed under the chosen prefixes, with folder markers set aside; then the markers that turned
// out to have nothing below them. Sorting and removing duplicates come last, as chosen keys and
// overlapping prefixes can name the same object. The first failure ends the whole plan.
boost::asio::awaitable<std::expected<std::vector<PlannedDownload>, CoreError>> collect_planned_downloads(
    QueueLimits limits, S3ClientSourcePtr source, ClientHandle client, std::string bucket,
    std::vector<std::string> keys, std::vector<std::string> prefixes) {
  using Out = std::expected<std::vector<PlannedDownload>, CoreError>;
  std::vector<PlannedDownload> plan;
  for (const std::string& key : keys) {
    s3::HeadObjectInput in;
    in.bucket = bucket;
    in.key = key;
    in.checksum_mode = true;
    std::expected<s3::ObjectHead, CoreError> head;
    auto call = head_object_classified(client.client, std::move(in), "HeadObject", client.region);
    head = co_await std::move(call);
    if (!head) co_return Out(std::unexpected(std::move(head.error())));
    const std::uint64_t size = head->content_length.value_or(0);
    plan.push_back(PlannedDownload{key, head->etag,
                                   pick_full_object_checksum(response_checksums(head->checksums), head->etag), size,
                                   head->last_modified});
  }
  // Planning has no cancel of its own: the signal is never set.
  auto never = std::make_shared<qv::rt::CancelSignal>();
  // The folder markers listed under the chosen folders: each stands for a folder, which the
  // files below it make anyway; the ones with nothing planned below them are planned as folders.
  std::vector<PlannedDownload> markers;
  for (const std::string& prefix : prefixes) {
    std::optional<std::string> token;
    RepeatGuard<std::string> sent;
    // The count starts again for each prefix. With a limit of 3, pages 0 to 2 are fetched, and the
    // refusal comes only if the third page still leads to another.
    for (std::uint64_t pages = 0;; ++pages) {
      // A folder that cannot be listed to its end is refused, never planned in part.
      if (pages >= limits.max_pages_per_prefix) co_return Out(std::unexpected(folder_listing_cut_error(prefix)));
      // The request is built anew for each page, with no token on the first. It sets no delimiter,
      // so the listing covers all levels below the prefix and not just the first.
      s3::ListObjectsV2Input in;
      in.bucket = bucket;
      in.prefix = prefix;
      in.continuation_token = token;
      PageFetch<s3::ListObjectsV2Result> fetched;
      // The lambda keeps its own copy of the input and passes on a copy of that, so it can be
      // called more than once, with a different client each time.
      auto fetch = fetch_page<s3::ListObjectsV2Result>(
          never, source, client.account_context_id, bucket, &client, kFolderListTexts,
          [in](std::shared_ptr<qv::aws::S3Client> c) { return list_page(std::move(c), in); });
      fetched = co_await std::move(fetch);
      if (!fetched.page) co_return Out(std::unexpected(fetched.failure.value_or(vanished_request_error())));
      s3::ListObjectsV2Result& page = *fetched.page;
      for (s3::Object& object : page.contents) {
        if (object.key.empty()) continue;
        if (is_folder_marker(object.key)) {
          // Markers wait in their own list and are measured against the limit there, so a folder
          // made of nothing but markers cannot grow this list without bound.
          if (markers.size() >= limits.max_objects_per_enqueue) {
            co_return Out(std::unexpected(too_many_objects_error(limits.max_objects_per_enqueue)));
          }
          // Its size goes with it: a marker that holds bytes is not a plain folder.
          markers.push_back(PlannedDownload{std::move(object.key), std::move(object.etag), std::nullopt, object.size,
                                            object.last_modified});
          continue;
        }
        if (plan.size() >= limits.max_objects_per_enqueue) {
          co_return Out(std::unexpected(too_many_objects_error(limits.max_objects_per_enqueue)));
        }
        plan.push_back(PlannedDownload{std::move(object.key), std::move(object.etag), std::nullopt, object.size,
                                       object.last_modified});
      }
      if (!page.is_truncated || !page.next_continuation_token) break;
      // Following a token that was already used would list the same pages again, so the listing is
      // refused here without waiting for the page limit.
      if (sent.repeats(token, *page.next_continuation_token)) {
        co_return Out(std::unexpected(folder_listing_cut_error(prefix)));
      }
      token = std::move(page.next_continuation_token);
    }
  }
  if (!markers.empty()) {
    // Holds copies of the keys, because the loop below moves markers into the plan, which may
    // reallocate it. Markers are included so that a marker with another marker below it counts as
    // having content.
    std::vector<std::string> below;
    below.reserve(plan.size() + markers.size());
    for (const PlannedDownload& p : plan) below.push_back(p.key);
    for (const PlannedDownload& m : markers) below.push_back(m.key);
    std::sort(below.begin(), below.end());
    for (PlannedDownload& m : markers) {
      // The first key after the marker's own in order is below it exactly when any key is.
      auto next = std::upper_bound(below.begin(), below.end(), m.key);
      // In byte order the keys that start with "a/" stand directly after "a/" itself. With "a/",
      // "a/b.txt" and "ab", the key after "a/" is "a/b.txt", so the marker is dropped; without
      // "a/b.txt" it would be "ab" and the marker is kept. upper_bound steps over equal keys, so a
      // marker listed twice does not count as its own content.
      if (next != below.end() && next->starts_with(m.key)) continue;
      if (plan.size() >= limits.max_objects_per_enqueue) {
        co_return Out(std::unexpected(too_many_objects_error(limits.max_objects_per_enqueue)));
      }
      plan.push_back(std::move(m));
    }
  }
  if (plan.size() >= 2) {
    // The sort must be stable: chosen keys were added before listed ones and std::unique keeps the
    // first of equals, so the entry made from HeadObject, with any checksum it has, wins over the
    // one from the listing.
    std::stable_sort(plan.begin(), plan.end(),
                     [](const PlannedDownload& a, const PlannedDownload& b) { return a.key < b.key; });
    auto last = std::unique(plan.begin(), plan.end(),
                            [](const PlannedDownload& a, const PlannedDownload& b) { return a.key == b.key; });
    plan.erase(last, plan.end());
  }
  co_return Out(std::move(plan));
}

}  // namespace

CoreError folder_listing_cut_error(std::string_view prefix) {
  return invalid_input("prefix", fmt::format("The folder \"{}\" could not be listed in full, so it was not queued. "
                                             "Download a smaller folder at a time.",
                                             prefix));
}

// Plans all sources before creating the first row, so one refused source leaves none of the others
// queued. The checks and the client lookup come before the first consume_grant call, which means a
// request refused by them has not touched its grants.
boost::asio::awaitable<EnqueueResult> enqueue_upload(TransferQueuePtr queue, std::shared_ptr<GrantStore> grants,
                                                     EnqueueUploadRequest r) {
  if (r.on_conflict == ConflictPolicy::Overwrite && !r.overwrite_confirmed)
    co_return EnqueueResult(std::unexpected(overwrite_unconfirmed()));
  if (auto v = validate_bucket_name(r.bucket); !v) co_return EnqueueResult(std::unexpected(std::move(v.error())));
  if (auto v = validate_text_field("prefix", r.key_prefix); !v)
    co_return EnqueueResult(std::unexpected(std::move(v.error())));
  if (r.sources.empty()) {
    co_return EnqueueResult(std::unexpected(invalid_input("sources", "Choose at least one file or folder to upload.")));
  }
  auto client = queue->clients().account_client_lookup(r.account_context_id, r.bucket);
  if (!client) co_return EnqueueResult(std::unexpected(std::move(client.error())));

  std::vector<PlannedUpload> plan;
  for (const std::string& id : r.sources) {
    auto grant = consume_grant(*grants, id, GrantAccess::Read);
    if (!grant) co_return EnqueueResult(std::unexpected(std::move(grant.error())));
    if (!grant->is_dir) {
      // The key is made from the last part of the path, which is empty for a path that ends in a
      // slash.
      const stdfs::path name = grant->path.filename();
      if (name.empty()) co_return EnqueueResult(std::unexpected(invalid_input("sources", "That file has no name.")));
      auto key = key_from_local_path(r.key_prefix, name);
      if (!key) co_return EnqueueResult(std::unexpected(std::move(key.error())));
      plan.push_back(PlannedUpload{std::move(*key), grant->path, grant->size.value_or(0)});
      continue;
    }
    // The plan moves into the job and comes back with the result, so the blocking thread works on
    // data of its own and the count of files planned so far carries on into the walk. The lambda
    // is mutable because the walk appends to that captured plan.
    auto job = [chosen = grant->path, prefix = r.key_prefix, limits = queue->limits(),
                plan = std::move(plan)]() mutable {
      auto walked = walk_upload_folder(chosen, prefix, limits, plan);
      return std::make_pair(std::move(walked), std::move(plan));
    };
    std::pair<std::expected<void, CoreError>, std::vector<PlannedUpload>> walked;
    walked = co_await qv::rt::spawn_blocking(std::move(job));
    // The plan that came back with a failed walk may hold some of the folder's files; returning
    // here drops it.
    if (!walked.first) co_return EnqueueResult(std::unexpected(std::move(walked.first.error())));
    plan = std::move(walked.second);
  }
  // Reached when the chosen folders hold no regular files: empty folders and links add nothing to
  // the plan.
  if (plan.empty())
    co_return EnqueueResult(std::unexpected(invalid_input("sources", "Those folders contain no files to upload.")));

  std::vector<Transfer> out;
  out.reserve(plan.size());
  for (PlannedUpload& p : plan) {
    EnqueueRow row;
    row.direction = TransferDirection::Upload;
    row.account_context_id = r.account_context_id;
    row.bucket = r.bucket;
    row.key = std::move(p.key);
    // Copied here because the next line moves the path into the claim.
    row.local_path = p.local_path;
    row.claim = OwnObject{std::move(p.local_path), p.size};
    row.bytes_total = p.size;
    row.on_conflict = r.on_conflict;
    row.overwrite_confirmed = r.overwrite_confirmed;
    Transfer t = enqueue_transfers(*queue, std::move(row));
    queue->spawn(t.transfer_id, *client);
    out.push_back(std::move(t));
  }
  co_return EnqueueResult(std::move(out));
}

// Plans the whole download first, then creates one row per object. Unlike planning errors, a key
// that cannot be mapped to a local path does not stop the request: it gets a failed row and the
// other objects go on.
boost::asio::awaitable<EnqueueResult> enqueue_download(TransferQueuePtr queue, std::shared_ptr<GrantStore> grants,
                                                       EnqueueDownloadRequest r) {
  if (r.on_conflict == ConflictPolicy::Overwrite && !r.overwrite_confirmed)
    co_return EnqueueResult(std::unexpected(overwrite_unconfirmed()));
  if (auto v = validate_bucket_name(r.bucket); !v) co_return EnqueueResult(std::unexpected(std::move(v.error())));
  // The keys and prefixes are all checked before consume_grant is called, so a malformed one is
  // reported without touching the grant for the destination.
  for (const std::string& key : r.keys) {
    if (key.empty()) co_return EnqueueResult(std::unexpected(invalid_input("key", "An object key is required.")));
    if (auto v = validate_text_field("key", key); !v) co_return EnqueueResult(std::unexpected(std::move(v.error())));
  }
  for (const std::string& prefix : r.prefixes) {
    if (auto v = validate_text_field("prefix", prefix); !v)
      co_return EnqueueResult(std::unexpected(std::move(v.error())));
  }
  if (r.keys.empty() && r.prefixes.empty()) {
    co_return EnqueueResult(
        std::unexpected(invalid_input("keys", "Choose at least one object or folder to download.")));
  }
  auto grant = consume_grant(*grants, r.destination, GrantAccess::Write);
  if (!grant) co_return EnqueueResult(std::unexpected(std::move(grant.error())));
  const stdfs::path folder = grant->path;
  auto client = queue->clients().account_client_lookup(r.account_context_id, r.bucket);
  if (!client) co_return EnqueueResult(std::unexpected(std::move(client.error())));

  std::expected<std::vector<PlannedDownload>, CoreError> planned;
  auto collect =
      collect_planned_downloads(queue->limits(), queue->engine()->clients, *client, r.bucket, r.keys, r.prefixes);
  planned = co_await std::move(collect);
  if (!planned) co_return EnqueueResult(std::unexpected(std::move(planned.error())));
  // Prefixes that match no objects end here, as a chosen key that does not exist has already
  // failed in its HeadObject. The error names the first prefix when there is one.
  if (planned->empty()) {
    co_return EnqueueResult(
        std::unexpected(CoreError(errors::NoSuchKey{.bucket = r.bucket,
                                                    .key = r.prefixes.empty() ? std::string() : r.prefixes.front(),
                                                    .message = "There is nothing to download there."})));
  }

  TransferRecords& records = queue->records();
  std::vector<Transfer> out;
  out.reserve(planned->size());
  for (PlannedDownload& p : *planned) {
    EnqueueRow row;
    row.direction = TransferDirection::Download;
    row.account_context_id = r.account_context_id;
    row.bucket = r.bucket;
    // Copied and not moved, because the mapping below still reads p.key.
    row.key = p.key;
    row.bytes_total = p.size;
    row.on_conflict = r.on_conflict;
    row.overwrite_confirmed = r.overwrite_confirmed;
    // A marker is made as the folder its key names: its ending "/" renames nothing.
    auto mapped =
        is_folder_marker(p.key) ? local_path_for_folder_marker(folder, p.key) : local_path_for_key(folder, p.key);
    if (!mapped) {
      // There is no file path to show, so the chosen folder stands in for both the row's path and
      // the claim's destination. The row is never spawned; it exists so that the failure is listed
      // with the other transfers.
      row.local_path = folder;
      row.claim = LocalFile{folder, folder, p.etag, std::nullopt, p.size, p.last_modified};
      Transfer t = enqueue_transfers(*queue, std::move(row));
      set_transfer_state(records, t.transfer_id, TransferState::Failed, std::move(mapped.error()));
      // t was returned before the state was set to Failed, so the entry is read again under the
      // lock to give the caller the failed state. If the entry has gone in the meantime, the
      // earlier copy is returned.
      auto now = records.locked([&](TransferRecords::State& s) -> std::optional<Transfer> {
        auto it = s.entries.find(t.transfer_id);
        if (it == s.entries.end()) return std::nullopt;
        return it->second.transfer;
      });
      out.push_back(now ? std::move(*now) : std::move(t));
      continue;
    }
    // One spelling per file, so two keys that land on the same file share one claim.
    const stdfs::path destination = mapped->path.lexically_normal();
    row.local_path = destination;
    row.remapped_local_name = mapped->mapped_name;
    row.claim = LocalFile{folder, destination, std::move(p.etag), std::move(p.checksum), p.size, p.last_modified};
    Transfer t = enqueue_transfers(*queue, std::move(row));
    // Announced before the job is spawned, so the new name goes out ahead of anything the job
    // itself reports.
    if (mapped->mapped_name)
      publish_transfer_event(records, KeyRemappedEvent{t.transfer_id, t.key, *mapped->mapped_name});
    queue->spawn(t.transfer_id, *client);
    out.push_back(std::move(t));
  }
  co_return EnqueueResult(std::move(out));
}

// Queues the objects of a plan that was worked out beforehand, so nothing is listed or requested
// here and no coroutine is needed. The overwrite check comes before take_copy_plan, so a request
// refused for it leaves the plan in the store.
EnqueueResult enqueue_copy(TransferQueue& queue, copy::CopyPlanStore& plans, const EnqueueCopyRequest& r) {
  if (r.on_conflict == ConflictPolicy::Overwrite && !r.overwrite_confirmed)
    return std::unexpected(overwrite_unconfirmed());
  auto plan = plans.take_copy_plan(r.copy_plan_id, r.move_confirmed);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto source = queue.clients().s3_client_for(plan->source_account_context_id, plan->source_region);
  if (!source) return std::unexpected(std::move(source.error()));
  // Looked up only to fail before any row exists if there is no client for the destination. The
  // jobs are spawned with the source client, and the claim carries the destination account and
  // bucket.
  auto destination = queue.clients().s3_client_for(plan->destination_account_context_id, plan->destination_region);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // The plan's operation, not the request, decides whether this is a move. It sets both the row's
  // direction and the flag in the claim, so the two agree.
  const bool is_move = plan->operation == copy::CopyOperation::Move;
  QV_INFO(kTarget, "enqueueing a copy", {"copy_plan_id", plan->copy_plan_id}, {"operation", is_move ? "Move" : "Copy"},
          {"route", copy_route_name(plan->route)}, {"source_context", plan->source_account_context_id},
          {"source_bucket", plan->source_bucket}, {"destination_context", plan->destination_account_context_id},
          {"destination_bucket", plan->destination_bucket}, {"objects", plan->objects.size()},
          {"on_conflict", conflict_policy_name(r.on_conflict)}, {"overwrite_confirmed", r.overwrite_confirmed});

  std::vector<Transfer> out;
  out.reserve(plan->objects.size());
  for (copy::PlannedCopyObject& object : plan->objects) {
    EnqueueRow row;
    row.direction = is_move ? TransferDirection::Move : TransferDirection::Copy;
    row.account_context_id = plan->source_account_context_id;
    row.bucket = plan->source_bucket;
    row.key = std::move(object.source_key);
    // The row describes the source and the claim the destination. The claim also carries the move
    // flag and the route, so a job can be told apart as copy or move from its claim alone.
    row.claim = DestinationObject{plan->destination_account_context_id,
                                  plan->destination_bucket,
                                  std::move(object.destination_key),
                                  object.size,
                                  is_move,
                                  plan->route};
    row.bytes_total = object.size;
    row.on_conflict = r.on_conflict;
    row.overwrite_confirmed = r.overwrite_confirmed;
    Transfer t = enqueue_transfers(queue, std::move(row));
    queue.spawn(t.transfer_id, *source);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace qv::core::transfer
