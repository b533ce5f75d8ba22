/*
 * Reads a sync folder from disk and sorts what it finds into a LocalScan: files ready to sync,
 * names held back, and issues to show. walk_sync_folder takes directories from a queue, looks at
 * each entry without following links, and passes regular files through the key check, the
 * folded-name check and the age check, in that order, before they become rows. A failure on the
 * folder itself fails the walk, while one below it costs that entry or directory alone. Subtrees
 * that could not be read are listed in held_back_trees, which in_held_back_tree can test paths
 * against. probe_name_folding works apart from the walk, which takes its folding flags from the
 * request.
 */
#include "core/sync/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/error/io_error.hpp"
#include "core/sync/preflight.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kNamesTarget = "quorvane_core::sync::names";
constexpr std::string_view kScanTarget = "quorvane_core::sync::scan";

// U+0301 COMBINING ACUTE ACCENT and U+00C9 LATIN CAPITAL LETTER E WITH ACUTE in UTF-8.
constexpr std::string_view kCombiningAcute = "\xCC\x81";
constexpr std::string_view kCapitalEAcute = "\xC3\x89";

// Owns one descriptor. A negative value is accepted and left alone by the destructor, so the
// result of a failed open can be stored directly. Copying is off because two owners would close
// the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Owns a directory stream. closedir also closes the descriptor the stream was made from, so once
// this holds a stream that descriptor must not be closed separately.
struct DirCloser {
  DIR* dir = nullptr;
  explicit DirCloser(DIR* d) : dir(d) {}
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};

// A directory waiting to be read. Its device and inode are those seen when it was listed, and are
// compared again after it is opened.
struct QueuedDir {
  std::filesystem::path path;
  std::uint32_t depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // The directory's sync key below the folder ("" for the folder itself), and whether every
  // component of it is valid text (a file below one that is not cannot become a key).
  std::string key;
  bool valid_text = true;
};

// A file's sync key from its directory's: what sync_relative_key makes of the joined path,
// without taking the path apart again (names read from a directory hold no "/" and are
// neither "." nor "..").
std::optional<std::string> key_below(const QueuedDir& dir, std::string_view name) {
  if (!dir.valid_text || !qv::json::is_valid_utf8(name)) return std::nullopt;
  std::string key;
  key.reserve(dir.key.size() + 1 + name.size());
  key += dir.key;
  // The folder itself has the empty key, so its entries get no leading slash: "a.txt" below ""
  // stays "a.txt", and below "docs" it becomes "docs/a.txt".
  if (!key.empty()) key += '/';
  key += name;
  return key;
}

std::string io_text(int err) { return qv::fs::IoError::from_errno(err).describe(); }

// The issue of a directory below the folder that could not be read.
ScanIssue unreadable_directory(const std::filesystem::path& path, const std::string& key, int err) {
  const std::string text = path_text(path);
  if (err == EACCES || err == EPERM) {
    return ScanIssue{key,
                     CoreError(errors::AccessDenied{
                         .message = "The app is not allowed to read that folder, so sync left the files in it alone."}),
                     std::nullopt};
  }
  return ScanIssue{key, io_error_message(qv::fs::IoError::from_errno(err), text), std::nullopt};
}

// The issue of a file whose modification time lies after the walk's reference time.
ScanIssue dated_in_the_future(const std::string& key, const struct stat& st) {
  // Kept when gmtime_r returns null, which happens when the year does not fit in an int.
  std::string when = "a date this system cannot show";
  struct tm utc {};
  const time_t seconds = st.st_mtim.tv_sec;
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 print as 2030-01. The year is
    // widened before the addition so that a value near the int limit cannot overflow.
    when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<long long>(utc.tm_year) + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  return ScanIssue{key,
                   CoreError(errors::Conflict{
                       .target = key,
                       .message = fmt::format("This file is dated {}, which is still to come, so sync leaves it "
                                              "alone until that time has passed.",
                                              when)}),
                   std::nullopt};
}

}  // namespace

