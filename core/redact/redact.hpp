#pragma once
// Redaction of credentials from every text that leaves the backend (log records, user
// sentences built from service texts). Each secret part becomes "<redacted>". Both calls are
// thread-safe, never fail and return a new text; the patterns are compiled once per process.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/writer.hpp"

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

// The first `count` keys of an ordered map, each through redact_and_truncate, as the text of a
// list of quoted strings ("[\"a\", \"b\"]") for a log field.
template <class Map>
std::string redacted_key_sample(const Map& map, std::size_t count) {
  std::string out = "[";
  std::size_t n = 0;
  for (const auto& entry : map) {
    if (n == count) break;
    if (n++ > 0) out += ", ";
    out += json::to_quoted(redact_and_truncate(entry.first));
  }
  return out + "]";
}

}  // namespace qv::core
