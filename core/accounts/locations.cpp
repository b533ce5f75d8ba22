/*
 * Turns a request's whole list of bucket locations into the list saved with an account, or refuses
 * it at the first bad entry. build_location_list drives the helpers for each entry: the pasted
 * text is split into bucket and path, the bucket name is checked, the prefix is brought to one
 * form, then the region and the id are settled. Helpers that can refuse take the entry's index, so
 * that the error names the field at fault. set_account_locations checks and replaces under the map
 * lock, releases it, saves to disk and then feeds the region cache.
 */
#include "core/accounts/locations.hpp"

#include <memory>

#include "core/accounts/manager.hpp"
#include "core/accounts/validation.hpp"
#include "core/redact/redact.hpp"
#include "core/validate/validate.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts {
namespace {

constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the shape only: 36 characters, hyphens at offsets 8, 13, 18 and 23, hex digits of either
// case elsewhere. The version digit is not looked at.
bool hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

std::string location_field_path(std::size_t i, std::string_view member) {
  return "locations[" + std::to_string(i) + "]." + std::string(member);
}

bool looks_like_ipv4_address(std::string_view text) noexcept {
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    std::string_view g = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (g.empty() || g.size() > 3) return false;
    std::size_t k = 0;
    if (g[0] == '+') {
      if (g.size() == 1) return false;
      k = 1;
    }
    unsigned v = 0;
    for (; k < g.size(); ++k) {
      if (g[k] < '0' || g[k] > '9') return false;
      v = v * 10 + static_cast<unsigned>(g[k] - '0');
    }
    if (v > 255) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups == 4;
}

bool is_uuid_text(std::string_view t) noexcept {
  if (t.size() == 32) {
    for (char c : t)
      if (!is_hex(c)) return false;
    return true;
  }
  if (hyphenated_uuid(t)) return true;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated_uuid(t.substr(1, 36));
  if (t.starts_with("urn:uuid:")) return hyphenated_uuid(t.substr(9));
  return false;
}

std::expected<BucketInput, CoreError> split_bucket_input(std::size_t i, std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::unexpected(invalid_input(location_field_path(i, "bucket"), "Enter the name of a bucket."));
  if (t.starts_with("s3://")) {
    t.remove_prefix(5);
  } else if (const auto pos = t.find(":s3:::"); pos != std::string_view::npos && t.substr(0, pos).starts_with("arn:")) {
    t.remove_prefix(pos + 6);
  }
  BucketInput out;
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) {
    out.bucket = std::string(t);
  } else {
    out.bucket = std::string(t.substr(0, slash));
    // A lone trailing slash sets no path, so photos/ is treated as a bare bucket and can still be
    // combined with the prefix field.
    if (slash + 1 < t.size()) out.path = std::string(t.substr(slash + 1));
  }
  return out;
}

std::expected<void, CoreError> check_s3_bucket_name(std::size_t i, std::string_view n) {
  auto refuse = [&](std::string_view m) { return std::unexpected(invalid_input(location_field_path(i, "bucket"), m)); };
  if (n.size() < 3 || n.size() > 63) return refuse("An S3 bucket name is 3 to 63 characters long.");
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return refuse("An S3 bucket name may only contain lowercase letters, digits, '.' and '-'.");
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length test above guarantees that front() and back() exist.
  if (!alnum(n.front()) || !alnum(n.back()))
    return refuse("An S3 bucket name must start and end with a letter or a digit.");
  if (n.find("..") != std::string_view::npos || n.find(".-") != std::string_view::npos ||
      n.find("-.") != std::string_view::npos)
    return refuse("An S3 bucket name must not contain '..', '.-' or '-.'.");
  if (looks_like_ipv4_address(n)) return refuse("An S3 bucket name must not look like an IP address.");
  return {};
}

// Brings a prefix to one form, with no slash in front and one at the end: /raw/2024 becomes
// raw/2024/, and a lone / becomes the empty prefix.
std::expected<std::string, CoreError> normalize_location_prefix(std::size_t i, std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.empty()) return std::string();
  if (has_control_character(text))
    return std::unexpected(
        invalid_input(location_field_path(i, "prefix"), "A prefix must not contain control characters."));
  std::string out(text);
  if (out.back() != '/') out += '/';
  // The limit counts the added slash: 1023 bytes without one still pass, 1024 do not.
  if (out.size() > 1024)
    return std::unexpected(
        invalid_input(location_field_path(i, "prefix"), "A prefix must be at most 1024 bytes when UTF-8 encoded."));
  return out;
}

