// The mapping of failed non-S3 AWS calls, and the AssumeRole form.

#include <gtest/gtest.h>

#include "core/accounts/credentials/aws_call.hpp"

namespace qv::core::accounts::credentials {
namespace {

TEST(AwsCallError, MapsTheFiveFailureKinds) {
  const CoreError source = errors::MfaRequired{.account_context_id = "acct-1", .mfa_serial = "s", .message = "m"};
  struct Case {
    CallFailure failure;
    ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {{CallFailureKind::Construction}, ErrorKind::Internal, "The request could not be prepared for this account."},
      {{CallFailureKind::Construction, source}, ErrorKind::MfaRequired, "m"},
      {{CallFailureKind::Timeout}, ErrorKind::Network, "The request to AWS timed out."},
      {{CallFailureKind::Dispatch}, ErrorKind::Network,
       "Could not reach the AWS endpoint. Check the network connection."},
      {{CallFailureKind::Dispatch, source}, ErrorKind::MfaRequired, "m"},
      {{CallFailureKind::Response}, ErrorKind::Network,
       "The AWS endpoint returned a response that could not be parsed."},
      {{CallFailureKind::Service, std::nullopt, std::string("AccessDeniedException"), 400}, ErrorKind::AccessDenied,
       "The selected account is not allowed to perform this action."},
      {{CallFailureKind::Service, std::nullopt, std::string("ExpiredTokenException"), 400}, ErrorKind::ExpiredToken,
       "The credentials for this account have expired. Re-authenticate."},
      {{CallFailureKind::Service, std::nullopt, std::string("SomethingNew"), 400}, ErrorKind::Internal,
       "Unexpected service error."},
  };
  for (const auto& c : cases) {
    const CoreError e = aws_call_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  // A service error without a code is looked up in the code table by its status as text: a
  // bare 403 is no AccessDenied, while "503" is a throttling code of the table.
  EXPECT_EQ(aws_call_error({CallFailureKind::Service, std::nullopt, std::nullopt, 403}).message(),
            "Unexpected service error.");
  EXPECT_EQ(aws_call_error({CallFailureKind::Service, std::nullopt, std::string(), 403}).kind(), ErrorKind::Internal);
  EXPECT_EQ(aws_call_error({CallFailureKind::Service, std::nullopt, std::nullopt, 503}).kind(), ErrorKind::Throttled);
  EXPECT_EQ(aws_call_error({CallFailureKind::Service, std::nullopt, std::nullopt, 301}).kind(),
            ErrorKind::RegionRedirect);
}

TEST(AssumeRoleForm, SendsOnlyTheMembersThatArePresent) {
  AssumeRoleInput in;
  in.role_arn = "arn:aws:iam::1:role/r";
  in.role_session_name = "quorvane";
  in.duration_seconds = 2147483648u;
  std::string form = assume_role_form(in);
  EXPECT_NE(form.find("DurationSeconds=3600"), std::string::npos);
  EXPECT_EQ(form.find("ExternalId"), std::string::npos);
  EXPECT_EQ(form.find("SerialNumber"), std::string::npos);
  EXPECT_EQ(form.find("TokenCode"), std::string::npos);
  in.duration_seconds = 43200;
  in.external_id = "ext id";
  in.serial_number = "arn:aws:iam::1:mfa/u";
  in.token_code = "123456";
  form = assume_role_form(in);
  EXPECT_NE(form.find("DurationSeconds=43200"), std::string::npos);
  EXPECT_NE(form.find("ExternalId=ext%20id"), std::string::npos);
  EXPECT_NE(form.find("TokenCode=123456"), std::string::npos);
  EXPECT_NE(form.find("SerialNumber=arn%3Aaws%3Aiam%3A%3A1%3Amfa%2Fu"), std::string::npos);
}

}  // namespace
}  // namespace qv::core::accounts::credentials
