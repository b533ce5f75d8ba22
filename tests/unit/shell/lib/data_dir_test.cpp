/*
 * Checks how the data directory is derived from XDG_DATA_HOME and HOME, setting both for one block
 * at a time and restoring them afterwards.
 */
#include "shell/lib/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::shell {
namespace {

// Sets or clears one variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, FollowsTheBaseDirectoryRules) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_data_dir("com.example.app").value(), "/x/data/com.example.app");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");  // ignored
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(resolve_data_dir("com.example.app").value(), "/home/u/.local/share/com.example.app");
  }
  {
    // With neither variable set there is no base to build on, so no path is returned.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(resolve_data_dir("com.example.app").has_value());
  }
}

}  // namespace
}  // namespace qv::shell
