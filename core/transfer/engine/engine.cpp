#include "core/transfer/engine/engine.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include <utility>

#include "core/aws/region.hpp"
#include "core/transfer/destination/destination.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/paths/paths.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/progress/progress.hpp"
#include "core/transfer/upload/unrecorded.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::queue";

TransferRecord record_of(const Transfer& t) {
  return TransferRecord{t.direction, t.account_context_id, t.bucket, t.key};
}

CopyFacts copy_facts(const DestinationObject& d) {
  return CopyFacts{d.account_context_id, d.bucket, d.key, d.size, d.route};
}

// What an earlier attempt of a move left in its journal once it reached the source delete.
struct MoveProbe {
  std::optional<std::string> source_etag;
  std::optional<std::string> destination_etag;
  JournalHeader stored;  // the journal as read
};

boost::asio::awaitable<std::optional<MoveProbe>> probe_move_journal(EnginePtr engine, Transfer transfer,
                                                                    DestinationObject job) {
  const JournalHeader planned = plan_transfer(record_of(transfer), copy_facts(job), std::nullopt, std::nullopt);
  std::optional<StoredJournal> stored;
  stored = co_await read_journal(engine->journals->dir / journal_digest(planned));
  std::optional<MoveProbe> out;
  if (stored && stored->header.move_stage == MoveStage::DeleteSource) {
    out = MoveProbe{stored->header.etag, stored->header.move_destination_etag, stored->header};
  }
  co_return out;
}

// What an upload's journal left by an earlier run shows before the transfer's turn: whether
// that run had completed its multipart upload and ended before it could record so (the program
// was stopped while the answer of the complete was on its way). It had when the journal names
// an upload the service no longer knows, the file is still the one journalled, and the object at
// the key is the one that upload made. Then the journal, opened, is the run's to discard.
struct CompletedUpload {
  std::uint64_t size = 0;
  std::optional<TransferJournal> journal;  // none when it could not be opened
};

boost::asio::awaitable<std::optional<CompletedUpload>> probe_completed_upload(EnginePtr engine, Transfer transfer,
                                                                              TransferJob planned_job,
                                                                              ClientHandle client) {
  std::optional<CompletedUpload> out;
  const auto* own = std::get_if<OwnObject>(&planned_job);
  if (!own || own->size <= kSingleUploadMaxBytes) co_return out;
  const OwnObject job = *own;
  const JournalHeader planned =
      plan_transfer(record_of(transfer), UploadFacts{job.source, job.size}, std::nullopt, std::nullopt);
  std::optional<StoredJournal> stored;
  stored = co_await read_journal(engine->journals->dir / journal_digest(planned));
  if (!stored || !stored->header.upload_id || stored->header.direction != TransferDirection::Upload) co_return out;
  const auto plan = plan_parts(stored->header.total_bytes, kUploadPartSize);
  if (!plan || plan->part_size != stored->header.part_size) co_return out;
  std::expected<SourceIdentity, CoreError> identity;
  auto identifying = identify_upload_source(job.source);
  identity = co_await std::move(identifying);
  if (!identity || identity->size != stored->header.total_bytes ||
      !same_upload_source(UploadSourceIdentity{stored->header.source_modified_nanos, stored->header.source_file_id},
                          UploadSourceIdentity{identity->modified_nanos, identity->file_id})) {
    co_return out;
  }
  std::optional<CompletedAtKey> done;
  auto looking =
      completed_saved_upload(MultipartTarget{client, transfer.bucket, transfer.key, *stored->header.upload_id}, *plan,
                             stored->parts, on_server_clock(stored->header, stored->header.created_at));
  done = co_await std::move(looking);
  if (!done) co_return out;
  out.emplace();
  out->size = stored->header.total_bytes;
  std::expected<TransferJournal, CoreError> opened;
  auto opening = open_transfer_journal(stored->header, engine->journals);
  opened = co_await std::move(opening);
  if (opened) out->journal = std::move(*opened);
  co_return out;
}

