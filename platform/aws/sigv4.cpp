/*
 * Turns a request into AWS Signature Version 4 form and writes the signature into a header or into
 * the query string. Both ways run the same chain: canonical_request lays the request out as text,
 * string_to_sign puts the hash of that text beside the time and scope, and signature_of computes
 * an HMAC over the result with a derived key. Whatever is to be signed must be in the request
 * before the canonical text is built, while the signature itself is added afterwards. Nothing is
 * kept between calls, but sign_request and presign_request change the request they are given.
 */
#include "platform/aws/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"

namespace qv::aws {

Credentials::Credentials(std::string id, std::string secret, std::optional<std::string> token,
                         std::optional<std::chrono::system_clock::time_point> exp, std::string provider)
    : access_key_id(std::move(id)),
      secret_access_key(std::move(secret)),
      session_token(std::move(token)),
      expiry(exp),
      provider_name(std::move(provider)) {}

// Overwrites the secret and the token while the strings still own their memory; the members are
// destroyed only after this body ends.
Credentials::~Credentials() {
  crypto::secure_zero(secret_access_key.data(), secret_access_key.size());
  if (session_token) crypto::secure_zero(session_token->data(), session_token->size());
}

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares whole names in lower case, so the caller must pass the name through lower() first.
bool is_unsigned_header(std::string_view name) {
  static constexpr std::string_view skip[] = {"authorization",     "user-agent", "expect",         "content-length",
                                              "transfer-encoding", "connection", "x-amzn-trace-id"};
  return std::find(std::begin(skip), std::end(skip), name) != std::end(skip);
}

// Trims and collapses runs of spaces, as the canonical header form requires.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A blank is written only once another character follows it, which drops leading and trailing
    // blanks: " a \t b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Formats in UTC, which the literal "Z" in amz_date's pattern relies on. The result must fit the
// 32-byte buffer; the longest pattern used here yields 16 characters.
std::string format_time(std::chrono::system_clock::time_point t, const char* fmt) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// `name` must already be in lower case, since it is compared with the lowered header names. Any
// earlier "X-Amz-Date" in whatever case is removed, so one value remains.
void set_header(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return lower(h.first) == name; });
  headers.emplace_back(std::string(name), std::move(value));
}

