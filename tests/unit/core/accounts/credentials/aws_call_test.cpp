// The mapping of failed non-S3 AWS calls, and the AssumeRole request handed to the STS client.

#include <gtest/gtest.h>

#include "core/accounts/credentials/aws_call.hpp"

namespace qv::core::accounts::credentials {
namespace {

aws::CallFailure failure(aws::FailureClass c, std::any source = {}, std::string code = {}, int status = 0) {
  aws::CallFailure f;
  f.failure_class = c;
  f.source = std::move(source);
  f.code = std::move(code);
  f.status = status;
  return f;
}

TEST(AwsCallError, MapsTheFiveFailureKinds) {
  const CoreError source = errors::MfaRequired{.account_context_id = "acct-1", .mfa_serial = "s", .message = "m"};
  using FC = aws::FailureClass;
  struct Case {
    aws::CallFailure failure;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {failure(FC::Construction), ErrorKind::Internal, "The request could not be prepared for this account."},
      {failure(FC::Construction, source), ErrorKind::MfaRequired, "m"},
      {failure(FC::Construction, std::string("not a core error")), ErrorKind::Internal,
       "The request could not be prepared for this account."},
      {failure(FC::Timeout), ErrorKind::Network, "The request to AWS timed out."},
      {failure(FC::Dispatch), ErrorKind::Network, "Could not reach the AWS endpoint. Check the network connection."},
      {failure(FC::Dispatch, source), ErrorKind::MfaRequired, "m"},
      {failure(FC::Response), ErrorKind::Network, "The AWS endpoint returned a response that could not be parsed."},
      {failure(FC::Service, {}, "AccessDeniedException", 400), ErrorKind::AccessDenied,
       "The selected account is not allowed to perform this action."},
      {failure(FC::Service, {}, "ExpiredTokenException", 400), ErrorKind::ExpiredToken,
       "The credentials for this account have expired. Re-authenticate."},
      {failure(FC::Service, {}, "SomethingNew", 400), ErrorKind::Internal, "Unexpected service error."},
  };
  for (const auto& c : cases) {
    const CoreError e = aws_call_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // A service error without a code is looked up in the code table by its status as text: a
  // bare 403 is no AccessDenied, while "503" is a throttling code of the table.
  EXPECT_EQ(aws_call_error(failure(FC::Service, {}, "", 403)).message(), "Unexpected service error.");
  EXPECT_EQ(aws_call_error(failure(FC::Service, {}, "", 503)).kind(), ErrorKind::Throttled);
  EXPECT_EQ(aws_call_error(failure(FC::Service, {}, "", 301)).kind(), ErrorKind::RegionRedirect);
}

TEST(AssumeRoleRequest, SendsOnlyTheMembersThatArePresent) {
  AssumeRoleInput in;
  in.role_arn = "arn:aws:iam::1:role/r";
  in.role_session_name = "quorvane";
  in.duration_seconds = 2147483648u;
  in.serial_number = "arn:aws:iam::1:mfa/u";  // without a code: no MFA pair at all
  aws::AssumeRoleInput out = sts_assume_role_request(in);
  EXPECT_EQ(out.duration_seconds, 3600);
  EXPECT_FALSE(out.external_id);
  EXPECT_FALSE(out.serial_number);
  EXPECT_FALSE(out.token_code);
  in.duration_seconds = 43200;
  in.external_id = "ext id";
  in.token_code = "123456";
  out = sts_assume_role_request(in);
  EXPECT_EQ(out.role_arn, in.role_arn);
  EXPECT_EQ(out.role_session_name, "quorvane");
  EXPECT_EQ(out.duration_seconds, 43200);
  EXPECT_EQ(out.external_id, "ext id");
  EXPECT_EQ(out.serial_number, "arn:aws:iam::1:mfa/u");
  EXPECT_EQ(out.token_code, "123456");
  // The form the STS client sends encodes every member.
  const std::string form = aws::form_body({{"ExternalId", "ext id"}, {"SerialNumber", *out.serial_number}});
  EXPECT_EQ(form, "ExternalId=ext%20id&SerialNumber=arn%3Aaws%3Aiam%3A%3A1%3Amfa%2Fu");
}

}  // namespace
}  // namespace qv::core::accounts::credentials
