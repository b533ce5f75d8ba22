/*
 * Hands out S3 clients by account, region and purpose, and remembers which region a bucket turned
 * out to be in. Lookups first ask the resolver for the account's current parameters; their
 * provider generation then decides whether a stored client or region still counts. A region
 * recorded through remember_bucket_region steers later account_client_lookup calls for that
 * bucket. Stale entries are not swept in the background: they go when a lookup meets one, or when
 * the account is forgotten. Clients are shared pointers, so dropping one from the map does not
 * disturb a request still using it.
 */
#include "core/accounts/credentials/client_cache.hpp"

#include <functional>

#include "core/validate/validate.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::credentials {
namespace {

constexpr std::string_view kTarget = "quorvane_core::aws::client";

}  // namespace

std::size_t S3ClientCache::KeyHash::operator()(const ClientKey& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.account);
  const std::size_t b = std::hash<std::string>{}(k.region);
  // Scaling one hash before the XOR keeps equal strings from cancelling out: a plain a ^ b would
  // be 0 whenever account and region had the same text. Collisions cost only time, as the map also
  // compares whole keys.
  return a ^ (b * 31 + 0x9e3779b9u) ^ static_cast<std::size_t>(k.purpose);
}
std::size_t S3ClientCache::KeyHash::operator()(const RegionKey& k) const noexcept {
  return std::hash<std::string>{}(k.account) ^ (std::hash<std::string>{}(k.bucket) * 31 + 0x9e3779b9u);
}

std::expected<S3ClientPtr, CoreError> S3ClientCache::s3_client_for(const std::string& account_context_id,
                                                                   const std::string& region, ClientPurpose purpose) {
  // Checked before the resolver runs, so a malformed name is reported as such even for an unknown
  // account.
  if (auto ok = validate_region_name(region); !ok) return std::unexpected(ok.error());
  auto params = resolver_(account_context_id);
  if (!params) return std::unexpected(params.error());
  return client_for_account(*params, region, purpose);
}

std::expected<S3ClientPtr, CoreError> S3ClientCache::account_client_lookup(const std::string& account_context_id,
                                                                           const std::string& bucket,
                                                                           ClientPurpose purpose) {
  auto params = resolver_(account_context_id);
  if (!params) return std::unexpected(params.error());
  // If the bucket was learned to be in eu-west-1 and the account is set to us-east-1, the client
  // is made for eu-west-1; without a learned region, or with one from another generation, it is
  // made for us-east-1.
  const std::string region =
      learned_bucket_region(account_context_id, bucket, params->provider_generation).value_or(params->region);
  return client_for_account(*params, region, purpose);
}

// Yields a region, not a client. An account that cannot be resolved looks the same to the caller
// as a bucket with no learned region.
std::optional<std::string> S3ClientCache::with_account_client(const std::string& account_context_id,
                                                              const std::string& bucket) {
  auto params = resolver_(account_context_id);
  if (!params) return std::nullopt;
  return learned_bucket_region(account_context_id, bucket, params->provider_generation);
}

// Looks up under the lock, builds without it, then locks again to store. Callers pass parameters
// they have just resolved, because the generation in them decides what is reused and is stamped on
// what is stored.
std::expected<S3ClientPtr, CoreError> S3ClientCache::client_for_account(const AccountClientParams& params,
                                                                        const std::string& region,
                                                                        ClientPurpose purpose) {
  const ClientKey key{params.account_context_id, region, purpose};
  {
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.map.find(key);
    if (it != clients_.map.end()) {
      if (it->second.generation == params.provider_generation) return it->second.client;
      // One mismatch condemns all of this account's clients from other generations, whatever their
      // region or purpose: meeting generation 4 while the account is at 5 removes them together.
      // The iterator is invalid after this and is not used again.
      std::erase_if(clients_.map, [&](const auto& entry) {
        return entry.first.account == params.account_context_id &&
               entry.second.generation != params.provider_generation;
      });
      QV_DEBUG(kTarget, "dropped cached S3 clients built from a replaced credential provider",
               {"account_context_id", params.account_context_id}, {"region", region});
    }
  }
  // Needed here as well, since callers may come with a region that has not been checked, such as
  // the account's own. A cache hit skips it, because a stored key has passed it before.
  if (auto ok = validate_region_name(region); !ok) return std::unexpected(ok.error());
  S3ClientConfig config;
  config.region = region;
  config.credentials = params.provider;
  config.connect_timeout = std::chrono::seconds(10);
  // Browse limits a whole attempt to 30 s. Other purposes get a read time-out instead and no
  // attempt limit here, so a large body is not cut off merely for taking longer in total.
  if (purpose == ClientPurpose::Browse)
    config.attempt_timeout = std::chrono::seconds(30);
  else
    config.read_timeout = std::chrono::seconds(30);
  // The path-style setting counts only together with a custom endpoint; otherwise it stays false
  // whatever the account says.
  if (params.endpoint) {
    config.endpoint = params.endpoint;
    config.force_path_style = params.force_path_style;
  }
  QV_DEBUG(kTarget, "built S3 client", {"account_context_id", params.account_context_id}, {"region", region},
           {"kind", std::string(client_purpose_name(purpose))}, {"custom_endpoint", config.endpoint.has_value()});
  std::shared_ptr<aws::S3Client> service;
  // Without a builder the client carries its configuration only and service() is null. A builder
  // failure returns before anything is stored, so the next request tries again.
  if (builder_) {
    auto built = builder_(params.account_context_id, config);
    if (!built) return std::unexpected(built.error());
    service = std::move(*built);
  }
  auto client = std::make_shared<const S3Client>(std::move(config), std::move(service));
  {
    std::lock_guard lock(clients_mutex_);
    // Two threads that miss together may both build a client. The later one to store replaces the
    // earlier, which lives on with its holder.
    clients_.map.insert_or_assign(key, CachedClient{client, params.provider_generation});
  }
  return client;
}

