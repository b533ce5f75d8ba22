#include "shell/config/app_config.hpp"

#include <string>

namespace qv::shell {

desktop::ContentSecurityPolicy release_policy() {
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

desktop::AppConfig build_app_context() {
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
#ifndef NDEBUG
  // Debug builds: the web inspector, and the page's console on standard output.
  config.developer_tools = true;
#endif
  return config;
}

}  // namespace qv::shell
