/*
 * Chooses part sizes and fills in the journal header of a new transfer. Both planners start from a
 * preferred size and enlarge it only when the object would need more than kMaxParts parts.
 * plan_transfer picks the planner by the kind of facts it is given and stores just the part size,
 * not the count.
 */
#include "core/transfer/plan/plan.hpp"

#include "platform/fs/time.hpp"
#include "platform/json/utf8.hpp"

namespace qv::core::transfer {

namespace {

// Adding the remainder separately avoids the overflow that a + b - 1 could cause; `b` must not be
// 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint64_t round_up_to_step(std::uint64_t n) { return ceil_div(n, kPartSizeStep) * kPartSizeStep; }

std::uint32_t count_of(std::uint64_t size, std::uint64_t part_size) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, ceil_div(size, part_size)));
}

std::string path_text(const std::filesystem::path& p) { return qv::json::to_valid_utf8(p.native()); }

}  // namespace

std::expected<PartPlan, CoreError> plan_parts(std::uint64_t size, std::uint64_t preferred_part_size) {
  if (size > kMaxObjectBytes) {
    return std::unexpected(invalid_input("size", "That file is larger than the 5 TiB maximum for a single S3 object."));
  }
  const std::uint64_t preferred = std::max<std::uint64_t>(1, preferred_part_size);
  std::uint64_t part_size = preferred;
  std::uint64_t count = ceil_div(size, part_size);
  if (count > kMaxParts) {
    // 200 GiB at 16 MiB would need 12,800 parts. Dividing by 10,000 gives about 20.5 MiB, which
    // rounds up to 21 MiB and 9,753 parts.
    part_size = std::max(round_up_to_step(ceil_div(size, kMaxParts)), kMinEnlargedPartSize);
    count = ceil_div(size, part_size);
    if (count > kMaxParts) {
      return std::unexpected(internal_error("That file cannot be split into a valid multipart upload."));
    }
  }
  // An empty object divides into 0 parts, but its plan still has one.
  return PartPlan{size, part_size, static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1))};
}

PartPlan plan_download_parts(std::uint64_t size) {
  std::uint64_t part_size = kDownloadPartSize;
  // No minimum is needed here: this runs only when 8 MiB is too small, so the rounded size is at
  // least 9 MiB.
  if (ceil_div(size, part_size) > kMaxParts) part_size = round_up_to_step(ceil_div(size, kMaxParts));
  return PartPlan{size, part_size, count_of(size, part_size)};
}

JournalHeader plan_transfer(const TransferRecord& record, const TransferFacts& facts,
                            const std::optional<UploadSourceIdentity>& source_identity,
                            const std::optional<CopySourceFacts>& copy_source,
                            std::chrono::system_clock::time_point now) {
  JournalHeader h;
  h.version = kJournalVersion;
  h.direction = record.direction;
  h.account_context_id = record.account_context_id;
  h.bucket = record.bucket;
  h.key = record.key;
  h.created_at = qv::fs::unix_millis(now);

  if (const auto* up = std::get_if<UploadFacts>(&facts)) {
    h.local_path = path_text(up->local_path);
    h.total_bytes = up->size;
    auto plan = plan_parts(up->size, kUploadPartSize);
    // A refused plan is not reported from here; the header falls back to the preferred size.
    h.part_size = plan ? plan->part_size : kUploadPartSize;
    if (source_identity) {
      h.source_modified_nanos = source_identity->modified_nanos;
      h.source_file_id = source_identity->file_id;
    }
  } else if (const auto* down = std::get_if<DownloadFacts>(&facts)) {
    h.local_path = path_text(down->local_path);
    h.total_bytes = down->size;
    h.part_size = plan_download_parts(down->size).part_size;
    h.etag = down->etag;
  } else {
    const auto& copy = std::get<CopyFacts>(facts);
    h.local_path = "";
    // The size found by the pre-flight check wins over the one in the facts, and it must be set
    // first because the part size is planned from it.
    h.total_bytes = copy_source ? copy_source->size : copy.size;
    const std::uint64_t preferred = copy.route == CopyRoute::ViaThisComputer ? kRelayCopyPartSize : kServerCopyPartSize;
    auto plan = plan_parts(h.total_bytes, preferred);
    h.part_size = plan ? plan->part_size : preferred;
    if (copy_source && copy_source->etag) h.etag = copy_source->etag;
    // For a copy this field holds the source object's time, for an upload the local file's.
    if (copy_source) h.source_modified_nanos = copy_source->modified_nanos;
    h.destination_account_context_id = copy.destination_account_context_id;
    h.destination_bucket = copy.destination_bucket;
    h.destination_key = copy.destination_key;
  }
  return h;
}

}  // namespace qv::core::transfer
