#pragma once
// The destination checks of a copy or move request that need no storage call. All comparisons
// are byte for byte: case-sensitive, no trimming or normalisation.

#include <expected>

#include "core/copy/plan/records.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::core::copy {

// True when source and destination name the same account context id and the same bucket. Two
// account contexts that reach one bucket through different ids count as different here.
bool same_account_and_bucket(const CopyPlanRequest& request) noexcept;

// A Move within one account context and bucket whose destination folder is a selected folder or
// lies below one: InvalidInput "destination.keyPrefix" "A folder cannot be moved into itself or
// into one of its own subfolders. Choose a destination outside it.". Anything else passes,
// copies and moves of single keys included.
std::expected<void, CoreError> check_move_into_own_folder(const CopyPlanRequest& request);

// Whether two clients reach the same storage service: both aimed at AWS's own endpoints (no
// custom endpoint), or both at the same custom endpoint (scheme, host without regard to case,
// port and base path of the parsed endpoint). Region and addressing style do not matter.
bool reach_same_storage(const aws::S3Client& a, const aws::S3Client& b);

}  // namespace qv::core::copy
