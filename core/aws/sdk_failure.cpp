/*
 * Copies a client failure into the classifier's own record and has it classified, unless the
 * failure already carries a CoreError, which skips the tables.
 */
#include "core/aws/sdk_failure.hpp"

namespace qv::core {

SdkFailure to_sdk_failure(const aws::CallFailure& f) {
  SdkFailure out;
  switch (f.failure_class) {
    case aws::FailureClass::Construction:
      out.failure_class = FailureClass::Construction;
      break;
    case aws::FailureClass::Timeout:
      out.failure_class = FailureClass::Timeout;
      break;
    case aws::FailureClass::Dispatch:
      out.failure_class = FailureClass::Dispatch;
      break;
    case aws::FailureClass::Response:
      out.failure_class = FailureClass::Response;
      break;
    case aws::FailureClass::Service:
      out.failure_class = FailureClass::Service;
      break;
  }
  out.dispatch_user_error = f.user_error;
  // A status of 0 or above 65535 stays absent; the cast alone would turn 65740 into 204.
  if (f.status > 0 && f.status <= 0xFFFF) out.status = static_cast<std::uint16_t>(f.status);
  for (const auto& [name, value] : f.headers) out.headers.push_back({name, value});
  // An empty code becomes absent, so the classifier goes by the status instead of looking up an
  // empty text.
  if (!f.code.empty()) out.code = f.code;
  out.detail = f.message;
  return out;
}

// The pointer form of any_cast gives null for an empty or differently typed source, so such
// failures go on to the classifier instead of throwing.
CoreError classify(std::string_view operation, const aws::CallFailure& failure, std::optional<std::string> bucket,
                   std::optional<std::string> key, std::optional<std::string> region) {
  // A credentials provider's own CoreError (not connected, MFA needed, ...) is passed on as is.
  if (const auto* source = std::any_cast<CoreError>(&failure.source)) return *source;
  return classify_sdk_error(operation, to_sdk_failure(failure),
                            ServiceErrorContext{std::move(bucket), std::move(key), std::move(region)});
}

}  // namespace qv::core
