#include "core/transfer/download/ordered_md5.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/notify.hpp"

namespace qv::core::transfer::detail {

namespace {

using boost::asio::awaitable;
using Digest = std::expected<ReadVerdict, CoreError>;

constexpr std::size_t kReadSize = 1024 * 1024;
// The most one blocking job hashes: what a stop may have to wait for.
constexpr std::uint64_t kStepBytes = 16 * 1024 * 1024;

// Reads [offset, offset + length) of `fd` in pieces of the buffer's size into `feed`; false when
// the file ends first, the errno of a failed read.
template <typename Feed>
std::expected<bool, int> read_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, Feed feed) {
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return false;
    feed(qv::crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// What one hashing job works with; the job holds it, so a job that outlives its task still reads
// a file that stays open and feeds a state that stays alive.
struct HashState {
  explicit HashState(ObjectEvidence e) : digest(std::move(e)) {}
  std::shared_ptr<const PartialFile> partial;
  std::optional<qv::fs::File> file;  // opened by the first job
  ReadDigest digest;
  std::vector<std::byte> buffer;
};

// Reads [offset, offset + length) of the partial file into the running digests.
std::expected<void, CoreError> hash_range_blocking(HashState& s, std::uint64_t offset, std::uint64_t length) {
  if (!s.file) {
    auto opened = open_partial_blocking(*s.partial, O_RDONLY);
    if (!opened) return std::unexpected(std::move(opened.error()));
    s.file.emplace(std::move(*opened));
    s.buffer.resize(kReadSize);
  }
  auto read = read_file_range(s.file->fd(), offset, length, s.buffer,
                              [&s](qv::crypto::ByteView bytes) { s.digest.update(bytes); });
  if (!read)
    return std::unexpected(io_error_message(qv::fs::IoError::from_errno(read.error()), s.partial->path.string()));
  if (!*read) {
    QV_WARN(kDownloadTarget, "the partial download file ended before a range it holds",
            {"temp", s.partial->path.string()}, {"offset", offset});
    return std::unexpected(partial_unchecked());
  }
  return {};
}

}  // namespace

struct OrderedMd5::Shared {
  explicit Shared(PartPlan p) : plan(p) { synced.on_disk.assign(p.part_count, false); }
  const PartPlan plan;
  qv::rt::Notify arrived;  // after each change of `synced`

  mutable std::mutex mutex;
  struct Synced {
    std::vector<bool> on_disk;  // by part number - 1
  } synced;
};

awaitable<Digest> OrderedMd5::hash_in_order(std::shared_ptr<Shared> shared, std::shared_ptr<const PartialFile> partial,
                                            ObjectEvidence evidence) {
  evidence.checksum.reset();
  auto state = std::make_shared<HashState>(std::move(evidence));
  state->partial = std::move(partial);
  const PartPlan plan = shared->plan;
  std::uint64_t hashed = 0;  // bytes from the start of the file, in order
  std::optional<CoreError> failed;
  while (hashed < plan.size && !failed) {
    const auto number = static_cast<std::uint32_t>(hashed / plan.part_size) + 1;
    // Armed before the look, so a part that lands in between still wakes the wait.
    qv::rt::Notified armed = shared->arrived.arm();
    bool there = false;
    {
      std::lock_guard lock(shared->mutex);
      there = shared->synced.on_disk[number - 1];
    }
    if (!there) {
      auto waiting = armed.wait();
      co_await std::move(waiting);
      continue;
    }
    // One step: the rest of this part, at most kStepBytes. A stop is delivered when the step's
    // job has returned, so it waits for one step at most, however much is on disk already.
    const std::uint64_t part_end = std::min(plan.size, static_cast<std::uint64_t>(number) * plan.part_size);
    const std::uint64_t end = std::min(part_end, hashed + kStepBytes);
    std::expected<void, CoreError> stepped;
    auto job = qv::rt::spawn_blocking(
        [state, offset = hashed, length = end - hashed] { return hash_range_blocking(*state, offset, length); });
    stepped = co_await std::move(job);
    if (!stepped) failed = std::move(stepped.error());
    hashed = end;
  }
  if (failed) co_return Digest(std::unexpected(std::move(*failed)));
  co_return Digest(state->digest.finish());
}

OrderedMd5::OrderedMd5(std::shared_ptr<const PartialFile> partial, PartPlan plan, ObjectEvidence evidence)
    : shared_(std::make_shared<Shared>(plan)) {
  task_ = qv::rt::spawn(hash_in_order(shared_, std::move(partial), std::move(evidence)));
}

OrderedMd5::~OrderedMd5() { task_.abort(); }

void OrderedMd5::on_disk(std::uint32_t number) {
  if (number == 0 || number > shared_->plan.part_count) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->synced.on_disk[number - 1] = true;
  }
  shared_->arrived.notify_all();
}

awaitable<std::expected<ReadVerdict, CoreError>> OrderedMd5::digest() {
  std::optional<qv::rt::JoinResult<Digest>> joined;
  auto joining = task_.join();
  joined = co_await std::move(joining);
  if (!*joined) {
    QV_ERROR(kDownloadTarget, "the task hashing the download in order did not finish",
             {"join", joined->error().message});
    co_return Digest(std::unexpected(partial_unchecked()));
  }
  co_return std::move(**joined);
}

awaitable<void> OrderedMd5::stop() {
  task_.abort();
  auto outliving = task_.outlive();
  co_await std::move(outliving);
}

}  // namespace qv::core::transfer::detail
