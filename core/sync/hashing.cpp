#include "core/sync/hashing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/error/io_error.hpp"
#include "core/transfer/common/blocking.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/part_sizes.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/json/utf8.hpp"

namespace qv::core::sync {

namespace {

// What one blocking job reads before it hands back, so a long file holds a pool thread for a
// bounded time and a dropped hash stops within that much.
constexpr std::uint64_t kBytesPerJob = 8 * kHashBufferBytes;

// One hash in progress, shared with the blocking read that feeds it.
struct HashState {
  explicit HashState(const transfer::FileDigestSet& set) : digests(set) {}
  FileGuardPtr file;
  transfer::MultiDigest digests;
  std::unique_ptr<std::uint8_t[]> buffer;  // made by the first read, never cleared
  std::size_t capacity = 0;
  std::uint64_t offset = 0;
};

// Reads pieces at the state's offset into every digest until the end of the file or
// kBytesPerJob; true at the end. The buffer is as large as the file was when it was opened, and
// one byte more (so a small file is read and its end met in one job), up to 1 MiB.
std::expected<bool, qv::fs::IoError> read_some(HashState& state) {
  if (!state.buffer) {
    const std::uint64_t size = state.file->state().size;
    state.capacity = size < kHashBufferBytes ? static_cast<std::size_t>(size) + 1 : kHashBufferBytes;
    state.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(state.capacity);
  }
  std::uint64_t read_here = 0;
  for (;;) {
    const ssize_t n = ::pread(state.file->fd(), state.buffer.get(), state.capacity, static_cast<off_t>(state.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::fs::IoError::last());
    }
    if (n == 0) return true;
    state.digests.update(qv::crypto::ByteView(state.buffer.get(), static_cast<std::size_t>(n)));
    state.offset += static_cast<std::uint64_t>(n);
    read_here += static_cast<std::uint64_t>(n);
    if (read_here >= kBytesPerJob) return false;
  }
}

boost::asio::awaitable<std::expected<transfer::FileDigests, CoreError>> digest_open_file(
    std::shared_ptr<HashState> state) {
  const std::string name = state->file->path().string();
  for (;;) {
    std::expected<bool, qv::fs::IoError> read = false;
    auto next = transfer::run_blocking_io([state] { return read_some(*state); });
    read = co_await std::move(next);
    if (!read) co_return std::unexpected(io_error_message(read.error(), name));
    if (*read) break;
  }
  state->file.reset();
  co_return state->digests.finish();
}

// The multipart ETags of several part sizes in progress, shared with the blocking read that
// feeds them all from the same bytes.
struct PartsState {
  struct Candidate {
    std::uint64_t part_size = 0;
    qv::crypto::Md5 part;
    std::uint64_t in_part = 0;  // bytes of the current part hashed so far
    transfer::etag::PartEtagBuilder parts;
  };
  FileGuardPtr file;
  std::vector<Candidate> candidates;
  std::uint64_t offset = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
};

// Feeds `bytes` to one candidate, closing each part as it fills.
void feed_parts(PartsState::Candidate& c, qv::crypto::ByteView bytes) {
  while (!bytes.empty()) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.part_size - c.in_part, bytes.size()));
    c.part.update(bytes.subview(0, take));
    c.in_part += take;
    bytes = bytes.subview(take, bytes.size() - take);
    if (c.in_part == c.part_size) {
      c.parts.add(c.part.finish());
      c.in_part = 0;
    }
  }
}

// Reads on from the state's offset, at most kBytesPerJob; true at the end of the file.
std::expected<bool, qv::fs::IoError> read_parts(PartsState& state) {
  if (!state.buffer) state.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBufferBytes);
  std::uint64_t read_here = 0;
  for (;;) {
    const ssize_t n = ::pread(state.file->fd(), state.buffer.get(), kHashBufferBytes, static_cast<off_t>(state.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::fs::IoError::last());
    }
    if (n == 0) {
      for (auto& c : state.candidates)
        if (c.in_part > 0) c.parts.add(c.part.finish());
      return true;
    }
    const qv::crypto::ByteView bytes(state.buffer.get(), static_cast<std::size_t>(n));
    for (auto& c : state.candidates) feed_parts(c, bytes);
    state.offset += static_cast<std::uint64_t>(n);
    read_here += static_cast<std::uint64_t>(n);
    if (read_here >= kBytesPerJob) return false;
  }
}

ContentHashes to_content_hashes(transfer::FileDigests digests) {
  return ContentHashes{std::move(digests.checksums.front().value), std::move(*digests.md5_hex)};
}

