/*
 * Turns a client purpose into text, with Transfer as the fallback.
 */
#include "core/aws/client_source.hpp"

namespace qv::core {

std::string_view client_purpose_name(ClientPurpose p) noexcept {
  return p == ClientPurpose::Browse ? "Browse" : "Transfer";
}

}  // namespace qv::core
