/*
 * Decides whether the window may load a URL from its scheme and host alone, after admitting the
 * development origin where that is asked for.
 */
#include "shell/lib/nav_guard.hpp"

#include <string>

#include "platform/desktop/app.hpp"
#include "shell/config/app_config.hpp"

namespace qv::shell {

bool allow_navigation(const desktop::Url& url) { return allow_navigation(url, development_page_requested()); }

bool allow_navigation(const desktop::Url& url, bool admit_development_page) {
  if (url.scheme.empty()) return false;
  if (admit_development_page && desktop::has_origin(url, kDevelopmentPageOrigin)) return true;
  if (url.scheme == "http" || url.scheme == "https") {
    // The whole host must match, and a URL without one is refused.
    return url.host && *url.host == std::string(kAssetScheme) + ".localhost";
  }
  if (url.scheme == kAssetScheme) return url.host && *url.host == "localhost";
  return false;
}

}  // namespace qv::shell
