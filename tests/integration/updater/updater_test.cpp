// The updater against a local HTTPS server (a throwaway CA made with openssl) with signatures
// made by the minisign tool: the check, the installation with its channel messages, the
// installer bridge and the refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Releases are described by designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/updater/updater.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/updater/updater.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/update_fixtures.hpp"
#include "tests/unit/core/service/test_logging.hpp"

// Every fsync of this process passes here: while a test watches, the mode of each update file
// at the moment it is flushed is recorded; while a test holds, the first flush of an update
// file waits until the test lets it go.
namespace flushes {
std::atomic<bool> watching{false};
std::atomic<bool> holding{false};
std::mutex mutex;
std::condition_variable changed;
std::vector<unsigned> update_file_modes;  // guarded by mutex
bool held = false;                        // guarded by mutex: a flush waits
bool let_go = false;                      // guarded by mutex
}  // namespace flushes

extern "C" int fsync(int fd) {
  if (flushes::watching.load() || flushes::holding.load()) {
    char link[4096] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    struct stat st {};
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).find(".update-") != std::string_view::npos &&
        ::fstat(fd, &st) == 0) {
      std::unique_lock g(flushes::mutex);
      if (flushes::watching.load()) flushes::update_file_modes.push_back(st.st_mode & 07777);
      if (flushes::holding.exchange(false)) {
        flushes::held = true;
        flushes::changed.notify_all();
        flushes::changed.wait(g, [] { return flushes::let_go; });
      }
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace qv::core::updater {
namespace {

namespace fx = qv::test::update;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kTargetKey = "linux-x86_64";

struct RecordingSink final : EventSink {
  std::mutex m;
  std::vector<std::string> events;
  bool send(const InstallProgressEvent& e) override {
    std::lock_guard g(m);
    events.push_back(install_event_json(e));
    return true;
  }
};

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qv::testing::install_test_logger();
    dir_ = new fx::TempDir();
    server_ = new fx::Server(dir_->path);
    key_ = new fx::Key(fx::make_key(dir_->path, "release"));
    other_ = new fx::Key(fx::make_key(dir_->path, "other"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete other_;
    delete dir_;
  }
  void SetUp() override { server_->routes({}); }

  std::string endpoint() const { return server_->base() + "/latest.json"; }
  UpdaterConfig config(std::string current = "1.4.0", InstallFlavour flavour = InstallFlavour::SelfUpdating) const {
    return updater_config_for(endpoint(), key_->text(), std::move(current), flavour);
  }

  // Publishes `version` with `package` at /pkg: the manifest, its signature and the package.
  struct Release {
    std::string version = "1.5.0";
    std::string package = "new program";
    std::string file = "";           // the signed file name; default Quorvane_<version>_amd64
    std::optional<std::string> url;  // the manifest's package URL; default <base>/pkg
    bool legacy = false;
    const fx::Key* manifest_key = nullptr;  // default: the release key
    json extra = json::object();            // more manifest members
  };
  json publish(const Release& r) {
    const std::string file = r.file.empty() ? "Quorvane_" + r.version + "_amd64" : r.file;
    fx::write_file(dir_->path / "pkg.bin", r.package);
    const std::string pkg_sig = fx::sign(*key_, dir_->path, r.package, "timestamp:1\tfile:" + file, r.legacy);
    json manifest = {
        {"version", r.version},
        {"notes", "Fixes."},
        {"pub_date", "2026-01-02T03:04:05.678Z"},
        {"platforms",
         {{std::string(kTargetKey), {{"url", r.url.value_or(server_->base() + "/pkg")}, {"signature", pkg_sig}}}}}};
    manifest.update(r.extra);
    const std::string text = manifest.dump();
    publish_manifest(text, r.manifest_key ? *r.manifest_key : *key_);
    server_->route("/pkg", {{"body_file", (dir_->path / "pkg.bin").string()}});
    return manifest;
  }
  void publish_manifest(const std::string& text, const fx::Key& key) {
    fx::write_file(dir_->path / "latest.json", text);
    fx::write_file(dir_->path / "latest.json.sig", fx::sign(key, dir_->path, text, "manifest"));
    server_->route("/latest.json", {{"body_file", (dir_->path / "latest.json").string()}});
    server_->route("/latest.json.sig", {{"body_file", (dir_->path / "latest.json.sig").string()}});
  }

  std::expected<UpdateCheckResult, CoreError> check(UpdaterConfig c, bool enabled = true) {
    auto updater = std::make_shared<const Updater>(std::move(c));
    return runtime_.block_on(check_for_updates(updater, enabled));
  }

  static CoreError unavailable(std::string m) {
    return errors::UpdateUnavailable{.reason = UpdateUnavailableReason::CheckFailed, .message = std::move(m)};
  }
  static CoreError failed(std::string m) { return errors::UpdateVerificationFailed{.message = std::move(m)}; }

  rt::Runtime runtime_;
  static inline fx::TempDir* dir_ = nullptr;
  static inline fx::Server* server_ = nullptr;
  static inline fx::Key* key_ = nullptr;
  static inline fx::Key* other_ = nullptr;
};

TEST_F(Updates, CheckAnswersAvailableUpToDateAndDisabled) {
  publish({});
  auto available = check(config());
  ASSERT_TRUE(available) << to_json_text(available.error());
  EXPECT_EQ(update_check_json(*available),
            R"({"state":"Available","currentVersion":"1.4.0","update":{"version":"1.5.0","notes":"Fixes.",)"
            R"("publishedAt":1767323045678,"requiresKeychainReauth":false}})");
  const auto requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2]["path"], "/latest.json");
  EXPECT_EQ(requests.back()["path"], "/latest.json.sig");
  EXPECT_EQ(requests.back()["headers"]["User-Agent"], "Quorvane/1.4.0");

  auto same = check(config("1.5.0"));
  ASSERT_TRUE(same);
  EXPECT_EQ(update_check_json(*same), R"({"state":"UpToDate","currentVersion":"1.5.0"})");

  const std::size_t before = server_->requests().size();
  EXPECT_EQ(update_check_json(*check(config("not a version"), false)), R"({"state":"Disabled"})");
  EXPECT_EQ(check(config("not a version", InstallFlavour::Rpm)).error().kind(), ErrorKind::UpdateUnavailable);
  EXPECT_EQ(server_->requests().size(), before) << "neither contacts the server";
}

// A build without an update key could verify nothing it fetched: it asks the server nothing,
// neither for a check nor for an installation, and says why.
TEST_F(Updates, ABuildWithoutAnUpdateKeyMakesNoRequest) {
  publish({});
  const std::size_t before = server_->requests().size();
  auto keyless = [&] { return updater_config_for(endpoint(), "  ", "1.4.0", InstallFlavour::SelfUpdating); };
  auto checked = check(keyless());
  ASSERT_FALSE(checked);
  EXPECT_EQ(to_json_text(checked.error()),
            R"({"kind":"UpdateUnavailable","reason":"NoUpdateKey","message":"This copy of Quorvane does not update )"
            R"(itself: it was built without the key that verifies updates."})");
  auto updater = std::make_shared<Updater>(keyless());
  auto installed = runtime_.block_on(install_update(updater, true, "1.5.0", nullptr, nullptr));
  ASSERT_FALSE(installed);
  EXPECT_EQ(to_json_text(installed.error()), to_json_text(checked.error()));
  EXPECT_EQ(server_->requests().size(), before) << "a keyless build contacts the server";
}

