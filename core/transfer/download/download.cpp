#include "core/transfer/download/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/error/io_error.hpp"
#include "core/transfer/common/blocking.hpp"
#include "core/transfer/destination/destination.hpp"
#include "core/transfer/download/ordered_md5.hpp"
#include "core/transfer/download/partial.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "core/transfer/evidence/layout.hpp"
#include "core/transfer/parts/parts.hpp"
#include "core/transfer/paths/paths.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/written/written.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/fs/folder_flush.hpp"
#include "platform/fs/lease.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::transfer {

using boost::asio::awaitable;
using detail::kDownloadTarget;
using detail::PartialFile;
using PartialPtr = std::shared_ptr<const PartialFile>;

namespace {

// Runs a blocking step that returns std::expected<T, CoreError>; a step whose task fails is
// logged and becomes partial_unchecked().
template <typename F>
awaitable<std::invoke_result_t<F&>> run_checked(F fn, std::filesystem::path shown) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::string failure;
  try {
    auto job = qv::rt::spawn_blocking(std::move(fn));
    out = co_await std::move(job);
  } catch (const std::exception& e) {
    if (qv::rt::is_cancellation(e)) throw;
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!out) {
    QV_ERROR(kDownloadTarget, "the task inspecting the partial download file did not finish", {"temp", shown.string()},
             {"err", failure});
    out.emplace(std::unexpected(detail::partial_unchecked()));
  }
  co_return std::move(*out);
}

CoreError network(std::string_view message) { return CoreError(errors::Network{.message = std::string(message)}); }

constexpr std::string_view kPartIncomplete = "Part of the download arrived incomplete. Retrying may succeed.";
constexpr std::string_view kEndedEarly = "The download ended early. Retrying may succeed.";

// What the answers of one download attempt said of the object's ETag: whether any answer came,
// and whether one named an encryption (SSE-KMS, DSSE-KMS, SSE-C) under which the ETag is no MD5
// of the bytes. Every GET of the attempt reports here; the answers are of one pinned version.
struct AnswerFacts {
  std::atomic<bool> answered{false};
  std::atomic<bool> etag_not_md5{false};
  void saw(const qv::aws::s3::ObjectHead& head) {
    if (transfer::etag_not_md5(head.server_side_encryption, head.sse_customer_algorithm)) etag_not_md5 = true;
    answered = true;
  }
};

// One GET attempt into the partial file: the whole object (`number` absent) or one range.
struct Fetch {
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::chrono::system_clock::time_point> unmodified_since;  // only without an ETag
  PartialPtr partial;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> number;
  std::shared_ptr<TransferControl> control;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<AnswerFacts> answers;
  bool md5 = false;  // a whole-object attempt hashes its bytes as it writes them
};

// Small pieces of a body are gathered up to this size before one pwrite.
constexpr std::size_t kWriteBuffer = 1024 * 1024;
// A piece at least this large is written at once, with whatever was gathered before it.
constexpr std::size_t kDirectWrite = 256 * 1024;

using Bytes = std::vector<std::byte>;

// The write jobs hold the file and the bytes they write themselves: a job outlives a cancel of
// its attempt, and the descriptor it writes through must not be closed (and its number given
// to another file) under it.
struct SinkState {
  explicit SinkState(ProgressMeter& meter) : attempt(meter) {}
  std::shared_ptr<const qv::fs::File> file;
  Bytes pending;  // received, not yet written
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  std::optional<qv::crypto::Checksum> crc;
  // The MD5 of the bytes written so far, fed by the write jobs one after another (each holds it).
  std::shared_ptr<qv::crypto::Md5> md5;
  std::optional<CoreError> local_error;
  bool cancelled = false;
  bool overflow = false;
  ProgressAttempt attempt;
};

CoreError wrong_length(const Fetch& f, std::uint64_t written) {
  if (!f.number) return network(kEndedEarly);
  QV_WARN(kDownloadTarget, "a range came back the wrong length", {"bucket", f.bucket}, {"number", *f.number},
          {"written", written}, {"expected", f.length});
  return network(kPartIncomplete);
}

awaitable<std::expected<void, CoreError>> open_into(std::shared_ptr<SinkState> st, PartialPtr partial) {
  std::expected<qv::fs::File, CoreError> opened;
  auto job = run_checked([partial] { return detail::open_partial_blocking(*partial, O_WRONLY); }, partial->path);
  opened = co_await std::move(job);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  st->file = std::make_shared<const qv::fs::File>(std::move(*opened));
  co_return std::expected<void, CoreError>{};
}

// Writes the gathered bytes next at their place in the partial file, opening it on first use, and
// empties the gathering buffer. With `flush_range` set (the last write of a range), the kernel is
// also asked to start writing the whole range [offset, offset + flush_range) to disk, so the
// flush of the whole file before it is placed has little left to do. That request does not wait
// for the disk.
awaitable<std::expected<void, CoreError>> write_pending(std::shared_ptr<SinkState> st, PartialPtr partial,
                                                        std::uint64_t offset, std::uint64_t flush_range = 0) {
  if (!st->file) {
    std::expected<void, CoreError> opened;
    auto opening = open_into(st, partial);
    opened = co_await std::move(opening);
    if (!opened) co_return opened;
  }
  if (st->pending.empty() && flush_range == 0) co_return std::expected<void, CoreError>{};
  const std::uint64_t at = offset + st->written;
  const std::size_t size = st->pending.size();
  // The job takes the bytes (usually the very buffer the HTTP client filled) and frees them when
  // it ends; nothing here keeps a reference into them.
  qv::fs::IoResult wrote;
  auto job = run_blocking_io([partial, file = st->file, bytes = std::make_shared<const Bytes>(std::move(st->pending)),
                              at, offset, flush_range, md5 = st->md5]() -> qv::fs::IoResult {
    {
      std::lock_guard turn(partial->write_turn);
      if (auto w = detail::pwrite_all(file->fd(), bytes->data(), bytes->size(), at); !w) return w;
    }
    if (md5) md5->update(qv::crypto::ByteView(bytes->data(), bytes->size()));
    // Only a head start: the file is still flushed as a whole before it is placed.
    if (flush_range > 0) detail::start_writeback(file->fd(), offset, flush_range);
    return {};
  });
  st->pending = Bytes();
  wrote = co_await std::move(job);
  if (!wrote) {
    QV_WARN(kDownloadTarget, "could not write downloaded bytes", {"err", wrote.error().describe()});
    co_return std::unexpected(internal_error("A local file could not be written."));
  }
  st->written += size;
  st->attempt.add(size);
  co_return std::expected<void, CoreError>{};
}

