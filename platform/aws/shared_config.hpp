#pragma once
// The shared AWS config and credentials files (~/.aws/config, ~/.aws/credentials): locating,
// parsing and merging them into profiles and sso-session sections. Read only; nothing here
// writes the files. Errors and warnings name the file, the line number and the broken rule,
// never the text of the line (it may hold a secret).

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/environment.hpp"

namespace qv::aws {

using Properties = std::map<std::string, std::string>;  // key -> value as written (trimmed)

struct ConfigSection {
  std::string name;
  Properties properties;
  // A property is "set" when present and its value is not blank.
  std::optional<std::string> get(const std::string& key) const;
  bool is_set(const std::string& key) const;
};

struct SharedConfig {
  std::map<std::string, ConfigSection> profiles;      // by profile name
  std::map<std::string, ConfigSection> sso_sessions;  // [sso-session NAME] of the config file
  std::string selected_profile;                       // AWS_PROFILE, else "default"
  std::vector<std::string> warnings;                  // skipped sections, keys, unreadable files

  const ConfigSection* profile(const std::string& name) const;
  const ConfigSection* sso_session(const std::string& name) const;
};

struct SharedConfigPaths {
  std::filesystem::path config;       // AWS_CONFIG_FILE, else ~/.aws/config
  std::filesystem::path credentials;  // AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials
};

// The home folder: HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH; nothing when
// none is set.
std::optional<std::filesystem::path> home_folder(const EnvLookup& env);
// A leading "~" (alone or followed by '/') stands for the home folder.
std::filesystem::path expand_home(const std::string& path, const EnvLookup& env);
SharedConfigPaths shared_config_paths(const EnvLookup& env);

struct ConfigError {
  std::filesystem::path file;
  std::size_t line = 0;          // 1-based
  std::string rule;              // "a section header needs its closing ']'", ...
  std::string describe() const;  // "<file>: line <n>: <rule>"
};

enum class ConfigFileKind { Config, Credentials };

// Parses one file's text into `out`. Fails on a section header without ']', a property before
// the first section, a continuation line without a property before it, or a line that is
// neither a comment, a header nor "name = value". Sections and keys with names the format does
// not allow are skipped with a warning.
std::expected<void, ConfigError> parse_shared_config_text(std::string_view text, ConfigFileKind kind,
                                                          const std::filesystem::path& file, SharedConfig& out);

// Reads and merges both files (the credentials file's keys win for the same profile). A file
// that is missing, unreadable or not UTF-8 counts as empty (with a warning). Blocking: run it
// on the blocking pool.
std::expected<SharedConfig, ConfigError> load_shared_config(const SharedConfigPaths& paths, const EnvLookup& env);

// The region of the environment or a profile: AWS_REGION, else AWS_DEFAULT_REGION, else the
// profile's "region".
std::optional<std::string> configured_region(const SharedConfig& config, const std::string& profile,
                                             const EnvLookup& env);

}  // namespace qv::aws