// A row skipped for the object at its key needs nothing an earlier run of its upload journalled:
// the upload that journal names (or may have made, unrecorded) is aborted and the journal goes,
// instead of waiting for the sweep of old journals.
boost::asio::awaitable<void> drop_skipped_upload_journal(EnginePtr engine, Transfer transfer, TransferJob planned_job) {
  const auto* own = std::get_if<OwnObject>(&planned_job);
  if (!own || own->size <= kSingleUploadMaxBytes) co_return;
  const JournalHeader planned =
      plan_transfer(record_of(transfer), UploadFacts{own->source, own->size}, std::nullopt, std::nullopt);
  std::optional<StoredJournal> stored;
  stored = co_await read_journal(engine->journals->dir / journal_digest(planned));
  if (!stored || stored->header.direction != TransferDirection::Upload) co_return;
  std::expected<TransferJournal, CoreError> opened;
  auto opening = open_transfer_journal(stored->header, engine->journals);
  opened = co_await std::move(opening);
  if (!opened) co_return;
  const JournalHeader& h = opened->header;
  std::vector<std::int64_t> requested = unanswered_request_moments(h);
  if (h.upload_id || !requested.empty()) {
    QV_INFO(kTarget, "a skipped upload's journal names an upload of an earlier run; giving it up",
            {"bucket", transfer.bucket});
    auto aborting = abort_stale_upload(
        engine->clients, StaleUpload{h.account_context_id, h.bucket, h.key, h.upload_id, std::move(requested)});
    co_await std::move(aborting);
  }
  auto discarding = discard_journal(std::move(*opened));
  co_await std::move(discarding);
}

// Ends the row's run as Completed when the probe found its upload done: the journal is spent.
bool took_completed_upload(TransferRecords& records, const std::string& id, std::optional<CompletedUpload> completed,
                           std::optional<TransferJournal>& spent) {
  if (!completed) return false;
  set_transfer_total(records, id, completed->size);
  if (completed->journal) spent = std::move(completed->journal);
  return true;
}

