/*
 * Decides whether a failed call is worth repeating in another region and obtains the client for
 * it; resending the request is left to the caller.
 */
#include "core/aws/region.hpp"

#include "platform/log/log.hpp"

namespace qv::core {

std::optional<std::string> redirect_target(const CoreError& error, std::string_view from) {
  const auto* redirect = error.get_if<errors::RegionRedirect>();
  // A redirect naming `from` itself counts as none: from "eu-west-1", a redirect to "eu-west-1"
  // gives nothing, one to "us-east-2" gives "us-east-2".
  if (redirect == nullptr || !redirect->region || *redirect->region == from) return std::nullopt;
  return *redirect->region;
}

std::expected<ClientHandle, CoreError> follow_bucket_region(S3ClientSource& source,
                                                            const std::string& account_context_id,
                                                            const std::string& bucket, std::string_view from,
                                                            const std::string& to, std::string_view log_target,
                                                            std::string_view message) {
  if (!message.empty()) QV_INFO(log_target, message, {"bucket", bucket}, {"from", from}, {"to", to});
  // Recorded before the lookup, so the learned region is kept even when the lookup fails.
  source.remember_bucket_region(account_context_id, bucket, to);
  return source.s3_client_for(account_context_id, to);
}

}  // namespace qv::core
