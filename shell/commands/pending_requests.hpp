#pragma once
// The request records of the commands whose subsystem is not built yet. Such a command still
// reads its request first, so a malformed one is refused with the same argument error every
// other command gives, and only a well-formed one is answered "not available". Each record
// goes from here to its command's own reader when the command is built.

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qv::shell {

// Checks `request` against the record of `command`: required members present, every member
// of the right JSON type, enumerations among their values; other members are ignored. The
// reader's refusal text on failure. A command without a listed record accepts any request.
std::expected<void, std::string> read_pending_request(std::string_view command, const json::Value& request);

}  // namespace qv::shell
