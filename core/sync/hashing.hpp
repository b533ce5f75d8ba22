#pragma once
// The content digests of one local file of a sync folder: SHA-256 (standard base64, the
// baseline's localHash) and MD5 (lower-case hex, what a single-part ETag carries), both from
// one read of the file in pieces of up to 1 MiB on the blocking pool (8 MiB per job). Every open refuses a final link,
// never blocks on a FIFO and reads only a regular file; when the walk's identity of the file is
// given the opened file must be that one. Events: "quorvane_core::sync::content".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/sync/local_checks.hpp"
#include "core/transfer/checksum/checksum.hpp"

namespace qv::core::sync {

struct ContentHashes {
  std::string sha256;  // 44 characters, padded
  std::string md5;     // 32 lower-case hex digits
  bool operator==(const ContentHashes&) const = default;
};

inline constexpr std::size_t kHashBufferBytes = 1048576;

// The digests of the file at `path`. Errors: io_error_message of an open or read failure; a
// path that is a link, not a regular file, or (with `expected`) another file than the walk saw
// gives Conflict {target: the path} "The file was replaced while sync was looking at it, so
// sync will try again.".
boost::asio::awaitable<std::expected<ContentHashes, CoreError>> hash_sync_file(
    std::filesystem::path path, std::optional<FileIdentity> expected = std::nullopt);

inline constexpr std::string_view kReplacedFileMessage =
    "The file was replaced while sync was looking at it, so sync will try again.";
CoreError replaced_file_error(const std::filesystem::path& path);

// The digests of `set` of the file at `path`, opened and checked as hash_sync_file does.
boost::asio::awaitable<std::expected<transfer::FileDigests, CoreError>> digest_sync_file(
    std::filesystem::path path, std::optional<FileIdentity> expected, transfer::FileDigestSet set);

// The digests of the file a guard holds, read through its descriptor from the first byte.
boost::asio::awaitable<std::expected<ContentHashes, CoreError>> hash_guarded_file(FileGuardPtr guard);

// At most this many part sizes are tried for one object: each one is an MD5 over the whole
// file, so 16 cost about as much CPU as reading the file 16 times over (in the one read).
inline constexpr std::size_t kMaxPartSizeCandidates = 16;

// The part sizes an object of `size` bytes in `parts` parts may have been sent in, from the one
// list of sizes tools use (core/transfer/evidence/part_sizes.hpp): this program's own upload
// part size for that size first when it qualifies; at most kMaxPartSizeCandidates. One part:
// the whole object. None for an empty object, no parts, or a size or count no service holds.
std::vector<std::uint64_t> multipart_part_size_candidates(std::uint64_t size, std::uint64_t parts);

// The ETags the file would have as a multipart object of each of `part_sizes` (the last part
// the rest), in that order, from one read of the file: the lower-case hex MD5 of the parts' MD5
// digests, "-" and the part count. The file is opened and checked as hash_sync_file does.
// Internal for a part size of 0; none asked, none read.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> multipart_etags_of_file(
    std::filesystem::path path, std::optional<FileIdentity> expected, std::vector<std::uint64_t> part_sizes);

}  // namespace qv::core::sync
