/*
 * Loads the AWS config and credentials files into one SharedConfig and answers lookups for
 * profiles, the home folder and the region. load_shared_config() finds each file's bytes, checks
 * them and hands them to parse_shared_config_text(), which collects sections per file and merges
 * them into the shared result at its end. The config file must be parsed before the credentials
 * file, because later values replace earlier ones property by property. Broken syntax ends the
 * load with a ConfigError, while bad names and unreadable files only add warnings. Environment
 * values come in through the EnvLookup argument.
 */
#include "platform/aws/shared_config.hpp"

#include "platform/aws/utf8.hpp"

#include <fstream>
#include <sstream>

namespace qv::aws {
namespace {

// True for empty text too. The range from '\t' to '\r' covers tab, newline, vertical tab, form
// feed and carriage return.
bool is_blank(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
  return true;
}

// The result is a view into the caller's text and must not outlive it. A '\r' is taken off the end
// only, where CRLF files leave one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Names of sections and keys the format allows.
bool valid_name(std::string_view n) {
  // An empty name arises from a line such as "= x". Blanks inside a name are refused as well, so
  // "[profile my dev]" is skipped with a warning.
  if (n.empty()) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '/' || c == '.' || c == '%' || c == '@' || c == ':' || c == '+'))
      return false;
  return true;
}

std::string file_label(const std::filesystem::path& p) { return p.string(); }

}  // namespace

