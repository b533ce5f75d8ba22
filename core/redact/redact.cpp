#include "core/redact/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/json/utf8.hpp"

namespace qv::core {
namespace {

constexpr const char* kKeyIds = R"(\b(?:AKIA|ASIA|AIDA|AROA|ANPA|ANVA|APKA|ABIA|ACCA)[0-9A-Z]{8,}\b)";

// A label from the list as a whole word, its value after ":" or "=". The quotes around label
// and value may be escaped (JSON inside a JSON string: {\"secret\": \"abc\"}); a backslash that
// escapes the closing quote is not part of the value, any other backslash is.
constexpr const char* kLabelled =
    R"((?i)(\b(?:aws_secret_access_key|secret_access_key|secretaccesskey|aws_session_token|session_token|sessiontoken|aws_access_key_id|access_key_id|accesskeyid|refresh_token|refreshtoken|access_token|accesstoken|id_token|idtoken|client_secret|clientsecret|code_verifier|codeverifier|device_code|devicecode|token_code|tokencode|mfa_code|mfacode|external_id|externalid|password|passphrase|secret|authorization|x-amz-security-token|x-amz-signature|x-amz-credential|x-amz-sso_bearer_token|bearer_token|bearertoken|credential|signature)\b(?:\\?")?\s*[:=]\s*(?:\\?")?)((?:[^"'\s,;)}\]&<>\\]|\\(?!")){3,}))";

constexpr const char* kSigv4Query = R"((?i)([?&](?:X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token)=)[^&\s]+)";

constexpr const char* kOpaque = R"([A-Za-z0-9+/=_-]{40,})";

struct CodeDeleter {
  void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};

// The process-wide compiled set; read-only once built.
struct Patterns {
  Code key_ids;
  Code labelled;
  Code sigv4_query;
  Code opaque;
};

Code compile(const char* name, const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                   &err, &offset, nullptr);
  if (code == nullptr) {
    // A pattern that does not compile is a programming fault: stop before any text passes
    // unredacted. Patterns already compiled are released by their owners on the way out.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(err, message, sizeof message);
    std::fprintf(stderr, "%s pattern: %s at offset %zu\n", name, reinterpret_cast<const char*>(message),
                 static_cast<std::size_t>(offset));
    std::abort();
  }
  // JIT is an optimisation only; matching works the same without it.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Code(code);
}

const Patterns& patterns() {
  // Built on first use under the language's one-time initialisation guard; every thread
  // sees the complete set or waits for it.
  static const Patterns set = [] {
    Patterns p;
    p.key_ids = compile("key_ids", kKeyIds);
    p.labelled = compile("labelled", kLabelled);
    p.sigv4_query = compile("sigv4_query", kSigv4Query);
    p.opaque = compile("opaque", kOpaque);
    return p;
  }();
  return set;
}

// Match scratch space, one per thread (enough for the largest pattern's two groups).
pcre2_match_data* match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(4, nullptr));
  return data.get();
}

enum class Keep { Nothing, Group1 };

bool holds_digit_and_upper(std::string_view run) {
  bool digit = false, upper = false;
  for (char c : run) {
    digit = digit || (c >= '0' && c <= '9');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  return digit && upper;
}

// One pass: every non-overlapping match, left to right, replaced. `only_if` (when set)
// decides per match whether it is replaced. Returns false, leaving `out` untouched, when
// nothing matched.
bool pass(const pcre2_code* code, const std::string& in, std::string& out, Keep keep,
          bool (*only_if)(std::string_view) = nullptr) {
  pcre2_match_data* md = match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(in.data());
  PCRE2_SIZE start = 0;
  std::size_t copied = 0;
  bool changed = false;
  while (start <= in.size()) {
    // The subject was checked for valid UTF-8 once, before the first pass.
    const int rc = pcre2_match(code, subject, in.size(), start, PCRE2_NO_UTF_CHECK, md, nullptr);
    if (rc < 0) break;  // no match (or a matching-limit failure: leave the rest as it is)
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t m_begin = ov[0], m_end = ov[1];
    if (m_end == m_begin) {  // no pattern here matches empty; guard anyway
      start = m_end + 1;
      continue;
    }
    const std::string_view matched(in.data() + m_begin, m_end - m_begin);
    if (only_if == nullptr || only_if(matched)) {
      if (!changed) {
        out.clear();
        out.reserve(in.size());
      }
      changed = true;
      out.append(in, copied, m_begin - copied);
      if (keep == Keep::Group1 && rc >= 2 && ov[2] != PCRE2_UNSET) {
        out.append(in, ov[2], ov[3] - ov[2]);
      }
      out.append(kRedacted);
      copied = m_end;
    }
    start = m_end;
  }
  if (changed) out.append(in, copied, std::string::npos);
  return changed;
}

// Whether `text` holds a run of 40 or more characters of the opaque alphabet: exactly when
// the opaque pattern can match at all, so records without one skip that (costly) pass.
bool has_long_opaque_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    const bool in = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=' || c == '_' || c == '-';
    run = in ? run + 1 : 0;
    if (run >= 40) return true;
  }
  return false;
}

}  // namespace

std::string redact(std::string_view text) {
  const Patterns& p = patterns();
  std::string current = qv::json::is_valid_utf8(text) ? std::string(text) : qv::json::to_valid_utf8(text);
  std::string next;
  if (pass(p.key_ids.get(), current, next, Keep::Nothing)) current.swap(next);
  if (pass(p.sigv4_query.get(), current, next, Keep::Group1)) current.swap(next);
  if (pass(p.labelled.get(), current, next, Keep::Group1)) current.swap(next);
  if (has_long_opaque_run(current) && pass(p.opaque.get(), current, next, Keep::Nothing, &holds_digit_and_upper)) {
    current.swap(next);
  }
  return current;
}

std::string redact_and_truncate(std::string_view text) {
  std::string r = redact(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if ((static_cast<unsigned char>(r[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == kRedactTruncateLimit) {
      r.resize(i);
      r += "\xE2\x80\xA6";  // …
      return r;
    }
    ++chars;
  }
  return r;
}

}  // namespace qv::core
