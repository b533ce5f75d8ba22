/*
 * Converts a sync direction to its stored name and back by exact, case-sensitive match; an unknown
 * name gives none, not a default.
 */
#include "core/sync/job.hpp"

namespace qv::core::sync {

std::string_view direction_name(SyncDirection d) noexcept {
  switch (d) {
    case SyncDirection::Upload:
      return "Upload";
    case SyncDirection::Download:
      return "Download";
    case SyncDirection::TwoWay:
      return "TwoWay";
  }
  // Reached only by a value that is none of the enumerators.
  return "Upload";
}

std::optional<SyncDirection> direction_from_name(std::string_view name) noexcept {
  if (name == "Upload") return SyncDirection::Upload;
  if (name == "Download") return SyncDirection::Download;
  if (name == "TwoWay") return SyncDirection::TwoWay;
  return std::nullopt;
}

}  // namespace qv::core::sync