TEST_F(Updates, ManifestRefusals) {
  struct Case {
    std::string name;
    std::string current;
    Release release;
    std::optional<CoreError> expected;  // none: UpToDate
  };
  const std::vector<Case> cases = {
      {"downgrade",
       "1.4.0",
       {.version = "1.3.9"},
       failed("The update server offered an older version than the one installed.")},
      {"build metadata downgrade",
       "1.4.0+10",
       {.version = "1.4.0+2"},
       failed("The update server offered an older version than the one installed.")},
      {"rc below release",
       "1.4.0",
       {.version = "1.4.0-rc.1"},
       failed("The update server offered an older version than the one installed.")},
      {"pre-release to stable", "1.4.0", {.version = "1.5.0-beta.1"}, std::nullopt},
      {"other key", "1.4.0", {.manifest_key = other_}, failed("The signature does not match the downloaded bytes.")},
      {"legacy package signature", "1.4.0", {.legacy = true}, CoreError(errors::Internal{.message = "available"})},
      {"wrong release in file name",
       "1.4.0",
       {.file = "Quorvane_1.5.01_amd64"},
       failed("The update's signature was made for a different release.")},
      {"plain http package", "1.4.0", {.url = "http://127.0.0.1/pkg"}, failed("Updates are only accepted over HTTPS.")},
      {"no platform",
       "1.4.0",
       {.extra = {{"platforms", json::object()}}},
       unavailable("Version 1.5.0 has no download for this platform.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release);
    auto r = check(config(c.current));
    if (c.expected && c.expected->kind() == ErrorKind::Internal) {
      ASSERT_TRUE(r) << to_json_text(r.error());
      EXPECT_EQ(r->state, UpdateCheckResult::State::Available);
    } else if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected) << to_json_text(r.error());
    } else {
      ASSERT_TRUE(r) << to_json_text(r.error());
      EXPECT_EQ(r->state, UpdateCheckResult::State::UpToDate);
    }
  }
}