// The combining accent follows the "e" of "cafe", which makes a decomposed letter. One file can
// therefore be asked for both in upper case and in composed form.
std::string fold_probe_name(std::string_view hex32) {
  std::string name = ".qv-fold-probe-";
  name += hex32;
  name += "-cafe";
  name += kCombiningAcute;
  name += ".part";
  return name;
}

// Changes ASCII letters alone. The two bytes of the combining accent lie outside a to z, so the
// accent stays decomposed and the name stays valid UTF-8.
std::string fold_probe_upper(std::string_view probe) {
  std::string out(probe);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Upper-cases first, then replaces the three bytes of "E" plus accent with the two bytes of the
// composed letter. The result differs from the probe in case as well as in composition, so
// reaching the probe by it takes both kinds of folding. Without the decomposed pair the upper-case
// name comes back as it is.
std::string fold_probe_upper_nfc(std::string_view probe) {
  std::string upper = fold_probe_upper(probe);
  const std::string decomposed = std::string("E") + std::string(kCombiningAcute);
  const auto at = upper.rfind(decomposed);
  if (at != std::string::npos) upper.replace(at, decomposed.size(), kCapitalEAcute);
  return upper;
}

// lstat looks at the entry itself, so a link with no target still counts as existing. Any failure,
// a refused permission included, counts as absent.
bool path_exists_lstat(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

FoldFlags probe_name_folding(const std::filesystem::path& folder, const PathExists& exists) {
  FoldFlags flags;
  std::string hex;
  for (char c : qv::crypto::uuid_v4())
    if (c != '-') hex.push_back(c);
  const std::string name = fold_probe_name(hex);
  const std::filesystem::path probe = folder / name;
  // O_NOFOLLOW: a link planted under the probe's name is never written through.
  Fd f{::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
  // A folder that cannot be written to ends here, with the flags at their defaults.
  if (f.fd < 0) {
    QV_DEBUG(kNamesTarget, "could not probe a sync folder for name folding; assuming the platform default");
    return flags;
  }
  // Both questions must come before the unlink, because they ask whether another spelling reaches
  // the probe. The random part of the name makes it very unlikely that some other entry answers
  // instead.
  flags.folds_case = exists(folder / fold_probe_upper(name));
  flags.folds_normalization = exists(folder / fold_probe_upper_nfc(name));
  (void)::unlink(probe.c_str());
  return flags;
}

bool in_held_back_tree(std::string_view path, const std::vector<std::string>& trees) noexcept {
  for (const std::string& tree : trees) {
    if (path.size() < tree.size() || path.substr(0, tree.size()) != tree) continue;
    // The match must end at a whole path component: "docs" covers "docs" and "docs/a.txt" but not
    // "docs2/a.txt". The size comparison comes first so that the index stays inside the path.
    if (path.size() == tree.size() || path[tree.size()] == '/') return true;
  }
  return false;
}

// True for a file dated after the reference or less than kSettledTicks before it; an age of
// exactly kSettledTicks is settled. When the subtraction overflows, the file is far older than the
// reference, as with a reference of 0 and the smallest 64-bit time, so it is not held back.
bool is_held_back(std::int64_t file_ticks, std::int64_t reference_ticks) noexcept {
  if (file_ticks > reference_ticks) return true;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(reference_ticks, file_ticks, &age)) return false;
  return age < kSettledTicks;
}

// When the cancel flag is set, the walk stops and returns what it has collected as an ordinary
// value. The caller must check the flag itself before taking a missing file as gone.
std::expected<LocalScan, CoreError> walk_sync_folder(const WalkRequest& request) {
  const std::filesystem::path& folder = request.folder;
  struct stat root {};
  // stat follows links, so the folder may itself be a link. The identity recorded is the target's,
  // which is also what the open at depth 0 reaches.
  if (::stat(folder.c_str(), &root) != 0)
    return std::unexpected(io_error_message(qv::fs::IoError::last(), path_text(folder)));
  if (!S_ISDIR(root.st_mode)) {
    const std::string text = path_text(folder);
    return std::unexpected(errors::PathRejected{.key = text,
                                                .reason = PathRejectReason::OutsideGrant,
                                                .message = "The folder this job syncs is not a folder any more."});
  }

  LocalScan scan;
  scan.folder = folder;
  scan.root = FileIdentity{static_cast<std::uint64_t>(root.st_dev), static_cast<std::uint64_t>(root.st_ino)};
  scan.folded.fold_case = request.flags.folds_case;
  scan.folded.fold_unicode = request.flags.folds_normalization;

  // The rows in the order found, sorted into the table once at the end.
  std::vector<std::pair<std::string, WalkedFile>> rows;
  rows.reserve(request.expected_files);
  // Directories are taken from the front and added at the back, so the walk goes level by level.
  // Each is queued by path and opened on its turn, so one directory is open at a time however deep
  // the tree is.
  std::deque<QueuedDir> queue;
  queue.push_back({folder, 0, root.st_dev, root.st_ino, std::string(), true});
  // A null cancel pointer means the walk cannot be stopped. Relaxed order is enough because the
  // flag is not used here to publish other data.
  const auto stopped = [&request] { return request.cancel && request.cancel->load(std::memory_order_relaxed); };
  while (!queue.empty() && !stopped()) {
    QueuedDir dir = std::move(queue.front());
    queue.pop_front();
    if (dir.depth > request.depth_limit) {
      QV_WARN(kScanTarget, "stopping a sync folder walk at the depth limit", {"depth", dir.depth});
      continue;
    }
    // Below the folder nothing is followed: the directory opened must be the one its parent
    // listed, so a directory swapped for a link in the meantime is skipped, not walked.
    const int follow = dir.depth == 0 ? 0 : O_NOFOLLOW;
    // A directory that cannot be read is held back whole: its files are not known to be gone.
    // The folder itself that cannot be read is the unavailable folder, not an empty one.
    const auto hold_back_directory = [&](int err) {
      if (dir.depth == 0) return;
      scan.held_back_trees.push_back(dir.key);
      scan.issues.push_back(unreadable_directory(dir.path, dir.valid_text ? dir.key : path_text(dir.path), err));
    };
    const int dfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    if (dfd < 0) {
      // errno is saved first because the logging and formatting below may change it.
      const int err = errno;
      if (dir.depth == 0)
        return std::unexpected(
            sync_folder_unavailable(folder, fmt::format("it could not be opened ({})", std::strerror(err))));
      QV_WARN(kScanTarget, "skipping an unreadable directory inside a sync folder", {"err", io_text(err)});
      hold_back_directory(err);
      continue;
    }
    struct stat opened {};
    // O_NOFOLLOW guards just the last component of the path. Comparing device and inode also
    // catches another real directory put in its place, or a parent swapped for a link.
    if (::fstat(dfd, &opened) != 0 || opened.st_dev != dir.dev || opened.st_ino != dir.ino) {
      ::close(dfd);
      QV_WARN(kScanTarget, "skipping an unreadable directory inside a sync folder",
              {"err", "the directory was replaced while the folder was read"});
      if (dir.depth == 0) return std::unexpected(sync_folder_unavailable(folder, "it is not a folder any more"));
      scan.held_back_trees.push_back(dir.key);
      continue;
    }
    // On success the stream takes over dfd, which stays usable for fstatat while the stream is
    // open. On failure dfd is still ours and has to be closed by hand.
    DirCloser listing{::fdopendir(dfd)};
    if (!listing.dir) {
      const int err = errno;
      ::close(dfd);
      if (dir.depth == 0)
        return std::unexpected(
            sync_folder_unavailable(folder, fmt::format("it could not be opened ({})", std::strerror(err))));
      QV_WARN(kScanTarget, "skipping an unreadable directory inside a sync folder", {"err", io_text(err)});
      hold_back_directory(err);
      continue;
    }
    while (!stopped()) {
      // readdir returns null both at the end and on an error, and errno alone tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* ent = ::readdir(listing.dir);
      if (!ent) {
        if (errno != 0) {
          const int err = errno;
          QV_WARN(kScanTarget, "stopped reading a directory inside a sync folder", {"err", io_text(err)});
          if (dir.depth == 0)
            return std::unexpected(
                sync_folder_unavailable(folder, fmt::format("it could not be opened ({})", std::strerror(err))));
          // Rows already found in this directory stay in the scan; the tree is held back for the
          // entries that were not reached.
          hold_back_directory(err);
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // Runs before the entry's type is known, so links, special files and entries that cannot be
      // examined also clear the flag. Names with invalid text clear it without reaching
      // is_ignored_sync_name.
      if (!qv::json::is_valid_utf8(name) || !is_ignored_sync_name(name)) scan.bare = false;
      struct stat st {};
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        QV_WARN(kScanTarget, "skipping an unreadable entry inside a sync folder", {"err", io_text(errno)});
        // Whatever it is (a file, a directory), it is not known to be gone.
        if (auto key = key_below(dir, name)) scan.held_back_trees.push_back(std::move(*key));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        QV_DEBUG(kScanTarget, "skipping a symbolic link inside a sync folder");
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const bool valid = qv::json::is_valid_utf8(name);
        if (valid && is_ignored_sync_name(name)) continue;
        // The key is built even from invalid text, because the directory is still walked.
        // valid_text then makes key_below refuse each file below it, and each gets its own issue.
        std::string key = dir.key;
        if (!key.empty()) key += '/';
        key += name;
        // A device other than the parent's marks a mount point. Directories further down share the
        // new device, so just the top of the mounted tree is listed.
        if (st.st_dev != dir.dev) scan.drives.push_back(key);
        queue.push_back({dir.path / std::string(name), dir.depth + 1, st.st_dev, st.st_ino, std::move(key),
                         dir.valid_text && valid});
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        QV_DEBUG(kScanTarget, "skipping a special file inside a sync folder");
        continue;
      }

      std::optional<std::string> relative = key_below(dir, name);
      if (!relative) {
        const std::string text = path_text(dir.path / std::string(name));
        scan.issues.push_back(ScanIssue{
            text,
            CoreError(errors::PathRejected{
                .key = text,
                .reason = PathRejectReason::InvalidCharacter,
                .message =
                    "That file's name is not valid text, so it cannot become an object key. Sync left it alone."}),
            std::nullopt});
        continue;
      }
      CheckOutcome checked = check_sync_entry(request.prefix, *relative, folder);
      if (std::holds_alternative<CheckIgnore>(checked)) continue;
      if (auto* rejected = std::get_if<CheckReject>(&checked)) {
        scan.issues.push_back(ScanIssue{*relative, rejected->error, std::nullopt});
        continue;
      }
      std::string key = std::move(std::get<CheckKeep>(checked).key);
      // Comes before the age check, so a file that is then held back has already been noted under
      // its folded name. A file that clashes gets an issue and no row.
      if (auto first = note_folded_name(scan.folded, key)) {
        scan.issues.push_back(ScanIssue{key, std::nullopt, std::move(*first)});
        continue;
      }
      const std::int64_t file_ticks = file_time_ticks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (is_held_back(file_ticks, request.reference_ticks)) {
        QV_DEBUG(kScanTarget, "holding back a sync file that was modified moments ago");
        // Written since the walk began (after the reference time, not after the clock now): only
        // held back. Dated after the clock as well: still to come.
        if (file_ticks > request.reference_ticks &&
            file_ticks > (request.clock ? request.clock() : system_file_time_now()))
          scan.issues.push_back(dated_in_the_future(key, st));
        scan.held_back.push_back(std::move(key));
        continue;
      }
      // Size, time and identity come from a single fstatat call, so they describe the same moment.
      // The upload step compares the file with the walk's values before sending it, and a mismatch
      // there counts as changed.
      WalkedFile record;
      record.size = static_cast<std::uint64_t>(st.st_size);
      record.modified = qv::fs::file_time_nanos(st.st_mtim);
      record.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      rows.emplace_back(std::move(key), std::move(record));
    }
  }
  scan.entries = sorted_path_table(std::move(rows));
  return scan;
}

}  // namespace qv::core::sync
