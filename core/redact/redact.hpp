#pragma once
// Redaction of credentials from every text that leaves the backend (log records, user
// sentences built from service texts). Each secret part becomes "<redacted>". Both calls are
// thread-safe, never fail and return a new text; the patterns are compiled once per process.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::core {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::size_t kRedactTruncateLimit = 160;

// Rewrites access key ids, signing parameters of presigned URLs, labelled credentials
// (password=..., "aws_session_token": "...", Credential=..., Signature=...) and long opaque
// tokens holding a digit and an upper-case letter. Bytes that are not valid UTF-8 are
// replaced by U+FFFD first.
std::string redact(std::string_view text);

// redact(), then at most 160 characters (code points) kept, followed by "…" when cut.
std::string redact_and_truncate(std::string_view text);

}  // namespace qv::core
