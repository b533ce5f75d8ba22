// The start-up load of stored state (build_core): the account list, the learned regions of
// saved locations, and the prune of transfer journals nothing can read.

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/service/core.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigTarget = "quorvane_core::accounts::config";
constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";

// Outcome of one read: missing when there is no such file, error when the open or a read failed,
// text otherwise. A read that fails part way leaves the earlier chunks in text, so error must be
// checked first.
struct FileText {
  bool missing = false;
  std::error_code error;
  std::string text;
};

FileText read_whole_file(const fs::path& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.error = std::error_code(errno, std::generic_category());
    }
    return out;
  }
  // A read may return fewer bytes than asked for, so only a return of 0 ends the file. A
  // 150000-byte file takes at least three reads with data and then that empty one.
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    out.error = std::error_code(errno, std::generic_category());
    break;
  }
  ::close(fd);
  return out;
}

// The extension rule of journal names: the text after the last ".", unless that "." starts
// the name.
std::string_view extension_of(std::string_view name) {
  // The result is a view into name, so name must outlive it. "a.jsonl.tmp" gives "tmp", while "a",
  // "a." and ".jsonl" give an empty view.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}
std::string_view stem_of(std::string_view name) {
  // Uses the same dot rule as extension_of: "a.jsonl.tmp" gives "a.jsonl", and ".tmp" stays whole.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Reads the file on the blocking pool, then parses and installs it in the coroutine. Causes go to
// the log, while the returned error carries a general message. Taking the shared_ptr by value
// keeps the Core alive across the suspension.
boost::asio::awaitable<std::expected<void, CoreError>> load_account_list(std::shared_ptr<Core> core) {
  std::shared_ptr<AccountManager> accounts = core->accounts;
  const fs::path path = core->data_dir / "accounts.json";
  FileText file;
  try {
    auto job = [path] { return read_whole_file(path); };
    auto task = rt::spawn_blocking(std::move(job));
    file = co_await std::move(task);
  } catch (const std::exception&) {
    file = FileText{};
    file.error = std::make_error_code(std::errc::io_error);
    QV_WARN(kConfigTarget, "could not read the account list", {"error", "background task failed"});
    co_return std::unexpected(internal_error("The saved account list could not be read."));
  }
  if (file.error) {
    QV_WARN(kConfigTarget, "could not read the account list", {"error", file.error.message()});
    co_return std::unexpected(internal_error("The saved account list could not be read."));
  }
  std::unique_ptr<StoredAccountList> list;
  // A missing file is not a failure: list stays null and the load succeeds with a count of 0.
  if (!file.missing) {
    auto parsed = accounts->parse_accounts_file(file.text);
    if (!parsed) {
      QV_WARN(kConfigTarget, "the account list is malformed", {"error", parsed.error()});
      co_return std::unexpected(internal_error("The saved account list is not readable by this version."));
    }
    list = std::move(*parsed);
    // Versions below 2 are accepted. The check comes before install_stored_accounts, so no account
    // of a refused file is installed.
    if (list->version() >= 2) {
      co_return std::unexpected(
          internal_error("The saved account list was written by a newer version of Quorvane."));
    }
  }
  std::vector<std::string> plaintext = accounts->refresh_plaintext_flags();
  std::size_t count = 0;
  if (list) count = accounts->install_stored_accounts(*list, plaintext);
  QV_INFO(kManagerTarget, "loaded the account list", {"count", count});
  co_return std::expected<void, CoreError>{};
}

void remember_location_regions(Core& core) {
  for (const AccountLocations& account : core.accounts->saved_locations()) {
    for (const ManualLocation& location : account.locations) {
      // A location without a region is skipped, since the optional must hold a value to be
      // dereferenced.
      if (location.region) core.clients->remember_bucket_region(account.account_context_id, location.bucket, *location.region);
    }
  }
}

// listed turns true once the directory could be opened, even if the walk stops later. pruned
// leaves out the temporary images.
struct PruneOutcome {
  bool listed = false;
  std::uint64_t pruned = 0;
};

// Runs on the blocking pool. Removes temporary rewrite images and journals that were read in
// full but can never be parsed. A journal that could not be read (an I/O error) may be a good
// journal on a flaky disk or with wrong permissions: it is kept and logged, so its resume point
// and its unfinished multipart upload are not lost.
PruneOutcome prune_journal_files(const fs::path& dir, const JournalRecoveryReader& reader) {
  PruneOutcome outcome;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return outcome;
  outcome.listed = true;
  // Stepping with increment(ec) reports a failure through ec instead of throwing, so a walk that
  // breaks off still returns its count so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const std::string_view ext = extension_of(name);
    // "t1.jsonl.tmp" matches: its extension is "tmp" and its stem's extension is "jsonl". A plain
    // "t1.tmp" fails the second test and is then skipped by the check below.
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
        QV_WARN("quorvane_core::transfer::journal", "kept a transfer journal that could not be read",
                {"err", read.error.message()}, {"path", path.string()});
        break;
    }
  }
  return outcome;
}

boost::asio::awaitable<void> prune_unreadable_journals(std::shared_ptr<Core> core) {
  std::shared_ptr<JournalFolder> folder = core->transfer_queue->journal_folder();
  if (folder->opened_this_run.load()) {
    QV_INFO("quorvane_core::transfer::journal",
            "not pruning transfer journals: this run has already opened one, so a file that cannot be read here may be "
            "one it is mid-write on");
    co_return;
  }
  JournalRecoveryReader reader = core->transfer_queue->journal_reader;
  const fs::path dir = folder->dir;
  PruneOutcome outcome;
  try {
    auto job = [dir, reader] { return prune_journal_files(dir, reader); };
    auto task = rt::spawn_blocking(std::move(job));
    outcome = co_await std::move(task);
  } catch (const std::exception&) {
    // Pruning is optional for a start: a failed job ends here and build_core carries on.
    co_return;
  }
  if (outcome.pruned > 0) {
    QV_INFO("quorvane_core::transfer::queue", "retired transfer journals nothing could read", {"pruned", outcome.pruned});
  }
}

}  // namespace

// The steps run strictly in turn, as each awaitable starts only when awaited. The regions come
// from the accounts just installed, so they must follow the load. A failed load returns before any
// journal is touched, and the prune returns nothing, so it cannot turn a good load into an error.
boost::asio::awaitable<std::expected<void, CoreError>> build_core(std::shared_ptr<Core> core) {
  std::expected<void, CoreError> loaded;
  auto load = load_account_list(core);
  loaded = co_await std::move(load);
  if (!loaded) co_return loaded;
  remember_location_regions(*core);
  auto prune = prune_unreadable_journals(core);
  co_await std::move(prune);
  co_return std::expected<void, CoreError>{};
}

}  // namespace qv::core