TEST_F(Updates, ManifestBytesSizesAndTransport) {
  // Changed after signing, by one trailing newline: never parsed.
  publish({});
  fx::write_file(dir_->path / "latest.json", fx::read_file(dir_->path / "latest.json") + "\n");
  EXPECT_EQ(check(config()).error(), failed("The signature does not match the downloaded bytes."));

  // Exactly 64 KiB is read, one byte more is refused, declared or not.
  json manifest = publish({});
  std::string text = manifest.dump();
  text.append(65536 - text.size(), ' ');
  publish_manifest(text, *key_);
  EXPECT_TRUE(check(config())) << "65536 bytes pass";
  publish_manifest(text + " ", *key_);
  EXPECT_EQ(check(config()).error(), unavailable("The update manifest is larger than this app will accept."));
  server_->route("/latest.json", {{"body_file", (dir_->path / "latest.json").string()}, {"length", "none"}});
  EXPECT_EQ(check(config()).error(), unavailable("The update manifest is larger than this app will accept."));
  // A declared length over the limit is refused before the body: the server declares it, sends nothing.
  server_->route("/latest.json", {{"body", ""}, {"length", 1 << 20}, {"send", 0}});
  EXPECT_EQ(check(config()).error(), unavailable("The update manifest is larger than this app will accept."));

  // The signature file: too large, or missing.
  publish({});
  fx::write_file(dir_->path / "big.sig", std::string(65537, 'A'));
  server_->route("/latest.json.sig", {{"body_file", (dir_->path / "big.sig").string()}});
  EXPECT_EQ(check(config()).error(), failed("The update could not be verified: its signature is missing."));
  server_->route("/latest.json.sig", {{"status", 404}});
  EXPECT_EQ(check(config()).error(), failed("The update could not be verified: its signature is missing."));
  server_->route("/latest.json", {{"status", 404}});
  EXPECT_EQ(check(config()).error(), unavailable("The update server returned HTTP 404 for the update manifest."));
}

TEST_F(Updates, ManifestRedirectsStayOnTheHostWithinTwoHops) {
  publish({});
  const std::string base = server_->base();
  server_->route("/a", {{"status", 302}, {"location", "/b"}});
  server_->route("/b", {{"status", 301}, {"location", base + "/latest.json"}});
  auto two = check(updater_config_for(base + "/a", key_->text(), "1.4.0", InstallFlavour::SelfUpdating));
  // Two redirects are followed; the signature is then looked for beside the configured address.
  server_->route("/a.sig", {{"body_file", (dir_->path / "latest.json.sig").string()}});
  two = check(updater_config_for(base + "/a", key_->text(), "1.4.0", InstallFlavour::SelfUpdating));
  ASSERT_TRUE(two) << to_json_text(two.error());

  server_->route("/c", {{"status", 302}, {"location", "/a"}});
  ::testing::internal::CaptureStderr();
  auto three = check(updater_config_for(base + "/c", key_->text(), "1.4.0", InstallFlavour::SelfUpdating));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(three.error(), unavailable("Could not reach the update server (update manifest)."));
  EXPECT_NE(log.find("too many redirects"), std::string::npos) << log;

  server_->route("/latest.json", {{"status", 307}, {"location", server_->base("localhost") + "/latest.json"}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check(config()).error(), unavailable("Could not reach the update server (update manifest)."));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("redirected to another host"), std::string::npos) << log;

  server_->route("/latest.json", {{"status", 302}, {"location", "http://127.0.0.1:1/latest.json"}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check(config()).error(), unavailable("Could not reach the update server (update manifest)."));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("redirected to a non-HTTPS URL"), std::string::npos) << log;
}

