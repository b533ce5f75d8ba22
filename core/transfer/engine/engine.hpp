#pragma once
// The transfer engine: every queued transfer runs as one detached task that waits for its
// account's permit and a global one, runs the transfer once by its direction (destination
// checks, source identity or pre-flight, journal, progress ticker, driver), and then records
// success, follows the bucket to its own region once, retries the whole transfer after a
// transient failure (3 runs at most), or records the failure. The task changes its entry only
// through the records' setters and never removes it. Events go to
// "quorvane_core::transfer::queue".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/common/progress.hpp"
#include "core/transfer/conflict/conflict.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/control/transfer_limit.hpp"
#include "core/transfer/download/download.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/permits/permits.hpp"
#include "core/transfer/preflight/preflight.hpp"
#include "core/transfer/records/records.hpp"
#include "core/transfer/retry/retry.hpp"
#include "core/transfer/upload/upload.hpp"

namespace qv::core::transfer {

inline constexpr std::uint32_t kMaxTransferRuns = 3;

// What the engine hands the copy and move driver for one run.
struct MoveRun {
  ClientHandle source;
  ClientHandle destination;
  CopySourceInfo source_info;
  Transfer transfer;
  DestinationObject job;
  std::optional<ExistingDestination> existing;
  bool replace = false;
  std::uint64_t part_concurrency = 4;
};

// What the copy and move driver reports with either result.
struct MoveReport {
  std::optional<CopyVerification> verification;
  std::optional<MoveStage> failed_at;      // moves
  std::optional<MoveRefusal> refusal;      // moves
  std::optional<std::string> source_etag;  // the source version the move worked from
};
struct MoveResult {
  std::expected<void, CoreError> result;
  MoveReport report;
};
using MoveDriver = std::function<boost::asio::awaitable<MoveResult>(MoveRun run, TransferJournal& journal,
                                                                    std::shared_ptr<TransferControl> control,
                                                                    std::shared_ptr<ProgressMeter> progress)>;

struct EngineSettings {
  std::uint64_t account_transfer_limit = kDefaultAccountTransferLimit;
  std::uint64_t part_concurrency = 4;
  ChecksumAlgorithm upload_checksum = ChecksumAlgorithm::Crc32;
};

// The engine's shared state: one per core service, shared by every task and sync transfer.
struct TransferEngine {
  TransferEngine(RecordsPtr records_, S3ClientSourcePtr clients_, std::shared_ptr<TransferLimit> limit_,
                 std::shared_ptr<JournalFolder> journals_, EngineSettings settings_ = {})
      : records(std::move(records_)),
        clients(std::move(clients_)),
        limit(std::move(limit_)),
        journals(std::move(journals_)),
        settings(settings_),
        semaphores(std::make_shared<AccountSemaphores>(settings_.account_transfer_limit)) {}

  RecordsPtr records;
  S3ClientSourcePtr clients;  // transfer clients
  std::shared_ptr<TransferLimit> limit;
  std::shared_ptr<JournalFolder> journals;
  EngineSettings settings;
  std::shared_ptr<AccountSemaphores> semaphores;
  // The copy and move driver; without one a copy or move fails with NotImplemented.
  MoveDriver move_driver;
  // The retry loops' clock and sleeper, and the whole-transfer back-off's.
  RetryTiming timing = RetryTiming::system();
};
using EnginePtr = std::shared_ptr<TransferEngine>;

// CheckAgain: the run relied on an early look at its upload's key that no longer holds (an
// object arrived there, or the file outgrew a single request); it wrote nothing, and the
// transfer runs again at once, with its permits, checking its destination itself.
enum class RunOutcome : std::uint8_t { Completed, Skipped, CheckAgain };

// The account's semaphore, created on first use.
qv::rt::Semaphore account_semaphore(TransferEngine& engine, const std::string& account_context_id);

// The wait before run `attempt` + 1 (attempt 1 or 2): half of 2^(attempt-1) s plus the wall
// clock's sub-second nanoseconds modulo that half: [0.5 s, 1 s) and [1 s, 2 s).
std::chrono::nanoseconds whole_transfer_delay(std::uint32_t attempt, std::chrono::system_clock::time_point wall_now);

// Starts the detached task of an entry already in the records. Must be called on the runtime.
void spawn_transfer_task(EnginePtr engine, std::string transfer_id, ClientHandle client);

// The task body, for callers that want to await it (the spawned task runs exactly this).
boost::asio::awaitable<void> run_transfer(EnginePtr engine, std::string transfer_id, ClientHandle client);

// A download's journal opened while its row waited for its turn, with the header it was opened
// for (the run takes it when the header it plans is that one, the creation time aside).
struct JournalAhead {
  JournalHeader planned;
  TransferJournal journal;
  // The download's folders and fresh partial file, made at its turn by the job that found its
  // destination free; the run hands them to its attempt together with the journal. Whoever
  // releases the journal unused deletes that partial file first.
  std::optional<std::expected<PreparedDownload, CoreError>> prepared;
};

// One run of one transfer (the entry snapshot taken at its start). A successful run leaves its
// journal in `spent`, for the caller to discard once it has recorded the outcome and let its
// permits go. The run takes the journal in `ahead` when it plans that journal; otherwise it
// leaves it there for the caller (release_journal_ahead). `free_ahead`: upload_free_ahead found
// the upload's key free while the row waited.
boost::asio::awaitable<std::expected<RunOutcome, CoreError>> dispatch_transfer(
    EnginePtr engine, QueueEntry entry, ClientHandle client, TransferPermits& permits,
    std::optional<TransferJournal>& spent, std::optional<JournalAhead>& ahead, bool free_ahead = false);

// Looks at a queued upload's key while it waits for its turn (destination_free_ahead), for an
// upload planned as a single request; false for any other transfer or a cancelled one.
boost::asio::awaitable<bool> upload_free_ahead(QueueEntry entry, ClientHandle client);

// Opens the journal of a queued download ahead of its turn, when nothing is at its destination
// now, so that its run (which checks the destination again) finds it open. Nothing for any
// other transfer, a destination that is taken, or a journal that cannot be opened (the run's own
// opening meets that failure again and reports it).
boost::asio::awaitable<std::optional<JournalAhead>> open_journal_ahead(EnginePtr engine, QueueEntry entry);

// A journal opened ahead that its run did not take: removed again when the opening wrote it
// fresh; a resumed journal stays on disk for a later run, as after a failed run.
boost::asio::awaitable<void> release_journal_ahead(std::optional<JournalAhead> ahead);

// Aborts, once and best effort, the unfinished multipart upload of a journal that opening
// replaced because it no longer matched the transfer (`TransferJournal::stale_upload`), with
// its account's transfer client; nothing happens without one. Never fails: an account that is
// not available or a refused abort is logged and the transfer goes on.
boost::asio::awaitable<void> abort_stale_upload(S3ClientSourcePtr clients, std::optional<StaleUpload> stale);

// Opens (or takes over) the journal of a run and aborts the multipart upload of a journal it
// replaced, as above.
boost::asio::awaitable<std::expected<TransferJournal, CoreError>> open_run_journal(EnginePtr engine,
                                                                                   JournalHeader header);

// A Move without failedAt gets Copy; then the final state and error are stored and sent.
void finish_transfer(TransferRecords& records, const std::string& transfer_id, TransferState state, CoreError error);

}  // namespace qv::core::transfer
