#pragma once
// Reading journal files back, and deleting a journal that is not open by its path.
//
// A read gives either nothing or the header of the first line with the parts of the following
// lines, in file order, at most one per part number (the first one stays). Each line is
// validated on its own (UTF-8 included): a bad header line, or a header of a version other
// than 2, reads as nothing; the first bad part line (torn, blank, malformed, not UTF-8) ends
// the part list there and the lines after it are ignored. Nothing is logged; reads never fail.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/transfer/journal/records.hpp"
#include "platform/fs/io_error.hpp"

namespace qv::core::transfer {

struct StoredJournal {
  JournalHeader header;
  std::vector<JournalPart> parts;
  bool operator==(const StoredJournal&) const = default;
};

// The journal in a file's whole content; nothing when the content is not a journal.
std::optional<StoredJournal> parse_journal_text(std::string_view text);
// The same, also giving the byte length of the lines read: the header line and every part line
// before the one that ended the list, each with its line feed (a last line read without one
// counts to the end of the text).
std::optional<StoredJournal> parse_journal_text(std::string_view text, std::size_t& read_length);

// How one file read back, for callers that must tell a file they could not read (which may
// still be a good journal) from one that was read in full and is no journal.
struct JournalFileRead {
  enum class Outcome { Read, Unparsable, ReadFailed };
  Outcome outcome = Outcome::ReadFailed;
  std::optional<StoredJournal> journal;  // set exactly for Read
  qv::fs::IoError error;                 // for ReadFailed (ENOENT for a missing file)
  // For Read: the file's length, and the length of the lines read (parse_journal_text).
  std::uint64_t file_length = 0;
  std::uint64_t read_length = 0;
  // For Read: the last line read ends with a line feed.
  bool ends_line = true;
};

// Blocking: reads and parses one file.
JournalFileRead read_journal_file_blocking(const std::filesystem::path& path);

// The journal at `path`, or nothing (missing, unreadable, not a journal). Runs the read on the
// blocking pool.
boost::asio::awaitable<std::optional<StoredJournal>> read_journal(std::filesystem::path path);
// The same reader, for the start-up callers.
boost::asio::awaitable<std::optional<StoredJournal>> read_journal_for_recovery(std::filesystem::path path);

// Deletes `path` and `path` + ".tmp"; failures (missing files included) are ignored.
boost::asio::awaitable<void> discard_journal_file(std::filesystem::path path);
void discard_journal_file_blocking(const std::filesystem::path& path) noexcept;

// The given path with ".tmp" appended to its last component.
std::filesystem::path journal_tmp_path(const std::filesystem::path& path);

}  // namespace qv::core::transfer
