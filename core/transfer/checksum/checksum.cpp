/*
 * Selects a usable whole-object checksum from what a response states, and computes digests of
 * local files or ranges of them. Hashing a file runs as a series of awaited blocking steps, each
 * reading one chunk and feeding it to all requested digests, so a single pass over the file serves
 * them all. The steps share one state object holding the descriptor, buffer and digests, and they
 * never overlap because each is awaited before the next starts. Range hashing instead works
 * directly on a descriptor, buffer and running digest that the caller supplies.
 */
#include "core/transfer/checksum/checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/error/io_error.hpp"
#include "core/transfer/common/ascii.hpp"
#include "core/transfer/common/blocking.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/fs/write.hpp"
#include "platform/log/log.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::size_t kReadSize = 1024 * 1024;

// Unicode White_Space, in UTF-8, at the start of `text`: its length, or 0.
std::size_t white_space_at(std::string_view t) {
  // Reading past the end gives 0, which no test below accepts, so a sequence cut short at the end
  // of the text is not taken for white space.
  const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)
      return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = white_space_at(text)) > 0;) text.remove_prefix(n);
  // From the end: white space characters are 1 to 3 bytes long.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The length must equal n, so that the white space reaches exactly to the end. For a
      // trailing U+00A0 (C2 A0), n = 1 sees only A0 and gets 0, then n = 2 matches. For " b", n =
      // 2 gets 1, and the "b" stays.
      if (white_space_at(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// The reference points into `c`, which has to outlive it.
const std::optional<std::string>& field_of(const ResponseChecksums& c, ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::Crc32:
      return c.crc32;
    case ChecksumAlgorithm::Crc32c:
      return c.crc32c;
    case ChecksumAlgorithm::Crc64Nvme:
      return c.crc64nvme;
    case ChecksumAlgorithm::Sha256:
      return c.sha256;
  }
  return c.crc32;
}

// The state of one file hash, shared with the blocking step that is reading.
struct FileHash {
  explicit FileHash(const FileDigestSet& set) : digests(set), buffer(kReadSize) {}
  qv::fs::File file;
  MultiDigest digests;
  std::vector<std::uint8_t> buffer;
};

// Reads up to 1 MiB and feeds it to every digest; the byte count, 0 at the end.
std::expected<std::size_t, qv::fs::IoError> hash_next_blocking(FileHash& state) {
  for (;;) {
    const ssize_t n = ::read(state.file.fd(), state.buffer.data(), state.buffer.size());
    if (n < 0) {
      // A signal interrupted the call before any data was read, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(qv::fs::IoError::last());
    }
    // Only the n bytes just read are hashed, since a short read leaves old data in the rest of the
    // buffer. At the end of the file this is an empty view.
    state.digests.update(qv::crypto::ByteView(state.buffer.data(), static_cast<std::size_t>(n)));
    return static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view checksum_display_name(ChecksumAlgorithm algorithm) noexcept {
  return qv::crypto::checksum_algorithm_name(algorithm);
}

std::string checksum_to_base64(ChecksumHasher&& hasher) { return hasher.state_.finish_base64(); }

std::optional<std::string> full_object_checksum(const ResponseChecksums& checksums, ChecksumAlgorithm algorithm) {
  const std::optional<std::string>& field = field_of(checksums, algorithm);
  if (!field) return std::nullopt;
  const std::string_view value = trim_white_space(*field);
  if (value.empty()) return std::nullopt;
  // A missing or blank type does not rule the value out; only a stated type other than full_object
  // does.
  if (checksums.checksum_type) {
    const std::string_view type = trim_white_space(*checksums.checksum_type);
    if (!type.empty() && !ascii_iequal(type, "full_object")) return std::nullopt;
  }
  // Standard base64 has no "-". S3 puts one, followed by the part count, after a composite
  // checksum, which covers the parts' checksums and not the object's bytes.
  if (value.find('-') != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

// The order of the list is the order of preference. A field that fails the test falls through to
// the next: a SHA-256 ending in "-2" beside a plain CRC32C gives the CRC32C.
std::optional<FullObjectChecksum> pick_full_object_checksum(const ResponseChecksums& checksums) {
  for (ChecksumAlgorithm a :
       {ChecksumAlgorithm::Sha256, ChecksumAlgorithm::Crc64Nvme, ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Crc32}) {
    if (auto value = full_object_checksum(checksums, a)) return FullObjectChecksum{std::move(*value), a};
  }
  return std::nullopt;
}

// Stricter than the test in full_object_checksum: here a missing type counts as not stated.
bool stated_full_object(const ResponseChecksums& checksums) {
  return checksums.checksum_type && ascii_iequal(trim_white_space(*checksums.checksum_type), "full_object");
}

std::optional<FullObjectChecksum> pick_full_object_checksum(const ResponseChecksums& checksums,
                                                            const std::optional<std::string>& etag) {
  // A multipart ETag makes it doubtful that an untyped checksum covers the whole object, so the
  // type must then be stated outright; without it the answer is none, even if a value is present.
  if (etag && etag::is_multipart_form(*etag) && !stated_full_object(checksums)) return std::nullopt;
  return pick_full_object_checksum(checksums);
}

// The digests keep the order of the set, and finish returns them in that order, so a caller can
// match results by position.
MultiDigest::MultiDigest(const FileDigestSet& set) {
  checksums_.reserve(set.checksums.size());
  for (ChecksumAlgorithm a : set.checksums) checksums_.emplace_back(a);
  if (set.md5) md5_.emplace();
}

void MultiDigest::update(qv::crypto::ByteView bytes) {
  for (qv::crypto::Checksum& c : checksums_) c.update(bytes);
  if (md5_) md5_->update(bytes);
  size_ += bytes.size();
}

FileDigests MultiDigest::finish() {
  FileDigests out;
  out.size = size_;
  out.checksums.reserve(checksums_.size());
  for (qv::crypto::Checksum& c : checksums_)
    out.checksums.push_back(FullObjectChecksum{c.finish_base64(), c.algorithm()});
  if (md5_) {
    const qv::crypto::Md5Digest digest = md5_->finish();
    out.md5_hex = qv::crypto::hex_encode(qv::crypto::ByteView(digest.data(), digest.size()));
  }
  size_ = 0;
  return out;
}

boost::asio::awaitable<std::expected<FileDigests, CoreError>> hash_file(std::filesystem::path path, FileDigestSet set) {
  // Each step's lambda holds its own reference, so the descriptor and buffer live as long as the
  // step does, even if the coroutine frame is destroyed first.
  auto state = std::make_shared<FileHash>(set);
  qv::fs::IoResult opened;
  auto open = run_blocking_io([state, path]() -> qv::fs::IoResult {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(qv::fs::IoError::last());
    state->file = qv::fs::File(fd);
    return {};
  });
  opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(io_error_message(opened.error(), path.string()));
  // Runs until a read returns 0 bytes. An empty file stops at the first read and yields the
  // digests of empty input with size 0; the size reported is the count of bytes hashed, not the
  // file's metadata.
  for (;;) {
    std::expected<std::size_t, qv::fs::IoError> read = 0;
    auto next = run_blocking_io([state] { return hash_next_blocking(*state); });
    read = co_await std::move(next);
    if (!read) co_return std::unexpected(io_error_message(read.error(), path.string()));
    if (*read == 0) break;
  }
  state->file = qv::fs::File();
  co_return state->digests.finish();
}

boost::asio::awaitable<std::expected<std::string, CoreError>> verify_file_checksum(std::filesystem::path path,
                                                                                   ChecksumAlgorithm algorithm) {
  std::expected<FileDigests, CoreError> digests;
  auto hashing = hash_file(std::move(path), FileDigestSet{{algorithm}, false});
  digests = co_await std::move(hashing);
  if (!digests) co_return std::unexpected(std::move(digests.error()));
  // The set above asks for exactly one checksum, so front() is valid. The computed value is
  // returned as it is; comparing it is left to the caller.
  co_return std::move(digests->checksums.front().value);
}

namespace {

// True means the whole range was hashed, false that the file ended first, and an error carries
// errno. In the last two cases `sum` may already hold part of the range and must not be used as
// its digest. The buffer must not be empty: a zero-byte read would look like the end of the file.
// A length of 0 returns true without reading.
template <typename Sum>
std::expected<bool, int> hash_range_into(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, Sum& sum) {
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    // pread leaves the descriptor's own position alone, so ranges of one descriptor can be hashed
    // independently, given a separate buffer and sum for each.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return false;
    sum.update(qv::crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    // A short read just moves the window: with 1000 bytes wanted and 600 read, the next call
    // starts 600 further on and asks for the remaining 400.
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<bool, int> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, qv::crypto::Checksum& sum) {
  return hash_range_into(fd, offset, length, buffer, sum);
}

std::expected<bool, int> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                         std::vector<std::byte>& buffer, qv::crypto::Md5& sum) {
  return hash_range_into(fd, offset, length, buffer, sum);
}

ResponseChecksums response_checksums(const qv::aws::s3::Checksums& c) {
  // Values are matched to fields by position, and the four checksum fields share one type, so a
  // swapped pair would still compile.
  return ResponseChecksums{c.crc32, c.crc32c, c.crc64nvme, c.sha256, c.type};
}

}  // namespace qv::core::transfer
