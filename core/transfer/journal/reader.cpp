/*
 * Turns the bytes of a journal file into a header and its parts, and removes such files. The
 * synchronous parser does the main work: it walks the text line by line, hands each line to the
 * record deserializers and tracks how many bytes it accepted. The blocking file read wraps that
 * parser and adds an outcome, and the coroutines run the blocking steps on the pool, reducing a
 * read's outcome to a journal or nothing.
 */
#include "core/transfer/journal/reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/transfer/common/blocking.hpp"
#include "platform/fs/read.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

// The next line of `text` from `pos`: up to a line feed (excluded), a carriage return before
// it dropped too. A last line without a line feed counts; the empty text after a final line
// feed is not a line.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  const std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
  } else {
    line = text.substr(pos, end - pos);
    pos = end + 1;
    // With "ab\r\n" at `pos` 0, `line` becomes "ab" and `pos` becomes 4, so lengths taken from
    // `pos` still count the dropped carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return true;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::optional<StoredJournal> parse_journal_text(std::string_view text) {
  std::size_t read_length = 0;
  return parse_journal_text(text, read_length);
}

std::optional<StoredJournal> parse_journal_text(std::string_view text, std::size_t& read_length) {
  std::size_t pos = 0;
  std::string_view line;
  read_length = 0;
  if (!next_line(text, pos, line)) return std::nullopt;
  auto header = deserialize_journal_header(line);
  if (!header || header->version != kJournalVersion) return std::nullopt;
  StoredJournal journal{std::move(*header), {}};
  read_length = pos;
  while (next_line(text, pos, line)) {
    if (blank(line)) break;
    auto part = deserialize_journal_part(line);
    if (!part) break;
    // Moved forward before the duplicate check, so a repeated part number still counts as read
    // text. A 100-byte header line, a 40-byte part line and a torn third line give 140.
    read_length = pos;
    bool repeated = false;
    for (const JournalPart& p : journal.parts) {
      if (p.part == part->part) {
        repeated = true;
        break;
      }
    }
    if (!repeated) journal.parts.push_back(std::move(*part));
  }
  return journal;
}

JournalFileRead read_journal_file_blocking(const std::filesystem::path& path) {
  JournalFileRead read;
  auto text = qv::fs::read_whole_file(path);
  // Two layers can be empty: the read itself failed, or it succeeded without a content value,
  // which is reported as ENOENT. A content value that is present but has no bytes goes on to the
  // parser and ends as Unparsable.
  if (!text || !*text) {
    read.outcome = JournalFileRead::Outcome::ReadFailed;
    read.error = text ? qv::fs::IoError::from_errno(ENOENT) : std::move(text.error());
    return read;
  }
  std::size_t read_length = 0;
  read.journal = parse_journal_text(**text, read_length);
  read.outcome = read.journal ? JournalFileRead::Outcome::Read : JournalFileRead::Outcome::Unparsable;
  read.file_length = (*text)->size();
  read.read_length = read_length;
  // The length test has to come first: a rejected header leaves `read_length` at 0, and the index
  // would then wrap around.
  read.ends_line = read_length > 0 && (**text)[read_length - 1] == '\n';
  return read;
}

boost::asio::awaitable<std::optional<StoredJournal>> read_journal(std::filesystem::path path) {
  std::expected<JournalFileRead, qv::fs::IoError> read = std::unexpected(qv::fs::IoError{});
  auto step = run_blocking_io([path = std::move(path)]() -> std::expected<JournalFileRead, qv::fs::IoError> {
    return read_journal_file_blocking(path);
  });
  read = co_await std::move(step);
  std::optional<StoredJournal> out;
  if (read && read->journal) out = std::move(read->journal);
  co_return out;
}

boost::asio::awaitable<std::optional<StoredJournal>> read_journal_for_recovery(std::filesystem::path path) {
  std::optional<StoredJournal> out;
  auto read = read_journal(std::move(path));
  out = co_await std::move(read);
  co_return out;
}

std::filesystem::path journal_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".tmp";
  return out;
}

void discard_journal_file_blocking(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
  ::unlink(journal_tmp_path(path).c_str());
}

boost::asio::awaitable<void> discard_journal_file(std::filesystem::path path) {
  auto step = run_blocking_io([path = std::move(path)]() -> qv::fs::IoResult {
    discard_journal_file_blocking(path);
    return {};
  });
  co_await std::move(step);
}

}  // namespace qv::core::transfer
