#pragma once
// Following a bucket to its own region: the one rule every storage call uses after a
// RegionRedirect (listings, heads, versioning, transfers). Each call follows at most once; a
// second redirect is the caller's failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"

namespace qv::core {

// The region to follow after `error` from a client in region `from`: the region a RegionRedirect
// names, when it names one other than `from`. None for every other failure.
std::optional<std::string> redirect_target(const CoreError& error, std::string_view from);

// Follows the account's bucket from `from` to `to`: logs `message` at `log_target` (info, fields
// `bucket`, `from`, `to`; nothing when `message` is empty), records `to` as the bucket's learned
// region and gives the account's client there; the client lookup's failure is the answer.
std::expected<ClientHandle, CoreError> follow_bucket_region(S3ClientSource& source,
                                                            const std::string& account_context_id,
                                                            const std::string& bucket, std::string_view from,
                                                            const std::string& to, std::string_view log_target,
                                                            std::string_view message);

}  // namespace qv::core
