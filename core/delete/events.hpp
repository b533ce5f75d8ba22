#pragma once
// The messages of a running delete on its call's channel: Progress after every chunk, then one
// Done or Failed. One record per message, serialised in one place; the shell wraps the channel
// in a DeleteEventSink.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/delete/failures.hpp"
#include "core/error/core_error.hpp"

namespace qv::core::deletion {

// One key that was not deleted: the target's key and version id (or the reported key and no
// version when the error matched no target), why, and a sentence for the user.
struct DeleteFailure {
  std::string key;
  std::optional<std::string> version_id;
  DeleteFailureReason reason = DeleteFailureReason::Other;
  std::string message;
  bool operator==(const DeleteFailure&) const = default;
};

namespace delete_events {
struct Progress {
  std::string delete_id;
  std::string account_context_id;
  std::string bucket;
  std::uint64_t deleted = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
};
struct Done {
  std::string delete_id;
  std::string account_context_id;
  std::string bucket;
  std::uint64_t deleted = 0;
  std::vector<DeleteFailure> failures;
};
struct Failed {
  std::string delete_id;
  std::string account_context_id;
  std::string bucket;
  std::uint64_t deleted = 0;
  std::vector<DeleteFailure> failures;
  CoreError error;
};
}  // namespace delete_events

using DeleteEvent = std::variant<delete_events::Progress, delete_events::Done, delete_events::Failed>;

// Compact JSON: "event" first, then the variant's members in their fixed order; "failures"
// always an array, "versionId" null when absent, "error" the CoreError's own object.
std::string to_json_text(const DeleteEvent& event);

// Hands one message to the page: true when the channel took it. Called from the run's task,
// one message at a time.
using DeleteEventSink = std::function<bool(DeleteEvent)>;

}  // namespace qv::core::deletion
