/*
 * Joins the directives into one header value in stored order, adding the script hashes to the one
 * named exactly script-src.
 */
#include "platform/desktop/csp.hpp"

namespace qv::desktop {

std::string ContentSecurityPolicy::header_value(std::span<const std::string_view> script_hashes) const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    // A directive without sources is written as its bare name.
    if (!sources.empty()) {
      out += ' ';
      out += sources;
    }
    if (name == "script-src") {
      for (std::string_view hash : script_hashes) {
        out += ' ';
        out += hash;
      }
    }
  }
  return out;
}

}  // namespace qv::desktop
