#pragma once
// The journal of one transfer as a file and as an open object: named by the transfer's
// identity, resumed when a stored journal matches, appended to per finished part (written,
// fsynced), rewritten whole through its ".tmp" image (fsync, rename, fsync of the folder), and
// discarded after success (a fresh journal of a download whose destination is on another
// device than the journal folder also flushes its folder). Events go to the target
// "quorvane_core::transfer::journal".
//
// Every operation but the first two runs its file steps on the blocking pool. A journal has
// one owner, the task running its transfer; its operations run one after another and the
// journal must outlive each awaited call.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/journal/records.hpp"
#include "core/transfer/journal/registry.hpp"
#include "platform/fs/write.hpp"

namespace qv::core::transfer {

// The journal folder of one core service, shared by every transfer that opens a journal.
struct JournalFolder {
  explicit JournalFolder(std::filesystem::path d) : dir(std::move(d)) {}
  std::filesystem::path dir;  // data directory / "transfers"; created by the first open
  // Set (sequentially consistent swap) at the start of every open; never reset.
  std::atomic<bool> opened_this_run{false};
};

// The multipart upload of a stored journal that a fresh journal replaced: it was never
// completed, so the caller aborts it once, best effort. A journal that never recorded an
// upload id may still have one: a run killed between sending its CreateMultipartUpload and
// recording the id, or a request whose answer was lost, leaves it unnamed; `requested_at` (the
// journalled moments before those requests, on the service's clock where the journal knows it:
// unanswered_request_moments) then bounds the uploads of the key that may be theirs. A journal
// with neither names nothing.
struct StaleUpload {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::optional<std::string> upload_id;
  std::vector<std::int64_t> requested_at;
  bool operator==(const StaleUpload&) const = default;
};

struct TransferJournal {
  JournalHeader header;            // after a resume: the stored header
  std::vector<JournalPart> parts;  // in file order; at most one per part number
  std::filesystem::path path;
  // Open for appending; absent only after a rewrite whose reopen failed, until the next
  // append reopens it. Shared with the blocking step that is using it.
  std::shared_ptr<qv::fs::File> file;
  // Set when opening replaced a mismatching journal that named (or may have made) a multipart
  // upload.
  std::optional<StaleUpload> stale_upload;
  // The stored journal was resumed (its header is the stored one).
  bool resumed = false;
  // Its files were already deleted by the step that finished the transfer (a download deletes
  // them in the job that puts its file in place); discard_journal then only lets go of it.
  bool files_discarded = false;
  // Holds the journal's path in the process-wide registry while this journal lives.
  JournalClaim claim;
};

// "<64 lower-case hex digits>.jsonl": SHA-256 over the identity items (direction word, account,
// bucket, key, local path, then each destination field that is set), each as its byte length
// (u64 little-endian) followed by its bytes.
std::string journal_digest(const JournalHeader& header);

// How many times a fresh journal's folder was flushed in this process (a download whose
// destination folder is on another device than the journal folder); for tests.
std::uint64_t fresh_journal_folder_flushes() noexcept;

// Opens the journal of a new run. Waits while another transfer holds the same journal.
// Errors: Internal "Could not use the app data folder for transfer progress." (folder,
// write, rename or open failures) or Internal "Could not save transfer progress.".
boost::asio::awaitable<std::expected<TransferJournal, CoreError>> open_transfer_journal(
    JournalHeader header, std::shared_ptr<JournalFolder> folder);

// open_transfer_journal for a download whose destination was not there yet: in the same job,
// before anything of the journal is read or written, `destination` is looked at without
// following a link; when anything stands there (or it cannot be looked at) nothing is opened
// and the answer is none.
boost::asio::awaitable<std::optional<std::expected<TransferJournal, CoreError>>> open_transfer_journal_if_free(
    JournalHeader header, std::shared_ptr<JournalFolder> folder, std::filesystem::path destination);

// Records one finished part (nothing happens for a part number already recorded). Durable
// when it returns. Error: Internal "Could not save transfer progress to the app data
// folder." (the part is then not in `parts`), or "Could not save transfer progress.".
boost::asio::awaitable<std::expected<void, CoreError>> append_journal_part(TransferJournal& journal, JournalPart part);

// Puts `header` and `parts` on disk as a whole new file. On failure the file on disk is the
// previous journal or the complete new one; the in-memory changes stay either way.
boost::asio::awaitable<std::expected<void, CoreError>> rewrite_journal(TransferJournal& journal);

// Sets the header's uploadId and rewrites the journal.
boost::asio::awaitable<std::expected<void, CoreError>> save_upload_id(TransferJournal& journal, std::string upload_id);

// Closes and deletes the journal and its ".tmp" image (unless files_discarded says they are
// gone), then releases its registry claim. Never fails.
boost::asio::awaitable<void> discard_journal(TransferJournal journal);

}  // namespace qv::core::transfer
