#pragma once
// The application's own information and its two legal pages, opened in the default browser.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"

namespace qv::core {

// Opens a web address in the user's default browser. Usable from any thread; blocking.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual std::expected<void, std::error_code> open_url(const std::string& url) = 0;
};

inline constexpr std::string_view kIpcContractVersion = "1.25.0";
// The product web site: an HTTPS origin fixed at build time.
inline constexpr std::string_view kProductSite = "https://quorvane.app";

struct LegalPage {
  std::string_view label;
  std::string_view path;
};
inline constexpr LegalPage kLicenceTerms{"licence terms", "/eula"};
inline constexpr LegalPage kPrivacyNotice{"privacy notice", "/privacy"};

std::string legal_page_url(const LegalPage& page);

// AppInfo as compact JSON: appVersion, ipcContractVersion, os, arch, trayAvailable.
std::string app_info_json(std::string_view app_version, bool tray_available);

// Opens `url` through the opener on the blocking pool and waits. Errors: BrowserUnavailable
// "Quorvane could not open a web browser on this computer." when open_url fails (WARN "could
// not open a page in a browser" {error, page}); Internal "Could not open the {page}." when the
// blocking task itself fails (ERROR "the browser-launch task failed" {error, page}). Must run on
// a runtime thread.
boost::asio::awaitable<std::expected<void, CoreError>> open_in_browser(std::shared_ptr<BrowserOpener> opener,
                                                                       std::string url, std::string page);

// The desktop's opener: runs `xdg-open URL` (argument vector, no shell) and reports a launch
// failure or a non-zero exit as an I/O error.
class XdgBrowserOpener final : public BrowserOpener {
 public:
  std::expected<void, std::error_code> open_url(const std::string& url) override;
};

}  // namespace qv::core
