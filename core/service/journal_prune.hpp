#pragma once
// The start-up prune of transfer journals left by earlier runs: temporary rewrite images and
// journals that were read in full but can never be parsed are removed; a journal that could not
// be read at all is kept and logged, so its resume point and its unfinished multipart upload
// are not lost.

#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/transfer/journal/journal.hpp"

namespace qv::core {

// How a journal left by an earlier run reads back for the start-up prune.
enum class JournalReadResult {
  Readable,    // header and parts parsed
  Unparsable,  // read in full, but not a journal this version can read (bad JSON, bad record,
               // unsupported version): nothing can ever resume it
  ReadFailed,  // could not be read (an I/O error, a failed blocking task): may still be good
};
struct JournalRead {
  JournalReadResult result;
  std::error_code error;  // for ReadFailed
};
// Reads one journal file for recovery. Blocking.
using JournalRecoveryReader = std::function<JournalRead(const std::filesystem::path&)>;

// The transfer journal's own reader: Readable when the header reads (whatever follows it),
// Unparsable when the file was read in full and is no journal, ReadFailed otherwise.
JournalRead basic_journal_reader(const std::filesystem::path& path);

// The folder of the transfer journals (data_dir / "transfers"; created on first use, not here),
// the one every journal open is given: its opened_this_run mark is set by each open.
struct JournalFolder : transfer::JournalFolder {
  using transfer::JournalFolder::JournalFolder;
  // The reader the start-up prune uses for journals of earlier runs.
  JournalRecoveryReader reader = basic_journal_reader;
};

// Prunes the folder on the blocking pool, unless this run has opened a journal already (a file
// that cannot be read then may be one it is mid-write on). Never fails. Must run on a runtime
// thread.
boost::asio::awaitable<void> prune_unreadable_journals(std::shared_ptr<JournalFolder> folder);

}  // namespace qv::core
