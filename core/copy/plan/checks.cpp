/*
 * Compares the two ends of a copy or move without sending a request. Two functions work on the
 * request's ids, buckets and prefixes, and one on the endpoints of two clients, which lets a
 * caller recognise one storage behind two account ids.
 */
#include "core/copy/plan/checks.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::core::copy {

namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The parsed endpoint in a form where equal means "the same server": host names are not case
// sensitive, and a default port is written the same as no port.
std::string endpoint_identity(const aws::Endpoint& endpoint) {
  aws::Endpoint e = endpoint;
  e.host = lower_ascii(std::move(e.host));
  return e.url();
}

}  // namespace

bool same_account_and_bucket(const CopyPlanRequest& request) noexcept {
  return request.source.account_context_id == request.destination.account_context_id &&
         request.source.bucket == request.destination.bucket;
}

std::expected<void, CoreError> check_move_into_own_folder(const CopyPlanRequest& request) {
  if (request.operation != CopyOperation::Move) return {};
  if (!same_account_and_bucket(request)) return {};
  const std::string& destination = request.destination.key_prefix;
  // With the prefix "a/b/" the destinations "a/b/" and "a/b/c/" are refused while "a/bc/" passes,
  // thanks to the closing slash. An empty prefix begins every string, so it refuses any
  // destination.
  for (const auto& prefix : request.source.prefixes)
    if (destination.starts_with(prefix))
      return std::unexpected(invalid_input("destination.keyPrefix",
                                           "A folder cannot be moved into itself or into one of its own subfolders. "
                                           "Choose a destination outside it."));
  return {};
}

bool reach_same_storage(const aws::S3Client& a, const aws::S3Client& b) {
  if (!a.custom_endpoint() && !b.custom_endpoint()) return true;
  // At least one endpoint is custom from here on, so a mixed pair counts as different storage.
  if (a.custom_endpoint() != b.custom_endpoint()) return false;
  return endpoint_identity(a.endpoint()) == endpoint_identity(b.endpoint());
}

}  // namespace qv::core::copy