std::optional<std::string> S3ClientCache::learned_bucket_region(const std::string& account_context_id,
                                                                const std::string& bucket,
                                                                std::uint64_t provider_generation) {
  std::lock_guard lock(regions_mutex_);
  auto it = regions_.map.find(RegionKey{account_context_id, bucket});
  if (it == regions_.map.end()) return std::nullopt;
  if (it->second.generation == provider_generation) return it->second.region;
  // As with clients, one stale entry clears the account's other entries from older credentials
  // too; the caller then falls back as if nothing had been learned.
  std::erase_if(regions_.map, [&](const auto& entry) {
    return entry.first.account == account_context_id && entry.second.generation != provider_generation;
  });
  return std::nullopt;
}

void S3ClientCache::remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                           const std::string& region) {
  if (bucket.empty()) return;
  if (!validate_region_name(region)) return;
  const RegionKey key{account_context_id, bucket};
  {
    std::lock_guard lock(regions_mutex_);
    auto it = regions_.map.find(key);
    if (it != regions_.map.end() && it->second.region == region) return;
  }
  auto params = resolver_(account_context_id);
  if (!params) return;
  // Stamps only grow, so the smallest one in the map marks the entry written longest ago.
  const std::uint64_t stamp = next_stamp_.fetch_add(1);
  bool changed = false;
  {
    std::lock_guard lock(regions_mutex_);
    // Searched afresh, because the lock was released for the resolver and another thread may have
    // added or changed the entry meanwhile.
    auto it = regions_.map.find(key);
    if (it != regions_.map.end()) {
      changed = it->second.region != region;
      it->second = LearnedRegion{region, params->provider_generation, stamp};
    } else {
      // Only a new key can evict. With 1024 entries stored, the next new bucket removes the one
      // with the lowest stamp, whichever account it belongs to, so the map stays at 1024. The scan
      // is linear but runs only when full.
      if (regions_.map.size() >= kMaxLearnedRegions) {
        auto oldest = regions_.map.begin();
        for (auto i = regions_.map.begin(); i != regions_.map.end(); ++i)
          if (i->second.stamp < oldest->second.stamp) oldest = i;
        regions_.map.erase(oldest);
      }
      regions_.map.emplace(key, LearnedRegion{region, params->provider_generation, stamp});
      changed = true;
    }
  }
  if (changed)
    QV_DEBUG(kTarget, "learned a bucket's region", {"account_context_id", account_context_id}, {"bucket", bucket},
             {"region", region});
}

// The locks are taken one after the other, so another thread can briefly see the clients gone and
// the regions still there.
void S3ClientCache::forget_account_clients(const std::string& account_context_id) {
  {
    std::lock_guard lock(clients_mutex_);
    std::erase_if(clients_.map, [&](const auto& e) { return e.first.account == account_context_id; });
  }
  std::lock_guard lock(regions_mutex_);
  std::erase_if(regions_.map, [&](const auto& e) { return e.first.account == account_context_id; });
}

// Counts stored entries, including those of an older generation that no lookup has met yet.
std::size_t S3ClientCache::client_count() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.map.size();
}
std::size_t S3ClientCache::learned_region_count() const {
  std::lock_guard lock(regions_mutex_);
  return regions_.map.size();
}

}  // namespace qv::core::accounts::credentials
