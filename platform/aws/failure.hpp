#pragma once
// How a service call failed, described for the caller's classifier: the failure class, and
// whatever arrived of the answer (status, headers, the service's error code and message). The
// platform layer decides nothing about what a failure means to the user.

#include <any>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aws/sigv4.hpp"

namespace qv::aws {

enum class FailureClass {
  Construction,  // the request could not be built (bad endpoint, credentials unavailable, body unreadable)
  Timeout,       // connect, attempt or idle time-out
  Dispatch,      // the request could not be sent or no answer arrived
  Response,      // an answer arrived but could not be read (cut off, unparsable body)
  Service,       // the service answered with an error (status >= 300, or an error document in a 200)
};
std::string_view failure_class_name(FailureClass c);

struct CallFailure {
  FailureClass failure_class = FailureClass::Dispatch;
  std::string operation;  // "PutObject", "AssumeRole", ...
  std::string message;    // lower-case description for logs; never a secret
  // Dispatch only: the request itself could not be sent (e.g. refused by the HTTP layer),
  // as opposed to a network problem.
  bool user_error = false;
  int status = 0;      // HTTP status when an answer arrived, else 0
  HeaderList headers;  // of that answer
  std::string code;    // the service's error code, empty when none could be read
  std::string service_message;
  std::optional<std::string> request_id;
  // The error value a credentials provider attached to its refusal (CredentialsError::source),
  // passed on untouched; empty otherwise.
  std::any source;
  unsigned attempts = 1;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> bucket_region() const { return header("x-amz-bucket-region"); }
  std::optional<std::string> retry_after() const { return header("retry-after"); }
};

template <class T>
using Outcome = std::expected<T, CallFailure>;

}  // namespace qv::aws
