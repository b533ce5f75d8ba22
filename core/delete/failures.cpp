/*
 * Sorts a service's per-key delete error into a reason and produces the sentence shown for it.
 * classify_delete_failure reads the raw code and message, because redaction could remove the words
 * it looks for; delete_failure_message then cleans the message for display and falls back on the
 * reason's fixed sentence. Neither keeps state.
 */
#include "core/delete/failures.hpp"

#include <initializer_list>

#include "core/delete/text.hpp"
#include "core/redact/redact.hpp"
#include "core/transfer/common/ascii.hpp"

namespace qv::core::deletion {

namespace {

constexpr std::size_t kMaxSentenceScalars = 200;

// Plain substring search, case-sensitive: the text must already be lower-cased and the needles
// written in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool equals_any_ascii_case(std::string_view code, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (transfer::ascii_iequal(code, n)) return true;
  return false;
}

}  // namespace

std::string_view delete_failure_reason_name(DeleteFailureReason reason) noexcept {
  switch (reason) {
    case DeleteFailureReason::AccessDenied:
      return "AccessDenied";
    case DeleteFailureReason::ObjectLocked:
      return "ObjectLocked";
    case DeleteFailureReason::MfaDeleteRequired:
      return "MfaDeleteRequired";
    case DeleteFailureReason::NoSuchVersion:
      return "NoSuchVersion";
    case DeleteFailureReason::Throttled:
      return "Throttled";
    case DeleteFailureReason::Other:
      break;
  }
  return "Other";
}

std::string_view default_failure_sentence(DeleteFailureReason reason) noexcept {
  switch (reason) {
    case DeleteFailureReason::AccessDenied:
      return "The selected account is not allowed to delete this object.";
    case DeleteFailureReason::ObjectLocked:
      return "Object Lock retention or a legal hold protects this object.";
    case DeleteFailureReason::MfaDeleteRequired:
      return "This bucket requires MFA delete, which Quorvane cannot send.";
    case DeleteFailureReason::NoSuchVersion:
      return "That version of the object no longer exists.";
    case DeleteFailureReason::Throttled:
      return "The service is throttling requests. Try this object again later.";
    case DeleteFailureReason::Other:
      break;
  }
  return "The service refused to delete this object.";
}

// The first matching test decides, so the order is the precedence. Code "AccessDenied" with
// message "Object Lock retention is active" gives ObjectLocked at the wording test and never
// reaches the access codes at the end.
DeleteFailureReason classify_delete_failure(std::string_view code, std::string_view message) {
  std::string joined(code);
  joined += ' ';
  joined += message;
  // Code and message are searched as one text, so a telling word counts in either.
  const std::string text = full_lower(joined);
  if (contains_any(text, {"x-amz-mfa", "mfa authentication", "mfa delete", "mfadelete"}))
    return DeleteFailureReason::MfaDeleteRequired;
  if (transfer::ascii_iequal(code, "ObjectLocked")) return DeleteFailureReason::ObjectLocked;
  if (contains_any(text, {"object lock", "objectlock", "retention", "legal hold", "legalhold", "governance"}))
    return DeleteFailureReason::ObjectLocked;
  if (transfer::ascii_iequal(code, "NoSuchVersion")) return DeleteFailureReason::NoSuchVersion;
  if (equals_any_ascii_case(code, {"SlowDown", "Throttling", "ServiceUnavailable", "ThrottlingException",
                                   "RequestLimitExceeded", "TooManyRequestsException"}))
    return DeleteFailureReason::Throttled;
  for (std::string_view exact : {"AccessDenied", "AllAccessDisabled", "UnauthorizedAccess", "AccessDeniedException"})
    if (code == exact) return DeleteFailureReason::AccessDenied;
  return DeleteFailureReason::Other;
}

std::string delete_failure_message(DeleteFailureReason reason, std::string_view message) {
  // Redaction runs on the whole message before any cut, since a cut could split a sensitive value
  // into a piece redact no longer recognises. The second trim removes white space that redaction
  // may leave at the ends.
  const std::string redacted = redact(trim_white_space(message));
  const std::string_view text = trim_white_space(redacted);
  if (text.empty()) return std::string(default_failure_sentence(reason));
  if (scalar_count(text) <= kMaxSentenceScalars) return std::string(text);
  // Counts Unicode scalars, not bytes, so no UTF-8 sequence is split: 250 scalars become the first
  // 200 plus the ellipsis, 201 in all.
  std::string cut(first_scalars(text, kMaxSentenceScalars));
  cut += "\xE2\x80\xA6";  // …
  return cut;
}

}  // namespace qv::core::deletion
