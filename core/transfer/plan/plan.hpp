#pragma once
// Cutting objects into numbered parts of one size, and the journal header of a new transfer.
// Plain computations without I/O; plan_transfer also reads the wall clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/error/core_error.hpp"
#include "core/transfer/journal/records.hpp"

namespace qv::core::transfer {

inline constexpr std::uint64_t kMaxObjectBytes = 5'497'558'138'880;  // 5 TiB
inline constexpr std::uint32_t kMaxParts = 10'000;
inline constexpr std::uint64_t kMinEnlargedPartSize = 5 * 1024 * 1024;
inline constexpr std::uint64_t kPartSizeStep = 1024 * 1024;

inline constexpr std::uint64_t kUploadPartSize = 16 * 1024 * 1024;
inline constexpr std::uint64_t kRelayCopyPartSize = 8 * 1024 * 1024;
inline constexpr std::uint64_t kServerCopyPartSize = 64 * 1024 * 1024;
inline constexpr std::uint64_t kDownloadPartSize = 8 * 1024 * 1024;

// `part_count` consecutive ranges of `part_size` bytes, the last one holding the rest. An
// empty object has one empty part.
struct PartPlan {
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 1;
  bool operator==(const PartPlan&) const = default;
};

// Parts for a multipart upload or copy: the preferred size (never 0) while it gives at most
// 10,000 parts, otherwise the smallest whole-MiB size (at least 5 MiB) that does. Refuses an
// object above 5 TiB with InvalidInput (field "size").
std::expected<PartPlan, CoreError> plan_parts(std::uint64_t size, std::uint64_t preferred_part_size);

// Ranges for a parallel download: 8 MiB, or larger whole-MiB ranges to stay within 10,000.
PartPlan plan_download_parts(std::uint64_t size);

// What the queue's record of a transfer says.
struct TransferRecord {
  TransferDirection direction = TransferDirection::Upload;
  std::string account_context_id;
  std::string bucket;
  std::string key;
};

enum class CopyRoute : std::uint8_t { ViaThisComputer, ServerSide };

struct UploadFacts {
  std::filesystem::path local_path;
  std::uint64_t size = 0;
};
struct DownloadFacts {
  std::filesystem::path local_path;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
};
struct CopyFacts {
  std::string destination_account_context_id;
  std::string destination_bucket;
  std::string destination_key;
  std::uint64_t size = 0;
  CopyRoute route = CopyRoute::ServerSide;
};
using TransferFacts = std::variant<UploadFacts, DownloadFacts, CopyFacts>;

// The identity of an upload's source file, each part where it could be read.
struct UploadSourceIdentity {
  std::optional<std::int64_t> modified_nanos;
  std::optional<std::uint64_t> file_id;
};

// The copy source as its pre-flight check found it.
struct CopySourceFacts {
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  // The source's LastModified in nanoseconds since 1970: a move resumed at its delete stage
  // compares it, since a rewrite of the same bytes keeps the ETag.
  std::optional<std::int64_t> modified_nanos;
};

// The header of a new run (version 2, nothing recorded yet, createdAt from `now`). A size that
// plan_parts refuses still gets a header, with the preferred part size; the driver reports the
// refusal when it plans again. Paths become their text with invalid pieces as U+FFFD.
JournalHeader plan_transfer(const TransferRecord& record, const TransferFacts& facts,
                            const std::optional<UploadSourceIdentity>& source_identity,
                            const std::optional<CopySourceFacts>& copy_source,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qv::core::transfer
