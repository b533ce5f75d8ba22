#pragma once
// Before a transfer writes anything: is its destination occupied (an object, a local file, or
// a name another queued transfer claims), and what does the transfer's conflict policy make of
// that? Skip, replace (only with the entry's overwrite confirmation), move to the first free
// numbered name beside it, or ask: the entry goes NeedsDecision, ConflictDetected is sent, the
// permits are given back, and the task waits for the decision (or a cancel) before it takes
// them again. Events go to "quorvane_core::transfer::queue".
//
// A destination is occupied by what is there and by what an unfinished row will write there;
// a finished row (Completed, Skipped, Failed, Cancelled) is history and claims nothing, though
// its claim stays counted in the name-use map until the row is cleared. What a Completed row
// wrote is at the destination, so the look at the destination finds it itself.
//
//   at the destination                 | another row with this claim        | occupied?
//   -----------------------------------+------------------------------------+---------------------------
//   an object / a file                 | any, or none                       | yes: its size and date
//   nothing (NoSuchKey, or no file)    | Queued, Running, Paused, Retrying, | yes: claimed, no size or
//                                      | NeedsDecision                      | date (nothing stored yet)
//   nothing                            | Completed, Skipped, Failed,        | no: free
//                                      | Cancelled, or none                 |
//   not known (HeadObject failed)      | any, or none                       | the failure (AccessDenied:
//                                      |                                    | free, written create-only)
//
// A numbered name for Rename is free under the same rule: nothing stored there and no
// unfinished row claiming it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/permits/permits.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/aws/s3_requests.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::core::transfer {

inline constexpr std::uint32_t kFreeNameCandidates = 1000;

// What stood at an occupied destination.
struct ExistingDestination {
  std::string target;  // "bucket/key", or the local path as displayed
  std::optional<std::uint64_t> existing_size;
  std::optional<std::int64_t> existing_modified;  // ms since 1970
  std::optional<std::string> etag;                // objects only, as HeadObject returned it
  bool operator==(const ExistingDestination&) const = default;
};

// Go ahead: `transfer` and `job` are the entry's record and work order as the run is to use
// them (moved to a free name when one was picked); `existing` is what is to be replaced.
struct ProceedOutcome {
  std::optional<ExistingDestination> existing;
  Transfer transfer;
  TransferJob job;
  bool replace = false;
};
struct SkipOutcome {};

// A local file's metadata as the existence check reads it: the link itself when the path is one.
struct LocalFileFacts {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;  // ms since 1970; absent before 1970
};

// Reads it on the calling thread (a blocking call): none when the metadata cannot be read, for
// whatever reason.
std::optional<LocalFileFacts> local_file_facts_blocking(const std::filesystem::path& path);
using DestinationOutcome = std::variant<ProceedOutcome, SkipOutcome>;

struct DestinationCheck {
  RecordsPtr records;
  std::string transfer_id;
  Transfer transfer;  // as read at the start of the run
  TransferJob job;
  ClientHandle client;
  std::optional<ClientHandle> destination_client;    // copies and moves
  std::optional<std::string> move_destination_etag;  // a move resumed from its journal
  ConflictPolicy policy = ConflictPolicy::Ask;
  bool overwrite_confirmed = false;
  std::shared_ptr<TransferControl> control;
  std::shared_ptr<qv::rt::Notify> decision;
  // An upload whose key destination_free_ahead found free while the transfer waited for its
  // turn: the check takes that answer instead of asking the service again. The write that
  // follows is then create-only, and its refusal sends the transfer back to a check of its own.
  bool free_ahead = false;
  // A download's destination metadata, read on the blocking pool at the start of this run by a
  // job of the caller's own: the check takes it instead of reading the path again.
  std::optional<std::optional<LocalFileFacts>> looked;
};

// One pass of the destination checks for one run. Errors: a HeadObject failure other than
// AccessDenied and NoSuchKey; Internal "A copy was started without a destination client.";
// Cancelled "The transfer was cancelled." (cancel while asking, or no permits afterwards);
// InvalidInput "overwriteConfirmed" "Overwriting requires explicit confirmation."; Conflict
// "Could not find a free object name next to that one." / "Could not find a free file name
// next to that one." when all 1000 numbered names are taken. `permits` must outlive the call;
// they are held again whenever it returns a Proceed.
boost::asio::awaitable<std::expected<DestinationOutcome, CoreError>> check_destination(DestinationCheck check,
                                                                                       TransferPermits& permits);

// Whether an upload's key is free, looked at before the transfer's turn: true only when a
// HeadObject answered NoSuchKey. An object there, a refusal or a failure is false, for the
// turn's own check to meet again and judge. Changes no entry, sends no event, logs nothing.
boost::asio::awaitable<bool> destination_free_ahead(ClientHandle client, std::string bucket, std::string key);

// "a/photo (n).jpg": the number goes before the last dot unless that dot is the first character
// or a "/" follows it; otherwise after the whole name.
std::string numbered_name(std::string_view name, std::uint32_t n);

// Whether an unfinished transfer other than `own_transfer_id` claims the key (the table above):
// only the rows holding the key are looked at. Takes the lock; the _locked form expects it held.
bool claim_in_use(TransferRecords& records, const std::string& claim_key, std::string_view own_transfer_id);
bool claim_in_use_locked(const TransferRecords::State& state, const std::string& claim_key,
                         std::string_view own_transfer_id);

ExistingDestination existing_object_info(std::string_view bucket, std::string_view key,
                                         const std::optional<qv::aws::s3::ObjectHead>& head);

// A failed HeadObject of a destination: AccessDenied (INFO "cannot check whether the object
// exists; uploading, conditionally on nothing being there") and NoSuchKey mean free (true);
// any other kind is the failure.
std::expected<bool, CoreError> existence_from_head_error(const CoreError& error, std::string_view bucket);

}  // namespace qv::core::transfer
