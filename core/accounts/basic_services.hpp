#pragma once
// The simple credential sources and the two connection proofs, for connecting accounts until
// the credentials subsystem's full clients replace them:
//  - AccessKey: the stored key pair (or the session-only copy);
//  - Environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//  - Profile: a profile's static keys;
//  - AssumeRole: STS AssumeRole with the source account's credentials (external ID from the
//    store, the MFA code from the account's slot), at most 5 hops;
//  - Sso: no credentials without an IAM Identity Center sign-in.
// STS GetCallerIdentity and S3 ListBuckets are single signed requests with finite time-outs,
// sent to the host and port the one endpoint parser produced. AWS endpoints honour the
// AWS_ENDPOINT_URL* variables (loopback test servers).

#include <chrono>
#include <memory>

#include "core/accounts/manager.hpp"

namespace qv::core::accounts {

struct BasicServicesOptions {
  aws::EnvLookup env;                                    // credentials and endpoint variables
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
  BlockingPool blocking;                                 // where the HTTP exchange runs
};

std::shared_ptr<AccountServices> basic_account_services(BasicServicesOptions options);

}  // namespace qv::core::accounts