TEST_F(Updates, ManifestRedirectGoesToTheHostItWasCheckedOn) {
  // A backslash ends the host in a https address; the text written after it is the path, and
  // the request goes to the host that the same-host rule compared.
  publish({});
  const std::string port = std::to_string(server_->port());
  const std::string path = "/@localhost:" + port + "/latest.json";
  server_->route("/start.json", {{"status", 302},
                                 {"location", "https://127.0.0.1:" + port + "\\@localhost:" + port + "/latest.json"}});
  server_->route(path, {{"body_file", (dir_->path / "latest.json").string()}});
  server_->route("/start.json.sig", {{"body_file", (dir_->path / "latest.json.sig").string()}});
  const std::size_t before = server_->requests().size();
  auto r =
      check(updater_config_for(server_->base() + "/start.json", key_->text(), "1.4.0", InstallFlavour::SelfUpdating));
  ASSERT_TRUE(r) << to_json_text(r.error());
  const auto log = server_->requests();
  bool followed = false;
  for (std::size_t i = before; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["headers"].value("Host", ""), "127.0.0.1:" + port) << log[i].dump();
    if (log[i]["path"] == path) followed = true;
  }
  EXPECT_TRUE(followed);
}

// ---- installation ----

class Installs : public Updates {
 protected:
  void SetUp() override {
    Updates::SetUp();
    program_dir_ = dir_->path / ("app-" + std::to_string(++count_));
    std::filesystem::create_directories(program_dir_);
    program_ = program_dir_ / "quorvane";
    fx::write_file(program_, "old program");
    ::chmod(program_.c_str(), 0751);
  }
  void TearDown() override { ::chmod(program_dir_.c_str(), 0700); }

  shell::UpdaterAppHandle handle(std::vector<std::pair<std::string, std::string>> headers = {}) {
    desktop::UpdaterPluginConfig c;
    c.endpoint = endpoint();
    c.pubkey = key_->text();
    c.target = std::string(kTargetKey);
    c.current_version = "1.4.0";
    c.user_agent = "Quorvane/1.4.0";
    c.headers = std::move(headers);
    c.program = program_;
    return shell::UpdaterAppHandle{std::make_shared<const desktop::UpdaterPlugin>(c), [this] {
                                     ++restarts_;
                                     return true;
                                   }};
  }

  // The shell's installer, with a hook that runs before its plug-in checks the server.
  struct Installer final : UpdateInstaller {
    shell::ShellUpdateInstaller inner;
    std::function<void()> before;
    explicit Installer(shell::UpdaterAppHandle h) : inner(std::move(h)) {}
    boost::asio::awaitable<std::expected<void, CoreError>> install(VerifiedRelease r,
                                                                   std::shared_ptr<const std::string> b) override {
      if (before) before();
      std::expected<void, CoreError> out;
      auto run = inner.install(std::move(r), std::move(b));
      out = co_await std::move(run);
      co_return out;
    }
    std::expected<void, CoreError> relaunch() override { return inner.relaunch(); }
  };

  std::expected<void, CoreError> install(std::string version, std::shared_ptr<Installer> installer,
                                         std::shared_ptr<RecordingSink> sink) {
    return runtime_.block_on(install_update(updater_, true, std::move(version), sink, installer));
  }

  std::shared_ptr<Updater> updater_ = std::make_shared<Updater>(config());
  std::filesystem::path program_dir_;
  std::filesystem::path program_;
  int restarts_ = 0;
  static inline int count_ = 0;
};

TEST_F(Installs, ReplacesTheProgramWithProgressMessages) {
  std::string package(1200000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  publish({.package = package});
  auto sink = std::make_shared<RecordingSink>();
  auto installer = std::make_shared<Installer>(handle());
  auto r = install("1.5.0", installer, sink);
  ASSERT_TRUE(r) << to_json_text(r.error());
  // Started, Progress after every 512 KiB of growth (one large chunk gives one message) and at
  // the declared length, then Verified and Installing.
  ASSERT_GE(sink->events.size(), 5u);
  EXPECT_EQ(sink->events.front(), R"({"event":"Started","contentLength":1200000})");
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 2 < sink->events.size(); ++i) {
    auto e = json::parse(sink->events[i]);
    ASSERT_EQ(e["event"], "Progress") << sink->events[i];
    const auto n = e["downloaded"].get<std::uint64_t>();
    EXPECT_TRUE(n - last >= 524288 || n == 1200000) << n;
    last = n;
  }
  EXPECT_EQ(last, 1200000u);
  EXPECT_EQ(sink->events[sink->events.size() - 2], R"({"event":"Verified"})");
  EXPECT_EQ(sink->events.back(), R"({"event":"Installing"})");
  EXPECT_EQ(fx::read_file(program_), package);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(updater_->update_installed());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), 1) << "no temporary file left";

  // Relaunch: asks the framework to restart (the handle's restart here) and does not return;
  // the refusal before any installation is checked in RelaunchNeedsAnInstalledUpdate.
}

