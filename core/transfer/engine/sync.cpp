/*
 * Runs single uploads and downloads for sync cycles on the engine's permits, journals and drivers,
 * and clears away what such transfers left behind. A transfer rejects a recorded state of the
 * wrong side, takes its permits, plans a journal header, opens or claims the journal, runs the
 * driver, and discards the journal after success. A failed run returns before that last step, so a
 * journal file stays for a later run to resume. The cleanup paths recognise a leftover by
 * comparing its journal header with what the caller describes, and delete it while holding its
 * claim. Claims in the shared JournalRegistry keep all of these, and queued transfers, from using
 * one journal at the same time.
 */
#include "core/transfer/engine/sync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/transfer/common/blocking.hpp"
#include "core/transfer/download/download.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/journal/registry.hpp"
#include "core/transfer/paths/paths.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/write.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kDownloadTarget = "quorvane_core::transfer::download";
constexpr std::string_view kUploadTarget = "quorvane_core::transfer::upload";

// Whether a journal file stands at `path` (a link or anything else there counts as one).
std::expected<bool, qv::fs::IoError> journal_file_present(const std::filesystem::path& path) {
  struct stat st {};
  // lstat rather than stat, so a link whose target is gone still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // A missing parent folder or a parent that is no folder also means absent; other failures go to
  // the caller, which cannot tell then whether a file is there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(qv::fs::IoError::last());
}

// The header line of a journal file, read without the parts after it; none for anything else.
std::optional<JournalHeader> read_journal_header_blocking(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when a FIFO carries a journal's name, and O_NOFOLLOW
  // makes it fail on a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  qv::fs::File file(fd);
  std::string line;
  char buffer[4096];
  // A header is a few hundred bytes; one far longer is no journal of this build's.
  while (line.size() < 65536) {
    // End of file and a read error both end the loop; what was read so far still counts if it
    // holds a full line. With full reads the size limit is reached after 16 chunks of 4096 bytes.
    const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  const std::size_t end = line.find('\n');
  // A header without its newline was cut off while being written, or is no header, and is not
  // parsed.
  if (end == std::string::npos) return std::nullopt;
  // The last chunk may reach into the part lines, so the text is cut just after the newline: one
  // at index 299 passes on 300 bytes.
  auto header = deserialize_journal_header(std::string_view(line).substr(0, end + 1));
  if (!header) return std::nullopt;
  return std::move(*header);
}

// Removes `name` from the folder `dir` when it is a regular file, through one descriptor of the
// folder and without following a link at either.
void remove_partial_file_blocking(const std::filesystem::path& dir, const std::string& name) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  qv::fs::File folder(fd);
  struct stat st {};
  // The check and the removal both go through the held descriptor, so renaming the folder between
  // them does not lead the removal into another folder.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlinkat(folder.fd(), name.c_str(), 0);
}

// The blocking body of drop_left_sync_downloads.
void drop_left_downloads_blocking(const std::filesystem::path& journals, const SyncDownloadLeftovers& left) {
  DIR* listing = ::opendir(journals.c_str());
  if (!listing) return;
  // The names are gathered before anything is deleted, because readdir need not give a consistent
  // listing of a folder that changes under it.
  std::vector<std::string> names;
  for (;;) {
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    // The suffix has 6 characters, so a file called just ".jsonl" is passed over and "a.jsonl" is
    // taken.
    if (name.size() > 6 && name.ends_with(".jsonl")) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::filesystem::path path = journals / name;
    std::optional<JournalHeader> header = read_journal_header_blocking(path);
    // The size comparison drops a key equal to the prefix, which would leave an empty sync key.
    // With the prefix "docs/", the key "docs/a.txt" passes and goes on as "a.txt", while "docs/"
    // does not.
    if (!header || header->direction != TransferDirection::Download ||
        header->account_context_id != left.account_context_id || header->bucket != left.bucket ||
        !header->key.starts_with(left.prefix) || header->key.size() == left.prefix.size())
      continue;
    const std::string_view sync_key = std::string_view(header->key).substr(left.prefix.size());
    auto mapped = local_path_for_key(left.folder, sync_key);
    // The path is worked out again from the key and must equal the recorded one, so a download of
    // the same object to some other place keeps its journal.
    if (!mapped || mapped->mapped_name || mapped->path != std::filesystem::path(header->local_path)) continue;
    // With no `keep` function every journal that matched so far is a candidate for removal.
    if (left.keep && left.keep(sync_key)) continue;
    // A transfer that holds it (a download running now, a queued one) keeps it.
    std::optional<JournalClaim> claim = JournalRegistry::instance().try_claim(path);
    // The claim is tried without waiting and lasts to the end of this pass of the loop, so it
    // covers the removal of both files.
    if (!claim) continue;
    // The partial file goes before the journal, since its path is derived from the journal's
    // header. In the other order, a stop between the two would leave a partial file that no
    // journal leads to.
    if (auto partial = partial_download_path(mapped->path, *header); partial && partial->has_parent_path())
      remove_partial_file_blocking(partial->parent_path(), partial->filename().string());
    discard_journal_file_blocking(path);
    QV_DEBUG(kDownloadTarget, "dropped a sync download that no cycle resumed", {"key", header->key});
  }
}

