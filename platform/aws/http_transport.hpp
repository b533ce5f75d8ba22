#pragma once
// The production Transport: the program's HTTP client (platform/http).

#include <memory>

#include "platform/aws/transport.hpp"
#include "platform/http/client.hpp"

namespace qv::aws {

// Sends every exchange through `client` (shared by all AWS clients of the program, so they
// share its connection pool).
std::shared_ptr<Transport> make_http_transport(std::shared_ptr<http::Client> client);

}  // namespace qv::aws