TEST_F(Installs, UndeclaredLengthReportsEvery512KiB) {
  std::string package(1100000, 'p');
  publish({.package = package});
  server_->route("/pkg", {{"body_file", (dir_->path / "pkg.bin").string()}, {"length", "none"}});
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(install("1.5.0", std::make_shared<Installer>(handle()), sink));
  ASSERT_GE(sink->events.size(), 4u);
  EXPECT_EQ(sink->events.front(), R"({"event":"Started","contentLength":null})");
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 2 < sink->events.size(); ++i) {
    auto e = json::parse(sink->events[i]);
    ASSERT_EQ(e["event"], "Progress");
    EXPECT_GE(e["downloaded"].get<std::uint64_t>() - last, 524288u);
    last = e["downloaded"].get<std::uint64_t>();
  }
  EXPECT_LE(last, 1100000u);
  // Whether the last bytes get a report of their own depends on how they arrive; the rule itself
  // is shown on its own inputs in InstallProgress.ReportsEveryStepAndTheDeclaredEnd.
}

TEST(InstallProgress, ReportsEveryStepAndTheDeclaredEnd) {
  struct Case {
    const char* name;
    std::uint64_t held;
    std::uint64_t reported;
    std::optional<std::uint64_t> declared;
    bool due;
  };
  const std::vector<Case> cases = {
      {"a full step", kProgressStep, 0, std::nullopt, true},
      {"more than a step", 3 * kProgressStep + 7, 2 * kProgressStep, std::nullopt, true},
      {"short of a step", kProgressStep - 1, 0, std::nullopt, false},
      {"the undeclared end short of a step", 1100000, 2 * kProgressStep, std::nullopt, false},
      {"the declared end short of a step", 1200000, 2 * kProgressStep, 1200000, true},
      {"short of the declared end", 1199999, 2 * kProgressStep, 1200000, false},
      {"the declared end already reported", 1200000, 1200000, 1200000, false},
      {"nothing new", 5, 5, std::nullopt, false},
      {"an empty declared package", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_due(c.held, c.reported, c.declared), c.due);
  }
}