// For example "20130524/us-east-1/s3/aws4_request". The same string goes into the signed text and
// into the credential field sent with the request, and the two must agree.
std::string credential_scope(const SigningScope& scope) {
  return amz_day(scope.time) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

// The key's day and the scope inside the signed text both come from scope.time, so they cannot
// fall on different dates. The derived key is wiped once the HMAC is done.
std::string signature_of(const Credentials& c, const SigningScope& scope, std::string_view canonical_text) {
  auto key = signing_key(c.secret_access_key, amz_day(scope.time), scope.region, scope.service);
  const auto sig = crypto::hmac_sha256(key, string_to_sign(scope, canonical_text));
  crypto::secure_zero(key.data(), key.size());
  return crypto::hex_encode(sig);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  // The byte must be unsigned: c >> 4 indexes the hex table, and a negative char would index
  // before its start. The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point t) { return format_time(t, "%Y%m%dT%H%M%SZ"); }
std::string amz_day(std::chrono::system_clock::time_point t) { return format_time(t, "%Y%m%d"); }

std::string canonical_query_string(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorts after encoding because the order can change: "{" sorts after "a" as a raw byte, but as
  // "%7B" it comes first. Pairs with equal names are ordered by value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // The '=' is written even for an empty value, so a bare name "acl" becomes "acl=".
    out.push_back('=');
    out += v;
  }
  return out;
}

CanonicalRequest canonical_request(const SignableRequest& r) {
  // One sort, then one pass: headers of one name (kept in the order given by the stable
  // sort) join with ','.
  std::vector<std::pair<std::string, std::string>> all;
  all.reserve(r.headers.size() + 1);
  all.emplace_back("host", canonical_value(r.host));
  for (const auto& [name, value] : r.headers) {
    std::string n = lower(name);
    // A Host entry in the headers is dropped in favour of r.host, which would otherwise be joined
    // with it as a second value.
    if (n == "host" || is_unsigned_header(n)) continue;
    all.emplace_back(std::move(n), canonical_value(value));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> hs;
  hs.reserve(all.size());
  for (auto& h : all) {
    // Equal names are neighbours after the sort, so comparing with the last entry is enough: "X-A:
    // 1" then "x-a: 2" gives "x-a:1,2".
    if (!hs.empty() && hs.back().first == h.first) {
      hs.back().second += ',';
      hs.back().second += h.second;
    } else {
      hs.push_back(std::move(h));
    }
  }

  CanonicalRequest out;
  std::string& t = out.text;
  t += r.method;
  t += '\n';
  // The path is used as given and not encoded again, so it must match the bytes sent; an empty
  // path is signed as "/".
  t += r.encoded_path.empty() ? std::string("/") : r.encoded_path;
  t += '\n';
  t += canonical_query_string(r.query);
  t += '\n';
  for (const auto& [n, v] : hs) {
    t += n;
    t += ':';
    t += v;
    t += '\n';
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += n;
  }
  // Each header line already ended with a newline, so this one makes the blank line that closes
  // the header block.
  t += '\n';
  t += out.signed_headers;
  t += '\n';
  t += r.payload_hash;
  return out;
}

std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request_text) {
  std::string s = "AWS4-HMAC-SHA256\n";
  s += amz_date(scope.time);
  s += '\n';
  s += credential_scope(scope);
  s += '\n';
  s += crypto::hex_encode(crypto::sha256(canonical_request_text));
  return s;
}

// Each HMAC result is the key for the next step. The prefixed secret and the intermediate keys are
// wiped here; wiping the returned key is left to the caller.
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view day, std::string_view region,
                                         std::string_view service) {
  std::string k = "AWS4";
  k += secret;
  auto k_date = crypto::hmac_sha256(k, day);
  crypto::secure_zero(k.data(), k.size());
  auto k_region = crypto::hmac_sha256(k_date, region);
  auto k_service = crypto::hmac_sha256(k_region, service);
  auto k_signing = crypto::hmac_sha256(k_service, "aws4_request");
  crypto::secure_zero(k_date.data(), k_date.size());
  crypto::secure_zero(k_region.data(), k_region.size());
  crypto::secure_zero(k_service.data(), k_service.size());
  return k_signing;
}

std::string sign_request(SignableRequest& request, const Credentials& credentials, const SigningScope& scope,
                         bool add_content_sha256) {
  set_header(request.headers, "x-amz-date", amz_date(scope.time));
  if (credentials.session_token)
    set_header(request.headers, "x-amz-security-token", *credentials.session_token);
  else
    std::erase_if(request.headers, [](const auto& h) { return lower(h.first) == "x-amz-security-token"; });
  if (add_content_sha256) set_header(request.headers, "x-amz-content-sha256", request.payload_hash);
  std::erase_if(request.headers, [](const auto& h) { return lower(h.first) == "authorization"; });

  // Built after the x-amz-* headers are in place, so that they are covered by the signature.
  const CanonicalRequest canon = canonical_request(request);
  std::string sig = signature_of(credentials, scope, canon.text);
  request.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" +
                                                    credential_scope(scope) +
                                                    ", SignedHeaders=" + canon.signed_headers + ", Signature=" + sig);
  return sig;
}

std::string presign_request(SignableRequest& request, const Credentials& credentials, const SigningScope& scope,
                            std::chrono::seconds expires) {
  // Drops the parameters of an earlier presigning, so a request can be presigned again without an
  // old signature entering the new text. The match is case-sensitive.
  std::erase_if(request.query, [](const auto& q) { return q.first.starts_with("X-Amz-"); });
  // The header list depends on the host and headers but not on the query, so it equals the list in
  // the final canonical text. Each header listed must be sent with the same value by whoever uses
  // the link.
  CanonicalRequest probe = canonical_request(request);  // for the signed header list only
  request.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  request.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + credential_scope(scope));
  request.query.emplace_back("X-Amz-Date", amz_date(scope.time));
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (credentials.session_token) request.query.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  request.query.emplace_back("X-Amz-SignedHeaders", probe.signed_headers);
  const CanonicalRequest canon = canonical_request(request);
  std::string sig = signature_of(credentials, scope, canon.text);
  // Appended last, since the signature cannot be part of the text it is computed from.
  request.query.emplace_back("X-Amz-Signature", sig);
  return sig;
}

}  // namespace qv::aws
