// What a transfer that did not end with a complete response failed of, as a Failure.
#include "platform/http/client_impl.hpp"

namespace qv::http::detail {

// Flags the client set itself are tested before curl's code, because shutdown and idle expiry end
// a transfer with a code that ClientImpl picked, which alone would not tell the cause.
Failure failure_from_transfer(CURLcode code, const Transfer::Locked& l, const char* error_text,
                              std::chrono::milliseconds idle) {
  Failure f;
  f.curl_code = static_cast<int>(code);
  f.mid_body = l.head_ready;
  if (l.head_ready) {
    f.status = l.status;
    f.headers = l.headers;
  }
  if (l.client_closed) {
    f.failure_class = FailureClass::Dispatch;
    // close() finishes transfers with CURLE_FAILED_INIT although curl reported no error; zero
    // keeps Failure::error_code() empty.
    f.curl_code = 0;
    f.message = "The HTTP client was shut down.";
    return f;
  }
  if (!l.body_error.empty()) {
    f.failure_class = FailureClass::Body;
    f.message = l.body_error;
    return f;
  }
  if (l.idle_expired) {
    f.failure_class = FailureClass::Timeout;
    f.message = "No data moved for " + std::to_string(idle.count()) + " ms.";
    return f;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      f.failure_class = FailureClass::Timeout;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      f.failure_class = FailureClass::Construction;
      break;
    default:
      // The same code can give either class: CURLE_RECV_ERROR after a 200 head is Response,
      // without a head it is Dispatch.
      f.failure_class = l.head_ready ? FailureClass::Response : FailureClass::Dispatch;
      break;
  }
  f.message = error_text && *error_text ? error_text : curl_easy_strerror(code);
  return f;
}

}  // namespace qv::http::detail
