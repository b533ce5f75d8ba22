// The Secret Service store against a real gnome-keyring-daemon on a private session bus that
// this test starts (and stops by process id). Without those programs the bus tests are skipped.

#include "platform/credstore/secret_service_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace qv::credstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// A private session bus (dbus-daemon), optionally with a keyring daemon on it.
class PrivateSession {
 public:
  PrivateSession() {
    home_ = fs::temp_directory_path() / ("qv-credstore-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "data");
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    // A bus without service activation, so that no daemon starts behind the test's back.
    const fs::path config = home_ / "bus.conf";
    FILE* conf = fopen(config.c_str(), "w");
    if (conf == nullptr) return;
    fprintf(conf,
            "<busconfig><type>session</type><listen>unix:dir=%s</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
            home_.c_str());
    fclose(conf);
    const std::string command =
        "dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, out) != nullptr) {
      address_ = line;
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    }
    if (fgets(line, sizeof line, out) != nullptr) bus_pid_ = static_cast<pid_t>(std::atoi(line));
    pclose(out);
    if (!address_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSession() {
    stop(keyring_pid_);
    // dbus-daemon forked away from us: it is not our child, so only signal it.
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  bool ok() const { return !address_.empty() && bus_pid_ > 0; }

  // Starts gnome-keyring-daemon in the foreground, unlocking a fresh login keyring.
  bool start_keyring() {
    int in[2];
    if (pipe(in) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
    const int rc = posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      keyring_pid_ = 0;
      return false;
    }
    (void)!write(in[1], "test", 4);
    close(in[1]);
    // Ready once the service name answers.
    for (int i = 0; i < 100; ++i) {
      if (std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                      "/org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1") == 0)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path home_;
  std::string address_;
  pid_t bus_pid_ = 0;
  pid_t keyring_pid_ = 0;
};

TEST(OsKeychain, WithoutASessionBusThereIsNoStore) {
  const char* saved_addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string addr = saved_addr ? saved_addr : "";
  const char* saved_rt = std::getenv("XDG_RUNTIME_DIR");
  const std::string rt = saved_rt ? saved_rt : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-qv", 1);
  OsKeychain store("Quorvane", 2s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.store_secret("acct-1", SecretBlob{}).error(), SecretStoreFailure::NoStore);
  EXPECT_EQ(store.read_secret("acct-1").error(), SecretStoreFailure::NoStore);
  EXPECT_EQ(store.delete_secret("acct-1").error(), SecretStoreFailure::NoStore);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(store.debug_form(), "OsKeychain { service: \"Quorvane\", store: not open }");
  if (!addr.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
  if (!rt.empty())
    setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(OsKeychain, AgainstGnomeKeyringOnAPrivateBus) {
  if (!have("dbus-daemon") || !have("gnome-keyring-daemon") || !have("dbus-send"))
    GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
  PrivateSession session;
  ASSERT_TRUE(session.ok());
  OsKeychain store("Quorvane", 3s);

  // A bus without a secret service: no store, answered within the time-out.
  EXPECT_EQ(store.read_secret("acct-1").error(), SecretStoreFailure::NoStore);

  // The service comes up: the next call opens a fresh handle and works.
  ASSERT_TRUE(session.start_keyring());
  auto none = store.read_secret("acct-1");
  ASSERT_TRUE(none.has_value()) << static_cast<int>(none.error());
  EXPECT_FALSE(none->has_value());

  SecretBlob blob;
  blob.accessKeyId = SecretString("AKIAIOSFODNN7EXAMPLE");
  blob.secretAccessKey = SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(store.store_secret("acct-1", blob).has_value());
  SecretBlob other;
  other.externalId = SecretString("ext-2");
  ASSERT_TRUE(store.store_secret("acct-2", other).has_value());

  auto read = store.read_secret("acct-1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, blob);

  // Replacing keeps one entry with the new record.
  SecretBlob replacement;
  replacement.accessKeyId = SecretString("AKIAREPLACEMENT0000");
  replacement.secretAccessKey = SecretString("s");
  ASSERT_TRUE(store.store_secret("acct-1", replacement).has_value());
  read = store.read_secret("acct-1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, replacement);

  // Over the size cap: refused, the old record stays.
  SecretBlob big;
  big.accessKeyId = SecretString(std::string(kMaxSecretBlobBytes, 'a'));
  EXPECT_EQ(store.store_secret("acct-1", big).error(), SecretStoreFailure::Refused);

  ASSERT_TRUE(store.delete_secret("acct-1").has_value());
  EXPECT_TRUE(store.delete_secret("acct-1").has_value());
  read = store.read_secret("acct-1");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  read = store.read_secret("acct-2");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, other);
  EXPECT_EQ(store.debug_form(), "OsKeychain { service: \"Quorvane\", store: open }");
}

}  // namespace
}  // namespace qv::credstore