// What a whole-object attempt leaves to write: the bytes gathered since its last write (a small
// object is gathered whole) and the partial file when such a write opened it. The completion job
// writes them with the file's flush, verification and placement, so a small download pays one
// hand-over for all of its steps after the GET.
struct WholeTail {
  std::shared_ptr<const qv::fs::File> file;  // none: nothing was written yet
  std::shared_ptr<const Bytes> bytes;
  std::uint64_t at = 0;                  // where the bytes go: what the attempt had written before them
  std::shared_ptr<qv::crypto::Md5> md5;  // of the bytes before them, when the attempt hashed
};

// A finished attempt: the range's journal record, and for a whole object what is left to write.
struct Fetched {
  JournalPart part;
  std::optional<WholeTail> tail;
};

// What the end of a whole-object attempt wrote, through which descriptor of the partial file, and
// the MD5 of the whole object's bytes when the attempt hashed them.
struct TailWritten {
  std::uint64_t bytes = 0;
  std::shared_ptr<const qv::fs::File> file;
  std::optional<qv::crypto::Md5Digest> md5;
};

// The end of a whole-object attempt: opens the partial file when the attempt holds no
// descriptor of it, writes the gathered bytes, and cuts the file to the object's length where it
// is not that length, so an attempt after a longer earlier one leaves exactly the object. Returns the bytes written and
// the descriptor, which the flush and the length check then use as well.
std::expected<TailWritten, CoreError> write_tail_blocking(const PartialFile& partial, const WholeTail& tail,
                                                          std::uint64_t size) {
  std::shared_ptr<const qv::fs::File> file = tail.file;
  if (!file) {
    auto opened = detail::open_partial_blocking(partial, O_WRONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file = std::make_shared<const qv::fs::File>(std::move(*opened));
  }
  const int fd = file->fd();
  const std::size_t n = tail.bytes->size();
  if (n > 0) {
    std::lock_guard turn(partial.write_turn);
    if (auto w = detail::pwrite_all(fd, tail.bytes->data(), n, tail.at); !w) {
      QV_WARN(kDownloadTarget, "could not write downloaded bytes", {"err", w.error().describe()});
      return std::unexpected(internal_error("A local file could not be written."));
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_message(qv::fs::IoError::last(), partial.path.string()));
  if (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return std::unexpected(io_error_message(qv::fs::IoError::last(), partial.path.string()));
  }
  std::optional<qv::crypto::Md5Digest> md5;
  if (tail.md5) {
    tail.md5->update(qv::crypto::ByteView(tail.bytes->data(), n));
    md5 = tail.md5->finish();
  }
  return TailWritten{n, std::move(file), md5};
}

awaitable<std::expected<Fetched, CoreError>> fetch_attempt(Fetch f, qv::aws::CallOptions options) {
  auto st = std::make_shared<SinkState>(*f.progress);
  // A whole object is written through the descriptor the first vetting kept (each range opens
  // its own handle).
  if (!f.number) st->file = f.partial->handle;
  if (f.number) st->crc.emplace(qv::crypto::ChecksumAlgorithm::Crc32);
  if (f.md5 && !f.number) st->md5 = std::make_shared<qv::crypto::Md5>();
  auto spec = std::make_shared<const Fetch>(f);
  qv::http::BodySink sink = [st, spec](qv::http::BodyChunk chunk) -> awaitable<std::expected<void, std::string>> {
    if (spec->control->is_cancelled()) {
      st->cancelled = true;
      co_return std::unexpected(std::string("the transfer was cancelled"));
    }
    if (chunk.empty()) co_return std::expected<void, std::string>{};
    if (chunk.size() > spec->length - st->received) {
      st->overflow = true;
      co_return std::unexpected(std::string("more bytes than were asked for"));
    }
    if (st->crc) st->crc->update(qv::crypto::ByteView(chunk.data(), chunk.size()));
    st->received += chunk.size();
    const std::size_t size = chunk.size();
    // The chunk is ours: it becomes the write job's buffer as it is, and only small pieces are
    // copied together.
    if (st->pending.empty()) {
      st->pending = std::move(chunk);
    } else {
      st->pending.insert(st->pending.end(), chunk.begin(), chunk.end());
    }
    if (st->pending.size() < kWriteBuffer && size < kDirectWrite) co_return std::expected<void, std::string>{};
    std::expected<void, CoreError> wrote;
    auto writing = write_pending(st, spec->partial, spec->offset);
    wrote = co_await std::move(writing);
    if (!wrote) {
      st->local_error = std::move(wrote.error());
      co_return std::unexpected(std::string("a local write failed"));
    }
    co_return std::expected<void, std::string>{};
  };

  qv::aws::s3::GetObjectInput in;
  in.bucket = f.bucket;
  in.key = f.key;
  if (f.etag) {
    in.conditions.if_match = *f.etag;
  } else if (f.unmodified_since) {
    in.conditions.if_unmodified_since = *f.unmodified_since;
  }
  if (f.number) in.range = qv::aws::s3::ByteRange{f.offset, f.offset + f.length - 1};
  const char* operation = f.number ? "GetObject(range)" : "GetObject";

  std::optional<qv::aws::Outcome<qv::aws::GetObjectOutput>> got;
  auto call = f.client.client->get_object_stream(in, sink, options);
  got = co_await std::move(call);
  sink = nullptr;

  if (st->local_error) co_return std::unexpected(std::move(*st->local_error));
  if (st->cancelled) co_return std::unexpected(transfer_cancelled());
  if (!*got) {
    const qv::aws::CallFailure& failure = got->error();
    if (st->overflow) co_return std::unexpected(wrong_length(f, st->received + 1));
    if (st->received > 0 && failure.failure_class != qv::aws::FailureClass::Service) {
      QV_DEBUG(kDownloadTarget, "a response body failed mid-stream", {"err", failure.message});
      co_return std::unexpected(network("The connection dropped during the transfer. Retrying may succeed."));
    }
    if (f.number && failure.failure_class == qv::aws::FailureClass::Response) {
      // The answer was not the asked-for range (a full 200, another Content-Range) or its
      // body was cut: nothing past the range was written.
      QV_WARN(kDownloadTarget, "a range came back the wrong length", {"bucket", f.bucket}, {"number", *f.number},
              {"written", st->received}, {"expected", f.length}, {"err", failure.message});
      co_return std::unexpected(network(kPartIncomplete));
    }
    co_return std::unexpected(classify(operation, failure, f.bucket, f.key, f.client.region));
  }
  // A service that ignores the conditions must not mix bytes of two versions into one file.
  const qv::aws::s3::ObjectHead& head = (*got)->head;
  const bool other_version =
      f.etag ? head.etag && !etag::same(*head.etag, *f.etag)
             : f.unmodified_since && head.last_modified && *head.last_modified > *f.unmodified_since;
  if (other_version) {
    QV_WARN(kDownloadTarget, "the object answered with another version than the one pinned", {"bucket", f.bucket});
    co_return std::unexpected(CoreError(errors::Conflict{
        .target = f.bucket + "/" + f.key, .message = "The object changed on the server during the operation."}));
  }
  if (st->received != f.length) co_return std::unexpected(wrong_length(f, st->received));
  if (f.answers) f.answers->saw(head);
  Fetched out;
  if (f.number) {
    std::expected<void, CoreError> wrote;
    auto writing = write_pending(st, f.partial, f.offset, f.length);
    wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  } else {
    out.tail = WholeTail{st->file, std::make_shared<const Bytes>(std::move(st->pending)), st->written, st->md5};
    st->pending = Bytes();
  }
  st->attempt.keep();
  out.part.part = f.number.value_or(0);
  out.part.bytes = f.length;
  if (st->crc) out.part.checksum = "crc32:" + st->crc->finish_base64();
  co_return out;
}

awaitable<std::expected<Fetched, CoreError>> fetch_with_retries(RetryLabel label, Fetch f, RetryTiming timing) {
  auto control = f.control;
  std::expected<Fetched, CoreError> out;
  auto loop = retry_part(
      label, control, [f](qv::aws::CallOptions options) { return fetch_attempt(f, options); }, std::move(timing));
  out = co_await std::move(loop);
  co_return out;
}

// One range under its retry loop; once it is on disk, `ordered` (when hashing) may read it.
awaitable<std::expected<JournalPart, CoreError>> fetch_range(Fetch f, RetryTiming timing,
                                                             std::shared_ptr<detail::OrderedMd5> ordered) {
  std::expected<Fetched, CoreError> fetched;
  auto loop = fetch_with_retries(RetryLabel::GetRange, std::move(f), std::move(timing));
  fetched = co_await std::move(loop);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (ordered) ordered->on_disk(fetched->part.part);
  co_return std::move(fetched->part);
}

// The most the resume check reads in one job: what a cancel of the check may have to wait for.
constexpr std::uint64_t kResumeStepBytes = 16 * 1024 * 1024;

// The resume check in jobs of a few recorded parts each (at least one, at most
// kResumeStepBytes where the parts are smaller): a cancel of the transfer or of its task is
// taken between two of them, however many gigabytes the journal records. Each job checks the
// file as a whole again; the first that finds a reason to start afresh decides.
awaitable<std::expected<detail::ResumeVerdict, CoreError>> check_resume(PartialPtr partial,
                                                                        std::vector<JournalPart> parts, PartPlan plan,
                                                                        std::shared_ptr<TransferControl> control) {
  detail::ResumeVerdict out;
  std::size_t next = 0;
  while (next < parts.size()) {
    if (control->is_cancelled()) co_return std::unexpected(transfer_cancelled());
    std::vector<JournalPart> batch;
    std::uint64_t bytes = 0;
    while (next < parts.size() && (batch.empty() || bytes + parts[next].bytes <= kResumeStepBytes)) {
      bytes += parts[next].bytes;
      batch.push_back(parts[next++]);
    }
    std::expected<detail::ResumeVerdict, CoreError> step;
    auto job = run_checked(
        [partial, batch = std::move(batch), plan] {
          return detail::check_resume_blocking(*partial, batch, plan.size, plan.part_size, plan.part_count);
        },
        partial->path);
    step = co_await std::move(job);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (step->restart_reason) co_return std::move(*step);
    out.kept.insert(out.kept.end(), step->kept.begin(), step->kept.end());
  }
  co_return out;
}

// Brings the journal's parts in line with the bytes on disk.
awaitable<std::expected<void, CoreError>> resume_parts(TransferJournal& journal, PartialPtr partial, PartPlan plan,
                                                       std::shared_ptr<TransferControl> control) {
  if (journal.parts.empty()) co_return std::expected<void, CoreError>{};
  std::expected<detail::ResumeVerdict, CoreError> verdict;
  auto checking = check_resume(partial, journal.parts, plan, std::move(control));
  verdict = co_await std::move(checking);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  if (verdict->restart_reason) {
    const std::size_t dropped = journal.parts.size();
    journal.parts.clear();
    std::expected<void, CoreError> rewritten;
    auto rewrite = rewrite_journal(journal);
    rewritten = co_await std::move(rewrite);
    if (!rewritten) co_return rewritten;
    QV_INFO(kDownloadTarget, "restarting a download from the beginning", {"dropped", dropped},
            {"reason", *verdict->restart_reason});
    co_return std::expected<void, CoreError>{};
  }
  const std::set<std::uint32_t> kept(verdict->kept.begin(), verdict->kept.end());
  const std::size_t before = journal.parts.size();
  std::erase_if(journal.parts, [&](const JournalPart& p) { return !kept.contains(p.part); });
  if (journal.parts.size() == before) co_return std::expected<void, CoreError>{};
  std::expected<void, CoreError> rewritten;
  auto rewrite = rewrite_journal(journal);
  rewritten = co_await std::move(rewrite);
  if (!rewritten) co_return rewritten;
  std::string kept_list;
  for (std::uint32_t k : verdict->kept) kept_list += (kept_list.empty() ? "" : ",") + std::to_string(k);
  QV_WARN(kDownloadTarget, "some resumed download ranges did not match the bytes on disk and will be fetched again",
          {"dropped", before - journal.parts.size()}, {"kept", "[" + kept_list + "]"});
  co_return std::expected<void, CoreError>{};
}

using PartResult = std::expected<JournalPart, CoreError>;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool as_recorded(const struct stat& st, const RecordedFile& recorded) {
  if (static_cast<std::uint64_t>(st.st_size) != recorded.size ||
      qv::fs::file_time_millis(st.st_mtim) != recorded.modified_ms)
    return false;
  return !recorded.identity || (recorded.identity->device == static_cast<std::uint64_t>(st.st_dev) &&
                                recorded.identity->inode == static_cast<std::uint64_t>(st.st_ino));
}

CoreError not_moved_into_place(const std::filesystem::path& shown, int err) {
  const auto e = qv::fs::IoError::from_errno(err);
  QV_WARN(kDownloadTarget, "could not move the finished download into place", {"destination", shown.string()},
          {"err", e.describe()});
  return io_error_message(e, shown.string());
}

// The partial file takes the permission bits of the file it replaces (a script stays
// executable, a read-only file read-only). Returns the bits it had, to put back when the
// placement does not happen.
std::expected<mode_t, CoreError> give_mode(const PartialFile& p, mode_t mode) {
  auto opened = detail::open_partial_blocking(p, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0)
    return std::unexpected(io_error_message(qv::fs::IoError::last(), p.path.string()));
  const mode_t before = st.st_mode & 07777;
  if (before != mode && ::fchmod(opened->fd(), mode) != 0)
    return std::unexpected(io_error_message(qv::fs::IoError::last(), p.path.string()));
  return before;
}

void take_back_mode(const PartialFile& p, mode_t mode) {
  if (auto opened = detail::open_partial_blocking(p, O_RDONLY)) (void)::fchmod(opened->fd(), mode);
}

// A destination that is not a regular file this process can read (a link, a folder, a FIFO, an
// unreadable file) holds no lease: it is looked at by name and renamed over.
std::expected<bool, CoreError> rename_over_blocking(const PartialFile& p, int dir, const std::string& name,
                                                    const std::filesystem::path& shown,
                                                    const std::optional<RecordedFile>& recorded) {
  if (recorded) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !as_recorded(st, *recorded)) return false;
  }
  if (::renameat(p.folder->dir.fd(), p.name.c_str(), dir, name.c_str()) != 0)
    return std::unexpected(not_moved_into_place(shown, errno));
  (void)qv::fs::FolderFlushes::shared().flush(dir);
  return true;
}

