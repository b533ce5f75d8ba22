#pragma once
// A bucket's versioning state, read the way every feature that needs it reads it: one
// GetBucketVersioning in the client's region, and once more in the bucket's own region after a
// redirect. Log target "quorvane_core::aws::versioning".

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"

namespace qv::core {

inline constexpr std::string_view kVersioningTarget = "quorvane_core::aws::versioning";

enum class BucketVersioning { Unversioned, Enabled, Suspended, Unknown };
std::string_view bucket_versioning_name(BucketVersioning v);  // also its JSON string

// One GetBucketVersioning through `client` alone: no region is learned or followed, and every
// failure is classified and returned. Must run on a runtime thread.
boost::asio::awaitable<std::expected<BucketVersioning, CoreError>> fetch_bucket_versioning(ClientHandle client,
                                                                                           std::string bucket);

// Sends GetBucketVersioning through `client`. An answer records the client's region as the
// bucket's learned region. A redirect naming another region records that region, logs "reading
// versioning in the bucket's region" and asks once more with a client there (its lookup failure
// is the answer). Fails only with ExpiredToken, InvalidToken, SignatureDoesNotMatch,
// AccountMismatch, UnknownAccountContext or NoSuchBucket; every other failure is logged and
// gives Unknown. Must run on a runtime thread.
boost::asio::awaitable<std::expected<BucketVersioning, CoreError>> read_bucket_versioning(S3ClientSourcePtr source,
                                                                                          ClientHandle client,
                                                                                          std::string bucket);

}  // namespace qv::core