std::optional<std::string> ConfigSection::get(const std::string& key) const {
  auto it = properties.find(key);
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

// Differs from get() for blank values: after "region =" get() returns an empty string while
// is_set() is false. Ask this first where blank should mean not configured.
bool ConfigSection::is_set(const std::string& key) const {
  auto it = properties.find(key);
  return it != properties.end() && !is_blank(it->second);
}

// The pointer leads into this SharedConfig and must not outlive it; an unknown name gives nullptr.
const ConfigSection* SharedConfig::profile(const std::string& name) const {
  auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

const ConfigSection* SharedConfig::sso_session(const std::string& name) const {
  auto it = sso_sessions.find(name);
  return it == sso_sessions.end() ? nullptr : &it->second;
}

std::string ConfigError::describe() const { return file_label(file) + ": line " + std::to_string(line) + ": " + rule; }

std::optional<std::filesystem::path> home_folder(const EnvLookup& env) {
  if (auto h = env("HOME")) return std::filesystem::path(*h);
  if (auto h = env("USERPROFILE")) return std::filesystem::path(*h);
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  // These two variables are halves of one path, such as "C:" and "\Users\me", so they are joined
  // as text, and one without the other is of no use.
  if (drive && path) return std::filesystem::path(*drive + *path);
  return std::nullopt;
}

std::filesystem::path expand_home(const std::string& path, const EnvLookup& env) {
  // Only the caller's own home is expanded; "~bob/x" stays as written.
  if (path == "~" || path.starts_with("~/")) {
    // Up to two characters means "~" or "~/", which is the home folder itself. Otherwise both
    // characters go: "~/.aws/config" appends ".aws/config". A slash left in front would make the
    // right side absolute and discard the home folder. With no home known, the path keeps its "~".
    if (auto home = home_folder(env)) return path.size() <= 2 ? *home : *home / path.substr(2);
  }
  return std::filesystem::path(path);
}

SharedConfigPaths shared_config_paths(const EnvLookup& env) {
  SharedConfigPaths p;
  // The expansion applies to the variable's value as well as to the default, so AWS_CONFIG_FILE
  // may itself begin with "~/".
  p.config = expand_home(env("AWS_CONFIG_FILE").value_or("~/.aws/config"), env);
  p.credentials = expand_home(env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), env);
  return p;
}

// Works line by line: a header chooses the target section, and the properties below go there until
// the next header. Errors return before the merge at the end, so a failing file adds no profiles
// or sessions to out, though warnings already recorded stay there.
std::expected<void, ConfigError> parse_shared_config_text(std::string_view text, ConfigFileKind kind,
                                                          const std::filesystem::path& file, SharedConfig& out) {
  // None holds until the first header. Skipped means a header was read but its section is not
  // kept: its lines are still checked for syntax, then dropped.
  enum class Target { None, Skipped, Profile, SsoSession };
  Target target = Target::None;
  std::string section;
  std::string last_key;  // for indented continuation lines
  bool saw_section = false;
  // For the config file: "[default]" loses against "[profile default]" in the same file.
  bool profile_default_seen = false;
  bool bare_default_seen = false;
  std::map<std::string, ConfigSection> file_profiles, file_sessions;
  // Kept apart from file_profiles because a [profile default] further down may still overrule it;
  // the choice is made after the last line.
  ConfigSection bare_default{"default", {}};

  auto warn = [&](std::size_t line, std::string_view rule) {
    out.warnings.push_back(file_label(file) + ": line " + std::to_string(line) + ": " + std::string(rule));
  };
  auto fail = [&](std::size_t line, std::string rule) {
    return std::unexpected(ConfigError{file, line, std::move(rule)});
  };

  std::size_t line_no = 0;
  std::size_t pos = 0;
  bool current_is_bare_default = false;
  // Equality is allowed so that text ending in a newline gets one last, empty line, which is
  // skipped as blank.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    // Comments are recognised only as whole lines. A '#' after a value belongs to it: "a = b # c"
    // stores "b # c".
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      if (end == text.size()) break;
      continue;
    }
    // Tests raw, because trim() has already removed the indentation from line.
    const bool indented = raw.front() == ' ' || raw.front() == '\t';

    if (!indented && line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return fail(line_no, "a section header needs its closing ']'");
      const std::string_view after = trim(line.substr(close + 1));
      if (!after.empty() && after.front() != '#' && after.front() != ';')
        return fail(line_no, "nothing but a comment may follow a section header");
      saw_section = true;
      // Without this, an indented line right after the header would attach to the last key of the
      // section before; now it is an error.
      last_key.clear();
      std::string_view inner = trim(line.substr(1, close - 1));
      // Starts out as skipped, so the branches below that reject a name need only warn, and
      // accepted ones set the target.
      target = Target::Skipped;
      current_is_bare_default = false;
      if (kind == ConfigFileKind::Credentials) {
        if (inner.starts_with("profile ") || inner.starts_with("profile\t")) {
          warn(line_no, "a credentials-file section name must not begin with \"profile\"; section skipped");
        } else if (!valid_name(inner)) {
          warn(line_no, "invalid section name; section skipped");
        } else {
          target = Target::Profile;
          section = std::string(inner);
          // Creates the entry at once, so a section without properties still exists. A repeated
          // header returns to the same entry, where later values replace earlier ones.
          file_profiles[section].name = section;
        }
      } else {
        if (inner == "default") {
          target = Target::Profile;
          section = "default";
          current_is_bare_default = true;
          bare_default_seen = true;
        } else if (inner.starts_with("profile ") || inner.starts_with("profile\t")) {
          // 8 is the length of "profile " and 12, further down, that of "sso-session ". The trim
          // allows extra blanks, so "[profile   dev]" names "dev".
          const std::string_view name = trim(inner.substr(8));
          if (!valid_name(name)) {
            warn(line_no, "invalid profile name; section skipped");
          } else {
            target = Target::Profile;
            section = std::string(name);
            file_profiles[section].name = section;
            if (section == "default") profile_default_seen = true;
          }
        } else if (inner.starts_with("sso-session ") || inner.starts_with("sso-session\t")) {
          const std::string_view name = trim(inner.substr(12));
          if (!valid_name(name)) {
            warn(line_no, "invalid sso-session name; section skipped");
          } else {
            target = Target::SsoSession;
            section = std::string(name);
            file_sessions[section].name = section;
          }
        } else if (inner.starts_with("services ") || inner.starts_with("services\t")) {
          // Service-specific settings are not used; skipped without a warning.
        } else {
          warn(line_no,
               "a config-file section must be [default], [profile NAME] or [sso-session NAME]; "
               "section skipped");
        }
      }
      if (end == text.size()) break;
      continue;
    }

    if (indented && !saw_section) return fail(line_no, "a property must follow a section header");
    if (indented) {
      // A sub-property of the last key ("s3 =" followed by indented "name = value").
      if (last_key.empty()) return fail(line_no, "a continuation line needs a property before it");
      const std::size_t eq = line.find('=');
      if (target == Target::Profile || target == Target::SsoSession) {
        ConfigSection& sec = target == Target::SsoSession ? file_sessions[section]
                             : current_is_bare_default    ? bare_default
                                                          : file_profiles[section];
        if (eq == std::string_view::npos) {
          // A plain continuation of the previous value.
          auto& v = sec.properties[last_key];
          // Continued lines are joined by newlines; an empty first value, as in "name =", gets
          // none in front.
          if (!v.empty()) v += '\n';
          v += std::string(line);
        } else {
          // The key is stored with its parent's name: "s3 =" followed by an indented "x = 20"
          // becomes "s3.x" with the value "20".
          const std::string_view k = trim(line.substr(0, eq));
          if (!valid_name(k))
            warn(line_no, "invalid property name; property skipped");
          else
            sec.properties[last_key + "." + std::string(k)] = std::string(trim(line.substr(eq + 1)));
        }
      }
      if (end == text.size()) break;
      continue;
    }

    if (!saw_section) return fail(line_no, "a property must follow a section header");
    const std::size_t eq = line.find('=');
    // Applies in skipped sections too, so a malformed line fails the file wherever it stands.
    if (eq == std::string_view::npos) return fail(line_no, "a property line must have the form 'name = value'");
    // Splits at the first '=', so a value may contain more of them: "a = b=c" stores "b=c".
    const std::string_view k = trim(line.substr(0, eq));
    const std::string_view v = trim(line.substr(eq + 1));
    if (!valid_name(k)) {
      warn(line_no, "invalid property name; property skipped");
      // Indented lines below belong to the skipped key: they go under a marker key that is
      // dropped when the file is merged.
      last_key = "\x01skipped";
    } else {
      // Set in skipped sections as well, so that indented lines below find a property before them
      // and are dropped without an error.
      last_key = std::string(k);
      if (target == Target::Profile) {
        ConfigSection& sec = current_is_bare_default ? bare_default : file_profiles[section];
        sec.properties[last_key] = std::string(v);
      } else if (target == Target::SsoSession) {
        file_sessions[section].properties[last_key] = std::string(v);
      }
    }
    if (end == text.size()) break;
  }

  // Must come before the merge loop below, which also clears skipped keys from the properties
  // copied here.
  if (kind == ConfigFileKind::Config && bare_default_seen) {
    if (profile_default_seen) {
      out.warnings.push_back(file_label(file) + ": [default] ignored because [profile default] is also present");
    } else {
      auto& d = file_profiles["default"];
      d.name = "default";
      for (auto& [k, v] : bare_default.properties) d.properties[k] = v;
    }
  }
  for (auto& [name, sec] : file_profiles) {
    // Removes the marker key and the dotted keys built on it. They begin with a character that
    // valid_name() refuses, so no real property can match.
    for (auto it = sec.properties.begin(); it != sec.properties.end();)
      it = it->first.starts_with("\x01") ? sec.properties.erase(it) : std::next(it);
    // Merges by property, not by section: a region from [profile dev] in the config file and keys
    // from [dev] in the credentials file end up in the same profile.
    auto& dst = out.profiles[name];
    dst.name = name;
    for (auto& [k, v] : sec.properties) dst.properties[k] = v;  // later files override
  }
  // Sessions have a map of their own, so a session and a profile may share a name.
  for (auto& [name, sec] : file_sessions) {
    auto& dst = out.sso_sessions[name];
    dst.name = name;
    for (auto& [k, v] : sec.properties) dst.properties[k] = v;
  }
  return {};
}