// The blocking body of drop_left_sync_upload: the journal's multipart upload, when it names one.
std::optional<StaleUpload> drop_left_upload_blocking(const std::filesystem::path& journals,
                                                     const SyncUploadLeftover& left) {
  // These five fields are all that is known of the old upload, and the file name is computed from
  // them. The lookup therefore depends on journal_digest using no other header field, such as the
  // size or the source identity.
  JournalHeader identity;
  identity.direction = TransferDirection::Upload;
  identity.account_context_id = left.account_context_id;
  identity.bucket = left.bucket;
  identity.key = left.key;
  identity.local_path = left.path.string();
  const std::filesystem::path path = journals / journal_digest(identity);
  // The claim comes before the read, so the header examined below belongs to the journal that is
  // then deleted. If another transfer holds the name, the file is left alone.
  std::optional<JournalClaim> claim = JournalRegistry::instance().try_claim(path);
  if (!claim) return std::nullopt;
  std::optional<JournalHeader> header = read_journal_header_blocking(path);
  // A matching file name is not enough: the header inside has to name the same upload, otherwise
  // the file stays where it is.
  if (!header || header->direction != TransferDirection::Upload ||
      header->account_context_id != left.account_context_id || header->bucket != left.bucket ||
      header->key != left.key || header->local_path != identity.local_path)
    return std::nullopt;
  discard_journal_file_blocking(path);
  QV_DEBUG(kUploadTarget, "dropped the journal of a sync upload whose object is in the bucket", {"key", left.key});
  // A journal can lack an upload id and still list moments of unanswered requests. Either one is
  // enough to hand a StaleUpload to the abort step; with neither there is nothing to abort.
  std::vector<std::int64_t> requested = unanswered_request_moments(*header);
  if (!header->upload_id && requested.empty()) return std::nullopt;
  return StaleUpload{left.account_context_id, left.bucket, left.key, header->upload_id, std::move(requested)};
}

// An upload can replace a recorded object but not a recorded file, and a download the reverse; the
// other pairing is a caller's mistake.
CoreError wrong_side() { return internal_error("Sync described the wrong side of a transfer."); }

// An error about the held descriptor's /proc name speaks of the file's own path instead.
void name_the_source(CoreError& error, const std::string& read_path, const std::string& path) {
  // Only an exact match with the descriptor's path is rewritten, so a conflict about the
  // destination keeps its own target.
  if (auto* c = std::get_if<errors::Conflict>(&error.variant()); c && c->target == read_path) c->target = path;
  if (auto* r = std::get_if<errors::PathRejected>(&error.variant()); r && r->key == read_path) r->key = path;
}

// Adapts the engine to the sync port. The methods are plain functions that return the awaitable of
// a coroutine taking its own EnginePtr and request by value, so a pending awaitable does not need
// this object to stay alive.
class EngineSyncTransfers final : public SyncTransfers {
 public:
  explicit EngineSyncTransfers(EnginePtr engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> upload(SyncUploadRequest request) override {
    return run_sync_upload(engine_, std::move(request));
  }
  boost::asio::awaitable<std::expected<SyncDownloadResult, CoreError>> download(SyncDownloadRequest request) override {
    return run_sync_transfer(engine_, std::move(request));
  }
  boost::asio::awaitable<void> drop_left_downloads(SyncDownloadLeftovers leftovers) override {
    return drop_left_sync_downloads(engine_, std::move(leftovers));
  }
  boost::asio::awaitable<void> drop_left_upload(SyncUploadLeftover leftover) override {
    return drop_left_sync_upload(engine_, std::move(leftover));
  }

 private:
  EnginePtr engine_;
};

}  // namespace

SyncTransfersPtr make_sync_transfers(EnginePtr engine) {
  return std::make_shared<EngineSyncTransfers>(std::move(engine));
}

boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> run_sync_upload(EnginePtr engine,
                                                                                   SyncUploadRequest request) {
  using Result = std::expected<SyncUploadResult, CoreError>;
  if (std::holds_alternative<RecordedFile>(request.recorded)) co_return Result(std::unexpected(wrong_side()));
  // Past the check above, a null pointer means RecordedNothing: `replace` stays false and no ETag
  // is expected, so the key must be absent. A recorded object gives `replace` true with its ETag.
  const auto* object = std::get_if<RecordedObject>(&request.recorded);
  const bool replace = object != nullptr;
  const std::optional<std::string> expected_etag = object ? std::optional<std::string>(object->etag) : std::nullopt;

  // The permits live in the coroutine's frame, so they are given back on every return and when the
  // awaitable is dropped.
  TransferPermits permits(account_semaphore(*engine, request.client.account_context_id), engine->limit);
  bool held = false;
  held = co_await acquire_transfer_permit(permits);
  if (!held) co_return Result(std::unexpected(transfer_cancelled()));

  std::expected<SourceIdentity, CoreError> identity;
  std::filesystem::path read_path = request.path;
  if (request.held) {
    identity = request.held->identity;
    // Descriptor 12 becomes "/proc/self/fd/12". `request` keeps the source's `owner`, and with it
    // the descriptor, alive until this coroutine ends.
    read_path = std::filesystem::path(fmt::format("/proc/self/fd/{}", request.held->fd));
  } else {
    auto identifying = identify_upload_source(request.path);
    identity = co_await std::move(identifying);
  }
  if (!identity) co_return Result(std::unexpected(std::move(identity.error())));

  // The file goes up at the size it has now, as its identity says, like a queued upload.
  const std::uint64_t size = identity->size;
  // The header is planned with the file's real path, not `read_path`: a descriptor number differs
  // from run to run, and a later run could not find the journal by it. The size comes from the
  // identity rather than from `request.size`, which may be out of date.
  const JournalHeader header = plan_transfer(
      TransferRecord{TransferDirection::Upload, request.client.account_context_id, request.bucket, request.key},
      UploadFacts{request.path, size}, UploadSourceIdentity{identity->modified_nanos, identity->file_id}, std::nullopt);
  // A file that goes up in one request leaves nothing to resume, so its journal file is not
  // written (two flushes to disk and a deletion per file, for nothing to read back). Its name is
  // still claimed, so a queued transfer of the same file and key waits for this one and the
  // other way round; a journal already stored under that name (a multipart upload of an earlier
  // run) is opened as before, which replaces it and aborts that upload.
  TransferJournal journal;
  bool journalled = true;
  // A file of exactly kSingleUploadMaxBytes still takes this branch.
  if (size <= kSingleUploadMaxBytes) {
    journal.header = header;
    journal.path = engine->journals->dir / journal_digest(header);
    auto claiming = JournalRegistry::instance().claim(journal.path);
    journal.claim = co_await std::move(claiming);
    std::expected<bool, qv::fs::IoError> stored = true;
    auto looking = run_blocking_io([path = journal.path]() { return journal_file_present(path); });
    stored = co_await std::move(looking);
    // A look that failed counts as a stored journal, so the normal opening deals with the file and
    // reports any error. Only a definite "absent" leaves the upload without a journal file.
    journalled = !stored || *stored;
    // open_run_journal is given just the header and no claim, so this one must be let go first, or
    // the opening would find the name taken by this same transfer.
    if (journalled) journal.claim.release();
  }
  if (journalled) {
    std::expected<TransferJournal, CoreError> opened;
    opened = co_await open_run_journal(engine, header);
    if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
    journal = std::move(*opened);
  }

  // The control and the meter are handed to the driver alone; no caller can pause or cancel
  // through them or read the progress.
  auto control = TransferControl::create();
  auto meter = std::make_shared<ProgressMeter>();
  // `free_ahead` is false because nobody looked at the key beforehand. The last flag asks for a
  // file that changed after landing to be reported, which becomes `changed_after_landing` in the
  // result.
  UploadJob job{request.client,
                request.bucket,
                request.key,
                read_path,
                size,
                expected_etag,
                replace,
                engine->settings.upload_checksum,
                *identity,
                engine->settings.part_concurrency,
                /*free_ahead=*/false,
                /*source_checksum=*/std::nullopt,
                /*report_landed_change=*/true};
  std::expected<UploadOutcome, CoreError> uploaded;
  uploaded = co_await upload_file(std::move(job), journal, control, meter, engine->timing);
  // This returns before the discard below, so a journal file that was opened stays on disk with
  // its progress.
  if (!uploaded) {
    CoreError error = std::move(uploaded.error());
    if (request.held) name_the_source(error, read_path.string(), request.path.string());
    co_return Result(std::unexpected(std::move(error)));
  }
  // Without a journal file there is nothing to delete, and giving up the claim lets a waiting
  // transfer of the same file and key go on.
  if (journalled)
    co_await discard_journal(std::move(journal));
  else
    journal.claim.release();
  co_return Result(SyncUploadResult{uploaded->etag, size, uploaded->etag_not_md5, uploaded->changed_after_landing});
}

