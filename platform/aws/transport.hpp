#pragma once
// The HTTP exchange the AWS clients need, as an interface in the HTTP client's own shapes:
// one http::Request out, one http::Result back. The production implementation is the
// program's HTTP client (http_transport.hpp); tests of one error path may put their own in.
// The clients never see libcurl.
//
// What the clients send: accept_any_status false (an answer outside 200-299 comes back as a
// Failure of class Status with its status, headers and error body), a sink and a head step
// only where the operation streams (ranged reads).

#include <boost/asio/awaitable.hpp>

#include "platform/http/types.hpp"

namespace qv::aws {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<http::Result> send(http::Request request) = 0;
};

}  // namespace qv::aws
