#include "core/transfer/recovery/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "core/transfer/download/download.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/journal/registry.hpp"
#include "core/transfer/upload/unrecorded.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/fs/time.hpp"
#include "platform/fs/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kQueueTarget = "quorvane_core::transfer::queue";
constexpr std::string_view kDownloadTarget = "quorvane_core::transfer::download";

struct Collected {
  std::filesystem::path path;
  JournalHeader header;
};

// The journal files of the folder in listing order; a listing error ends the list there.
std::vector<std::filesystem::path> list_journal_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view name(e->d_name);
    if (is_journal_file_name(name)) out.push_back(dir / std::string(name));
  }
  ::closedir(d);
  return out;
}

enum class PartialKind { Nothing, Regular, Other };

struct PartialStep {
  PartialKind kind = PartialKind::Nothing;
  int err = 0;  // of the deletion of a regular file
};

// Looks at `name` inside the folder `dir` without following a link at either, and deletes it
// when it is a regular file. The steps go through one descriptor of the folder, so a folder
// swapped for a link between the look and the deletion cannot send the deletion elsewhere.
PartialStep remove_partial_blocking(const std::filesystem::path& dir, const std::string& name) {
  PartialStep out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  qv::fs::File folder(fd);
  struct ::stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
  if (!S_ISREG(st.st_mode)) {
    out.kind = PartialKind::Other;
    return out;
  }
  out.kind = PartialKind::Regular;
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) out.err = errno;
  return out;
}

// The partial file of a retired download: deleted when it is a regular file beside its
// destination, left with a warning when it is anything else.
boost::asio::awaitable<void> remove_stale_partial(JournalHeader header) {
  const std::filesystem::path destination(header.local_path);
  auto partial = partial_download_path(destination, header);
  if (!partial) co_return;
  if (partial->parent_path() != destination.parent_path() || partial->parent_path().empty()) {
    QV_WARN(kDownloadTarget, "a stale download's partial file is not beside its destination; leaving it");
    co_return;
  }
  auto job = [dir = partial->parent_path(), name = partial->filename().string()] {
    return remove_partial_blocking(dir, name);
  };
  PartialStep done;
  auto running = qv::rt::spawn_blocking(std::move(job));
  done = co_await std::move(running);
  if (done.kind == PartialKind::Other) {
    QV_WARN(kDownloadTarget,
            "something that is not a regular file is sitting at a stale download's partial path; leaving it alone");
  } else if (done.kind == PartialKind::Regular && done.err != 0) {
    QV_INFO(kDownloadTarget, "could not remove the partial file of a stale download; the journal is still retired",
            {"err", std::error_code(done.err, std::generic_category()).message()});
  }
}

// Where a journal's multipart upload lives: the destination when all three of its fields are
// there (copies and moves), else the journal's own object.
struct AbortTarget {
  std::string account;
  std::string bucket;
  std::string key;
};
AbortTarget abort_target_of(const JournalHeader& h) {
  if (h.destination_account_context_id && h.destination_bucket && h.destination_key) {
    return AbortTarget{*h.destination_account_context_id, *h.destination_bucket, *h.destination_key};
  }
  return AbortTarget{h.account_context_id, h.bucket, h.key};
}

