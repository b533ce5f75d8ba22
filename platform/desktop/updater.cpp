#include "platform/desktop/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/crypto/random.hpp"
#include "platform/fs/write.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/semver/semver.hpp"
#include "platform/url/url.hpp"

namespace qv::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr unsigned kMaxRedirects = 5;
constexpr std::size_t kManifestLimit = 1u << 20;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

// The update files of `program` are named "." + its name + ".update-" + the writing process's
// id + "-" + a random suffix (earlier versions wrote the process id alone).
std::string update_file_prefix(const std::filesystem::path& program) {
  return "." + program.filename().string() + ".update-";
}

std::expected<std::string, std::string> random_suffix() {
  std::array<std::uint8_t, 8> raw{};
  if (auto filled = crypto::random_bytes(raw); !filled) return std::unexpected(filled.error().message());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Removes the update files that no running installation owns: those of a process that has
// ended (an installation that was killed) and those of this process (installations here run
// one at a time, and the caller holds that turn). Files of another running process stay.
void remove_stale_update_files(const std::filesystem::path& folder, const std::string& prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    long long pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || pid <= 0 || (end != rest.data() + rest.size() && *end != '-')) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const bool ended = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (pid == self || ended) ::unlink(it->path().c_str());
  }
}

// The turn of installations in this process, one at a time, in the order they asked.
const rt::Semaphore& install_turn() {
  static const rt::Semaphore turn(1);
  return turn;
}

// The installation proper, on the blocking pool, by the caller that holds the turn.
std::expected<void, std::string> write_program(const std::filesystem::path& program, std::string_view bytes) {
  const std::filesystem::path folder = program.parent_path();
  struct stat current {};
  if (::stat(program.c_str(), &current) != 0)
    return std::unexpected("cannot read " + program.string() + ": " + system_text(errno));
  if (::access(folder.c_str(), W_OK) != 0)
    return std::unexpected("the folder " + folder.string() + " is not writable: " + system_text(errno));

  const std::string prefix = update_file_prefix(program);
  remove_stale_update_files(folder, prefix);

  // A name of this installation's own, created exclusively: nobody else's file is opened,
  // truncated or removed under it.
  std::filesystem::path temp;
  std::expected<fs::File, fs::IoError> file =
      std::unexpected(fs::IoError::custom(std::errc::file_exists, "no free name"));
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected("cannot name the update file: " + suffix.error());
    temp = folder / (prefix + std::to_string(::getpid()) + "-" + *suffix);
    file = fs::File::create_new(temp, 0600);
    if (file || file.error().code != std::errc::file_exists) break;
  }
  if (!file) return std::unexpected("cannot create " + temp.string() + ": " + file.error().describe());
  auto fail = [&temp](std::string what) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(what));
  };
  if (auto written = file->write_all(bytes); !written)
    return fail("cannot write " + temp.string() + ": " + written.error().describe());
  // The mode first, so that the flush puts it on the disk with the bytes.
  if (::fchmod(file->fd(), current.st_mode & 07777) != 0)
    return fail("cannot set the mode of " + temp.string() + ": " + system_text(errno));
  if (auto synced = file->sync(); !synced)
    return fail("cannot flush " + temp.string() + ": " + synced.error().describe());
  // The name must still be this installation's file before it goes over the program.
  struct stat mine {};
  struct stat named {};
  if (::fstat(file->fd(), &mine) != 0 || ::lstat(temp.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino)
    return std::unexpected("the update file " + temp.string() + " was replaced while it was written");
  if (auto closed = file->close(); !closed)
    return fail("cannot close " + temp.string() + ": " + closed.error().describe());
  if (auto renamed = fs::rename_replace(temp, program); !renamed)
    return fail("cannot replace " + program.string() + ": " + renamed.error().describe());
  fs::fsync_directory_best_effort(folder);
  return {};
}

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
  if (!current || current->scheme != "https")
    co_return std::unexpected(std::string("the update endpoint is not an HTTPS URL"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string body;
  for (unsigned hops = 0;; ++hops) {
    http::Request request;
    request.url = url::serialize_url(*current);
    request.headers = config_.headers;
    request.accept_any_status = true;
    request.max_memory_body = kManifestLimit;
    request.timeouts.attempt =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (request.timeouts.attempt <= 0ms)
      co_return std::unexpected(std::string("the update server did not answer in time"));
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
      if (next->scheme != "https")
        co_return std::unexpected("redirected to a non-HTTPS URL: " + url::serialize_url(*next));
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
  if (!package)
    co_return std::unexpected("the update's package URL is not a valid URL: " + entry["url"].get<std::string>());
  co_return std::optional<OfferedUpdate>(
      OfferedUpdate{version, url::serialize_url(*package), entry["signature"].get<std::string>()});
}

asio::awaitable<std::expected<void, std::string>> PluginUpdater::install(std::shared_ptr<const std::string> bytes) {
  std::filesystem::path program = config_.program;
  // A waiting installation holds no thread, and its cancel takes it out of the queue.
  std::optional<rt::Permit> turn;
  auto waiting = install_turn().acquire();
  turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::string("installations have stopped"));
  // A cancel that came before the write keeps it from starting. Once the write runs, what it does
  // stands (it may put the new program in place), so it is awaited to its end through any cancel
  // and its outcome is the answer: an installation that happened is never reported as cancelled.
  // A cancel that came meanwhile stays set for the caller's next await.
  asio::cancellation_state state;
  state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "install");
  bool throwing = true;
  throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::expected<void, std::string> written;
  std::exception_ptr thrown;
  try {
    auto job = rt::spawn_blocking(
        [program = std::move(program), bytes = std::move(bytes)] { return write_program(program, *bytes); });
    written = co_await std::move(job);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (thrown) std::rethrow_exception(thrown);
  co_return written;
}

}  // namespace qv::desktop
