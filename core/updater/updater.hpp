#pragma once
// The updater: the signed manifest fetched and verified, the page's update check, the
// installation of an offered release with its progress messages, and the relaunch that
// starts an installed update.
//
// Every document and package is trusted only after a minisign signature by the configured key
// has been verified over its exact bytes; nothing older than this build, nothing unsigned and
// nothing but the verified bytes is ever handed to the installer.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/updater/config/config.hpp"
#include "core/updater/http/http.hpp"
#include "platform/semver/semver.hpp"

namespace qv::core::updater {

// The release that the signed manifest offers after every check.
struct VerifiedRelease {
  std::string version;  // canonical text
  std::optional<std::string> notes;
  std::optional<std::int64_t> published_at;  // ms since the epoch
  std::string url;                           // as the manifest gives it
  std::string signature;                     // as the manifest gives it
};

// Nothing newer is offered.
struct NoOffer {};
using ManifestOutcome = std::variant<NoOffer, VerifiedRelease>;

// Downloads the manifest and its ".sig", verifies the manifest's signature, reads it, refuses a
// downgrade, ignores a pre-release offered to a release build, and checks this platform's
// entry (its signature names the offered release, its URL is HTTPS). Runs on the runtime;
// writes nothing; cancelling stops it.
boost::asio::awaitable<std::expected<ManifestOutcome, CoreError>> fetch_verified_manifest(UpdaterConfig config,
                                                                                          semver::Version current);

// The page's update check answer.
struct UpdateCheckResult {
  enum class State { Disabled, UpToDate, Available } state = State::Disabled;
  std::string current_version;
  std::optional<VerifiedRelease> update;
};
// {"state":"Disabled"} / {"state":"UpToDate","currentVersion":..} /
// {"state":"Available","currentVersion":..,"update":{"version","notes","publishedAt","requiresKeychainReauth"}}
std::string update_check_json(const UpdateCheckResult& result);

// The messages of an installation's channel.
struct InstallProgressEvent {
  enum class Kind { Started, Progress, Verified, Installing } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t downloaded = 0;                 // Progress
};
// Compact JSON: {"event":"Started","contentLength":N|null}, {"event":"Progress","downloaded":N},
// {"event":"Verified"}, {"event":"Installing"}.
std::string install_event_json(const InstallProgressEvent& event);

// Where an installation's messages go. `send` reports whether the message was delivered; the
// installation ignores the answer.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool send(const InstallProgressEvent& event) = 0;
};

// The shell's installer: installs verified package bytes, and restarts into an installed
// update. Built for one command and dropped with it.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Installs the verified package bytes of `release`; the bytes are shared, never copied.
  virtual boost::asio::awaitable<std::expected<void, CoreError>> install(VerifiedRelease release,
                                                                         std::shared_ptr<const std::string> bytes) = 0;
  // Does not return once the restart is under way.
  virtual std::expected<void, CoreError> relaunch() = 0;
};

// The updater member of the core: its fixed configuration and the flag that an installed
// update waits for a relaunch.
class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  const UpdaterConfig& config() const { return config_; }
  bool update_installed() const { return update_installed_.load(); }
  void mark_installed() { update_installed_.exchange(true); }

 private:
  const UpdaterConfig config_;
  std::atomic<bool> update_installed_{false};
};

// updates_check: Disabled when `enabled` is false; the PackageManaged refusal for a packaged
// build, the NoUpdateKey refusal for a build without an update key (neither makes a request);
// otherwise the fetched answer.
boost::asio::awaitable<std::expected<UpdateCheckResult, CoreError>> check_for_updates(
    std::shared_ptr<const Updater> updater, bool enabled);

// updates_install: the settings refusal, then install_release and the flag.
boost::asio::awaitable<std::expected<void, CoreError>> install_update(std::shared_ptr<Updater> updater, bool enabled,
                                                                      std::string version,
                                                                      std::shared_ptr<EventSink> sink,
                                                                      std::shared_ptr<UpdateInstaller> installer);

// The installation proper: owner, own version, manifest, the same release, download,
// signature, Verified and Installing, the installer.
boost::asio::awaitable<std::expected<void, CoreError>> install_release(UpdaterConfig config, std::string version,
                                                                       std::shared_ptr<EventSink> sink,
                                                                       std::shared_ptr<UpdateInstaller> installer);

// The package download with Started and Progress messages, at most 512 MiB.
boost::asio::awaitable<std::expected<std::string, CoreError>> download_bundle(UpdaterConfig config,
                                                                              VerifiedRelease release,
                                                                              std::shared_ptr<EventSink> sink);

// updates_relaunch: InvalidInput {field "update"} "No installed update is waiting. Install an
// update first." while no installation has succeeded in this process; otherwise what the
// installer's relaunch returns.
std::expected<void, CoreError> relaunch_installed_update(const Updater& updater, UpdateInstaller& installer);

inline constexpr std::uint64_t kBundleLimit = 536870912;
inline constexpr std::uint64_t kManifestLimit = 65536;
inline constexpr std::uint64_t kProgressStep = 524288;

// Whether the package download reports Progress now, holding `held` bytes after its last report
// at `reported`: once at least kProgressStep more bytes have arrived since, and once when a
// declared length is reached. Without a declared length, the bytes after the last full step
// are not reported (Verified follows them):
//
// | held - reported        | declared length     | report |
// |------------------------|---------------------|--------|
// | >= kProgressStep       | any                 | yes    |
// | < kProgressStep, > 0   | reached by `held`   | yes    |
// | < kProgressStep        | not reached, or none| no     |
// | 0                      | any                 | no     |
constexpr bool progress_due(std::uint64_t held, std::uint64_t reported, std::optional<std::uint64_t> declared) {
  if (held <= reported) return false;
  return held - reported >= kProgressStep || (declared && held == *declared);
}

}  // namespace qv::core::updater
