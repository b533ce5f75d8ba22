#pragma once
// Why one key of a delete was not deleted, and the sentence the page shows for it. Pure and
// thread-safe.

#include <string>
#include <string_view>

namespace qv::core::deletion {

enum class DeleteFailureReason { AccessDenied, ObjectLocked, MfaDeleteRequired, NoSuchVersion, Throttled, Other };
std::string_view delete_failure_reason_name(DeleteFailureReason reason) noexcept;  // also its JSON string
std::string_view default_failure_sentence(DeleteFailureReason reason) noexcept;

// The reason of a per-key error from its service code and message (the message as sent,
// before any redaction). MFA and Object Lock wording wins over the code, since services report
// both as AccessDenied.
DeleteFailureReason classify_delete_failure(std::string_view code, std::string_view message);

// The service message trimmed, redacted and cut to 200 characters plus "…"; the reason's
// default sentence when nothing is left.
std::string delete_failure_message(DeleteFailureReason reason, std::string_view message);

}  // namespace qv::core::deletion