TEST_F(Installs, PackageFaultsInstallNothing) {
  struct Case {
    std::string name;
    json route;  // for /pkg, with the package file as its body
    CoreError expected;
  };
  const std::string file = (dir_->path / "pkg.bin").string();
  const std::vector<Case> cases = {
      {"cut short", {{"body_file", file}, {"send", 1000}}, unavailable("The update bundle download was interrupted.")},
      {"longer than declared",
       {{"body_file", file}, {"length", 1000}},
       failed("The signature does not match the downloaded bytes.")},
      {"plain http redirect",
       {{"status", 302}, {"location", "http://127.0.0.1:1/pkg"}},
       unavailable("Could not reach the update server (update bundle).")},
      {"missing", {{"status", 404}}, unavailable("The update server returned HTTP 404 for the update bundle.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish({.package = std::string(5000, 'z')});
    server_->route("/pkg", c.route);
    auto sink = std::make_shared<RecordingSink>();
    auto r = install("1.5.0", std::make_shared<Installer>(handle()), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << to_json_text(r.error());
    EXPECT_EQ(fx::read_file(program_), "old program");
    for (const auto& e : sink->events) EXPECT_EQ(e.find("Verified"), std::string::npos);
  }
  EXPECT_FALSE(updater_->update_installed());
}

TEST_F(Installs, DeclaredLengthOverTheLimitIsRefusedBeforeAnyMessage) {
  publish({});
  auto clients = runtime_.block_on([]() -> boost::asio::awaitable<UpdaterClients> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return *build_updater_clients(
        ex, updater_config_for("https://x/latest.json", "", "1.0.0", InstallFlavour::SelfUpdating));
  }());
  int calls = 0;
  auto address = *validate_update_url(server_->base() + "/pkg");
  auto r = runtime_.block_on(download_limited(clients.bundle_client, address, "update bundle", 10,
                                              [&calls](std::uint64_t, std::optional<std::uint64_t>) { ++calls; }));
  EXPECT_EQ(r.error(), unavailable("The update bundle is larger than this app will accept."));
  EXPECT_EQ(calls, 0);
  server_->route("/pkg", {{"body_file", (dir_->path / "pkg.bin").string()}, {"length", "none"}});
  r = runtime_.block_on(download_limited(clients.bundle_client, address, "update bundle", 10, {}));
  EXPECT_EQ(r.error(), unavailable("The update bundle is larger than this app will accept."));
  r = runtime_.block_on(download_limited(clients.bundle_client, address, "update bundle", 11, {}));
  ASSERT_TRUE(r) << "a body of exactly the limit passes";
  EXPECT_EQ(*r, "new program");
}

TEST_F(Installs, RequestedVersionMustBeTheVerifiedOne) {
  publish({.version = "1.4.1"});
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(install("1.4.0", std::make_shared<Installer>(handle()), sink).error(),
            failed("The update offered has changed since it was checked. Check again."));
  publish({.version = "1.4.0"});
  EXPECT_EQ(install("1.4.0", std::make_shared<Installer>(handle()), sink).error(),
            failed("This build is already up to date."));
  EXPECT_TRUE(sink->events.empty());
  updater_ = std::make_shared<Updater>(config("1.4.0", InstallFlavour::Deb));
  EXPECT_EQ(install("1.5.0", std::make_shared<Installer>(handle()), sink).error().kind(), ErrorKind::UpdateUnavailable);
  EXPECT_EQ(
      runtime_.block_on(install_update(updater_, false, "1.5.0", sink, std::make_shared<Installer>(handle()))).error(),
      unavailable("Update checks are turned off in settings."));
}

TEST_F(Installs, BridgeInstallsOnlyTheVerifiedRelease) {
  struct Case {
    std::string name;
    std::function<void()> change;  // what the server lists when the plug-in looks
    CoreError expected;
    std::string line;  // expected on standard error; empty: none
  };
  const std::string base = server_->base();
  const std::vector<Case> cases = {
      {"newer release", [&] { publish({.version = "1.6.0"}); },
       failed("The update offered has changed since it was verified. Check again."),
       "updater: refusing install, plugin release 1.6.0 does not match the verified 1.5.0"},
      {"other url", [&] { publish({.url = base + "/pkg?v=2"}); },
       failed("The update offered has changed since it was verified. Check again."),
       "updater: refusing install, plugin release 1.5.0 does not match the verified 1.5.0"},
      {"other signature", [&] { publish({.legacy = true}); },
       failed("The update offered has changed since it was verified. Check again."),
       "updater: refusing install, plugin release 1.5.0 does not match the verified 1.5.0"},
      {"no release",
       [&] {
         publish({.extra = {{"platforms", json::object()}}});
       },
       failed("The update server no longer offers this release."), ""},
      {"presigned redirect to plain http",
       [&] {
         server_->route("/latest.json", {{"status", 302},
                                         {"location",
                                          "http://127.0.0.1:1/pkg?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                                          "X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20260101%2Fus-east-1&"
                                          "X-Amz-Signature=0123456789abcdef0123456789abcdef"}});
       },
       unavailable("Could not confirm the update before installing."), "updater: plugin check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish({});
    auto installer = std::make_shared<Installer>(handle());
    installer->before = c.change;
    ::testing::internal::CaptureStderr();
    auto r = install("1.5.0", installer, std::make_shared<RecordingSink>());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << to_json_text(r.error());
    EXPECT_EQ(fx::read_file(program_), "old program");
    if (c.line.empty()) {
      EXPECT_EQ(err.find("updater: "), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("0123456789abcdef0123456789abcdef"), std::string::npos) << "signature redacted: " << err;
    EXPECT_EQ(err.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << "credential redacted: " << err;
  }
}

TEST_F(Installs, NonCanonicalPackageUrlIsRefused) {
  publish({.url = "HTTPS://127.0.0.1:" + std::to_string(server_->port()) + "/pkg"});
  auto r = install("1.5.0", std::make_shared<Installer>(handle()), std::make_shared<RecordingSink>());
  EXPECT_EQ(r.error(), failed("The update offered has changed since it was verified. Check again."));
  EXPECT_EQ(fx::read_file(program_), "old program");
}

TEST_F(Installs, PluginCheckSendsNoExtraHeaders) {
  publish({});
  auto installer = std::make_shared<Installer>(handle({{"X-Extra", "1"}}));
  ASSERT_TRUE(install("1.5.0", installer, std::make_shared<RecordingSink>()));
  for (const auto& req : server_->requests()) EXPECT_FALSE(req["headers"].contains("X-Extra"));
}

TEST_F(Installs, UnwritableFolderIsRefusedWithNothingChanged) {
  publish({});
  ::chmod(program_dir_.c_str(), 0500);
  qv::test::Unprivileged user(dir_->path);
  ASSERT_NE(::access(program_dir_.c_str(), W_OK), 0) << "the folder must be unwritable to this user";
  ::testing::internal::CaptureStderr();
  auto r = install("1.5.0", std::make_shared<Installer>(handle()), std::make_shared<RecordingSink>());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), CoreError(errors::Internal{.message = "The update could not be installed."}));
  EXPECT_NE(err.find("updater: install failed: the folder " + program_dir_.string() + " is not writable"),
            std::string::npos)
      << err;
  EXPECT_EQ(fx::read_file(program_), "old program");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), 1);
  EXPECT_FALSE(updater_->update_installed());
}

TEST_F(Installs, OverlappingInstallsEachWriteAFileOfTheirOwn) {
  // Two installations at once in one process: each call's file is its own, so the program is
  // always one whole package with the program's mode, and each call reports what it did.
  auto built = handle().plugin->builder().build();
  ASSERT_TRUE(built) << built.error();
  auto updater = std::make_shared<desktop::PluginUpdater>(std::move(*built));
  auto first = std::make_shared<const std::string>(4 << 20, 'a');
  auto second = std::make_shared<const std::string>(3 << 20, 'b');
  auto run =
      [updater](std::shared_ptr<const std::string> bytes) -> boost::asio::awaitable<std::expected<void, std::string>> {
    std::expected<void, std::string> out;
    auto install = updater->install(std::move(bytes));
    out = co_await std::move(install);
    co_return out;
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::expected<void, std::string> a, b;
    std::thread other([&] { b = runtime_.block_on(run(second)); });
    a = runtime_.block_on(run(first));
    other.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const std::string now = fx::read_file(program_);
    EXPECT_TRUE(now == *first || now == *second) << "a package of " << now.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), 1) << "no update file left";
  }
}