// Nothing at the destination any more: the download takes the free name, and what arrived there
// meanwhile is not replaced.
std::expected<bool, CoreError> place_in_free_name_blocking(const PartialFile& p, int dir, const std::string& name,
                                                           const std::filesystem::path& shown) {
  if (::renameat2(p.folder->dir.fd(), p.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    (void)qv::fs::FolderFlushes::shared().flush(dir);
    return true;
  }
  const int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS) return rename_over_blocking(p, dir, name, shown, std::nullopt);
  return std::unexpected(not_moved_into_place(shown, err));
}

// The replacing placement. The destination is opened once, and its size, time and identity are
// taken from that descriptor; a read lease on it is held from before the check for writers
// until the replaced file is gone, so a program that opens it for writing in between waits, and
// is seen. The two names are exchanged (RENAME_EXCHANGE): the replaced file keeps a name until
// it is known that no one opened it for writing, and is deleted only then. When someone did (or
// another file took the name in between), the names are exchanged back: the program goes on
// writing the file under its own name, and the download is kept as a conflict copy. A writer
// that looked the name up before the exchange and reaches the file only after the last look is
// warned about; what it writes into the deleted file cannot be kept.
std::expected<bool, CoreError> replace_blocking(const PartialFile& p, int dir, const std::string& name,
                                                const std::filesystem::path& shown,
                                                const std::optional<RecordedFile>& recorded) {
  int fd = -1;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return place_in_free_name_blocking(p, dir, name, shown);
    return rename_over_blocking(p, dir, name, shown, recorded);
  }
  const qv::fs::File replaced(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_message(qv::fs::IoError::last(), shown.string()));
  if (!S_ISREG(st.st_mode)) return rename_over_blocking(p, dir, name, shown, recorded);
  if (recorded && !as_recorded(st, *recorded)) return false;

  qv::fs::ReadLease lease(fd);
  if (qv::fs::open_for_writing(lease, fd)) {
    QV_INFO(kDownloadTarget, "the file at the destination is open for writing; not replacing it",
            {"destination", shown.string()});
    return false;
  }
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, st)) return false;

  std::expected<mode_t, CoreError> mode = give_mode(p, st.st_mode & 0777);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const int from = p.folder->dir.fd();
  if (::renameat2(from, p.name.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // A file system without exchanges: the rename over it, under the lease still.
    if (err == EINVAL || err == ENOSYS) return rename_over_blocking(p, dir, name, shown, std::nullopt);
    take_back_mode(p, *mode);
    return std::unexpected(not_moved_into_place(shown, err));
  }
  struct stat swapped {};
  const bool still_replaced =
      ::fstatat(from, p.name.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) == 0 && same_file(swapped, st);
  if (!still_replaced || lease.broken()) {
    if (::renameat2(from, p.name.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      QV_WARN(kDownloadTarget, "could not give the replaced file its name back; it is kept beside the download",
              {"destination", shown.string()}, {"kept", p.path.string()});
      return std::unexpected(not_moved_into_place(shown, err));
    }
    take_back_mode(p, *mode);
    QV_INFO(kDownloadTarget,
            "the file at the destination was opened for writing while it was replaced; not replacing it",
            {"destination", shown.string()});
    return false;
  }
  (void)::unlinkat(from, p.name.c_str(), 0);
  if (lease.broken())
    QV_WARN(kDownloadTarget, "a program opened the replaced file for writing just as it was deleted",
            {"destination", shown.string()});
  lease.release();
  (void)qv::fs::FolderFlushes::shared().flush(dir);
  if (from != dir) (void)qv::fs::FolderFlushes::shared().flush(from);
  return true;
}

// What filling the partial file left: for a whole object what its attempt left to write (and
// the MD5 of what it wrote before), for ranges the verdict of the evidence hashed in file order
// behind them, when there was any to hash.
struct Filled {
  std::optional<WholeTail> tail;
  std::optional<ReadVerdict> streamed;
};

// Fills the vetted partial file. The MD5s `evidence` asks for are taken as the bytes land: a
// plain MD5 of a whole object by the jobs that write it, the MD5s of ranges (a plain MD5, the
// part MD5s of the layouts to try) in file order behind them, the ranges a resumed download
// already had included.
awaitable<std::expected<Filled, CoreError>> fill_partial(const DownloadTarget& target, TransferJournal& journal,
                                                         std::shared_ptr<TransferControl> control,
                                                         std::shared_ptr<ProgressMeter> progress, PartialPtr partial,
                                                         std::shared_ptr<AnswerFacts> answers, ObjectEvidence evidence,
                                                         RetryTiming timing) {
  const bool md5 = evidence.md5.has_value();
  const PartPlan plan = plan_download_parts(target.size);
  const PartialPtr shared = partial;
  Fetch base{.client = target.client,
             .bucket = target.bucket,
             .key = target.key,
             .etag = target.etag,
             .unmodified_since = target.etag ? std::nullopt : target.unmodified_since,
             .partial = shared,
             .offset = 0,
             .length = target.size,
             .number = std::nullopt,
             .control = control,
             .progress = progress,
             .answers = answers,
             .md5 = md5};
  if (target.size <= kSingleGetMaxBytes) {
    std::expected<Fetched, CoreError> whole;
    auto get = fetch_with_retries(RetryLabel::Get, base, timing);
    whole = co_await std::move(get);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    co_return Filled{std::move(whole->tail), std::nullopt};
  }
  std::expected<void, CoreError> resumed;
  auto resume = resume_parts(journal, shared, plan, control);
  resumed = co_await std::move(resume);
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  // After the resume check, so that it hashes only what that check kept.
  std::shared_ptr<detail::OrderedMd5> ordered;
  if (evidence.md5 || evidence.part_etag) {
    ordered = std::make_shared<detail::OrderedMd5>(shared, plan, std::move(evidence));
    for (const JournalPart& p : journal.parts) ordered->on_disk(p.part);
  }

  std::uint64_t taken_over = 0;
  std::set<std::uint32_t> have;
  for (const JournalPart& p : journal.parts) {
    taken_over += p.bytes;
    have.insert(p.part);
  }
  progress->add_found(taken_over);
  std::deque<std::uint32_t> pending;
  for (std::uint32_t k = 1; k <= plan.part_count; ++k) {
    if (!have.contains(k)) pending.push_back(k);
  }
  auto start = [&](std::uint32_t k) -> std::expected<awaitable<PartResult>, CoreError> {
    const std::uint64_t offset = static_cast<std::uint64_t>(k - 1) * plan.part_size;
    if (k - 1 >= plan.part_count || offset > target.size || target.size - offset == 0) {
      return std::unexpected(internal_error("Invalid range in the download plan."));
    }
    Fetch part = base;
    part.offset = offset;
    part.length = std::min(target.size - offset, plan.part_size);
    part.number = k;
    return fetch_range(std::move(part), timing, ordered);
  };
  auto finished = [&journal](JournalPart part) { return append_journal_part(journal, std::move(part)); };
  std::optional<CoreError> failed;
  Filled out;
  std::exception_ptr thrown;
  try {
    auto running = run_part_tasks<JournalPart>(
        control, std::move(pending), target.part_concurrency, start, finished,
        PartTaskFailure{kDownloadTarget, "a download range task failed", "A part of the download failed."});
    failed = co_await std::move(running);
    if (!failed && ordered) {
      std::expected<ReadVerdict, CoreError> digest;
      auto hashing = ordered->digest();
      digest = co_await std::move(hashing);
      if (digest) {
        out.streamed = *digest;
      } else {
        failed = std::move(digest.error());
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // The hashing reads the partial file, which the caller places or removes next: it has ended
  // before this returns, on every way out. Unwinding from a cancel (under which every await
  // throws at once) the flag is lowered for that wait and put back after.
  if (ordered) {
    if (thrown) co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto stopping = ordered->stop();
    co_await std::move(stopping);
    if (thrown) co_await boost::asio::this_coro::throw_if_cancelled(true);
  }
  if (thrown) std::rethrow_exception(thrown);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return out;
}

// The steps after the fetch, in order: the tail of a whole object written and the file cut to
// the object's length; the file flushed, its length and then its content checked; the file put
// in place.
struct CompletionJob {
  PartialPtr partial;
  std::shared_ptr<DestinationFolder> folder;
  std::optional<WholeTail> tail;
  std::uint64_t size = 0;
  std::string bucket;
  std::filesystem::path destination;
  bool replace = false;
  std::optional<RecordedFile> recorded;
  // What the object says of its bytes (download_evidence), and the verdict of its ETag on the
  // ranges as they were hashed (a whole object's plain MD5 comes with its tail).
  ObjectEvidence evidence;
  std::optional<ReadVerdict> streamed;
  // The transfer's journal, deleted in the same job once the file is in place: a finished
  // download needs it no more.
  std::filesystem::path journal;
  // Asked of the file's folder (`below` the chosen one) right before the placement.
  LevelCheck check = {};
  std::filesystem::path below = {};
};

// The level check of a download's folder at `folder_path` below `root`, once more before a
// placement through it. None given passes.
std::expected<void, CoreError> check_level_again(const LevelCheck& check, const DestinationFolder& folder,
                                                 const std::filesystem::path& below) {
  if (!check) return {};
  return check(folder.dir.fd(), below);
}

std::filesystem::path level_below(const std::filesystem::path& root, const std::filesystem::path& level) {
  std::filesystem::path below = level.lexically_relative(root);
  if (below == ".") return {};
  return below;
}

// What the completion did: the tail bytes it wrote, whether the file passed, and once it passed,
// whether it was placed (false: the replaced destination was no longer what was recorded).
struct Completion {
  std::uint64_t tail_written = 0;
  std::expected<void, CoreError> verified;
  std::optional<std::expected<bool, CoreError>> placed;
  std::optional<PlacedFile> placed_file;  // the verified file right before its placement
  bool journal_discarded = false;         // the file is in place and the journal's files are gone
};

PlacedFile placed_file_of(const struct stat& st) {
  return PlacedFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file's length, then its content. `written` is the descriptor the tail was written through,
// when there was a tail: the flush and the length are taken through it, without opening the file
// again. `md5` is the MD5 of a whole object's bytes as they were written, when they were hashed.
std::expected<void, CoreError> verify_blocking(const CompletionJob& c, std::shared_ptr<const qv::fs::File> written,
                                               std::optional<qv::crypto::Md5Digest> md5) {
  const PartialFile& partial = *c.partial;
  std::uint64_t length = 0;
  {
    if (!written) {
      auto opened = detail::open_partial_blocking(partial, O_RDONLY);
      if (!opened) return std::unexpected(std::move(opened.error()));
      written = std::make_shared<const qv::fs::File>(std::move(*opened));
    }
    // One flush of the whole file before it is verified and put in place; a part journalled
    // before a crash is re-hashed against the disk on resume, so parts need no flush of their own.
    if (auto synced = qv::fs::fsync_fd(written->fd()); !synced) {
      return std::unexpected(io_error_message(synced.error(), partial.path.string()));
    }
    auto n = detail::file_length(written->fd());
    if (!n) return std::unexpected(io_error_message(n.error(), partial.path.string()));
    length = *n;
    written.reset();
  }
  if (length != c.size) {
    QV_WARN(kDownloadTarget, "the downloaded file is the wrong length", {"bucket", c.bucket}, {"written", length},
            {"expected", c.size});
    return std::unexpected(
        CoreError(errors::Conflict{.target = c.destination.string(),
                                   .message = "The download did not match the object's size. It was not kept."}));
  }
  // The object's own evidence against the file: a plain MD5 ETag against the bytes as they were
  // hashed on their way in; a checksum or a multipart ETag against the file itself, so what is
  // placed is what was checked, whatever touched the partial file between a part's write and now.
  ReadVerdict verdict;
  if (c.streamed) {
    verdict = *c.streamed;
  } else if (c.evidence.md5) {
    if (md5) verdict = judge_md5(c.evidence, length, *md5);
  } else if (c.evidence.any()) {
    ReadDigest digest(c.evidence);
    auto read = detail::read_partial_into_blocking(partial, digest);
    if (!read) return std::unexpected(std::move(read.error()));
    verdict = digest.finish();
  }
  if (verdict.mismatch()) {
    // A multipart ETag is the MD5 of the parts' MD5s: the same integrity failure as a plain MD5's.
    const std::string_view name = verdict.evidence == ReadEvidence::Checksum ? verdict_name(verdict) : "MD5";
    QV_WARN(kDownloadTarget, "the downloaded file does not match the object checksum", {"path", partial.path.string()},
            {"algorithm", name});
    return std::unexpected(CoreError(errors::Conflict{
        .target = partial.path.string(),
        .message = fmt::format("The downloaded file failed its {} integrity check. It was not kept.", name)}));
  }
  if (!verdict.content_compared()) {
    QV_INFO(kDownloadTarget, "the object carries no full-object checksum; verified size and version only",
            {"bucket", c.bucket});
  }
  return {};
}

Completion complete_blocking(const CompletionJob& c) {
  Completion out;
  std::shared_ptr<const qv::fs::File> written;
  std::optional<qv::crypto::Md5Digest> md5;
  if (c.tail) {
    auto wrote = write_tail_blocking(*c.partial, *c.tail, c.size);
    if (!wrote) {
      out.verified = std::unexpected(std::move(wrote.error()));
      return out;
    }
    out.tail_written = wrote->bytes;
    written = std::move(wrote->file);
    if (wrote->md5) md5 = wrote->md5;
  }
  out.verified = verify_blocking(c, std::move(written), md5);
  if (!out.verified) return out;
  const std::string name = c.destination.filename().string();
  // The placement goes through the partial file's name: it must still name the verified file.
  auto named = detail::stat_partial_name_blocking(*c.partial);
  if (!named) {
    out.verified = std::unexpected(std::move(named.error()));
    return out;
  }
  out.placed_file = placed_file_of(*named);
  // The folder may have been pulled while the bytes came: nothing is put where it was.
  if (auto again = check_level_again(c.check, *c.folder, c.below); !again) {
    out.verified = std::unexpected(std::move(again.error()));
    return out;
  }
  if (c.replace) {
    out.placed = replace_blocking(*c.partial, c.folder->dir.fd(), name, c.destination, c.recorded);
  } else {
    auto placed = detail::place_blocking(*c.partial, c.folder->dir.fd(), name, c.destination);
    if (placed) {
      out.placed = true;
    } else {
      out.placed = std::unexpected(std::move(placed.error()));
    }
  }
  if (!c.journal.empty() && *out.placed && **out.placed) {
    discard_journal_file_blocking(c.journal);
    out.journal_discarded = true;
  }
  return out;
}

// Runs the completion as one job on the blocking pool. A job that could not finish counts as a
// file that could not be checked.
awaitable<std::expected<Completion, CoreError>> complete_download(CompletionJob job) {
  auto shared = std::make_shared<const CompletionJob>(std::move(job));
  std::expected<Completion, CoreError> done;
  auto running = run_checked([shared]() -> std::expected<Completion, CoreError> { return complete_blocking(*shared); },
                             shared->partial->path);
  done = co_await std::move(running);
  co_return done;
}

awaitable<void> remove_partial(PartialPtr partial) {
  std::expected<bool, qv::fs::IoError> removed;
  auto job = run_blocking_io([partial]() -> std::expected<bool, qv::fs::IoError> {
    detail::remove_partial_blocking(*partial);
    return true;
  });
  removed = co_await std::move(job);
}

awaitable<std::expected<void, CoreError>> place(PartialPtr partial, std::shared_ptr<DestinationFolder> folder,
                                                std::filesystem::path target, LevelCheck check,
                                                std::filesystem::path below) {
  std::expected<void, CoreError> placed;
  auto job = run_checked(
      [partial, folder, target, check = std::move(check),
       below = std::move(below)]() -> std::expected<void, CoreError> {
        if (auto again = check_level_again(check, *folder, below); !again) return again;
        return detail::place_blocking(*partial, folder->dir.fd(), target.filename().string(), target);
      },
      partial->path);
  placed = co_await std::move(job);
  co_return placed;
}

awaitable<std::expected<DownloadOutcome, CoreError>> keep_as_conflict_copy(
    CoreError error, const DownloadTarget& target, PartialPtr partial, std::shared_ptr<DestinationFolder> copy_folder) {
  if (!target.conflict_copy || !copy_folder) {
    auto removing = remove_partial(partial);
    co_await std::move(removing);
    co_return std::unexpected(std::move(error));
  }
  std::expected<void, CoreError> kept;
  auto placing = place(partial, copy_folder, *target.conflict_copy, target.level_check,
                       level_below(target.root, copy_folder->path));
  kept = co_await std::move(placing);
  if (kept) {
    QV_INFO(kDownloadTarget, "the destination was not what was recorded; kept the downloaded version beside it",
            {"destination", target.destination.string()}, {"conflict", target.conflict_copy->string()});
    co_return DownloadOutcome{.kept_as_conflict_copy = true, .placed = std::nullopt};
  }
  QV_WARN(kDownloadTarget, "could not keep the downloaded version as a conflict copy",
          {"conflict", target.conflict_copy->string()}, {"err", fmt::format("{}", kept.error())});
  auto removing = remove_partial(partial);
  co_await std::move(removing);
  co_return std::unexpected(std::move(error));
}

// What a download's bytes are held against: the object's full-object checksum when it has one,
// else its ETag where that is an MD5 of its bytes or of its parts (`etag_is_md5`: what the answers
// said of its encryption).
ObjectEvidence download_evidence(const DownloadTarget& t, bool etag_is_md5,
                                 std::optional<PartLayouts> layout = std::nullopt) {
  if (t.expected_checksum) return object_evidence(t.size, std::nullopt, t.expected_checksum, false);
  return object_evidence(t.size, t.etag, std::nullopt, etag_is_md5, std::move(layout));
}

// The layout of a multipart object as the service states it (learn_part_layout), once per
// attempt; part 1's answer speaks for the object's encryption too.
awaitable<std::expected<std::optional<PartLayouts>, CoreError>> ask_layout(const DownloadTarget& t,
                                                                           std::shared_ptr<AnswerFacts> answers) {
  using Result = std::expected<std::optional<PartLayouts>, CoreError>;
  std::expected<LearnedLayout, CoreError> learned;
  auto asking = learn_part_layout(
      LayoutQuestion{t.client.client, t.bucket, t.key, t.etag, std::nullopt, t.client.region, t.size});
  learned = co_await std::move(asking);
  if (!learned) co_return Result(std::unexpected(std::move(learned.error())));
  if (learned->head) answers->saw(*learned->head);
  co_return Result(layouts_from(*learned, t.size, etag::part_count(*t.etag).value_or(0)));
}

// The most one step of the later layouts' pass hashes (the file's bytes times the layouts).
constexpr std::uint64_t kLaterStepHashed = 16 * 1024 * 1024;

// The guessed layouts the ranges were not hashed on, over the finished file: in steps of at most
// kLaterStepHashed of hashing each, one job a step, the cancel looked at between two; the first
// layout that makes the ETag ends it (none can make a mismatch: they are guesses).
awaitable<std::expected<ReadVerdict, CoreError>> check_later_layouts(PartialPtr partial, ObjectEvidence later,
                                                                     std::shared_ptr<TransferControl> control) {
  using Result = std::expected<ReadVerdict, CoreError>;
  const std::size_t cuts = std::max<std::size_t>(1, later.layouts.part_sizes.size());
  const std::uint64_t step = std::max<std::uint64_t>(1024 * 1024, kLaterStepHashed / cuts);
  struct Pass {
    explicit Pass(ObjectEvidence e) : digest(std::move(e)) {}
    ReadDigest digest;
    std::uint64_t size = 0;
  };
  auto pass = std::make_shared<Pass>(later);
  pass->size = later.size;
  for (std::uint64_t at = 0; at < pass->size;) {
    if (control->is_cancelled()) co_return Result(std::unexpected(transfer_cancelled()));
    const std::uint64_t length = std::min(step, pass->size - at);
    std::expected<bool, CoreError> read;
    auto job = run_checked(
        [partial, pass, at, length]() -> std::expected<bool, CoreError> {
          return detail::read_partial_range_into_blocking(*partial, at, length, pass->digest);
        },
        partial->path);
    read = co_await std::move(job);
    if (!read) co_return Result(std::unexpected(std::move(read.error())));
    if (!*read) break;  // the file ended early: its length is refused next
    at += length;
  }
  co_return Result(pass->digest.finish());
}

// One HeadObject of the pinned version, for what its answer says of the ETag.
awaitable<std::expected<void, CoreError>> ask_encryption(const DownloadTarget& t,
                                                         std::shared_ptr<AnswerFacts> answers) {
  qv::aws::s3::HeadObjectInput in;
  in.bucket = t.bucket;
  in.key = t.key;
  in.conditions.if_match = t.etag;
  std::expected<qv::aws::s3::ObjectHead, CoreError> head;
  auto call = head_object_classified(t.client.client, std::move(in), "HeadObject", t.client.region);
  head = co_await std::move(call);
  if (!head) co_return std::unexpected(std::move(head.error()));
  answers->saw(*head);
  co_return std::expected<void, CoreError>{};
}

// The steps before the fetch, in order: the destination's folders, the conflict copy's name and
// folders, the partial file's name, and the partial file's first vetting.
struct PrepareJob {
  std::filesystem::path root;
  std::filesystem::path destination;
  std::optional<std::filesystem::path> conflict_copy;
  std::expected<std::filesystem::path, CoreError> partial_path;
  bool fresh = true;  // the journal holds no parts
  LevelCheck check = {};
};

struct Prepared {
  std::shared_ptr<DestinationFolder> folder;
  std::shared_ptr<DestinationFolder> copy_folder;  // with a conflict copy only
  std::shared_ptr<const PartialFile> partial;      // vetted: its identity is recorded
};

std::expected<Prepared, CoreError> prepare_blocking(const PrepareJob& p) {
  auto checked = check_download_destination_blocking(p.root, p.destination, p.check);
  if (!checked) return std::unexpected(std::move(checked.error()));
  Prepared out;
  out.folder = std::make_shared<DestinationFolder>(std::move(*checked));
  if (p.conflict_copy) {
    if (*p.conflict_copy == p.destination) {
      return std::unexpected(internal_error("A download's conflict copy cannot have the same name as the download."));
    }
    const std::string name = p.conflict_copy->filename().string();
    if (name.empty() || name == "." || name == ".." || !qv::json::is_valid_utf8(name) ||
        is_reserved_partial_name(name)) {
      QV_WARN(kDownloadTarget, "refused a conflict copy name inside the reserved partial-file namespace",
              {"conflict", p.conflict_copy->string()});
      return std::unexpected(path_rejected_error(qv::json::to_valid_utf8(p.conflict_copy->string()),
                                                 PathRejectReason::ReservedName,
                                                 "That name is reserved for files Quorvane is still downloading."));
    }
    auto copy_checked = check_download_destination_blocking(p.root, *p.conflict_copy, p.check);
    if (!copy_checked) return std::unexpected(std::move(copy_checked.error()));
    out.copy_folder = std::make_shared<DestinationFolder>(std::move(*copy_checked));
  }
  if (!p.partial_path) return std::unexpected(p.partial_path.error());
  auto partial = std::make_shared<PartialFile>();
  partial->folder = out.folder;
  partial->name = p.partial_path->filename().string();
  partial->path = out.folder->path / partial->name;
  auto vetted = detail::vet_partial_first_blocking(*partial, p.fresh);
  if (!vetted) return std::unexpected(std::move(vetted.error()));
  partial->id = vetted->id;
  partial->handle = std::make_shared<const qv::fs::File>(std::move(vetted->file));
  out.partial = std::move(partial);
  return out;
}

// Runs the preparation as one job on the blocking pool, so a download pays one hand-over for
// its folders and its partial file. A job that could not finish counts as a partial file that
// could not be checked.
awaitable<std::expected<Prepared, CoreError>> prepare_download(PrepareJob job) {
  auto shared = std::make_shared<const PrepareJob>(std::move(job));
  std::expected<Prepared, CoreError> prepared;
  auto running = run_checked([shared]() -> std::expected<Prepared, CoreError> { return prepare_blocking(*shared); },
                             shared->destination);
  prepared = co_await std::move(running);
  co_return prepared;
}

}  // namespace

std::expected<PreparedDownload, CoreError> prepare_download_blocking(const std::filesystem::path& root,
                                                                     const std::filesystem::path& destination,
                                                                     const std::filesystem::path& partial_path) {
  auto prepared = prepare_blocking(PrepareJob{root, destination, std::nullopt, partial_path, true});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return PreparedDownload{std::move(prepared->folder), std::move(prepared->partial)};
}

void discard_prepared_download_blocking(const PreparedDownload& prepared) noexcept {
  if (prepared.partial) detail::remove_partial_blocking(*prepared.partial);
}

std::expected<std::filesystem::path, CoreError> partial_download_path(const std::filesystem::path& destination,
                                                                      const JournalHeader& header) {
  const std::filesystem::path folder = destination.parent_path();
  if (folder.empty() || !destination.has_filename()) {
    return std::unexpected(internal_error("The download destination has no containing folder."));
  }
  std::string digest = journal_digest(header);
  if (digest.ends_with(".jsonl")) digest.resize(digest.size() - 6);
  if (digest.size() > 32) digest.resize(32);
  return folder / (".qv-" + digest + ".part");
}

awaitable<std::expected<DownloadOutcome, CoreError>> run_download(DownloadTarget target, TransferJournal& journal,
                                                                  std::shared_ptr<TransferControl> control,
                                                                  std::shared_ptr<ProgressMeter> progress,
                                                                  RetryTiming timing) {
  // A preparation made before this attempt is taken when the attempt would have made the same
  // one; otherwise its partial file goes before the attempt prepares its own.
  std::optional<std::expected<PreparedDownload, CoreError>> early = std::exchange(target.prepared, std::nullopt);
  const std::expected<std::filesystem::path, CoreError> partial_path =
      partial_download_path(target.destination, journal.header);
  const bool fits = !target.conflict_copy && journal.parts.empty() && partial_path.has_value();
  if (early && *early && !(fits && (*early)->partial && (*early)->partial->path == *partial_path)) {
    auto removing = remove_partial((*early)->partial);
    co_await std::move(removing);
    early.reset();
  }
  if (early && !*early && !fits) early.reset();
  {
    std::expected<void, CoreError> passed;
    auto checkpoint = control_checkpoint(control);
    passed = co_await std::move(checkpoint);
    if (!passed) {
      if (early && *early) {
        auto removing = remove_partial((*early)->partial);
        co_await std::move(removing);
      }
      co_return std::unexpected(std::move(passed.error()));
    }
  }
  std::expected<Prepared, CoreError> prepared;
  if (early && *early) {
    prepared = Prepared{std::move((*early)->folder), nullptr, std::move((*early)->partial)};
  } else if (early) {
    prepared = std::unexpected(std::move(early->error()));
  } else {
    auto preparing = prepare_download(PrepareJob{target.root, target.destination, target.conflict_copy, partial_path,
                                                 journal.parts.empty(), target.level_check});
    prepared = co_await std::move(preparing);
  }
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::shared_ptr<DestinationFolder> folder = prepared->folder;
  std::shared_ptr<DestinationFolder> copy_folder = prepared->copy_folder;
  PartialPtr partial = prepared->partial;

  ObjectEvidence by_etag = download_evidence(target, true);
  auto answers = std::make_shared<AnswerFacts>();
  std::expected<Filled, CoreError> fetched;
  if (by_etag.part_etag && !by_etag.layouts.known) {
    // Only a layout the service states can prove the read wrong: it is asked for once.
    std::expected<std::optional<PartLayouts>, CoreError> layout;
    auto asking = ask_layout(target, answers);
    layout = co_await std::move(asking);
    if (!layout) {
      fetched = std::unexpected(std::move(layout.error()));
    } else if (*layout) {
      by_etag = download_evidence(target, true, std::move(*layout));
    }
  }
  const bool etag_evidence = by_etag.md5 || by_etag.part_etag;
  // The ranges are hashed on the known layout, or on the likeliest guess as they land; the other
  // guesses only when that one does not make the ETag.
  ObjectEvidence later = target.size > kSingleGetMaxBytes ? take_later_layouts(by_etag, 1) : ObjectEvidence{};
  if (fetched.has_value()) {
    auto fetching = fill_partial(target, journal, control, progress, partial, answers, by_etag, timing);
    fetched = co_await std::move(fetching);
  }
  if (fetched && etag_evidence && !answers->answered) {
    // Every range was on disk from an earlier attempt: the object's encryption is asked for.
    std::expected<void, CoreError> asked;
    auto asking = ask_encryption(target, answers);
    asked = co_await std::move(asking);
    if (!asked) fetched = std::unexpected(std::move(asked.error()));
  }
  if (!fetched) {
    if (!is_retryable(fetched.error())) {
      auto removing = remove_partial(partial);
      co_await std::move(removing);
    }
    co_return std::unexpected(std::move(fetched.error()));
  }
  ObjectEvidence evidence = answers->etag_not_md5 ? download_evidence(target, false) : by_etag;
  std::optional<ReadVerdict> streamed = answers->etag_not_md5 ? std::nullopt : fetched->streamed;
  if (streamed && !streamed->content_compared() && later.any() && !answers->etag_not_md5) {
    std::expected<ReadVerdict, CoreError> checked;
    auto checking = check_later_layouts(partial, std::move(later), control);
    checked = co_await std::move(checking);
    if (!checked) {
      if (!is_retryable(checked.error())) {
        auto removing = remove_partial(partial);
        co_await std::move(removing);
      }
      co_return std::unexpected(std::move(checked.error()));
    }
    streamed = *checked;
  }

  std::expected<Completion, CoreError> done;
  auto completing = complete_download(CompletionJob{partial, folder, std::move(fetched->tail), target.size,
                                                    target.bucket, target.destination, target.replace, target.recorded,
                                                    std::move(evidence), streamed, journal.path, target.level_check,
                                                    level_below(target.root, folder->path)});
  done = co_await std::move(completing);
  if (done) {
    progress->add(done->tail_written);
    if (done->journal_discarded) journal.files_discarded = true;
    if (!done->verified) done = std::unexpected(std::move(done->verified.error()));
  }
  if (!done) {
    if (!is_retryable(done.error())) {
      auto removing = remove_partial(partial);
      co_await std::move(removing);
    }
    co_return std::unexpected(std::move(done.error()));
  }

  std::expected<bool, CoreError> placed = std::move(*done->placed);
  const DownloadOutcome in_place{.kept_as_conflict_copy = false, .placed = done->placed_file};
  if (!target.replace) {
    if (placed) co_return in_place;
    std::expected<DownloadOutcome, CoreError> kept;
    auto keeping = keep_as_conflict_copy(std::move(placed.error()), target, partial, copy_folder);
    kept = co_await std::move(keeping);
    co_return kept;
  }
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  if (*placed) co_return in_place;
  QV_WARN(kDownloadTarget, "the file at the destination changed after the overwrite was confirmed; not replacing it",
          {"destination", target.destination.string()});
  CoreError changed(errors::Conflict{.target = qv::json::to_valid_utf8(target.destination.string()),
                                     .message =
                                         "The file at the destination changed after you confirmed replacing it, so "
                                         "it was left alone. Check it and try again."});
  std::expected<DownloadOutcome, CoreError> kept;
  auto keeping = keep_as_conflict_copy(std::move(changed), target, partial, copy_folder);
  kept = co_await std::move(keeping);
  co_return kept;
}

}  // namespace qv::core::transfer
