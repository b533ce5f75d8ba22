#pragma once
// AWS Signature Version 4: canonical request, string to sign, Authorization header signing and
// presigned query strings. Pure functions; the caller supplies the time.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/aws/credentials.hpp"

namespace qv::aws {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body, in hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;  // decoded names and values

// One request as the signer sees it.
struct SignableRequest {
  std::string method;        // "GET", "PUT", ...
  std::string host;          // the Host header value: host, plus ":port" when not the default
  std::string encoded_path;  // the path exactly as sent on the wire, already percent-encoded
  QueryList query;
  HeaderList headers;        // headers to send (and sign); names in any case
  std::string payload_hash;  // hex SHA-256 of the body, or kUnsignedPayload
};

struct SigningScope {
  std::string region;
  std::string service;  // "s3", "sts", ...
  std::chrono::system_clock::time_point time;
};

// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters stay, every other byte
// becomes %XX in upper-case hex; '/' stays when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// "20130524T000000Z" and "20130524".
std::string amz_date(std::chrono::system_clock::time_point t);
std::string amz_day(std::chrono::system_clock::time_point t);

std::string canonical_query_string(const QueryList& query);

// The canonical request and the semicolon-joined signed header names. Headers named
// authorization, user-agent, expect, content-length, transfer-encoding, connection or
// x-amzn-trace-id are left out (intermediaries may change them); the Host header is always
// included from `host`.
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
CanonicalRequest canonical_request(const SignableRequest& request);

std::string string_to_sign(const SigningScope& scope, std::string_view canonical_request_text);

// The derived signing key HMAC(HMAC(HMAC(HMAC("AWS4"+secret, day), region), service), "aws4_request").
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view day, std::string_view region,
                                         std::string_view service);

// Signs with the Authorization header: adds x-amz-date, x-amz-security-token (when the
// credentials carry one), x-amz-content-sha256 (when `add_content_sha256`; S3 requires it) and
// Authorization to `request.headers`, replacing any earlier values of those names. Returns the
// hex signature.
std::string sign_request(SignableRequest& request, const Credentials& credentials, const SigningScope& scope,
                         bool add_content_sha256);

// Presigns: appends X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date, X-Amz-Expires,
// X-Amz-SignedHeaders, X-Amz-Security-Token (when present) and finally X-Amz-Signature to
// `request.query`. The payload hash is taken from the request (S3 links use
// kUnsignedPayload). Returns the hex signature.
std::string presign_request(SignableRequest& request, const Credentials& credentials, const SigningScope& scope,
                            std::chrono::seconds expires);

}  // namespace qv::aws
