#include "core/updater/updater.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "core/updater/verify/manifest.hpp"
#include "core/updater/verify/signature.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::updater {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "quorvane_core::updater";

constexpr std::string_view kPackageManaged =
    "This copy of Quorvane was installed from a system package. Update Quorvane through your package manager.";

constexpr std::string_view kNoUpdateKey =
    "This copy of Quorvane does not update itself: it was built without the key that verifies updates.";

CoreError verification_failed(std::string message) {
  return errors::UpdateVerificationFailed{.message = std::move(message)};
}

CoreError package_managed() {
  return errors::UpdateUnavailable{.reason = UpdateUnavailableReason::PackageManaged,
                                   .message = std::string(kPackageManaged)};
}

CoreError no_update_key() {
  return errors::UpdateUnavailable{.reason = UpdateUnavailableReason::NoUpdateKey,
                                   .message = std::string(kNoUpdateKey)};
}

InstallProgressEvent event_of(InstallProgressEvent::Kind kind) {
  InstallProgressEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

asio::awaitable<std::expected<ManifestOutcome, CoreError>> fetch_verified_manifest(UpdaterConfig config,
                                                                                   semver::Version current) {
  auto executor = co_await asio::this_coro::executor;
  auto clients = build_updater_clients(executor, config);
  if (!clients) co_return std::unexpected(std::move(clients.error()));

  auto endpoint = validate_update_url(config.endpoint);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  std::expected<std::string, CoreError> manifest;
  auto manifest_fetch = download_limited(clients->manifest_client, *endpoint, "update manifest", kManifestLimit, {});
  manifest = co_await std::move(manifest_fetch);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  auto sig_address = validate_update_url(config.endpoint + ".sig");
  if (!sig_address) co_return std::unexpected(std::move(sig_address.error()));
  std::expected<std::string, CoreError> sig_file;
  auto sig_fetch = download_limited(clients->manifest_client, *sig_address, "update signature", kManifestLimit, {});
  sig_file = co_await std::move(sig_fetch);
  if (!sig_file) {
    QV_ERROR(kLogTarget, "could not fetch the manifest signature", {"kind", error_kind_name(sig_file.error())});
    co_return std::unexpected(verification_failed("The update could not be verified: its signature is missing."));
  }
  if (!json::is_valid_utf8(*sig_file))
    co_return std::unexpected(verification_failed("The update signature is not valid text."));

  if (auto checked = verify_update_signature(config.public_key, *manifest, *sig_file); !checked) {
    QV_ERROR(kLogTarget, "update manifest signature check failed");
    co_return std::unexpected(verification_failed(checked.error()));
  }

  auto read = read_manifest(*manifest);
  if (!read) {
    QV_ERROR(kLogTarget, "signed update manifest is not valid JSON", {"err", read.error()});
    co_return std::unexpected(verification_failed("The update manifest could not be read."));
  }
  auto offered = semver::parse(read->version);
  if (!offered) co_return std::unexpected(verification_failed("The update manifest does not name a valid version."));
  const std::string offered_text = semver::to_string(*offered);
  if (*offered < current) {
    QV_ERROR(kLogTarget, "refusing a downgrade", {"offered", offered_text}, {"current", semver::to_string(current)});
    co_return std::unexpected(
        verification_failed("The update server offered an older version than the one installed."));
  }
  if (*offered == current) co_return ManifestOutcome(NoOffer{});
  if (!offered->pre.empty() && current.pre.empty()) {
    QV_INFO(kLogTarget, "ignoring a pre-release for a stable build", {"offered", offered_text});
    co_return ManifestOutcome(NoOffer{});
  }

  auto entry = read->platforms.find(config.target);
  if (entry == read->platforms.end()) {
    co_return std::unexpected(CoreError(errors::UpdateUnavailable{
        .reason = UpdateUnavailableReason::CheckFailed,
        .message = fmt::format("Version {} has no download for this platform.", offered_text)}));
  }
  auto package_signature = decode_update_signature(entry->second.signature);
  if (!package_signature) co_return std::unexpected(verification_failed(package_signature.error()));
  auto file_name = signed_file_name(package_signature->trusted_comment);
  if (!file_name)
    co_return std::unexpected(verification_failed("The update's signature does not name the file it signs."));
  if (!names_release(*file_name, offered_text)) {
    QV_ERROR(kLogTarget, "bundle signature names a different release than the manifest", {"offered", offered_text});
    co_return std::unexpected(verification_failed("The update's signature was made for a different release."));
  }
  if (auto package_url = validate_update_url(entry->second.url); !package_url)
    co_return std::unexpected(std::move(package_url.error()));

  VerifiedRelease release;
  release.version = offered_text;
  release.notes = read->notes;
  if (read->pub_date) release.published_at = rfc3339_to_ms(*read->pub_date);
  release.url = entry->second.url;
  release.signature = entry->second.signature;
  co_return ManifestOutcome(std::move(release));
}

std::string update_check_json(const UpdateCheckResult& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  switch (result.state) {
    case UpdateCheckResult::State::Disabled:
      w.member("state", "Disabled");
      break;
    case UpdateCheckResult::State::UpToDate:
      w.member("state", "UpToDate").member("currentVersion", result.current_version);
      break;
    case UpdateCheckResult::State::Available: {
      w.member("state", "Available").member("currentVersion", result.current_version);
      const VerifiedRelease& r = *result.update;
      w.key("update").begin_object().member("version", r.version);
      if (r.notes)
        w.member("notes", *r.notes);
      else
        w.member_null("notes");
      if (r.published_at)
        w.member("publishedAt", *r.published_at);
      else
        w.member_null("publishedAt");
      w.member("requiresKeychainReauth", false).end_object();
      break;
    }
  }
  w.end_object();
  return out;
}

std::string install_event_json(const InstallProgressEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  switch (event.kind) {
    case InstallProgressEvent::Kind::Started:
      w.member("event", "Started");
      if (event.content_length)
        w.member("contentLength", *event.content_length);
      else
        w.member_null("contentLength");
      break;
    case InstallProgressEvent::Kind::Progress:
      w.member("event", "Progress").member("downloaded", event.downloaded);
      break;
    case InstallProgressEvent::Kind::Verified:
      w.member("event", "Verified");
      break;
    case InstallProgressEvent::Kind::Installing:
      w.member("event", "Installing");
      break;
  }
  w.end_object();
  return out;
}

namespace {

struct CheckedOffer {
  semver::Version own;
  ManifestOutcome outcome;
};

// What a check and an installation both do first: refuse a package-managed install and a build
// without an update key, parse this build's version and fetch the verified manifest.
asio::awaitable<std::expected<CheckedOffer, CoreError>> fetch_offer(UpdaterConfig config, bool installing) {
  if (config.flavour != InstallFlavour::SelfUpdating) {
    if (installing) {
      QV_WARN(kLogTarget, "refusing to install: the package manager owns this install",
              {"flavour", flavour_name(config.flavour)});
    } else {
      QV_DEBUG(kLogTarget, "skipping the update check: the package manager owns this install",
               {"flavour", flavour_name(config.flavour)});
    }
    co_return std::unexpected(package_managed());
  }
  // Nothing it fetched could be verified: it asks for nothing.
  if (config.public_key.empty()) {
    QV_DEBUG(kLogTarget, "skipping the update check: this build has no update key");
    co_return std::unexpected(no_update_key());
  }
  auto own = check_own_version(config.current_version);
  if (!own) co_return std::unexpected(std::move(own.error()));
  std::expected<ManifestOutcome, CoreError> outcome;
  auto fetch = fetch_verified_manifest(config, *own);
  outcome = co_await std::move(fetch);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return CheckedOffer{.own = *own, .outcome = std::move(*outcome)};
}

}  // namespace

asio::awaitable<std::expected<UpdateCheckResult, CoreError>> check_for_updates(std::shared_ptr<const Updater> updater,
                                                                               bool enabled) {
  if (!enabled) co_return UpdateCheckResult{};
  std::expected<CheckedOffer, CoreError> offer;
  auto fetch = fetch_offer(updater->config(), false);
  offer = co_await std::move(fetch);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  UpdateCheckResult result;
  result.current_version = semver::to_string(offer->own);
  if (auto* release = std::get_if<VerifiedRelease>(&offer->outcome)) {
    QV_INFO(kLogTarget, "update available", {"version", release->version});
    result.state = UpdateCheckResult::State::Available;
    result.update = std::move(*release);
  } else {
    result.state = UpdateCheckResult::State::UpToDate;
  }
  co_return result;
}

asio::awaitable<std::expected<std::string, CoreError>> download_bundle(UpdaterConfig config, VerifiedRelease release,
                                                                       std::shared_ptr<EventSink> sink) {
  auto executor = co_await asio::this_coro::executor;
  auto clients = build_updater_clients(executor, config);
  if (!clients) co_return std::unexpected(std::move(clients.error()));
  auto address = validate_update_url(release.url);
  if (!address) co_return std::unexpected(std::move(address.error()));

  struct Progress {
    bool started = false;
    std::uint64_t reported = 0;
  };
  auto progress = std::make_shared<Progress>();
  ProgressHook hook = [progress, sink](std::uint64_t held, std::optional<std::uint64_t> declared) {
    if (!progress->started) {
      progress->started = true;
      sink->send(InstallProgressEvent{.kind = InstallProgressEvent::Kind::Started, .content_length = declared});
      return;
    }
    if (progress_due(held, progress->reported, declared)) {
      progress->reported = held;
      InstallProgressEvent e = event_of(InstallProgressEvent::Kind::Progress);
      e.downloaded = held;
      sink->send(e);
    }
  };
  std::expected<std::string, CoreError> bytes;
  auto download = download_limited(clients->bundle_client, *address, "update bundle", kBundleLimit, std::move(hook));
  bytes = co_await std::move(download);
  co_return bytes;
}

asio::awaitable<std::expected<void, CoreError>> install_release(UpdaterConfig config, std::string version,
                                                                std::shared_ptr<EventSink> sink,
                                                                std::shared_ptr<UpdateInstaller> installer) {
  std::expected<CheckedOffer, CoreError> offer;
  auto fetch = fetch_offer(config, true);
  offer = co_await std::move(fetch);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  auto* offered = std::get_if<VerifiedRelease>(&offer->outcome);
  if (offered == nullptr) co_return std::unexpected(verification_failed("This build is already up to date."));
  VerifiedRelease release = std::move(*offered);
  if (version != release.version) {
    QV_WARN(kLogTarget, "refusing to install a version other than the verified one", {"requested", version},
            {"verified", release.version});
    co_return std::unexpected(verification_failed("The update offered has changed since it was checked. Check again."));
  }

  std::expected<std::string, CoreError> bytes;
  auto download = download_bundle(config, release, sink);
  bytes = co_await std::move(download);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  if (auto checked = verify_update_signature(config.public_key, *bytes, release.signature); !checked) {
    QV_ERROR(kLogTarget, "downloaded bundle failed signature check", {"version", release.version});
    co_return std::unexpected(verification_failed(checked.error()));
  }
  sink->send(event_of(InstallProgressEvent::Kind::Verified));
  sink->send(event_of(InstallProgressEvent::Kind::Installing));

  std::expected<void, CoreError> installed;
  auto package = std::make_shared<const std::string>(std::move(*bytes));
  auto install = installer->install(release, std::move(package));
  installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  QV_INFO(kLogTarget, "update installed; ready to relaunch", {"version", release.version});
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> install_update(std::shared_ptr<Updater> updater, bool enabled,
                                                               std::string version, std::shared_ptr<EventSink> sink,
                                                               std::shared_ptr<UpdateInstaller> installer) {
  if (!enabled) {
    co_return std::unexpected(CoreError(errors::UpdateUnavailable{
        .reason = UpdateUnavailableReason::CheckFailed, .message = "Update checks are turned off in settings."}));
  }
  std::expected<void, CoreError> installed;
  auto install = install_release(updater->config(), std::move(version), std::move(sink), std::move(installer));
  installed = co_await std::move(install);
  if (installed) updater->mark_installed();
  co_return installed;
}

std::expected<void, CoreError> relaunch_installed_update(const Updater& updater, UpdateInstaller& installer) {
  if (!updater.update_installed())
    return std::unexpected(invalid_input("update", "No installed update is waiting. Install an update first."));
  return installer.relaunch();
}

}  // namespace qv::core::updater
