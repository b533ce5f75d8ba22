#include "core/transfer/journal/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/transfer/common/blocking.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::journal";
constexpr std::string_view kFolderUnusable = "Could not use the app data folder for transfer progress.";
constexpr std::string_view kNotSaved = "Could not save transfer progress.";

std::string_view direction_word(TransferDirection d) {
  switch (d) {
    case TransferDirection::Upload:
      return "up";
    case TransferDirection::Download:
      return "down";
    case TransferDirection::Copy:
      return "copy";
    case TransferDirection::Move:
      return "move";
  }
  return "up";
}

void feed(qv::crypto::Sha256& sha, std::string_view item) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = item.size();
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  sha.update(qv::crypto::ByteView(length.data(), length.size()));
  sha.update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()));
}

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Whether a stored journal belongs to the same run of work as the new header, so that its
// finished parts and its multipart upload can be reused.
bool resumable(const JournalHeader& stored, const JournalHeader& fresh) {
  if (stored.version != fresh.version || stored.direction != fresh.direction) return false;
  if (stored.account_context_id != fresh.account_context_id || stored.bucket != fresh.bucket ||
      stored.key != fresh.key || stored.local_path != fresh.local_path) {
    return false;
  }
  if (stored.total_bytes != fresh.total_bytes || stored.part_size != fresh.part_size) return false;
  if (!same_optional(stored.destination_account_context_id, fresh.destination_account_context_id) ||
      !same_optional(stored.destination_bucket, fresh.destination_bucket) ||
      !same_optional(stored.destination_key, fresh.destination_key)) {
    return false;
  }
  if (fresh.direction == TransferDirection::Upload) {
    if (!stored.upload_id) return false;
    if (!stored.source_modified_nanos || !fresh.source_modified_nanos ||
        *stored.source_modified_nanos != *fresh.source_modified_nanos) {
      return false;
    }
    if (stored.source_file_id.has_value() != fresh.source_file_id.has_value()) return false;
    if (stored.source_file_id && *stored.source_file_id != *fresh.source_file_id) return false;
    return true;
  }
  return etag::same_present(stored.etag, fresh.etag);
}

// Where the multipart upload of a stored journal lives: the object an upload writes, or the
// destination of a copy or move. A journal without an upload id counts only when it journalled
// the moment before a CreateMultipartUpload, since only then can a run have created one.
std::optional<StaleUpload> stale_upload_of(const JournalHeader& stored) {
  // On the service's clock, where the journal tells it: the listing's times are its.
  std::vector<std::int64_t> since = unanswered_request_moments(stored);
  if (!stored.upload_id && since.empty()) return std::nullopt;
  switch (stored.direction) {
    case TransferDirection::Upload:
      return StaleUpload{stored.account_context_id, stored.bucket, stored.key, stored.upload_id, std::move(since)};
    case TransferDirection::Copy:
    case TransferDirection::Move:
      if (!stored.destination_account_context_id || !stored.destination_bucket || !stored.destination_key) {
        return std::nullopt;
      }
      return StaleUpload{*stored.destination_account_context_id, *stored.destination_bucket, *stored.destination_key,
                         stored.upload_id, std::move(since)};
    case TransferDirection::Download:
      return std::nullopt;
  }
  return std::nullopt;
}

using FileResult = std::expected<qv::fs::File, qv::fs::IoError>;

std::atomic<std::uint64_t> fresh_folder_flushes{0};

