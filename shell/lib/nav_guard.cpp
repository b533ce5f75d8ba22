#include "shell/lib/nav_guard.hpp"

#include <string>

#include "shell/config/app_config.hpp"

namespace qv::shell {

bool allow_navigation(const desktop::Url& url) {
  if (url.scheme.empty()) return false;
  if (url.scheme == "http" || url.scheme == "https") {
    return url.host && *url.host == std::string(kAssetScheme) + ".localhost";
  }
  if (url.scheme == kAssetScheme) return url.host && *url.host == "localhost";
  return false;
}

}  // namespace qv::shell
