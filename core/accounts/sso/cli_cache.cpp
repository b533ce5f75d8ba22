// Adopting a sign-in that the AWS command-line tools cached. Only regular files of at most
// 1 MiB are read, each opened before it is checked: the folder is the user's, but nothing
// forces its entries to be small files or to stay what they were when listed.

#include <system_error>

#include "core/accounts/sso/sessions.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/fs/read.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts::sso {
namespace {

constexpr std::string_view kTarget = "quorvane_core::accounts::sso";

// Compares the text after the last dot, case included: "a.b.json" passes, while "a.JSON" and a
// bare "json" do not. A name that starts with a dot, such as ".json", is refused.
bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find('.') == 0) return false;
  return name.substr(dot + 1) == "json";
}

// "...Z" or "...z" only: a numeric offset is refused.
std::optional<Clock::time_point> parse_expires_at(const std::string& text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  std::string normalised = text;
  // Index 10 is the separator after a ten-character date, so "2030-01-02t03:04:05Z" is parsed as
  // if it had a capital T.
  if (normalised.size() > 10 && normalised[10] == 't') normalised[10] = 'T';
  return aws::parse_iso8601(normalised);
}

struct CacheFile {
  std::optional<std::string> start_url, region, access_token, expires_at, refresh_token, client_id, client_secret;
};

// An absent key leaves its field empty, but one key that cannot be read as a string discards the
// whole file.
std::optional<CacheFile> parse_cache_file(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto reader = json::ObjectReader::open(*value);  // duplicates refused
  if (!reader) return std::nullopt;
  CacheFile f;
  const std::pair<std::string_view, std::optional<std::string>*> keys[] = {
      {"startUrl", &f.start_url},         {"region", &f.region},
      {"accessToken", &f.access_token},   {"expiresAt", &f.expires_at},
      {"refreshToken", &f.refresh_token}, {"clientId", &f.client_id},
      {"clientSecret", &f.client_secret}};
  for (const auto& [name, out] : keys) {
    auto v = reader->optional_string(name);
    if (!v) return std::nullopt;
    *out = std::move(*v);
  }
  return f;
}

}  // namespace

// The first source that applies wins: the configured choice, then AWS_SSO_CACHE_DIR, then the home
// folder. An empty USERPROFILE counts as unset and gives way to HOME; with HOME=/home/u the result
// is /home/u/.aws/sso/cache.
std::optional<std::filesystem::path> cli_cache_folder(const CliCacheLocation& location, const aws::EnvLookup& env) {
  if (std::holds_alternative<CliCacheDisabled>(location)) return std::nullopt;
  if (const auto* e = std::get_if<CliCacheExplicit>(&location)) return e->folder;
  if (auto dir = env("AWS_SSO_CACHE_DIR")) return std::filesystem::path(*dir);
  std::optional<std::string> home = env("USERPROFILE");
  if (!home || home->empty()) home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".aws" / "sso" / "cache";
}

// Takes the first usable file in directory order, which is unspecified, and not the one that
// expires last.
asio::awaitable<std::optional<SsoToken>> reuse_cli_sso_session(SsoSessionsPtr sessions, std::string start_url) {
  const auto folder = cli_cache_folder(sessions->config().cache, sessions->config().env);
  if (!folder) co_return std::nullopt;
  std::optional<SsoToken> found;
  std::string region;
  auto scan = [&found, &region, &start_url, folder] {
    std::error_code ec;
    std::filesystem::directory_iterator it(*folder, ec);
    // A folder that is missing or cannot be listed simply means there is no session to adopt.
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      if (!has_json_extension(it->path().filename().string())) continue;
      auto text = fs::read_small_regular_file(it->path(), kMaxCliCacheFileBytes);
      if (!text) continue;
      auto file = parse_cache_file(*text);
      // The raw text holds tokens, so it is wiped as soon as it is parsed, before any check can
      // skip the file.
      credstore::wipe_string(*text);
      // The start URL must match exactly; a file without one compares unequal and is skipped too.
      if (!file || file->start_url != start_url || !file->access_token || !file->expires_at) continue;
      auto expiry = parse_expires_at(*file->expires_at);
      // A token with no more than kTokenMargin left is passed over, as it would lapse almost at
      // once.
      if (!expiry || *expiry <= Clock::now() + kTokenMargin) continue;
      SsoToken t;
      t.access_token = *file->access_token;
      t.refresh_token = file->refresh_token;
      // The client is set only as a pair, since an ID without its secret is of no use for a
      // refresh.
      if (file->client_id && file->client_secret) t.client = SsoClient{*file->client_id, *file->client_secret};
      t.expiry = *expiry;
      region = file->region.value_or("-");
      found = std::move(t);
      return;
    }
  };
  const auto& blocking = sessions->config().http.blocking;
  if (blocking) {
    try {
      auto pending = blocking(scan);
      co_await std::move(pending);
    } catch (const std::exception& e) {
      // Cancellation has to travel on to the caller; any other exception is treated as finding no
      // session.
      qv::rt::rethrow_if_cancelled(e);
      found.reset();
    }
  } else {
    scan();
  }
  if (found) QV_INFO(kTarget, "reusing an existing AWS CLI SSO session", {"region", region});
  co_return found;
}

}  // namespace qv::core::accounts::sso