// Acts on one retired journal; true when the journal is to be discarded.
boost::asio::awaitable<bool> retire(const JournalRecovery& r, JournalHeader header) {
  bool discard = true;
  if (header.upload_id) {
    const AbortTarget at = abort_target_of(header);
    const std::string& bucket = at.bucket;
    const std::string& key = at.key;
    auto client = r.clients->account_client_lookup(at.account, at.bucket);
    if (!client) {
      QV_INFO(kQueueTarget, "cannot abort an abandoned multipart upload yet; its account is not available",
              {"kind", error_kind_name(client.error())});
      discard = false;
    } else {
      MultipartTarget target{*client, bucket, key, *header.upload_id};
      auto aborting = abort_multipart_upload(std::move(target));
      discard = co_await std::move(aborting);
    }
  } else if (header.direction == TransferDirection::Download) {
    co_await remove_stale_partial(header);
  }
  if (discard && header.direction != TransferDirection::Download && !unanswered_request_moments(header).empty()) {
    // No upload id recorded, but a CreateMultipartUpload was about to be sent: the run may have
    // been stopped before recording the upload it made. Only an upload the service lists as
    // ours, made within that request's time, is taken for it; the rest is left to the bucket's
    // lifecycle rules. Without that moment the journal is simply discarded. The same holds for
    // the earlier requests of a journal that recorded an id: their answers were lost.
    const AbortTarget at = abort_target_of(header);
    auto client = r.clients->account_client_lookup(at.account, at.bucket);
    if (!client) {
      QV_INFO(kQueueTarget, "cannot abort an abandoned multipart upload yet; its account is not available",
              {"kind", error_kind_name(client.error())});
      discard = false;
    } else {
      auto looking =
          abort_unrecorded_uploads(*client, at.bucket, at.key, unanswered_request_moments(header), header.upload_id);
      discard = co_await std::move(looking);
    }
  }
  co_return discard;
}

}  // namespace

bool journal_retired(std::int64_t now_ms, std::int64_t created_at) noexcept {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_ms, created_at, &age)) {
    age = created_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age > kJournalRetirementMs;
}

bool is_journal_file_name(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

namespace {

// Whether acting on a retired journal needs its abort target's account: it names a multipart
// upload, or it was about to create one it may never have recorded.
bool needs_account(const JournalHeader& h) {
  return h.upload_id || (h.direction != TransferDirection::Download && !unanswered_request_moments(h).empty());
}

// Whether the sweep acts on the journal: every one, or (`account` given) only those that wait
// for that account.
bool in_sweep(const JournalHeader& h, const std::optional<std::string>& account) {
  return !account || (needs_account(h) && abort_target_of(h).account == *account);
}

boost::asio::awaitable<void> sweep(JournalRecovery recovery, std::optional<std::string> account) {
  const std::int64_t now_ms = qv::fs::unix_millis(recovery.wall_now());
  const std::filesystem::path dir = recovery.folder->dir;

  // Phase 1: read every journal; nothing changes yet.
  std::vector<std::filesystem::path> files;
  auto listing = qv::rt::spawn_blocking([dir] { return list_journal_files(dir); });
  files = co_await std::move(listing);
  std::vector<Collected> collected;
  for (const std::filesystem::path& file : files) {
    std::optional<StoredJournal> stored;
    stored = co_await read_journal_for_recovery(file);
    if (stored && in_sweep(stored->header, account)) collected.push_back(Collected{file, std::move(stored->header)});
  }
  std::sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) { return a.path < b.path; });

  // Phase 2: one journal at a time.
  for (Collected& c : collected) {
    if (!journal_retired(now_ms, c.header.created_at)) continue;
    // A live transfer holding (or waiting for) this journal keeps it out of the sweep.
    std::optional<JournalClaim> claim = JournalRegistry::instance().try_claim(c.path);
    if (!claim) continue;
    // A transfer may have rewritten (or removed) the journal between the read above and the
    // claim: what is acted on is the journal as it is now that nobody else can change it.
    std::optional<StoredJournal> now;
    auto reading = read_journal_for_recovery(c.path);
    now = co_await std::move(reading);
    if (!now || !journal_retired(now_ms, now->header.created_at) || !in_sweep(now->header, account)) continue;
    bool discard = false;
    discard = co_await retire(recovery, std::move(now->header));
    if (discard) co_await discard_journal_file(c.path);
  }
}

}  // namespace

boost::asio::awaitable<void> recover_retired_journals(JournalRecovery recovery) {
  co_await sweep(std::move(recovery), std::nullopt);
}

boost::asio::awaitable<void> recover_account_journals(JournalRecovery recovery, std::string account) {
  co_await sweep(std::move(recovery), std::optional<std::string>(std::move(account)));
}

bool AccountSweeps::first(const std::string& account) {
  std::lock_guard lock(mutex_);
  return swept_.insert(account).second;
}

}  // namespace qv::core::transfer
