#pragma once
// Endpoint URLs: one strict parser for every endpoint the program talks to (custom S3-compatible
// endpoints, the AWS_ENDPOINT_URL* variables), and the resolution of AWS service endpoints by
// region and partition with S3's virtual-hosted and path-style addressing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/environment.hpp"

namespace qv::aws {

enum class EndpointProblem {
  BadScheme,             // not "https://" or "http://" (lower case)
  MissingHost,           // nothing between "://" and the path
  UserInfo,              // "user:pass@" in the authority
  ForbiddenCharacter,    // space, control character, backslash or non-ASCII byte anywhere
  Fragment,              // a '#'
  Query,                 // a '?'
  BadHost,               // characters outside a host name, or a bad IPv6 literal
  BadPort,               // empty, non-numeric, 0 or above 65535
  PlainHttpNotLoopback,  // http:// to anything but localhost, 127.0.0.1 or [::1]
};

// A short English reason ("an endpoint URL must not contain a user name or password") for logs
// and for callers that map the problem to their own texts.
std::string_view endpoint_problem_text(EndpointProblem p);

struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // as written; an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;
  std::string base_path;  // "" or a path starting with '/' and not ending with '/'
  bool ipv6 = false;

  bool is_https() const { return scheme == "https"; }
  bool is_ip_literal() const;  // IPv4 dotted quad or IPv6
  bool is_loopback() const;    // exactly localhost, 127.0.0.1 or ::1
  // host[:port] as the Host header and the URL carry it; IPv6 in brackets; the port is left
  // out when it is the scheme's default.
  std::string authority() const;
  // scheme://authority (no path).
  std::string origin() const;
  // origin() followed by the base path: the normal form, which parses back to this endpoint.
  std::string url() const { return origin() + base_path; }
};

// Parses an endpoint URL. Accepted: "https://" or "http://", a host name (letters, digits, '-',
// '.', '_'), a dotted IPv4 address or a bracketed IPv6 literal, an optional port, an optional
// path (kept as the base path, trailing '/' removed). Refused: user info, query, fragment,
// backslashes, spaces, control and non-ASCII characters, and plain http to anything but
// loopback. Pure.
std::expected<Endpoint, EndpointProblem> parse_endpoint_url(std::string_view url);

enum class Service { S3, Sts, SsoPortal, SsoOidc };

struct Partition {
  std::string_view name;        // "aws", "aws-cn", "aws-us-gov"
  std::string_view dns_suffix;  // "amazonaws.com" or "amazonaws.com.cn"
};
Partition partition_of_region(std::string_view region);

// The AWS endpoint of a service in a region: https://s3.{region}.{suffix},
// https://sts.{region}.{suffix}, https://portal.sso.{region}.{suffix},
// https://oidc.{region}.{suffix}.
Endpoint aws_service_endpoint(Service service, std::string_view region);

// The endpoint override from the environment for a service: AWS_ENDPOINT_URL_S3,
// AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL_SSO or AWS_ENDPOINT_URL_SSO_OIDC, else
// AWS_ENDPOINT_URL; nothing when neither is set. A set but invalid value is an error (a
// misconfigured override must not fall through to AWS).
std::expected<std::optional<Endpoint>, EndpointProblem> environment_endpoint(Service service, const EnvLookup& env);

// Where requests of one service client go: the caller's endpoint when it has one, else the
// environment's override, else the AWS endpoint of the region.
struct ServiceEndpoint {
  Endpoint endpoint;
  bool custom = false;  // not an AWS endpoint of the region
};
std::expected<ServiceEndpoint, EndpointProblem> resolve_service_endpoint(Service service, std::string_view region,
                                                                         const std::optional<Endpoint>& configured,
                                                                         const EnvLookup& env);

// True when a bucket name can be the first label of a host name: 3 to 63 characters of
// lower-case letters, digits, '-' and '.', starting and ending with a letter or digit, no "..",
// not an IPv4 address.
bool is_dns_compatible_bucket(std::string_view bucket);

// The target of one S3 request.
struct S3Target {
  std::string scheme;
  std::string host;  // connect to this host (brackets removed for IPv6)
  std::optional<std::uint16_t> port;
  std::string authority;     // Host header value
  std::string encoded_path;  // percent-encoded path, '/'-separated key kept as is
  bool path_style = false;
  std::string url(std::string_view encoded_query) const;  // full URL, query appended when not empty
};

// Addresses a bucket (may be empty for ListBuckets) and a key (may be empty). Path style is
// used when asked for, when the bucket is not DNS-compatible, when the bucket has a '.' and the
// scheme is https (the certificate's wildcard would not match), and when the endpoint host is
// an IP literal or "localhost".
S3Target s3_target(const Endpoint& endpoint, bool force_path_style, std::string_view bucket, std::string_view key);

}  // namespace qv::aws