TEST_F(Installs, AnInstallWaitingForItsTurnHoldsNoThreadAndCanBeCancelled) {
  // The first installation is held in the flush of its file; meanwhile a second waits for its
  // turn. The runtime's other work goes on (a ticking task on its two workers), the second one
  // ends as cancelled when it is aborted, and the turn passes on once the first has finished.
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  auto built = handle().plugin->builder().build();
  ASSERT_TRUE(built) << built.error();
  auto updater = std::make_shared<desktop::PluginUpdater>(std::move(*built));
  auto run = [updater](std::string text) -> boost::asio::awaitable<std::expected<void, std::string>> {
    std::expected<void, std::string> out;
    auto install = updater->install(std::make_shared<const std::string>(std::move(text)));
    out = co_await std::move(install);
    co_return out;
  };
  {
    std::lock_guard g(flushes::mutex);
    flushes::held = false;
    flushes::let_go = false;
  }
  flushes::holding = true;
  auto let_go = [] {
    flushes::holding = false;
    std::lock_guard g(flushes::mutex);
    flushes::let_go = true;
    flushes::changed.notify_all();
  };
  auto first = runtime.spawn(run("first package"));
  {
    std::unique_lock g(flushes::mutex);
    ASSERT_TRUE(flushes::changed.wait_for(g, 60s, [] { return flushes::held; }))
        << "the first install reached its flush";
  }
  auto second = runtime.spawn(run("second package"));

  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto ticker = runtime.spawn([](std::shared_ptr<std::atomic<int>> n) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await rt::sleep_for(1ms);
      n->fetch_add(1);
    }
  }(ticks));
  // Ticks counted while both installs are in progress; the bound is only there so that a
  // stalled runtime fails the test instead of hanging it.
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (ticks->load() < 100 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  const int counted = ticks->load();
  const bool second_was_waiting = !second.is_finished();
  second.abort();
  std::optional<rt::JoinResult<std::expected<void, std::string>>> cancelled;
  if (counted >= 100) cancelled = runtime.block_on(second.join());
  let_go();
  EXPECT_GE(counted, 100) << "the runtime went on while one install wrote and another waited";
  EXPECT_TRUE(second_was_waiting) << "the second install waited for the first";
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->has_value()) << "the waiting install ended with a result";
  EXPECT_TRUE(cancelled->error().is_cancelled()) << cancelled->error().message;

  auto finished = runtime.block_on(first.join());
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_TRUE(*finished) << finished->error();
  EXPECT_EQ(fx::read_file(program_), "first package");
  // The cancelled one gave its place back: the next installation gets its turn.
  auto third = runtime.block_on(run("third package"));
  EXPECT_TRUE(third) << third.error();
  EXPECT_EQ(fx::read_file(program_), "third package");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), 1) << "no update file left";
  ticker.abort();
}