std::expected<std::vector<ManualLocation>, CoreError> build_location_list(
    const std::vector<ManualLocationInput>& inputs, bool has_custom_endpoint) {
  if (inputs.size() > kMaxLocations)
    return std::unexpected(invalid_input("locations", "An account can hold at most 100 locations."));
  std::vector<ManualLocation> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    auto split = split_bucket_input(i, in.bucket);
    if (!split) return std::unexpected(split.error());
    if (auto ok = core::validate_bucket_name(split->bucket); !ok)
      return std::unexpected(invalid_input(location_field_path(i, "bucket"), ok.error().message()));
    if (!has_custom_endpoint)
      if (auto ok = check_s3_bucket_name(i, split->bucket); !ok) return std::unexpected(ok.error());
    if (split->path && !in.prefix.empty())
      return std::unexpected(invalid_input(
          location_field_path(i, "bucket"),
          "That path already names a prefix. Clear the prefix field, or paste the bucket name on its own."));
    auto prefix = normalize_location_prefix(i, split->path ? *split->path : in.prefix);
    if (!prefix) return std::unexpected(prefix.error());
    std::optional<std::string> region;
    if (in.region && !in.region->empty()) {
      if (!is_account_region(*in.region))
        return std::unexpected(invalid_input(location_field_path(i, "region"), "That is not a valid AWS region name."));
      region = *in.region;
    }
    // Compared after normalizing, so raw and /raw/ in the same bucket clash. The region plays no
    // part. The cap of 100 entries keeps this nested scan small.
    for (const auto& earlier : out)
      if (earlier.bucket == split->bucket && earlier.prefix == *prefix)
        return std::unexpected(invalid_input(location_field_path(i, "bucket"),
                                             "That bucket and prefix are already in this account's locations."));
    std::string id;
    // A null id marks a new location; an id sent back is kept as written, so an edited location
    // stays the same one.
    if (!in.locationId) {
      id = new_uuid_v4();
    } else {
      if (!is_uuid_text(*in.locationId))
        return std::unexpected(
            invalid_input(location_field_path(i, "locationId"),
                          "That is not a location id this app issued. Send null for a new location."));
      id = *in.locationId;
    }
    for (const auto& earlier : out)
      if (earlier.locationId == id)
        return std::unexpected(
            invalid_input(location_field_path(i, "locationId"), "Two locations cannot share an id."));
    out.push_back(ManualLocation{std::move(id), std::move(split->bucket), std::move(*prefix), std::move(region)});
  }
  return out;
}

asio::awaitable<std::expected<std::vector<ManualLocation>, CoreError>> AccountManager::set_account_locations(
    SetLocationsRequest request, std::shared_ptr<RegionCache> cache) {
  std::vector<ManualLocation> list;
  {
    // The lock spans check and replacement, so the endpoint that chose the bucket rules is still
    // the one in force. It must be released before the co_await below, because the save locks the
    // same mutex.
    std::unique_lock lock(map_mutex_);
    auto it = map_.map.find(request.accountContextId);
    if (it == map_.map.end())
      co_return std::unexpected(
          errors::UnknownAccountContext{.account_context_id = request.accountContextId,
                                        .message = "That account is not configured. Reload the account list."});
    auto built = build_location_list(request.locations, it->second.def.endpoint.has_value());
    if (!built) co_return std::unexpected(built.error());
    // Reached only once the whole list has passed, so a refusal leaves the old locations in place.
    it->second.def.locations = *built;
    list = std::move(*built);
  }
  auto saved = co_await save_account_list();
  if (!saved) co_return std::unexpected(saved.error());
  QV_INFO(kManagerTarget, "replaced an account's manual locations", {"context", request.accountContextId},
          {"count", list.size()});
  // The text is built only when debug logging is on, and each location is redacted before it is
  // joined.
  if (QV_LOG_ENABLED(Debug, kManagerTarget)) {
    std::string shown = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) shown += ", ";
      shown += core::redact_and_truncate(list[i].bucket + "/" + list[i].prefix);
    }
    shown += "]";
    QV_DEBUG(kManagerTarget, "the account's manual locations", {"context", request.accountContextId},
             {"locations", shown});
  }
  if (cache)
    for (const auto& l : list)
      if (l.region) cache->remember_bucket_region(request.accountContextId, l.bucket, *l.region);
  co_return list;
}

}  // namespace qv::core::accounts