const transfer::FileDigestSet& content_set() {
  static const transfer::FileDigestSet set{{transfer::ChecksumAlgorithm::Sha256}, true};
  return set;
}

}  // namespace

CoreError replaced_file_error(const std::filesystem::path& path) {
  return CoreError(
      errors::Conflict{.target = qv::json::to_valid_utf8(path.native()), .message = std::string(kReplacedFileMessage)});
}

namespace {

// The walked file opened on the blocking pool, or the error its reader reports: gone, replaced
// by another file, or unreadable.
boost::asio::awaitable<std::expected<FileGuardPtr, CoreError>> open_sync_file(std::filesystem::path path,
                                                                              std::optional<FileIdentity> expected) {
  std::expected<FileGuardPtr, ProbeRefused> opened;
  auto open = qv::rt::spawn_blocking(
      [path, expected]() -> std::expected<FileGuardPtr, ProbeRefused> { return open_walked_file(path, expected); });
  opened = co_await std::move(open);
  if (opened) co_return std::move(*opened);
  if (opened.error().error) co_return std::unexpected(std::move(*opened.error().error));
  if (opened.error().missing)
    co_return std::unexpected(io_error_message(qv::fs::IoError::from_errno(ENOENT), path.string()));
  co_return std::unexpected(replaced_file_error(path));
}

}  // namespace

boost::asio::awaitable<std::expected<transfer::FileDigests, CoreError>> digest_sync_file(
    std::filesystem::path path, std::optional<FileIdentity> expected, transfer::FileDigestSet set) {
  auto state = std::make_shared<HashState>(set);
  std::expected<FileGuardPtr, CoreError> opened;
  auto open = open_sync_file(path, expected);
  opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  state->file = std::move(*opened);
  auto reading = digest_open_file(state);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::expected<ContentHashes, CoreError>> hash_sync_file(std::filesystem::path path,
                                                                               std::optional<FileIdentity> expected) {
  std::expected<transfer::FileDigests, CoreError> digests;
  auto hashing = digest_sync_file(std::move(path), expected, content_set());
  digests = co_await std::move(hashing);
  if (!digests) co_return std::unexpected(std::move(digests.error()));
  co_return to_content_hashes(std::move(*digests));
}

boost::asio::awaitable<std::expected<ContentHashes, CoreError>> hash_guarded_file(FileGuardPtr guard) {
  auto state = std::make_shared<HashState>(content_set());
  state->file = std::move(guard);
  std::expected<transfer::FileDigests, CoreError> digests;
  auto reading = digest_open_file(state);
  digests = co_await std::move(reading);
  if (!digests) co_return std::unexpected(std::move(digests.error()));
  co_return to_content_hashes(std::move(*digests));
}

std::vector<std::uint64_t> multipart_part_size_candidates(std::uint64_t size, std::uint64_t parts) {
  if (size == 0) return {};
  std::optional<std::uint64_t> own;
  if (auto plan = transfer::plan_parts(size, transfer::kUploadPartSize); plan && plan->part_count == parts)
    own = plan->part_size;
  return transfer::tool_part_sizes(size, parts, kMaxPartSizeCandidates, own);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> multipart_etags_of_file(
    std::filesystem::path path, std::optional<FileIdentity> expected, std::vector<std::uint64_t> part_sizes) {
  using Result = std::expected<std::vector<std::string>, CoreError>;
  if (part_sizes.empty()) co_return Result(std::vector<std::string>{});
  auto state = std::make_shared<PartsState>();
  for (std::uint64_t size : part_sizes) {
    if (size == 0) co_return Result(std::unexpected(internal_error("A multipart ETag needs a part size.")));
    state->candidates.emplace_back().part_size = size;
  }
  std::expected<FileGuardPtr, CoreError> opened;
  auto open = open_sync_file(path, expected);
  opened = co_await std::move(open);
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  state->file = std::move(*opened);
  const std::string name = path.string();
  for (;;) {
    std::expected<bool, qv::fs::IoError> read = false;
    auto next = transfer::run_blocking_io([state] { return read_parts(*state); });
    read = co_await std::move(next);
    if (!read) co_return Result(std::unexpected(io_error_message(read.error(), name)));
    if (*read) break;
  }
  state->file.reset();
  std::vector<std::string> etags;
  etags.reserve(state->candidates.size());
  for (auto& c : state->candidates) etags.push_back(c.parts.finish().value_or(std::string()));
  co_return Result(std::move(etags));
}

}  // namespace qv::core::sync