// The device of the folder at `dir`, or none when it cannot be looked at.
std::optional<dev_t> folder_device(const std::filesystem::path& dir) {
  struct ::stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// A fresh journal: the header line goes to the ".tmp" image (written, fsynced), the image is
// renamed over the journal, and the journal is opened for appending. Every transfer opens one,
// so the folder is flushed only where it has to be. On ext4 and XFS, which commit metadata in
// order, a partial file that survives a crash has the journal that names it, but only within
// one file system: a download whose destination folder (where its partial file is made) lies
// on another device (a USB drive, a network share) has no such order between the two folders,
// so its journal's folder is flushed before the partial can exist. A folder that cannot be
// looked at counts as another device.
FileResult put_fresh_journal_blocking(const std::filesystem::path& path, const std::string& line,
                                      const JournalHeader& header, std::optional<dev_t> journal_device) {
  const std::filesystem::path tmp = journal_tmp_path(path);
  if (auto w = write_journal_tmp_blocking(tmp, line); !w) return std::unexpected(w.error());
  if (auto r = qv::fs::rename_replace(tmp, path); !r) return std::unexpected(r.error());
  if (header.direction == TransferDirection::Download) {
    const std::filesystem::path destination_dir = std::filesystem::path(header.local_path).parent_path();
    if (!destination_dir.empty()) {
      const std::optional<dev_t> partial_device = folder_device(destination_dir);
      if (!journal_device || !partial_device || *journal_device != *partial_device) {
        qv::fs::fsync_directory_best_effort(path.parent_path());
        fresh_folder_flushes.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  return open_journal_for_append_blocking(path);
}

struct ReplaceOutcome {
  qv::fs::IoResult rename;
  FileResult reopen = std::unexpected(qv::fs::IoError{});
};

// Renames the written image over the journal and reopens the journal whatever the rename
// did; a ".tmp" image is removed when either step failed.
ReplaceOutcome replace_journal_blocking(const std::filesystem::path& path) {
  const std::filesystem::path tmp = journal_tmp_path(path);
  ReplaceOutcome out;
  out.rename = qv::fs::rename_replace(tmp, path);
  if (out.rename) qv::fs::fsync_directory_best_effort(path.parent_path());
  out.reopen = open_journal_for_append_blocking(path);
  if (!out.rename || !out.reopen) (void)qv::fs::remove_file(tmp);
  return out;
}

qv::fs::IoResult append_line_blocking(qv::fs::File& file, std::string_view line) {
  if (auto w = file.write_all(line); !w) return w;
  return file.sync();
}

// A run killed during an append leaves a torn last line, and whatever follows the first line
// the reader stopped at is not read either. The resumed journal appends only after the lines
// that were read: the rest is cut, and a last line read without its line feed gets one, so no
// new record is glued onto an old fragment (which would end the part list for later readers).
qv::fs::IoResult end_on_a_whole_line_blocking(qv::fs::File& file, const JournalFileRead& read) {
  bool changed = false;
  if (read.file_length > read.read_length) {
    if (::ftruncate(file.fd(), static_cast<off_t>(read.read_length)) != 0)
      return std::unexpected(qv::fs::IoError::last());
    changed = true;
  }
  if (!read.ends_line) {
    if (auto w = file.write_all("\n"); !w) return w;
    changed = true;
  }
  if (changed) return file.sync();
  return {};
}

// What the blocking part of opening a journal found and did.
struct OpenSteps {
  qv::fs::IoResult made;                    // the journal folder
  std::optional<StoredJournal> stored;      // the journal found at the path, if any
  bool resumed = false;                     // `stored` is resumed
  std::optional<CoreError> unserialisable;  // the fresh header could not be encoded
  FileResult opened = std::unexpected(qv::fs::IoError{});
};

// Makes the folder, reads the stored journal, then reopens it for appending when it can be
// resumed or puts a fresh journal in its place. Stops at the first failing step.
OpenSteps open_journal_blocking(const std::filesystem::path& dir, const std::filesystem::path& path,
                                const JournalHeader& header) {
  OpenSteps steps;
  // A folder that is there is looked at once: for its being there and for its device.
  std::optional<dev_t> device;
  struct ::stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    device = st.st_dev;
  } else {
    steps.made = qv::fs::make_directories(dir);
    if (!steps.made) return steps;
    device = folder_device(dir);
  }
  JournalFileRead read = read_journal_file_blocking(path);
  if (read.journal) steps.stored = std::move(read.journal);
  if (steps.stored && resumable(steps.stored->header, header)) {
    steps.resumed = true;
    steps.opened = open_journal_for_append_blocking(path);
    if (steps.opened) {
      if (auto sound = end_on_a_whole_line_blocking(*steps.opened, read); !sound) {
        steps.opened = std::unexpected(sound.error());
      }
    }
    return steps;
  }
  auto line = serialize_journal_header(header);
  if (!line) {
    steps.unserialisable = std::move(line.error());
    return steps;
  }
  steps.opened = put_fresh_journal_blocking(path, *line, header, device);
  return steps;
}

}  // namespace

std::uint64_t fresh_journal_folder_flushes() noexcept { return fresh_folder_flushes.load(std::memory_order_relaxed); }

std::string journal_digest(const JournalHeader& header) {
  qv::crypto::Sha256 sha;
  feed(sha, direction_word(header.direction));
  feed(sha, header.account_context_id);
  feed(sha, header.bucket);
  feed(sha, header.key);
  feed(sha, header.local_path);
  if (header.destination_account_context_id) feed(sha, *header.destination_account_context_id);
  if (header.destination_bucket) feed(sha, *header.destination_bucket);
  if (header.destination_key) feed(sha, *header.destination_key);
  const qv::crypto::Sha256Digest digest = sha.finish();
  std::string name = qv::crypto::hex_encode(qv::crypto::ByteView(digest.data(), digest.size()));
  name += ".jsonl";
  return name;
}

namespace {

// Whether anything stands at `path`, looked at without following a link; a path that cannot be
// looked at counts as taken.
bool taken_blocking(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The open, with `free_path` looked at first in the same job when one is given: none when
// something stands there.
boost::asio::awaitable<std::optional<std::expected<TransferJournal, CoreError>>> open_journal(
    JournalHeader header, std::shared_ptr<JournalFolder> folder, std::optional<std::filesystem::path> free_path) {
  using Opened = std::optional<std::expected<TransferJournal, CoreError>>;
  folder->opened_this_run.exchange(true);

  const std::filesystem::path path = folder->dir / journal_digest(header);
  TransferJournal journal;
  journal.path = path;
  auto claiming = JournalRegistry::instance().claim(path);
  journal.claim = co_await std::move(claiming);

  // The look at the destination, the folder, the read of a stored journal and the resume or the
  // fresh image are one job on the blocking pool: a short transfer pays one hand-over for its
  // journal, not several.
  struct Ran {
    bool taken = false;
    OpenSteps steps;
  };
  auto job = run_blocking_io([dir = folder->dir, path, header, free_path]() -> std::expected<Ran, qv::fs::IoError> {
    Ran out;
    if (free_path && taken_blocking(*free_path)) {
      out.taken = true;
      return out;
    }
    out.steps = open_journal_blocking(dir, path, header);
    return out;
  });
  std::expected<Ran, qv::fs::IoError> ran = std::unexpected(qv::fs::IoError{});
  ran = co_await std::move(job);
  OpenSteps steps;
  if (!ran) {
    // The job itself could not run: nothing is known of the folder.
    steps.made = std::unexpected(ran.error());
  } else if (ran->taken) {
    co_return Opened();
  } else {
    steps = std::move(ran->steps);
  }
  if (!steps.made) {
    QV_WARN(kTarget, "could not create the journal dir", {"dir", folder->dir.string()},
            {"err", steps.made.error().describe()});
    co_return Opened(std::unexpected(internal_error(kFolderUnusable)));
  }
  if (steps.resumed) {
    QV_INFO(kTarget, "resuming a transfer from its journal", {"bucket", steps.stored->header.bucket},
            {"parts", steps.stored->parts.size()});
  } else if (steps.stored) {
    journal.stale_upload = stale_upload_of(steps.stored->header);
    if (journal.stale_upload && journal.stale_upload->upload_id) {
      QV_INFO(kTarget, "replacing a journal whose multipart upload was never completed",
              {"bucket", journal.stale_upload->bucket}, {"key", journal.stale_upload->key});
    }
  }
  if (steps.unserialisable) co_return Opened(std::unexpected(std::move(*steps.unserialisable)));
  if (!steps.opened) {
    QV_WARN(kTarget, "could not open the transfer journal", {"path", path.string()},
            {"err", steps.opened.error().describe()});
    co_return Opened(std::unexpected(internal_error(kFolderUnusable)));
  }
  journal.resumed = steps.resumed;
  if (steps.resumed) {
    journal.header = std::move(steps.stored->header);
    journal.parts = std::move(steps.stored->parts);
  } else {
    journal.header = std::move(header);
  }
  journal.file = std::make_shared<qv::fs::File>(std::move(*steps.opened));
  co_return Opened(std::move(journal));
}

}  // namespace

boost::asio::awaitable<std::expected<TransferJournal, CoreError>> open_transfer_journal(
    JournalHeader header, std::shared_ptr<JournalFolder> folder) {
  std::optional<std::expected<TransferJournal, CoreError>> opened;
  auto opening = open_journal(std::move(header), std::move(folder), std::nullopt);
  opened = co_await std::move(opening);
  // Without a path to look at first, there is always an answer.
  co_return std::move(*opened);
}

boost::asio::awaitable<std::optional<std::expected<TransferJournal, CoreError>>> open_transfer_journal_if_free(
    JournalHeader header, std::shared_ptr<JournalFolder> folder, std::filesystem::path destination) {
  std::optional<std::expected<TransferJournal, CoreError>> opened;
  auto opening = open_journal(std::move(header), std::move(folder), std::move(destination));
  opened = co_await std::move(opening);
  co_return opened;
}

boost::asio::awaitable<std::expected<void, CoreError>> append_journal_part(TransferJournal& journal, JournalPart part) {
  for (const JournalPart& p : journal.parts) {
    if (p.part == part.part) co_return std::expected<void, CoreError>{};
  }
  auto encoded = serialize_journal_part(part);
  if (!encoded) {
    QV_WARN(kTarget, "could not serialise a journal entry", {"err", encoded.error()});
    co_return std::unexpected(internal_error(kNotSaved));
  }
  std::string line = std::move(*encoded);
  line += '\n';

  if (!journal.file) {
    FileResult reopened = std::unexpected(qv::fs::IoError{});
    auto reopen = open_journal_for_append(journal.path);
    reopened = co_await std::move(reopen);
    if (!reopened) co_return std::unexpected(journal_write_failed(journal.path, reopened.error()));
    journal.file = std::make_shared<qv::fs::File>(std::move(*reopened));
  }

  qv::fs::IoResult written;
  auto write =
      run_blocking_io([file = journal.file, line = std::move(line)] { return append_line_blocking(*file, line); });
  written = co_await std::move(write);
  if (!written) co_return std::unexpected(journal_write_failed(journal.path, written.error()));
  journal.parts.push_back(std::move(part));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> rewrite_journal(TransferJournal& journal) {
  auto head = serialize_journal_header(journal.header);
  if (!head) co_return std::unexpected(std::move(head.error()));
  std::string image = std::move(*head);
  for (const JournalPart& p : journal.parts) {
    auto encoded = serialize_journal_part(p);
    if (!encoded) {
      QV_WARN(kTarget, "could not serialise a journal entry", {"err", encoded.error()});
      co_return std::unexpected(internal_error(kNotSaved));
    }
    image += *encoded;
    image += '\n';
  }

  qv::fs::IoResult written;
  auto write = write_journal_tmp(journal_tmp_path(journal.path), std::move(image));
  written = co_await std::move(write);
  if (!written) co_return std::unexpected(journal_write_failed(journal.path, written.error()));

  // The handle is closed before the rename; no blocking step of this journal is running, so
  // this drops the last reference and closes the descriptor now.
  journal.file.reset();

  ReplaceOutcome replaced;
  auto replace = run_blocking_io([path = journal.path]() -> std::expected<ReplaceOutcome, qv::fs::IoError> {
    return replace_journal_blocking(path);
  });
  std::expected<ReplaceOutcome, qv::fs::IoError> step = std::unexpected(qv::fs::IoError{});
  step = co_await std::move(replace);
  if (!step) {
    // The blocking task itself failed: neither outcome is known.
    co_return std::unexpected(journal_write_failed(journal.path, step.error()));
  }
  replaced = std::move(*step);
  if (!replaced.reopen) co_return std::unexpected(journal_write_failed(journal.path, replaced.reopen.error()));
  journal.file = std::make_shared<qv::fs::File>(std::move(*replaced.reopen));
  if (!replaced.rename) co_return std::unexpected(journal_write_failed(journal.path, replaced.rename.error()));
  co_return std::expected<void, CoreError>{};
}

boost::asio::awaitable<std::expected<void, CoreError>> save_upload_id(TransferJournal& journal, std::string upload_id) {
  journal.header.upload_id = std::move(upload_id);
  std::expected<void, CoreError> out;
  auto rewrite = rewrite_journal(journal);
  out = co_await std::move(rewrite);
  co_return out;
}

boost::asio::awaitable<void> discard_journal(TransferJournal journal) {
  journal.file.reset();
  if (!journal.files_discarded) {
    auto discard = discard_journal_file(journal.path);
    co_await std::move(discard);
  }
  journal.claim.release();
}

}  // namespace qv::core::transfer
