#include "platform/desktop/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

#include "platform/fs/write.hpp"
#include "platform/http/client.hpp"
#include "platform/semver/semver.hpp"
#include "platform/url/url.hpp"

namespace qv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr unsigned kMaxRedirects = 5;
constexpr std::size_t kManifestLimit = 1u << 20;

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool newer_by_semver(const std::string& current, const std::string& offered) {
  auto c = semver::parse(current);
  auto o = semver::parse(offered);
  return c && o && *o > *c;
}

std::filesystem::path own_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

PackageKind installer_marker() {
  constexpr std::string_view kind = QV_PACKAGE_KIND;
  if (kind == "deb") return PackageKind::Deb;
  if (kind == "rpm") return PackageKind::Rpm;
  return PackageKind::None;
}

UpdaterPlugin::UpdaterPlugin(UpdaterPluginConfig config) : config_(std::move(config)) {
  if (config_.program.empty()) config_.program = own_program();
}

UpdaterBuilder::UpdaterBuilder(UpdaterPluginConfig config) : config_(std::move(config)), comparator_(newer_by_semver) {}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::clear_headers() {
  config_.headers.clear();
  return *this;
}

std::expected<PluginUpdater, std::string> UpdaterBuilder::build() {
  if (config_.endpoint.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  if (config_.program.empty()) return std::unexpected(std::string("the running program's file is unknown"));
  return PluginUpdater(std::move(config_), std::move(comparator_));
}

PluginUpdater::PluginUpdater(UpdaterPluginConfig config, VersionComparator comparator)
    : config_(std::move(config)), comparator_(std::move(comparator)) {}

asio::awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> PluginUpdater::check() {
  auto executor = co_await asio::this_coro::executor;
  http::ClientOptions options;
  options.user_agent = config_.user_agent;
  options.engines = 1;
  http::Client client(executor, std::move(options));

  auto current = url::parse_url(config_.endpoint);
  if (!current || current->scheme != "https") co_return std::unexpected(std::string("the update endpoint is not an HTTPS URL"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string body;
  for (unsigned hops = 0;; ++hops) {
    http::Request request;
    request.url = url::serialize_url(*current);
    request.headers = config_.headers;
    request.accept_any_status = true;
    request.max_memory_body = kManifestLimit;
    request.timeouts.attempt = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (request.timeouts.attempt <= 0ms) co_return std::unexpected(std::string("the update server did not answer in time"));
    http::Result result;
    auto send = client.send(std::move(request));
    result = co_await std::move(send);
    if (!result) co_return std::unexpected(result.error().message + " (" + url::serialize_url(*current) + ")");
    if (is_redirect(result->status)) {
      auto location = result->header("Location");
      if (!location) co_return std::unexpected("a redirect without a Location from " + url::serialize_url(*current));
      if (hops + 1 > kMaxRedirects) co_return std::unexpected(std::string("too many redirects"));
      auto next = url::resolve_url(*current, *location);
      if (!next) co_return std::unexpected("redirected to an address that does not parse: " + std::string(*location));
      if (next->scheme != "https") co_return std::unexpected("redirected to a non-HTTPS URL: " + url::serialize_url(*next));
      current = std::move(next);
      continue;
    }
    if (result->status < 200 || result->status > 299)
      co_return std::unexpected("the update server answered HTTP " + std::to_string(result->status) + " for " +
                                url::serialize_url(*current));
    body = std::move(result->body);
    break;
  }

  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("version") ||
      !manifest["version"].is_string())
    co_return std::unexpected(std::string("the update manifest could not be read"));
  const std::string version = manifest["version"].get<std::string>();
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object() ||
      !manifest["platforms"].contains(config_.target))
    co_return std::optional<OfferedUpdate>();
  const nlohmann::json& entry = manifest["platforms"][config_.target];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    co_return std::unexpected(std::string("the update manifest's entry for this platform could not be read"));
  if (!comparator_(config_.current_version, version)) co_return std::optional<OfferedUpdate>();
  auto package = url::parse_url(entry["url"].get<std::string>());
  if (!package) co_return std::unexpected("the update's package URL is not a valid URL: " + entry["url"].get<std::string>());
  co_return std::optional<OfferedUpdate>(OfferedUpdate{version, url::serialize_url(*package), entry["signature"].get<std::string>()});
}

std::expected<void, std::string> PluginUpdater::install(std::string_view bytes) {
  const std::filesystem::path& program = config_.program;
  const std::filesystem::path folder = program.parent_path();
  struct stat current {};
  if (::stat(program.c_str(), &current) != 0)
    return std::unexpected("cannot read " + program.string() + ": " + system_text(errno));
  if (::access(folder.c_str(), W_OK) != 0)
    return std::unexpected("the folder " + folder.string() + " is not writable: " + system_text(errno));

  const std::filesystem::path temp = folder / ("." + program.filename().string() + ".update-" + std::to_string(::getpid()));
  // A file left by an earlier attempt of this process id goes first; unlink never follows a link.
  ::unlink(temp.c_str());
  auto file = fs::File::create_new(temp, 0700);
  if (!file) return std::unexpected("cannot create " + temp.string() + ": " + file.error().describe());
  auto fail = [&temp](std::string what) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(std::move(what));
  };
  if (auto written = file->write_all(bytes); !written) return fail("cannot write " + temp.string() + ": " + written.error().describe());
  if (auto synced = file->sync(); !synced) return fail("cannot flush " + temp.string() + ": " + synced.error().describe());
  if (::fchmod(file->fd(), current.st_mode & 07777) != 0) return fail("cannot set the mode of " + temp.string() + ": " + system_text(errno));
  if (auto closed = file->close(); !closed) return fail("cannot close " + temp.string() + ": " + closed.error().describe());
  if (auto renamed = fs::rename_replace(temp, program); !renamed)
    return fail("cannot replace " + program.string() + ": " + renamed.error().describe());
  fs::fsync_directory_best_effort(folder);
  return {};
}

}  // namespace qv::desktop
