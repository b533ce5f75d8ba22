/*
 * Sweeps one folder of leftover transfer journals. The coroutine first looks at the folder's
 * opened mark, then hands copies of the path and the reader to a job on the blocking pool. That
 * job sorts each entry by its file name and, for journals, by the reader's verdict. The two sides
 * share no state: the job's result travels back as a PruneOutcome, from which the coroutine writes
 * a summary line.
 */
#include "core/service/journal_prune.hpp"

#include <string_view>

#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalTarget = "quorvane_core::transfer::journal";

// The extension rule of journal names: the text after the last ".", unless that "." starts
// the name.
std::string_view extension_of(std::string_view name) {
  // The result is a view into `name`, so the caller's string must outlive it. "a.jsonl" gives
  // "jsonl", while ".jsonl" gives an empty view and is therefore left alone by the prune.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}
std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct PruneOutcome {
  bool listed = false;
  std::uint64_t pruned = 0;
};

// Runs on the blocking pool.
PruneOutcome prune_journal_files(const fs::path& dir, const JournalRecoveryReader& reader) {
  PruneOutcome outcome;
  std::error_code ec;
  // The folder is created on first use, so it may not exist yet. The error_code overload turns
  // that into an empty outcome instead of an exception.
  fs::directory_iterator it(dir, ec);
  if (ec) return outcome;
  outcome.listed = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::string_view ext = extension_of(name);
    // This test must come before the "jsonl" filter, which would skip such names: "a.jsonl.tmp"
    // has extension "tmp" and stem "a.jsonl". A plain "notes.tmp" stays.
    if (ext == "tmp" && extension_of(stem_of(name)) == "jsonl") {
      std::error_code rm;
      fs::remove(path, rm);
      continue;
    }
    if (ext != "jsonl") continue;
    JournalRead read = reader(path);
    switch (read.result) {
      case JournalReadResult::Readable:
        break;
      case JournalReadResult::Unparsable: {
        std::error_code rm;
        fs::remove(path, rm);
        ++outcome.pruned;
        break;
      }
      case JournalReadResult::ReadFailed:
        QV_WARN(kJournalTarget, "kept a transfer journal that could not be read", {"err", read.error.message()},
                {"path", path.string()});
        break;
    }
  }
  return outcome;
}

}  // namespace

JournalRead basic_journal_reader(const fs::path& path) {
  const transfer::JournalFileRead read = transfer::read_journal_file_blocking(path);
  switch (read.outcome) {
    case transfer::JournalFileRead::Outcome::Read:
      return {JournalReadResult::Readable, {}};
    case transfer::JournalFileRead::Outcome::Unparsable:
      return {JournalReadResult::Unparsable, {}};
    case transfer::JournalFileRead::Outcome::ReadFailed:
      break;
  }
  // Falls back to io_error when no code was recorded, so the warning logged for a kept journal has
  // a real message.
  return {JournalReadResult::ReadFailed, read.error.code ? read.error.code : std::make_error_code(std::errc::io_error)};
}

boost::asio::awaitable<void> prune_unreadable_journals(std::shared_ptr<JournalFolder> folder) {
  if (folder->opened_this_run.load()) {
    QV_INFO(kJournalTarget,
            "not pruning transfer journals: this run has already opened one, so a file that cannot be read here may be "
            "one it is mid-write on");
    co_return;
  }
  JournalRecoveryReader reader = folder->reader;
  const fs::path dir = folder->dir;
  PruneOutcome outcome;
  try {
    auto job = [dir, reader] { return prune_journal_files(dir, reader); };
    auto task = rt::spawn_blocking(std::move(job));
    outcome = co_await std::move(task);
  } catch (const std::exception& e) {
    qv::rt::rethrow_if_cancelled(e);
    co_return;
  }
  if (outcome.pruned > 0) {
    QV_INFO("quorvane_core::transfer::queue", "retired transfer journals nothing could read",
            {"pruned", outcome.pruned});
  }
}

}  // namespace qv::core
