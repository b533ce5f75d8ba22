#include "core/transfer/engine/sync.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/transfer/common/blocking.hpp"
#include "core/transfer/journal/registry.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/fs/io_error.hpp"

namespace qv::core::transfer {

namespace {

// Whether a journal file stands at `path` (a link or anything else there counts as one).
std::expected<bool, qv::fs::IoError> journal_file_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(qv::fs::IoError::last());
}

CoreError wrong_side() { return internal_error("Sync described the wrong side of a transfer."); }

// An error about the held descriptor's /proc name speaks of the file's own path instead.
void name_the_source(CoreError& error, const std::string& read_path, const std::string& path) {
  if (auto* c = std::get_if<errors::Conflict>(&error.variant()); c && c->target == read_path) c->target = path;
  if (auto* r = std::get_if<errors::PathRejected>(&error.variant()); r && r->key == read_path) r->key = path;
}

class EngineSyncTransfers final : public SyncTransfers {
 public:
  explicit EngineSyncTransfers(EnginePtr engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> upload(SyncUploadRequest request) override {
    return run_sync_upload(engine_, std::move(request));
  }
  boost::asio::awaitable<std::expected<SyncDownloadResult, CoreError>> download(SyncDownloadRequest request) override {
    return run_sync_transfer(engine_, std::move(request));
  }

 private:
  EnginePtr engine_;
};

}  // namespace

SyncTransfersPtr make_sync_transfers(EnginePtr engine) { return std::make_shared<EngineSyncTransfers>(std::move(engine)); }

boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> run_sync_upload(EnginePtr engine,
                                                                                  SyncUploadRequest request) {
  using Result = std::expected<SyncUploadResult, CoreError>;
  if (std::holds_alternative<RecordedFile>(request.recorded)) co_return Result(std::unexpected(wrong_side()));
  const auto* object = std::get_if<RecordedObject>(&request.recorded);
  const bool replace = object != nullptr;
  const std::optional<std::string> expected_etag = object ? std::optional<std::string>(object->etag) : std::nullopt;

  TransferPermits permits(account_semaphore(*engine, request.client.account_context_id), engine->limit);
  bool held = false;
  held = co_await acquire_transfer_permit(permits);
  if (!held) co_return Result(std::unexpected(transfer_cancelled()));

  std::expected<SourceIdentity, CoreError> identity;
  std::filesystem::path read_path = request.path;
  if (request.held) {
    identity = request.held->identity;
    read_path = std::filesystem::path(fmt::format("/proc/self/fd/{}", request.held->fd));
  } else {
    auto identifying = identify_upload_source(request.path);
    identity = co_await std::move(identifying);
  }
  if (!identity) co_return Result(std::unexpected(std::move(identity.error())));

  // The file goes up at the size it has now, as its identity says, like a queued upload.
  const std::uint64_t size = identity->size;
  const JournalHeader header =
      plan_transfer(TransferRecord{TransferDirection::Upload, request.client.account_context_id, request.bucket, request.key},
                    UploadFacts{request.path, size}, UploadSourceIdentity{identity->modified_nanos, identity->file_id},
                    std::nullopt);
  // A file that goes up in one request leaves nothing to resume, so its journal file is not
  // written (two flushes to disk and a deletion per file, for nothing to read back). Its name is
  // still claimed, so a queued transfer of the same file and key waits for this one and the
  // other way round; a journal already stored under that name (a multipart upload of an earlier
  // run) is opened as before, which replaces it and aborts that upload.
  TransferJournal journal;
  bool journalled = true;
  if (size <= kSingleUploadMaxBytes) {
    journal.header = header;
    journal.path = engine->journals->dir / journal_digest(header);
    auto claiming = JournalRegistry::instance().claim(journal.path);
    journal.claim = co_await std::move(claiming);
    std::expected<bool, qv::fs::IoError> stored = true;
    auto looking = run_blocking_io([path = journal.path]() { return journal_file_present(path); });
    stored = co_await std::move(looking);
    journalled = !stored || *stored;
    if (journalled) journal.claim.release();
  }
  if (journalled) {
    std::expected<TransferJournal, CoreError> opened;
    opened = co_await open_run_journal(engine, header);
    if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
    journal = std::move(*opened);
  }

  auto control = TransferControl::create();
  auto meter = std::make_shared<ProgressMeter>();
  UploadJob job{request.client, request.bucket, request.key, read_path, size, expected_etag, replace,
                engine->settings.upload_checksum, *identity, engine->settings.part_concurrency,
                /*free_ahead=*/false, /*source_checksum=*/std::nullopt, /*report_landed_change=*/true};
  std::expected<UploadOutcome, CoreError> uploaded;
  uploaded = co_await upload_file(std::move(job), journal, control, meter, engine->timing);
  if (!uploaded) {
    CoreError error = std::move(uploaded.error());
    if (request.held) name_the_source(error, read_path.string(), request.path.string());
    co_return Result(std::unexpected(std::move(error)));
  }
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
                        /*prepared=*/std::nullopt};
  std::expected<DownloadOutcome, CoreError> downloaded;
  downloaded = co_await run_download(std::move(target), journal, control, meter, engine->timing);
  if (!downloaded) co_return Result(std::unexpected(std::move(downloaded.error())));
  co_await discard_journal(std::move(journal));
  co_return Result(SyncDownloadResult{request.size, downloaded->kept_as_conflict_copy, downloaded->placed});
}

}  // namespace qv::core::transfer
