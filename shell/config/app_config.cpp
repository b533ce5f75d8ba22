/*
 * Builds the configuration that the desktop layer starts from. Release values are filled in first;
 * a requested development page then replaces the policy and adds its origin, so the two change
 * together.
 */
#include "shell/config/app_config.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace qv::shell {

desktop::ContentSecurityPolicy release_policy() {
  // The last three directives do not fall back to default-src in browsers, so dropping one would
  // lift that limit altogether.
  return desktop::ContentSecurityPolicy{{
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self'"},
      {"img-src", "'self' data:"},
      {"font-src", "'self'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"frame-ancestors", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'none'"},
  }};
}

desktop::ContentSecurityPolicy development_policy() {
  desktop::ContentSecurityPolicy policy = release_policy();
  // Sources are appended with a leading space, so style-src becomes "'self' 'unsafe-inline'". A
  // directive renamed in the release policy would silently miss its addition here.
  for (auto& [name, sources] : policy.directives) {
    if (name == "style-src") sources += " 'unsafe-inline'";
    if (name == "connect-src") sources += " " + std::string(kDevelopmentSocket);
  }
  return policy;
}

bool development_page_requested() {
  // Other builds return here, before the environment is read.
  if constexpr (!kDevelopmentBuild) return false;
  const char* wanted = std::getenv(std::string(kDevelopmentPageVariable).c_str());
  // Unset gives null, tested first. Only the exact text "1" counts; "true" or "01" does not.
  return wanted && std::string_view(wanted) == "1";
}

desktop::AppConfig build_app_context() { return build_app_context(development_page_requested()); }

desktop::AppConfig build_app_context(bool development_page) {
  desktop::AppConfig config;
  config.identifier = std::string(kIdentifier);
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.asset_scheme = std::string(kAssetScheme);
  config.window.label = std::string(kMainWindowLabel);
  config.window.title = std::string(kProductName);
  config.window.width = 1200;
  config.window.height = 800;
  config.window.min_width = 800;
  config.window.min_height = 500;
  config.window.resizable = true;
  config.window.page = "index.html";
  config.csp = release_policy();
  config.assets = embedded_assets();
  if (development_page) {
    config.csp = development_policy();
    config.development_page_origin = std::string(kDevelopmentPageOrigin);
  }
#ifndef NDEBUG
  // Debug builds: the web inspector, and the page's console on standard output.
  config.developer_tools = true;
#endif
  return config;
}

}  // namespace qv::shell