std::expected<SharedConfig, ConfigError> load_shared_config(const SharedConfigPaths& paths, const EnvLookup& env) {
  SharedConfig cfg;
  // Records the name without checking that such a profile exists; profile() returns nullptr if it
  // does not.
  cfg.selected_profile = env("AWS_PROFILE").value_or("default");
  const std::pair<const std::filesystem::path*, ConfigFileKind> files[] = {
      {&paths.config, ConfigFileKind::Config}, {&paths.credentials, ConfigFileKind::Credentials}};
  for (auto [path, kind] : files) {
    std::error_code ec;
    // With the error code, exists() does not throw: a path that cannot be examined gives false and
    // is passed over like a missing file, without a warning.
    if (!std::filesystem::exists(*path, ec)) continue;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      cfg.warnings.push_back(file_label(*path) + ": could not be read; treated as empty");
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A byte order mark left in place would hide the '[' of a header on the first line, and the
    // parser would fail with a property outside any section.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (!is_valid_utf8(text)) {
      cfg.warnings.push_back(file_label(*path) + ": not valid UTF-8; treated as empty");
      continue;
    }
    // Unlike an unreadable file, a syntax error discards the whole result, including what an
    // earlier file contributed.
    if (auto r = parse_shared_config_text(text, kind, *path, cfg); !r) return std::unexpected(r.error());
  }
  return cfg;
}

std::optional<std::string> configured_region(const SharedConfig& config, const std::string& profile,
                                             const EnvLookup& env) {
  // The environment wins over the profile, and AWS_REGION over AWS_DEFAULT_REGION. In the profile,
  // a blank "region =" counts as none, because is_set() is asked before get().
  if (auto r = env("AWS_REGION")) return r;
  if (auto r = env("AWS_DEFAULT_REGION")) return r;
  if (const ConfigSection* p = config.profile(profile); p && p->is_set("region")) return p->get("region");
  return std::nullopt;
}

}  // namespace qv::aws