TEST_F(Installs, AnInstallCancelledWhileItWritesAnswersWhatItDid) {
  // The installation is cancelled while its new program is being flushed: the writing goes on to
  // its end and puts the new program in place, so the answer is the installation (the update is
  // ready to relaunch), not a cancel; and the turn is free again afterwards.
  const std::string package(2 << 20, 'n');
  publish({.package = package});
  {
    std::lock_guard g(flushes::mutex);
    flushes::held = false;
    flushes::let_go = false;
  }
  flushes::holding = true;
  auto sink = std::make_shared<RecordingSink>();
  auto installing =
      runtime_.spawn(install_update(updater_, true, "1.5.0", sink, std::make_shared<Installer>(handle())));
  bool held = false;
  {
    std::unique_lock g(flushes::mutex);
    held = flushes::changed.wait_for(g, 60s, [] { return flushes::held; });
  }
  installing.abort();
  // The cancel reaches the waiting install before the flush is let go.
  std::this_thread::sleep_for(50ms);
  flushes::holding = false;
  {
    std::lock_guard g(flushes::mutex);
    flushes::let_go = true;
    flushes::changed.notify_all();
  }
  ASSERT_TRUE(held) << "the install reached the flush of its new program";
  auto ended = runtime_.block_on(installing.join());
  ASSERT_TRUE(ended.has_value()) << "answered " << ended.error().message << " after installing";
  ASSERT_TRUE(*ended) << to_json_text(ended->error());
  EXPECT_EQ(fx::read_file(program_), package);
  EXPECT_TRUE(updater_->update_installed());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), 1) << "no update file left";

  auto again = install("1.5.0", std::make_shared<Installer>(handle()), std::make_shared<RecordingSink>());
  EXPECT_TRUE(again) << to_json_text(again.error());
}

TEST_F(Installs, TheFlushOfTheNewProgramCoversItsMode) {
  publish({});
  {
    std::lock_guard g(flushes::mutex);
    flushes::update_file_modes.clear();
  }
  flushes::watching = true;
  auto r = install("1.5.0", std::make_shared<Installer>(handle()), std::make_shared<RecordingSink>());
  flushes::watching = false;
  ASSERT_TRUE(r) << to_json_text(r.error());
  std::lock_guard g(flushes::mutex);
  ASSERT_FALSE(flushes::update_file_modes.empty()) << "the new program is flushed before it replaces the old one";
  for (unsigned mode : flushes::update_file_modes) EXPECT_EQ(mode, 0751u);
}

TEST_F(Installs, StartRemovesTheUpdateFilesOfEndedInstallations) {
  // A process that has ended: its files are stale.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale = {".quorvane.update-" + dead, ".quorvane.update-" + dead + "-00112233aabbccdd",
                                          ".quorvane.update-" + self + "-0123456789abcdef"};
  // A running process's file, names that are not update files, another program's file.
  const std::vector<std::string> kept = {".quorvane.update-1-0123456789abcdef", ".quorvane.update-notes",
                                         ".quorvane.updated-" + dead, ".other.update-" + dead,
                                         "quorvane.update-" + dead};
  for (const auto& name : stale) fx::write_file(program_dir_ / name, "half a program");
  for (const auto& name : kept) fx::write_file(program_dir_ / name, "something else");
  publish({});
  auto r = install("1.5.0", std::make_shared<Installer>(handle()), std::make_shared<RecordingSink>());
  ASSERT_TRUE(r) << to_json_text(r.error());
  EXPECT_EQ(fx::read_file(program_), "new program");
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(program_dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(fx::read_file(program_dir_ / name), "something else") << name;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program_dir_), {}), static_cast<long>(kept.size() + 1));
}

TEST_F(Installs, RelaunchNeedsAnInstalledUpdate) {
  Installer installer(handle());
  auto r = relaunch_installed_update(*updater_, installer);
  EXPECT_EQ(r.error(), invalid_input("update", "No installed update is waiting. Install an update first."));
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace qv::core::updater
