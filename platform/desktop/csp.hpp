#pragma once
// The content-security policy sent with the page's HTML documents.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

struct ContentSecurityPolicy {
  // Directive name and source list, in the order they are written.
  std::vector<std::pair<std::string, std::string>> directives;

  // The header value: "name sources; name sources". The hashes are appended to script-src
  // (after its own sources); a policy without script-src gets none.
  std::string header_value(std::span<const std::string_view> script_hashes = {}) const;
};

}  // namespace qv::desktop
