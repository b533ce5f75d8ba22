/*
 * Turns typed account and endpoint fields into values to keep, or into an error naming the field
 * and the sentence to show. The text checks rest on a small UTF-8 decoder, used for trimming,
 * counting and finding control characters, and on an ASCII whitelist for identifiers. Endpoint and
 * start URLs go through the shared endpoint parser first, and its problem codes are mapped to
 * messages here. Apart from the identifier generators at the end, the functions keep no state and
 * can be called in any order.
 */
#include "core/accounts/validation.hpp"

#include <algorithm>

#include "platform/crypto/random.hpp"

namespace qv::core::accounts {
namespace {

// Decodes one UTF-8 scalar at text[i]; advances i. Invalid bytes decode as U+FFFD, one byte.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For E2 82
  // AC the length is 3, the lead contributes 2, and the two continuation bytes extend it to 0x82
  // and then 0x20AC, the euro sign.
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // The bounds test comes before any continuation byte is read, so a sequence cut off at the end
  // of the text is never read past its end.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded on its own
      // next: C3 41 gives U+FFFD and then 'A'.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for empty text, so callers that need content test the length themselves. With an empty
// extra set only ASCII letters and digits pass.
bool all_of_set(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

std::unexpected<CoreError> refuse(std::string_view field, std::string_view message) {
  return std::unexpected(invalid_input(field, message));
}

constexpr std::string_view kEndpointField = "endpoint.url";

std::string_view endpoint_message(aws::EndpointProblem p) {
  using P = aws::EndpointProblem;
  switch (p) {
    case P::BadScheme:
      return "An endpoint URL must start with https:// (or http:// for localhost).";
    case P::MissingHost:
      return "The endpoint URL has no host name.";
    case P::UserInfo:
      return "The endpoint URL must not contain a user name or password.";
    case P::Fragment:
    case P::Query:
      return "The endpoint URL must not contain a query string or fragment.";
    case P::PlainHttpNotLoopback:
      return "A plain http endpoint is only allowed for localhost. Use https.";
    // These problems have no sentence of their own and share the general one after the switch, as
    // would a value not listed here.
    case P::ForbiddenCharacter:
    case P::BadHost:
    case P::BadPort:
      break;
  }
  return "That is not a valid URL.";
}

}  // namespace

// Tests decoded scalars rather than bytes, because continuation bytes overlap the control range
// 0x80 to 0x9F. "À" is C3 80 and passes, while U+0085, encoded as C2 85, is found.
bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();)
    if (is_control(next_scalar(text, i))) return true;
  return false;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    // Decodes through a copy of the index, so start moves past a scalar only once it is known to
    // be white space.
    std::size_t next = start;
    if (!is_white_space(next_scalar(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last scalar.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t probe = begin;
    // The scalar must also end exactly at end. For 61 C2 A0 the step back lands on C2, which
    // decodes to a no-break space and reaches the end, so both bytes go. Stray continuation bytes
    // after a complete space do not match and are kept.
    if (!is_white_space(next_scalar(text, probe)) || probe != end) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view trim_trailing_slashes(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Checked<std::string> validate_display_name(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty()) return refuse("displayName", "Enter a name for this account.");
  std::size_t count = 0;
  // Counts scalars, not bytes, so 128 two-byte letters are accepted although they take 256 bytes.
  for (std::size_t i = 0; i < t.size(); ++count) next_scalar(t, i);
  if (count > 128) return refuse("displayName", "The name is too long (128 characters maximum).");
  if (has_control_character(t)) return refuse("displayName", "The name contains characters that are not allowed.");
  return std::string(t);
}

bool is_account_region(std::string_view r) noexcept {
  // The empty test must come first, since front() and back() are undefined on an empty view.
  if (r.empty() || r.size() > 32 || r.front() == '-' || r.back() == '-') return false;
  // Upper-case letters are refused rather than folded: "us-east-1" passes and "US-East-1" does
  // not.
  return std::all_of(r.begin(), r.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Checked<std::string> parse_account_region(std::string_view region) {
  if (!is_account_region(region)) return refuse("region", "That is not a valid AWS region name.");
  return std::string(region);
}

Checked<std::optional<std::string>> parse_optional_region(const std::optional<std::string>& region) {
  if (!region) return std::optional<std::string>{};
  auto r = parse_account_region(*region);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

// Parser failures become messages for the endpoint field, and success hands the parsed form to the
// caller.
Checked<aws::Endpoint> validate_endpoint_url(std::string_view url) {
  auto parsed = aws::parse_endpoint_url(url);
  if (!parsed) return refuse(kEndpointField, endpoint_message(parsed.error()));
  return std::move(*parsed);
}

Checked<std::optional<EndpointConfig>> parse_endpoint_input(const std::optional<EndpointConfig>& endpoint) {
  if (!endpoint) return std::optional<EndpointConfig>{};
  auto parsed = validate_endpoint_url(endpoint->url);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<EndpointConfig>(
      EndpointConfig{std::string(trim_trailing_slashes(endpoint->url)), endpoint->forcePathStyle});
}

Checked<std::string> validate_profile_name(std::string_view name) {
  // Square brackets are refused because they delimit section headers in AWS configuration files.
  if (name.empty() || name.size() > 128 || has_control_character(name) ||
      name.find_first_of("[]") != std::string_view::npos)
    return refuse("profileName", "That is not a valid profile name.");
  return std::string(name);
}

Checked<credstore::SecretString> validate_access_key_id(std::string_view t) {
  if (t.size() < 16 || t.size() > 128 || !all_of_set(t, ""))
    return refuse("credentials.accessKeyId", "An access key ID is 16 to 128 letters and digits.");
  return credstore::SecretString(t);
}

Checked<credstore::SecretString> validate_custom_endpoint_access_key_id(std::string_view t) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they miss the
  // lower bound, otherwise the upper one.
  const bool visible = std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (t.empty() || t.size() > 128 || !visible)
    return refuse("credentials.accessKeyId", "An access key ID is 1 to 128 characters without spaces.");
  return credstore::SecretString(t);
}

Checked<credstore::SecretString> validate_secret_access_key(std::string_view t) {
  if (t.empty() || t.size() > 256 || has_control_character(t))
    return refuse("credentials.secretAccessKey", "That is not a valid secret access key.");
  return credstore::SecretString(t);
}

Checked<std::optional<credstore::SecretString>> validate_session_token(std::string_view t) {
  // Empty input is a success holding no token, which callers must tell apart from an error.
  if (t.empty()) return std::optional<credstore::SecretString>{};
  if (t.size() > 4096 || has_control_character(t))
    return refuse("credentials.sessionToken", "That is not a valid session token.");
  return std::optional<credstore::SecretString>(credstore::SecretString(t));
}

Checked<void> validate_external_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 1224 || !all_of_set(id, "+,-./:=@"))
    return refuse("externalId", "An external ID is 2\u20131224 characters of letters, digits and +=,.@:/-.");
  return {};
}

Checked<std::optional<std::string>> validate_mfa_serial(const std::optional<std::string>& serial) {
  if (!serial) return std::optional<std::string>{};
  // An absent serial is fine, but one that is present and empty is refused, not treated as absent.
  if (serial->empty() || serial->size() > 256 || !all_of_set(*serial, "+,-./:=@_"))
    return refuse("mfaSerial", "That is not a valid MFA device serial number or ARN.");
  return serial;
}

Checked<std::string> validate_role_arn(std::string_view arn) {
  // Checks the shape only. The partition is left open, so "arn:aws-cn:iam::123456789012:role/x"
  // passes too, as does a role with a path after "role/".
  if (arn.size() < 4 || arn.size() > 2048 || !arn.starts_with("arn:") || arn.find(":iam:") == std::string_view::npos ||
      arn.find(":role/") == std::string_view::npos || has_control_character(arn))
    return refuse("roleArn", "That is not an IAM role ARN (arn:aws:iam::<account>:role/<name>).");
  return std::string(arn);
}

Checked<std::string> validate_role_session_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 64 || !all_of_set(name, "+=,.@_-"))
    return refuse("roleSessionName", "A role session name is 2\u201364 characters of letters, digits and +=,.@-_.");
  return std::string(name);
}

Checked<std::uint32_t> validate_duration_seconds(std::uint32_t seconds) {
  // Both limits are inclusive: 900 s is 15 minutes and 43200 s is 12 hours.
  if (seconds < 900 || seconds > 43200)
    return refuse("durationSeconds", "A role session lasts between 15 minutes and 12 hours.");
  return seconds;
}

Checked<std::string> validate_account_id(std::string_view id) {
  if (!is_account_id(id)) return refuse("accountId", "An AWS account ID is exactly 12 digits.");
  return std::string(id);
}

Checked<std::string> validate_role_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !all_of_set(name, "+=,.@_-"))
    return refuse("roleName", "That is not a valid IAM role name.");
  return std::string(name);
}

