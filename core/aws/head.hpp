#pragma once
// HeadObject as every storage feature sends it: one call through a client, its failure turned
// into a CoreError by the S3 classifier. Retries are the client's (see CallOptions) or the
// caller's loop; nothing here retries or follows a redirect.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::core {

// The object's head, or the failure classified under `operation` (the log record's label, e.g.
// "HeadObject(copy source)") with the input's bucket and key. `region` is the one a
// RegionRedirect reports when the response names none; leave it out where a redirect must name
// its region to be followed. Must run on a runtime thread.
boost::asio::awaitable<std::expected<aws::s3::ObjectHead, CoreError>> head_object_classified(
    std::shared_ptr<aws::S3Client> client, aws::s3::HeadObjectInput in, std::string operation,
    std::optional<std::string> region = std::nullopt, aws::CallOptions options = {});

}  // namespace qv::core