boost::asio::awaitable<std::expected<SyncDownloadResult, CoreError>> run_sync_transfer(EnginePtr engine,
                                                                                       SyncDownloadRequest request) {
  using Result = std::expected<SyncDownloadResult, CoreError>;
  if (std::holds_alternative<RecordedObject>(request.recorded)) co_return Result(std::unexpected(wrong_side()));
  std::optional<RecordedFile> recorded;
  // RecordedNothing leaves `recorded` empty and `replace` false, so the download may not replace a
  // file at the destination.
  if (const auto* file = std::get_if<RecordedFile>(&request.recorded)) recorded = *file;
  const bool replace = recorded.has_value();

  TransferPermits permits(account_semaphore(*engine, request.client.account_context_id), engine->limit);
  bool held = false;
  held = co_await acquire_transfer_permit(permits);
  if (!held) co_return Result(std::unexpected(transfer_cancelled()));

  const JournalHeader header = plan_transfer(
      TransferRecord{TransferDirection::Download, request.client.account_context_id, request.bucket, request.key},
      DownloadFacts{request.destination, request.size, request.etag}, std::nullopt, std::nullopt);
  std::expected<TransferJournal, CoreError> opened;
  opened = co_await open_run_journal(engine, header);
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  TransferJournal journal = std::move(*opened);

  auto control = TransferControl::create();
  auto meter = std::make_shared<ProgressMeter>();
  // The listing's time is passed only when there is no ETag, which otherwise pins the object
  // version by itself. No early look was made here, so `prepared` is empty.
  DownloadTarget target{recorded,
                        request.client,
                        request.bucket,
                        request.key,
                        request.root,
                        request.destination,
                        request.etag,
                        request.etag ? std::nullopt : request.last_modified,
                        std::nullopt,
                        request.conflict_copy,
                        request.size,
                        engine->settings.part_concurrency,
                        replace,
                        /*prepared=*/std::nullopt,
                        request.level_check};
  std::expected<DownloadOutcome, CoreError> downloaded;
  downloaded = co_await run_download(std::move(target), journal, control, meter, engine->timing);
  if (!downloaded) co_return Result(std::unexpected(std::move(downloaded.error())));
  // Reached only after success; a failed download keeps its journal so that a later run can resume
  // it.
  co_await discard_journal(std::move(journal));
  co_return Result(SyncDownloadResult{request.size, downloaded->kept_as_conflict_copy, downloaded->placed});
}

boost::asio::awaitable<void> drop_left_sync_downloads(EnginePtr engine, SyncDownloadLeftovers leftovers) {
  if (!engine->journals) co_return;
  // The job owns a copy of the folder path and the moved leftovers, so it does not depend on this
  // coroutine's frame. `keep` is called inside that job, so whatever it captures must be usable
  // from there.
  auto dropping = run_blocking_io(
      [dir = engine->journals->dir, left = std::move(leftovers)]() -> std::expected<void, qv::fs::IoError> {
        drop_left_downloads_blocking(dir, left);
        return {};
      });
  (void)co_await std::move(dropping);
}

boost::asio::awaitable<void> drop_left_sync_upload(EnginePtr engine, SyncUploadLeftover leftover) {
  if (!engine->journals) co_return;
  std::optional<StaleUpload> stale;
  auto dropping =
      run_blocking_io([dir = engine->journals->dir,
                       left = std::move(leftover)]() -> std::expected<std::optional<StaleUpload>, qv::fs::IoError> {
        return drop_left_upload_blocking(dir, left);
      });
  std::expected<std::optional<StaleUpload>, qv::fs::IoError> dropped;
  dropped = co_await std::move(dropping);
  // If the job failed, `stale` stays empty and the abort below does nothing.
  if (dropped) stale = std::move(*dropped);
  // By now the blocking job has ended and its claim is gone, so the network request does not hold
  // up a new transfer waiting for that journal name.
  auto aborting = abort_stale_upload(engine->clients, std::move(stale));
  co_await std::move(aborting);
}

}  // namespace qv::core::transfer