Checked<std::string> validate_start_url(std::string_view url) {
  constexpr std::string_view field = "startUrl";
  auto parsed = aws::parse_endpoint_url(url);
  if (!parsed) {
    switch (parsed.error()) {
      case aws::EndpointProblem::PlainHttpNotLoopback:
        return refuse(field, "An IAM Identity Center start URL must use https.");
      case aws::EndpointProblem::MissingHost:
        return refuse(field, "The start URL has no host name.");
      default:
        return refuse(field, "That is not a valid URL.");
    }
  }
  // The endpoint rules allow plain http for localhost, so a URL that parsed still has to be tested
  // for https here.
  if (!parsed->is_https()) return refuse(field, "An IAM Identity Center start URL must use https.");
  // Serialise as a URL parser does: lower-case host, default port dropped, "/" for no path.
  std::string out = "https://";
  std::string authority = parsed->authority();
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  out += authority;
  // The successful parse means a scheme separator is present, so find() has a match. The path is
  // then copied from the typed text, trailing slashes included.
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find('/');
  out += slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  return out;
}

std::string new_uuid_v4() { return crypto::uuid_v4(); }

// The result is 41 characters long: the 5-character prefix and a 36-character UUID.
AccountContextId new_account_context_id() { return "acct-" + new_uuid_v4(); }

}  // namespace qv::core::accounts
