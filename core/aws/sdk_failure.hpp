#pragma once
// The bridge from the S3 client's failure record to the classifier's: every storage call
// (browse, transfers, delete, sync) turns its client failure into a CoreError here.

#include <optional>
#include <string>
#include <string_view>

#include "core/aws/errors.hpp"
#include "platform/aws/failure.hpp"

namespace qv::core {

SdkFailure to_sdk_failure(const aws::CallFailure& failure);

// classify_sdk_error over a client failure.
CoreError classify(std::string_view operation, const aws::CallFailure& failure, std::optional<std::string> bucket,
                   std::optional<std::string> key, std::optional<std::string> region = std::nullopt);

}  // namespace qv::core