// A stored object's LastModified as the journal keeps it; none when it has none or it does not fit.
std::optional<std::int64_t> modified_nanos_of(const std::optional<qv::aws::TimePoint>& t) {
  if (!t) return std::nullopt;
  const auto since = t->time_since_epoch();
  if (since < std::chrono::nanoseconds::min() || since > std::chrono::nanoseconds::max()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// A move past its copy stage whose source is gone: whether the destination still holds the copy
// the move wrote and verified (the journal's size and the copy's ETag). Then the delete stage had
// finished, and only the journal is left of the move. A journal that holds no ETag of the copy
// cannot tie the object at the destination to it (a size alone is no such proof): the move is
// not taken for finished.
boost::asio::awaitable<bool> move_copy_stands(MoveProbe probe, ClientHandle destination, DestinationObject job) {
  if (!probe.destination_etag) {
    QV_INFO(kTarget, "a move's source is gone and its journal holds no ETag of the copy; the copy cannot be told",
            {"bucket", job.bucket});
    co_return false;
  }
  qv::aws::s3::HeadObjectInput in;
  in.bucket = job.bucket;
  in.key = job.key;
  std::optional<qv::aws::Outcome<qv::aws::s3::ObjectHead>> head;
  auto call = destination.client->head_object(std::move(in), kRetriedCallOptions);
  head = co_await std::move(call);
  if (!*head) co_return false;
  if ((*head)->content_length.value_or(0) != probe.stored.total_bytes) co_return false;
  if (!etag::same_present((*head)->etag, probe.destination_etag)) co_return false;
  co_return true;
}

// Runs the copy and move driver, following the destination bucket to its own region once.
boost::asio::awaitable<std::expected<void, CoreError>> run_copy(EnginePtr engine, std::string id, MoveRun run,
                                                                TransferJournal& journal,
                                                                std::shared_ptr<TransferControl> control,
                                                                std::shared_ptr<ProgressMeter> meter) {
  std::expected<void, CoreError> out;
  if (!engine->move_driver) {
    out = std::unexpected(internal_error("Copies and moves are not available in this build."));
    co_return out;
  }
  set_move_refusal(*engine->records, id, std::nullopt, std::nullopt);
  bool followed = false;
  for (;;) {
    MoveResult done;
    done = co_await engine->move_driver(run, journal, control, meter);
    if (run.job.is_move) {
      set_move_refusal(*engine->records, id, done.report.failed_at, done.report.refusal);
      if (done.report.failed_at == MoveStage::DeleteSource) {
        set_move_source_pin(*engine->records, id, done.report.source_etag);
      }
    }
    set_transfer_verification(*engine->records, id, done.report.verification);
    out = std::move(done.result);
    if (out) break;
    const auto* redirect = out.error().get_if<errors::RegionRedirect>();
    const std::optional<std::string> region = redirect_target(out.error(), run.destination.region);
    if (followed || !region || redirect->bucket != run.job.bucket) break;
    auto next =
        follow_bucket_region(*engine->clients, run.job.account_context_id, run.job.bucket, run.destination.region,
                             *region, kTarget, "following a copy's destination bucket to its own region");
    if (!next) {
      out = std::unexpected(std::move(next.error()));
      break;
    }
    run.destination = std::move(*next);
    followed = true;
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<std::expected<TransferJournal, CoreError>> open_run_journal(EnginePtr engine,
                                                                                   JournalHeader header) {
  std::expected<TransferJournal, CoreError> opened;
  opened = co_await open_transfer_journal(header, engine->journals);
  if (!opened) co_return opened;
  auto aborting = abort_stale_upload(engine->clients, std::exchange(opened->stale_upload, std::nullopt));
  co_await std::move(aborting);
  co_return opened;
}

boost::asio::awaitable<void> abort_stale_upload(S3ClientSourcePtr clients, std::optional<StaleUpload> stale) {
  if (!stale || !clients) co_return;
  auto client = clients->account_client_lookup(stale->account_context_id, stale->bucket);
  if (!client) {
    QV_INFO(kTarget, "cannot abort a replaced journal's multipart upload; its account is not available",
            {"bucket", stale->bucket}, {"kind", error_kind_name(client.error())});
    co_return;
  }
  if (stale->upload_id) {
    // One request, no retries: abort_multipart_upload logs what became of it.
    bool gone = false;
    auto aborting = abort_multipart_upload(MultipartTarget{*client, stale->bucket, stale->key, *stale->upload_id});
    gone = co_await std::move(aborting);
    (void)gone;
  }
  if (!stale->requested_at.empty()) {
    bool listed = false;
    auto looking = abort_unrecorded_uploads(*client, stale->bucket, stale->key, stale->requested_at, stale->upload_id);
    listed = co_await std::move(looking);
    (void)listed;
  }
}

qv::rt::Semaphore account_semaphore(TransferEngine& engine, const std::string& account_context_id) {
  return engine.semaphores->account_semaphore(account_context_id);
}

std::chrono::nanoseconds whole_transfer_delay(std::uint32_t attempt, std::chrono::system_clock::time_point wall_now) {
  const std::chrono::nanoseconds base = std::chrono::seconds(1) * (std::int64_t{1} << (attempt > 0 ? attempt - 1 : 0));
  const std::chrono::nanoseconds half = base / 2;
  const auto since = wall_now.time_since_epoch();
  std::int64_t jitter = 0;
  if (since.count() >= 0) {
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since) -
                     std::chrono::duration_cast<std::chrono::seconds>(since);
    jitter = sub.count() % half.count();
  }
  return half + std::chrono::nanoseconds(jitter);
}

void finish_transfer(TransferRecords& records, const std::string& transfer_id, TransferState state, CoreError error) {
  records.locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(transfer_id);
    if (it == s.entries.end()) return;
    Transfer& t = it->second.transfer;
    if (t.direction == TransferDirection::Move && !t.failed_at) t.failed_at = MoveStage::Copy;
  });
  set_transfer_state(records, transfer_id, state, std::move(error));
}

boost::asio::awaitable<std::optional<JournalAhead>> open_journal_ahead(EnginePtr engine, QueueEntry entry) {
  std::optional<JournalAhead> out;
  const auto* file = std::get_if<LocalFile>(&entry.job);
  // A folder marker writes no file and keeps no journal.
  if (!file || entry.control->is_cancelled() || is_folder_marker(entry.transfer.key)) co_return out;
  const JournalHeader planned = plan_transfer(
      record_of(entry.transfer), DownloadFacts{file->destination, file->size, file->etag}, std::nullopt, std::nullopt);
  // The look at the destination and the journal are one job: a destination that is taken gets
  // no journal ahead of its turn (its check decides first). A download's journal names no
  // multipart upload, so there is nothing stale to abort.
  std::optional<std::expected<TransferJournal, CoreError>> opened;
  auto opening = open_transfer_journal_if_free(planned, engine->journals, file->destination);
  opened = co_await std::move(opening);
  if (opened && *opened) out = JournalAhead{planned, std::move(**opened), /*prepared=*/std::nullopt};
  co_return out;
}

boost::asio::awaitable<bool> upload_free_ahead(QueueEntry entry, ClientHandle client) {
  const auto* own = std::get_if<OwnObject>(&entry.job);
  if (!own || own->size > kSingleUploadMaxBytes || entry.control->is_cancelled()) co_return false;
  bool free = false;
  auto looking = destination_free_ahead(std::move(client), entry.transfer.bucket, entry.transfer.key);
  free = co_await std::move(looking);
  co_return free;
}

boost::asio::awaitable<void> release_journal_ahead(std::optional<JournalAhead> ahead) {
  if (ahead && ahead->prepared && *ahead->prepared) {
    // Before the journal that names it goes, so a crash in between still finds it.
    auto discarding = qv::rt::spawn_blocking(
        [prepared = std::move(**ahead->prepared)] { discard_prepared_download_blocking(prepared); });
    co_await std::move(discarding);
  }
  if (ahead && !ahead->journal.resumed) {
    auto discarding = discard_journal(std::move(ahead->journal));
    co_await std::move(discarding);
  }
}

boost::asio::awaitable<std::expected<RunOutcome, CoreError>> dispatch_transfer(
    EnginePtr engine, QueueEntry entry, ClientHandle client, TransferPermits& permits,
    std::optional<TransferJournal>& spent, std::optional<JournalAhead>& ahead, bool free_ahead) {
  using Result = std::expected<RunOutcome, CoreError>;
  TransferRecords& records = *engine->records;
  const std::string id = entry.transfer.transfer_id;
  Transfer transfer = entry.transfer;
  TransferJob job = entry.job;

  // Copies and moves: the destination's client and, for a move, what its journal says.
  std::optional<ClientHandle> destination_client;
  std::optional<MoveProbe> probe;
  std::optional<CopySourceInfo> source_info;
  bool past_copy_stage = false;
  if (const auto* object = std::get_if<DestinationObject>(&job)) {
    auto looked_up = engine->clients->account_client_lookup(object->account_context_id, object->bucket);
    if (!looked_up) co_return Result(std::unexpected(std::move(looked_up.error())));
    destination_client = std::move(*looked_up);
    if (object->is_move) probe = co_await probe_move_journal(engine, transfer, *object);
  }
  if (probe) {
    std::expected<CopySourceInfo, CoreError> pre;
    pre = co_await preflight_copy_source(engine->records, id, transfer, job, client);
    if (!pre && pre.error().is<errors::NoSuchKey>()) {
      bool stands = false;
      auto checking = move_copy_stands(*probe, *destination_client, std::get<DestinationObject>(job));
      stands = co_await std::move(checking);
      if (stands) {
        std::expected<TransferJournal, CoreError> opened;
        auto opening = open_transfer_journal(probe->stored, engine->journals);
        opened = co_await std::move(opening);
        // A row that had already stopped in its delete stage in this run keeps its outcome (the
        // source was already gone); a move started again after an earlier run ended finishes.
        if (!kept_move_source_etag(records, id)) {
          QV_INFO(kTarget, "a move's source is gone and its destination holds the copy it wrote; the move is complete",
                  {"bucket", transfer.bucket});
          set_transfer_total(records, id, probe->stored.total_bytes);
          if (opened) spent = std::move(*opened);
          co_return Result(RunOutcome::Completed);
        }
        if (opened) {
          auto discarding = discard_journal(std::move(*opened));
          co_await std::move(discarding);
        }
      }
    }
    if (!pre) co_return Result(std::unexpected(std::move(pre.error())));
    set_transfer_total(records, id, pre->size);
    auto guarded = guard_move_retry(records, id, transfer, job, pre->etag);
    if (!guarded) co_return Result(std::unexpected(std::move(guarded.error())));
    if (option_text_equals(probe->source_etag, pre->etag)) {
      QV_INFO(kTarget,
              "resuming a move past its copy stage; its destination holds the copy of this version that a move wrote",
              {"bucket", transfer.bucket});
      past_copy_stage = true;
      source_info = std::move(*pre);
    }
  }

  // An upload an earlier run completed without recording it is done, whatever the key's
  // conflict rule says of the object that run wrote there.
  {
    std::optional<CompletedUpload> completed;
    completed = co_await probe_completed_upload(engine, transfer, job, client);
    if (took_completed_upload(records, id, std::move(completed), spent)) co_return Result(RunOutcome::Completed);
  }

  // A folder marker is the folder its key names: made where it is missing, accepted where it is
  // there, never a file. The files below it go into it, so it is no conflict with them (nor with
  // the folder they made), and it needs no destination check and no journal.
  if (const auto* file = std::get_if<LocalFile>(&job); file && is_folder_marker(transfer.key)) {
    std::expected<void, CoreError> passed;
    passed = co_await control_checkpoint(entry.control);
    if (!passed) co_return Result(std::unexpected(std::move(passed.error())));
    set_transfer_state(records, id, TransferState::Running);
    std::expected<void, CoreError> made;
    made = co_await prepare_download_folder(file->folder, file->destination);
    if (!made) co_return Result(std::unexpected(std::move(made.error())));
    if (file->size > 0) {
      // A key that ends in "/" and holds bytes: the folder is made, but its bytes have no file
      // to go to, and a success would say they were saved.
      QV_WARN(kTarget, "an object named as a folder holds bytes; they were not saved", {"bucket", transfer.bucket},
              {"size", file->size});
      co_return Result(std::unexpected(CoreError(errors::Conflict{
          transfer.bucket + "/" + transfer.key,
          fmt::format("This object's name ends in \"/\", so it was downloaded as a folder, but it holds {} bytes, "
                      "which were not saved. Rename the object to download its contents.",
                      file->size)})));
    }
    co_return Result(RunOutcome::Completed);
  }

  // A download whose journal was opened ahead of its turn (for this very entry snapshot, so for
  // the job as it stands until the check) and holds no parts looks at its destination in one job
  // that, finding nothing there, goes on to make the folders and the partial file its attempt
  // would make first: the check then takes that look, and the attempt those files when the run
  // goes on unchanged. Not for a paused transfer, which waits before touching anything, nor for a
  // path another queued download claims, which the check will find occupied.
  std::optional<std::optional<LocalFileFacts>> looked;
  if (const auto* file = std::get_if<LocalFile>(&job);
      file && ahead && ahead->journal.parts.empty() && !ahead->prepared && !entry.control->is_paused() &&
      !claim_in_use(records, destination_claim_key(transfer, job), id)) {
    auto partial_path = partial_download_path(file->destination, ahead->journal.header);
    if (partial_path) {
      struct Look {
        std::optional<LocalFileFacts> facts;
        std::optional<std::expected<PreparedDownload, CoreError>> prepared;
      };
      Look look;
      auto looking = qv::rt::spawn_blocking(
          [root = file->folder, destination = file->destination, partial = std::move(*partial_path)] {
            Look out;
            out.facts = local_file_facts_blocking(destination);
            if (!out.facts) out.prepared = prepare_download_blocking(root, destination, partial);
            return out;
          });
      look = co_await std::move(looking);
      looked = look.facts;
      ahead->prepared = std::move(look.prepared);
    }
  }

  // Destination checks.
  std::optional<ExistingDestination> existing;
  bool replace = false;
  if (!past_copy_stage) {
    DestinationCheck check{engine->records,
                           id,
                           transfer,
                           job,
                           client,
                           destination_client,
                           probe ? probe->destination_etag : std::nullopt,
                           entry.on_conflict,
                           entry.overwrite_confirmed,
                           entry.control,
                           entry.decision,
                           free_ahead,
                           looked};
    std::expected<DestinationOutcome, CoreError> checked;
    checked = co_await check_destination(std::move(check), permits);
    if (!checked) co_return Result(std::unexpected(std::move(checked.error())));
    if (std::holds_alternative<SkipOutcome>(*checked)) {
      // The object the row is skipped for may be this file's own upload, whose complete the
      // service finished only after the look before the check.
      std::optional<CompletedUpload> completed;
      completed = co_await probe_completed_upload(engine, transfer, job, client);
      if (took_completed_upload(records, id, std::move(completed), spent)) co_return Result(RunOutcome::Completed);
      auto dropping = drop_skipped_upload_journal(engine, transfer, job);
      co_await std::move(dropping);
      co_return Result(RunOutcome::Skipped);
    }
    ProceedOutcome& proceed = std::get<ProceedOutcome>(*checked);
    existing = std::move(proceed.existing);
    replace = proceed.replace;
    transfer = std::move(proceed.transfer);
    job = std::move(proceed.job);
  }

  bool held = false;
  held = co_await acquire_transfer_permit(permits);
  if (!held || entry.control->is_cancelled()) co_return Result(std::unexpected(transfer_cancelled()));

  // Source identity (uploads) and pre-flight (copies and moves).
  std::optional<SourceIdentity> identity;
  std::optional<std::string> source_checksum;       // a single request's, read with the identity
  std::optional<qv::crypto::Md5Digest> source_md5;  // of the same bytes
  if (const auto* own = std::get_if<OwnObject>(&job)) {
    std::expected<PreparedSource, CoreError> identified;
    identified = co_await prepare_upload_source(own->source, engine->settings.upload_checksum);
    if (!identified) co_return Result(std::unexpected(std::move(identified.error())));
    identity = identified->identity;
    source_checksum = std::move(identified->checksum);
    source_md5 = identified->md5;
    // A file that outgrew one request would learn of an arrived object only at its very end.
    if (free_ahead && identity->size > kSingleUploadMaxBytes) co_return Result(RunOutcome::CheckAgain);
    // The file is planned and sent at the size it has now, never cut to the enqueued one.
    if (identity->size != own->size) set_transfer_total(records, id, identity->size);
  }
  if (std::holds_alternative<DestinationObject>(job)) {
    if (!source_info) {
      std::expected<CopySourceInfo, CoreError> pre;
      pre = co_await preflight_copy_source(engine->records, id, transfer, job, client);
      if (!pre) co_return Result(std::unexpected(std::move(pre.error())));
      source_info = std::move(*pre);
    }
    set_transfer_total(records, id, source_info->size);
    auto guarded = guard_move_retry(records, id, transfer, job, source_info->etag);
    if (!guarded) co_return Result(std::unexpected(std::move(guarded.error())));
  }

  set_transfer_state(records, id, entry.control->is_paused() ? TransferState::Paused : TransferState::Running);

  // Journal.
  TransferFacts facts;
  std::optional<UploadSourceIdentity> journal_identity;
  std::optional<CopySourceFacts> copy_source;
  std::uint64_t total = 0;
  if (const auto* own = std::get_if<OwnObject>(&job)) {
    total = identity ? identity->size : own->size;
    facts = UploadFacts{own->source, total};
    if (identity) journal_identity = UploadSourceIdentity{identity->modified_nanos, identity->file_id};
  } else if (const auto* file = std::get_if<LocalFile>(&job)) {
    total = file->size;
    facts = DownloadFacts{file->destination, file->size, file->etag};
  } else {
    const auto& object = std::get<DestinationObject>(job);
    total = source_info ? source_info->size : object.size;
    facts = copy_facts(object);
    if (source_info) {
      copy_source =
          CopySourceFacts{source_info->size, source_info->etag, modified_nanos_of(source_info->last_modified)};
    }
  }
  const JournalHeader header = plan_transfer(record_of(transfer), facts, journal_identity, copy_source);
  // A single-request upload keeps nothing between attempts and leaves nothing behind to abort
  // or delete (a PutObject stores the whole object or nothing), so its journal would only be
  // written, synced and removed again. Every other run records itself before it writes.
  const bool journalled = !std::holds_alternative<OwnObject>(job) || total > kSingleUploadMaxBytes;
  TransferJournal journal;
  journal.header = header;
  std::optional<std::expected<PreparedDownload, CoreError>> prepared;
  if (journalled) {
    bool taken = false;
    if (ahead) {
      JournalHeader planned = header;
      planned.created_at = ahead->planned.created_at;
      if (planned == ahead->planned) {
        journal = std::move(ahead->journal);
        prepared = std::move(ahead->prepared);
        ahead.reset();
        taken = true;
      } else {
        // Released before this run opens its own: both may name the same file.
        auto releasing = release_journal_ahead(std::exchange(ahead, std::nullopt));
        co_await std::move(releasing);
      }
    }
    if (!taken) {
      std::expected<TransferJournal, CoreError> opened;
      opened = co_await open_run_journal(engine, header);
      if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
      journal = std::move(*opened);
    }
  }

  // Progress, then the driver.
  auto meter = std::make_shared<ProgressMeter>();
  // An upload tells what the service holds from its first sample on.
  if (std::holds_alternative<OwnObject>(job)) meter->track_stored();
  auto progress = std::make_shared<ProgressRun>(meter, total);
  ProgressTicker ticker = ProgressTicker::start(id, progress, engine->records);

  std::expected<void, CoreError> driven;
  bool taken = false;  // an upload's key found free ahead of the turn no longer is
  if (const auto* own = std::get_if<OwnObject>(&job)) {
    if (!identity) {
      driven = std::unexpected(internal_error("The upload source could not be identified."));
    } else {
      UploadJob upload{client,       transfer.bucket,
                       transfer.key, own->source,
                       total,        existing ? existing->etag : std::nullopt,
                       replace,      engine->settings.upload_checksum,
                       *identity,    engine->settings.part_concurrency,
                       free_ahead,   source_checksum};
      upload.source_md5 = source_md5;
      std::expected<UploadOutcome, CoreError> uploaded;
      uploaded = co_await upload_file(std::move(upload), journal, entry.control, meter, engine->timing);
      if (!uploaded)
        driven = std::unexpected(std::move(uploaded.error()));
      else
        taken = uploaded->destination_taken;
    }
  } else if (const auto* file = std::get_if<LocalFile>(&job)) {
    // Only a file that was really there is recorded; a destination that another queued
    // download merely claims records nothing.
    std::optional<RecordedFile> recorded;
    if (existing && existing->existing_size)
      recorded = RecordedFile{*existing->existing_size, existing->existing_modified};
    DownloadTarget target{recorded,        client,
                          transfer.bucket, transfer.key,
                          file->folder,    file->destination,
                          file->etag,      file->etag ? std::nullopt : file->last_modified,
                          file->checksum,  std::nullopt,
                          file->size,      engine->settings.part_concurrency,
                          replace,         std::move(prepared)};
    std::expected<DownloadOutcome, CoreError> downloaded;
    downloaded = co_await run_download(std::move(target), journal, entry.control, meter, engine->timing);
    if (!downloaded) driven = std::unexpected(std::move(downloaded.error()));
  } else {
    const auto& object = std::get<DestinationObject>(job);
    if (!source_info || !destination_client) {
      driven = std::unexpected(internal_error("The object being copied could not be identified."));
    } else {
      MoveRun run{client,       *destination_client,
                  *source_info, transfer,
                  object,       existing,
                  replace,      engine->settings.part_concurrency};
      driven = co_await run_copy(engine, id, std::move(run), journal, entry.control, meter);
    }
  }

  // The ticker has ended before the final sample goes out, so nothing follows it.
  ProgressSample last;
  last = co_await ticker.finish();
  (void)last;
  if (!driven) co_return Result(std::unexpected(std::move(driven.error())));
  if (taken) co_return Result(RunOutcome::CheckAgain);
  if (journalled) spent = std::move(journal);
  co_return Result(RunOutcome::Completed);
}

boost::asio::awaitable<void> run_transfer(EnginePtr engine, std::string transfer_id, ClientHandle client) {
  TransferRecords& records = *engine->records;
  TransferPermits permits(account_semaphore(*engine, client.account_context_id), engine->limit);
  std::uint32_t attempt = 1;
  bool region_followed = false;
  for (;;) {
    std::optional<QueueEntry> entry = entry_snapshot(records, transfer_id);
    if (!entry) break;
    if (entry->control->is_cancelled()) {
      finish_transfer(records, transfer_id, TransferState::Cancelled, transfer_cancelled());
      break;
    }
    // A first run of a download opens its journal while it waits for its turn (a few rows of the
    // account at a time), so its turn starts with the fetch; a first run of an upload looks at
    // its key meanwhile, so its turn starts with the file. The rows still take their permits in
    // the order they came, and nothing of the entry changes before its turn.
    std::optional<qv::rt::Permit> waiting_ahead;
    std::optional<qv::rt::JoinHandle<std::optional<JournalAhead>>> opening;
    std::optional<qv::rt::JoinHandle<bool>> looking;
    const bool prepares =
        std::holds_alternative<LocalFile>(entry->job) || std::holds_alternative<OwnObject>(entry->job);
    if (attempt == 1 && !region_followed && !permits.held() && prepares) {
      waiting_ahead = co_await engine->semaphores->ahead_semaphore(client.account_context_id).acquire();
      if (waiting_ahead && std::holds_alternative<LocalFile>(entry->job)) {
        opening = qv::rt::spawn(open_journal_ahead(engine, *entry));
      } else if (waiting_ahead) {
        looking = qv::rt::spawn(upload_free_ahead(*entry, client));
      }
    }
    bool held = false;
    held = co_await acquire_transfer_permit(permits);
    std::optional<JournalAhead> ahead;
    if (opening) {
      // The opening owns what it touches; its journal is taken over once it has ended.
      qv::rt::JoinResult<std::optional<JournalAhead>> opened;
      opened = co_await opening->join();
      if (opened && *opened) ahead = std::move(**opened);
    }
    bool free_ahead = false;
    if (looking) {
      // The look owns what it touches; its answer counts only once it has ended.
      qv::rt::JoinResult<bool> looked;
      looked = co_await looking->join();
      free_ahead = looked && *looked;
    }
    waiting_ahead.reset();
    if (!held) {
      auto releasing = release_journal_ahead(std::move(ahead));
      co_await std::move(releasing);
      break;
    }

    const std::string account = entry->transfer.account_context_id;
    const std::string bucket = entry->transfer.bucket;
    std::shared_ptr<TransferControl> control = entry->control;
    std::expected<RunOutcome, CoreError> result;
    std::optional<TransferJournal> spent;
    result = co_await dispatch_transfer(engine, std::move(*entry), client, permits, spent, ahead, free_ahead);
    {
      auto releasing = release_journal_ahead(std::move(ahead));
      co_await std::move(releasing);
    }
    if (result && *result == RunOutcome::CheckAgain) {
      QV_INFO(kTarget, "an upload's key found free ahead of its turn no longer is; checking it again",
              {"bucket", bucket});
      continue;
    }
    if (result) {
      if (*result == RunOutcome::Skipped) {
        set_transfer_state(records, transfer_id, TransferState::Skipped);
      } else {
        engine->clients->remember_bucket_region(account, bucket, client.region);
        set_transfer_state(records, transfer_id, TransferState::Completed);
      }
      // The next transfer of the account starts while this one's journal files are deleted;
      // the journal's claim keeps another run of this transfer away until they are gone.
      permits.release();
      if (spent) co_await discard_journal(std::move(*spent));
      break;
    }
    CoreError error = std::move(result.error());
    if (error.kind() == ErrorKind::Cancelled) {
      finish_transfer(records, transfer_id, TransferState::Cancelled, std::move(error));
      break;
    }
    const std::optional<std::string> region = region_followed ? std::nullopt : redirect_target(error, client.region);
    if (region) {
      auto next = follow_bucket_region(*engine->clients, account, bucket, client.region, *region, kTarget,
                                       "following a transfer's bucket to its own region");
      if (!next) {
        finish_transfer(records, transfer_id, TransferState::Failed, std::move(next.error()));
        break;
      }
      client = std::move(*next);
      region_followed = true;
      continue;
    }
    if (is_retryable(error) && attempt < kMaxTransferRuns) {
      const std::chrono::nanoseconds wait = whole_transfer_delay(attempt, engine->timing.wall_now());
      QV_INFO(kTarget, "retrying a whole transfer", {"bucket", bucket}, {"attempt", attempt},
              {"kind", error_kind_name(error)},
              {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()});
      set_transfer_state(records, transfer_id, TransferState::Retrying, std::move(error));
      std::expected<void, CoreError> passed;
      passed = co_await control_checkpoint(control);
      if (passed) {
        co_await engine->timing.sleep(wait);
        passed = co_await control_checkpoint(control);
      }
      if (!passed) {
        finish_transfer(records, transfer_id, TransferState::Cancelled, transfer_cancelled());
        break;
      }
      auto next = engine->clients->account_client_lookup(account, bucket);
      if (!next) {
        QV_WARN(kTarget, "a transfer cannot be retried; its account is no longer usable",
                {"kind", error_kind_name(next.error())});
        finish_transfer(records, transfer_id, TransferState::Failed, std::move(next.error()));
        break;
      }
      client = std::move(*next);
      ++attempt;
      continue;
    }
    QV_WARN(kTarget, "a transfer failed", {"bucket", bucket}, {"kind", error_kind_name(error)});
    finish_transfer(records, transfer_id, TransferState::Failed, std::move(error));
    break;
  }
}

void spawn_transfer_task(EnginePtr engine, std::string transfer_id, ClientHandle client) {
  (void)qv::rt::spawn(run_transfer(std::move(engine), std::move(transfer_id), std::move(client)));
}

}  // namespace qv::core::transfer
