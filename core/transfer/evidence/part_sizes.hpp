#pragma once
// The one list of the part sizes tools cut multipart uploads in, for every rule that has to
// guess how an object was cut: the read evidence of a multipart ETag and the sync folder's
// adoption of a file that already holds an object's bytes. A guess, never a fact: a match on
// one of these sizes says the bytes make the ETag, and no match says nothing, since S3 lets
// every part but the last have any size of at least 5 MiB.
//
// The bounds of what a service holds (S3, and the services that follow it): an object of at
// most 5 TiB, at most 10,000 parts, each part of 5 MiB to 5 GiB but the last, which holds the
// rest (at least 1 byte). Outside them nothing is listed, so no computation here can wrap.
//
// | size, count                                        | sizes listed                          |
// |----------------------------------------------------|---------------------------------------|
// | count 0, or a count above 10,000                   | none                                  |
// | count 1, size at most 5 GiB                        | the size itself (1 for an empty one)  |
// | count 1, size above 5 GiB                          | none                                  |
// | size 0 with a count above 1, or above 5 TiB        | none                                  |
// | count >= 2: no p in [5 MiB, 5 GiB] with            | none                                  |
// | (count - 1) * p < size <= count * p                |                                       |
// | count >= 2 otherwise                               | `preferred` when it fits, then the    |
// |                                                    | sizes tools use by default, then the  |
// |                                                    | families below, each from its         |
// |                                                    | smallest fitting size up; at most     |
// |                                                    | `limit`, none twice                   |
//
// The defaults: 8 MiB (the AWS CLI and SDKs, boto3), 16 MiB (this program), 5 MiB (rclone,
// s3cmd's smallest), 15, 10, 32, 64, 100, 128, 256, 512 MiB and 1 GiB. The families, roundest
// first: powers of two, multiples of 8 MiB and of 5 MiB, of 10 and 5 decimal megabytes, whole
// decimal megabytes (boto3 given 10,000,000 bytes), whole MiB (boto3 given 6000 KiB is not
// one: 5.86 MiB), half MiB (7.5 MiB).
//
// Plain computations without I/O.

#include <cstdint>
#include <optional>
#include <vector>

namespace qv::core::transfer {

inline constexpr std::uint64_t kServiceMinPartBytes = 5ULL * 1024 * 1024;
inline constexpr std::uint64_t kServiceMaxPartBytes = 5ULL * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kServiceMaxParts = 10'000;
inline constexpr std::uint64_t kServiceMaxObjectBytes = 5ULL * 1024 * 1024 * 1024 * 1024;

// The part sizes p an object of `size` bytes can have been cut in `count` uniform parts with
// (the last holding the rest): [lowest, highest], within the service's bounds; nothing when
// there is none.
struct PartSizeRange {
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
};
std::optional<PartSizeRange> part_size_range(std::uint64_t size, std::uint64_t count) noexcept;

// Whether cutting `size` bytes in parts of `part_size` makes exactly `count` parts.
bool makes_count(std::uint64_t size, std::uint64_t count, std::uint64_t part_size) noexcept;

// The part sizes tools use that cut `size` bytes into exactly `count` parts, as the table above
// says, most likely first, at most `limit` of them.
std::vector<std::uint64_t> tool_part_sizes(std::uint64_t size, std::uint64_t count, std::size_t limit,
                                           std::optional<std::uint64_t> preferred = std::nullopt);

}  // namespace qv::core::transfer
