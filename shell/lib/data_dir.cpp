#include "shell/lib/data_dir.hpp"

#include <cstdlib>

namespace qv::shell {

std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::unexpected(std::string("no home directory: neither XDG_DATA_HOME nor HOME is set"));
}

}  // namespace qv::shell
