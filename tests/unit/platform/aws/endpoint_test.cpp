/*
 * Tests how endpoint URLs are parsed and checked, how a service endpoint is chosen, and how bucket
 * and key become a request URL. A parsed Endpoint holds host, port and base path, from which
 * authority and origin are built again. Resolution prefers the caller's endpoint, then the
 * service's own environment variable, then the general one, and last the AWS default for the
 * region. That endpoint finally goes to s3_target, which picks virtual-host or path style.
 * Problems come back as an EndpointProblem value, so the tests compare the precise reason.
 */
#include "platform/aws/endpoint.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::aws {
namespace {

struct ParseCase {
  const char* url;
  // nullopt means the URL must be accepted.
  std::optional<EndpointProblem> problem;
};

TEST(EndpointParser, AcceptsAndRefuses) {
  const ParseCase cases[] = {
      {"https://s3.example.com", std::nullopt},
      {"https://s3.example.com:9000/base/", std::nullopt},
      {"http://localhost:9000", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]:8080/x", std::nullopt},
      {"https://[2001:db8::1]:443", std::nullopt},
      {"https://minio_internal.lan", std::nullopt},
      {"ftp://s3.example.com", EndpointProblem::BadScheme},
      {"HTTPS://s3.example.com", EndpointProblem::BadScheme},
      {"s3.example.com", EndpointProblem::BadScheme},
      {"https://", EndpointProblem::MissingHost},
      {"https:///path", EndpointProblem::MissingHost},
      {"https://:443", EndpointProblem::MissingHost},
      {"https://user:pw@s3.example.com", EndpointProblem::UserInfo},
      {"https://user@s3.example.com", EndpointProblem::UserInfo},
      {"https://s3.example.com/a b", EndpointProblem::ForbiddenCharacter},
      {"https://s3.example.com\\@evil.com", EndpointProblem::ForbiddenCharacter},
      {"https://s3.example.com\t", EndpointProblem::ForbiddenCharacter},
      {"https://s3.example.com/\r\nX: y", EndpointProblem::ForbiddenCharacter},
      {"https://s3.exämple.com", EndpointProblem::ForbiddenCharacter},
      {"https://s3.example.com#frag", EndpointProblem::Fragment},
      {"https://s3.example.com?x=1", EndpointProblem::Query},
      {"https://s3.example.com:", EndpointProblem::BadPort},
      {"https://s3.example.com:0", EndpointProblem::BadPort},
      {"https://s3.example.com:65536", EndpointProblem::BadPort},
      {"https://s3.example.com:+80", EndpointProblem::BadPort},
      {"https://s3.example.com:80x", EndpointProblem::BadPort},
      {"https://[::1", EndpointProblem::BadHost},
      {"https://[zz::1]", EndpointProblem::BadHost},
      {"https://a..b", EndpointProblem::BadHost},
      {"https://exa%6dple.com", EndpointProblem::BadHost},
      {"http://example.com", EndpointProblem::PlainHttpNotLoopback},
      {"http://LOCALHOST", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"http://127.1:9000", std::nullopt},
      {"http://127.0.0.300", EndpointProblem::BadHost},
      {"http://1.2.3.4.5", EndpointProblem::BadHost},
      {"http://10.1", EndpointProblem::PlainHttpNotLoopback},
      {"http://128.0.0.1", EndpointProblem::PlainHttpNotLoopback},
      {"http://localhost.evil.com", EndpointProblem::PlainHttpNotLoopback},
  };
  for (const auto& c : cases) {
    const auto r = parse_endpoint_url(c.url);
    if (c.problem) {
      // There is no error to read if the URL was accepted, so the test stops here and names that
      // URL.
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), *c.problem) << c.url;
    } else {
      EXPECT_TRUE(r.has_value()) << c.url;
    }
  }
}

TEST(EndpointParser, PartsBuildTheRequests) {
  auto e = parse_endpoint_url("https://s3.example.com:9000/base/").value();
  EXPECT_EQ(e.host, "s3.example.com");
  EXPECT_EQ(e.port, 9000);
  // The trailing slash is dropped from the base path, so that a bucket or key can follow with a
  // slash of its own.
  EXPECT_EQ(e.base_path, "/base");
  EXPECT_EQ(e.authority(), "s3.example.com:9000");
  auto d = parse_endpoint_url("https://s3.example.com:443").value();
  // 443 is the default port for https and is left out of the authority, whereas 9000 above is
  // kept.
  EXPECT_EQ(d.authority(), "s3.example.com");
  auto v6 = parse_endpoint_url("http://[::1]:8080").value();
  // An IPv6 host is stored without brackets; origin puts them back, because the port could not be
  // told from the address otherwise.
  EXPECT_EQ(v6.host, "::1");
  EXPECT_TRUE(v6.is_loopback());
  EXPECT_EQ(v6.origin(), "http://[::1]:8080");
  // Short numeric forms connect to the address they were checked as.
  auto short_form = parse_endpoint_url("http://127.1:9000").value();
  // In the short form the last number fills the remaining bytes, so 127.1 becomes 127.0.0.1.
  EXPECT_EQ(short_form.host, "127.0.0.1");
  EXPECT_EQ(short_form.authority(), "127.0.0.1:9000");
  EXPECT_EQ(parse_endpoint_url("http://LocalHost").value().host, "localhost");
}

