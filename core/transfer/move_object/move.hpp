#pragma once
// The driver of every Copy and Move transfer: the copy, its verification and, for a move, the
// journalled delete stage, the guard that the source is still the version that was copied,
// and the conditional delete of the source. A move whose journal says its copy was verified
// resumes at the delete: it verifies the destination again instead of copying. The copy at the
// destination stays in place on every path. Events go to
// "quorvane_core::transfer::move_object".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/copy/copy.hpp"
#include "core/transfer/engine/engine.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/records/records.hpp"

namespace qv::core::transfer {

struct MoveFailure {
  std::optional<CopyVerification> verification;  // present once the copy had been verified
  CoreError error;
  MoveStage failed_at = MoveStage::Copy;
  std::optional<MoveRefusal> refusal;
};

// One run of a Copy (`is_move` false) or Move transfer.
boost::asio::awaitable<std::expected<CopyVerification, MoveFailure>> run_move(const CopyJob& job,
                                                                              TransferJournal& journal,
                                                                              std::shared_ptr<TransferControl> control,
                                                                              std::shared_ptr<ProgressMeter> progress,
                                                                              bool is_move);

struct SourceDeleted {};
struct DeleteRefused {
  MoveRefusal refusal = MoveRefusal::SourceVersionChanged;
  CoreError error;
};
struct DeleteFailed {
  CoreError error;
};
using SourceDeleteOutcome = std::variant<SourceDeleted, DeleteRefused, DeleteFailed>;

// DeleteObject of the source key ("move-delete-source"), never of a version: with If-Match
// `expected_etag`, so that on a versioned bucket it leaves a delete marker and every version,
// the copied one and any written since, stays listed. The caller has just guarded the source
// (run_move's HeadObject): the first attempt is sent at once, each later one after a HeadObject
// that must still show the copied object (a source changed by then is refused, as a refused
// If-Match is; on a service that ignores If-Match on DeleteObject, a rewrite within the first
// attempt's round trip is not caught). After a refusal by the service one HeadObject
// ("move-delete-refusal") tells a gone source from a changed one.
boost::asio::awaitable<SourceDeleteOutcome> delete_move_source(const CopyJob& job, std::string expected_etag,
                                                               std::shared_ptr<TransferControl> control);

// The job of one run, from what the engine hands the driver.
CopyJob copy_job_for(const MoveRun& run);

struct MoveDriverOptions {
  RetryTiming timing = RetryTiming::system();
  std::uint64_t max_single_copy_bytes = kMaxSingleCopyBytes;  // lowered only by tests
};

// The engine's copy and move driver: copy_job_for, then run_move.
MoveDriver make_move_driver(MoveDriverOptions options = {});

}  // namespace qv::core::transfer
