#pragma once
// Where storage work gets its S3 clients and where it records the regions that buckets answered
// from. The core service supplies one source per purpose over the account client cache; tests
// supply one over a single test server.
//
// Implementations are thread-safe: listings and transfers on several tasks call them at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::core {

// What a client is for: browsing (short per-attempt time-outs) or transfers (a read time-out
// between bytes instead, so a long part may take its time).
enum class ClientPurpose { Browse = 0, Transfer = 1 };
std::string_view client_purpose_name(ClientPurpose p) noexcept;  // "Browse" / "Transfer"

// Who an account's requests act as, as its last connection learned it: the caller's ARN
// (GetCallerIdentity), or for a custom endpoint the owner id its bucket list named. Both
// absent when nothing was learned (not connected, or the endpoint named no owner).
struct AccountPrincipal {
  std::optional<std::string> arn;
  std::optional<std::string> owner_id;
  bool operator==(const AccountPrincipal&) const = default;
};

// One client with the account context it serves, the region it was built for and the
// principal its requests act as.
struct ClientHandle {
  std::shared_ptr<aws::S3Client> client;
  std::string account_context_id;
  std::string region;
  AccountPrincipal principal = {};
};

// The clients of one purpose.
class S3ClientSource {
 public:
  virtual ~S3ClientSource() = default;
  // The client in the bucket's learned region, else in the account's own region.
  virtual std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account_context_id,
                                                                       const std::string& bucket) = 0;
  // The client in the account's own region (bucket lists).
  virtual std::expected<ClientHandle, CoreError> account_client(const std::string& account_context_id) = 0;
  // The client in the named region; a bad region name is refused with its InvalidInput.
  virtual std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account_context_id,
                                                               const std::string& region) = 0;
  // Records the region a bucket answered from. Never fails; bad input is ignored.
  virtual void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                      const std::string& region) = 0;
  // The region learned for the account and bucket, or none. Sends nothing, never fails.
  virtual std::optional<std::string> learned_region(const std::string& account_context_id,
                                                    const std::string& bucket) = 0;
  // When the account's current credentials stop working (epoch milliseconds), or none when they
  // do not expire or the account cannot be resolved.
  virtual std::optional<std::int64_t> credentials_expire_at_ms(const std::string& account_context_id) = 0;
};

using S3ClientSourcePtr = std::shared_ptr<S3ClientSource>;

}  // namespace qv::core