TEST(Endpoints, AwsPartitions) {
  // Regions starting with "cn-" use the amazonaws.com.cn suffix. The us-gov regions form a
  // partition of their own but keep the usual suffix.
  EXPECT_EQ(aws_service_endpoint(Service::S3, "eu-west-1").origin(), "https://s3.eu-west-1.amazonaws.com");
  EXPECT_EQ(aws_service_endpoint(Service::S3, "cn-north-1").origin(), "https://s3.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(aws_service_endpoint(Service::Sts, "us-gov-west-1").origin(), "https://sts.us-gov-west-1.amazonaws.com");
  EXPECT_EQ(aws_service_endpoint(Service::SsoPortal, "eu-central-1").origin(),
            "https://portal.sso.eu-central-1.amazonaws.com");
  EXPECT_EQ(aws_service_endpoint(Service::SsoOidc, "cn-northwest-1").origin(),
            "https://oidc.cn-northwest-1.amazonaws.com.cn");
  EXPECT_EQ(partition_of_region("us-gov-east-1").name, "aws-us-gov");
  EXPECT_EQ(partition_of_region("ap-south-2").name, "aws");
}

TEST(Endpoints, EnvironmentOverridesSpecificFirst) {
  std::map<std::string, std::string> vars{{"AWS_ENDPOINT_URL", "http://127.0.0.1:5000"},
                                          {"AWS_ENDPOINT_URL_STS", "http://localhost:6000"}};
  // Captures the map by reference, so the later changes to vars are seen by the following lookups
  // without building a new env.
  EnvLookup env = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  // STS has its own variable, which beats the general one. S3 has none at this point and falls
  // back to the general address.
  EXPECT_EQ(resolve_service_endpoint(Service::Sts, "us-east-1", std::nullopt, env)->endpoint.origin(),
            "http://localhost:6000");
  EXPECT_EQ(resolve_service_endpoint(Service::S3, "us-east-1", std::nullopt, env)->endpoint.origin(),
            "http://127.0.0.1:5000");
  // The caller's own endpoint wins over the environment.
  auto own = parse_endpoint_url("https://minio.lan").value();
  EXPECT_EQ(resolve_service_endpoint(Service::S3, "us-east-1", own, env)->endpoint.origin(), "https://minio.lan");
  // A broken override is an error, never a silent fall-back to AWS.
  vars["AWS_ENDPOINT_URL_S3"] = "http://example.com";
  EXPECT_EQ(resolve_service_endpoint(Service::S3, "us-east-1", std::nullopt, env).error(),
            EndpointProblem::PlainHttpNotLoopback);
  vars.clear();
  auto aws = resolve_service_endpoint(Service::S3, "eu-west-2", std::nullopt, env).value();
  // With no variables left the regional AWS host is used, and custom tells callers that nobody
  // overrode it.
  EXPECT_FALSE(aws.custom);
  EXPECT_EQ(aws.endpoint.host, "s3.eu-west-2.amazonaws.com");
}

TEST(Endpoints, S3Addressing) {
  const Endpoint aws = aws_service_endpoint(Service::S3, "eu-west-1");
  struct Case {
    Endpoint ep;
    bool force;
    const char* bucket;
    const char* key;
    const char* url;
    bool path_style;
  };
  const Endpoint local = parse_endpoint_url("http://127.0.0.1:7480").value();
  const Endpoint custom = parse_endpoint_url("https://storage.example.com/s3").value();
  // Virtual-host style is the default when the bucket can be part of the host name. A dotted
  // bucket goes into the path, as a wildcard certificate covers one label only; so do names with
  // capitals or underscores, and buckets on an IP address. The force flag selects path style
  // regardless. A base path such as /s3 stays in front of the bucket or key. Keys keep their
  // slashes and dots, but a percent sign is encoded, so %2F becomes %252F.
  const Case cases[] = {
      {aws, false, "my-bucket", "a/b c.txt", "https://my-bucket.s3.eu-west-1.amazonaws.com/a/b%20c.txt", false},
      {aws, false, "my-bucket", "", "https://my-bucket.s3.eu-west-1.amazonaws.com/", false},
      {aws, false, "", "", "https://s3.eu-west-1.amazonaws.com/", false},
      {aws, false, "my.dotted.bucket", "k", "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/k", true},
      {aws, false, "Legacy_Bucket", "k", "https://s3.eu-west-1.amazonaws.com/Legacy_Bucket/k", true},
      {aws, true, "my-bucket", "k", "https://s3.eu-west-1.amazonaws.com/my-bucket/k", true},
      {local, false, "bkt", "", "http://127.0.0.1:7480/bkt", true},
      {local, false, "bkt", "dir//x/../%2F", "http://127.0.0.1:7480/bkt/dir//x/../%252F", true},
      {custom, false, "bkt", "k", "https://bkt.storage.example.com/s3/k", false},
      {custom, true, "bkt", "k", "https://storage.example.com/s3/bkt/k", true},
  };
  for (const auto& c : cases) {
    const S3Target t = s3_target(c.ep, c.force, c.bucket, c.key);
    // An empty query adds no question mark. An empty key gives "/" after a bucket host, but no
    // trailing slash after a bucket in the path.
    EXPECT_EQ(t.url(""), c.url) << c.bucket << " " << c.key;
    EXPECT_EQ(t.path_style, c.path_style) << c.bucket;
  }
  EXPECT_EQ(s3_target(local, false, "bkt", "k").url("uploads="), "http://127.0.0.1:7480/bkt/k?uploads=");
  // Refused here are the shape of an IPv4 address, a name of two characters and a label ending in
  // a hyphen. Dots alone do not fail this check, although the dotted bucket in the table still
  // gets a path-style URL.
  EXPECT_FALSE(is_dns_compatible_bucket("192.168.1.1"));
  EXPECT_FALSE(is_dns_compatible_bucket("ab"));
  EXPECT_FALSE(is_dns_compatible_bucket("a-.b"));
  EXPECT_TRUE(is_dns_compatible_bucket("a.b-c"));
}

}  // namespace
}  // namespace qv::aws
