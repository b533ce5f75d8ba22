#pragma once
// The updater's minisign checks: the base64-wrapped key and signature texts decoded and a
// signature verified over exact bytes. Every refusal is a user sentence that the caller wraps
// into UpdateVerificationFailed; nothing is logged here. Pure functions; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.hpp"
#include "platform/minisign/minisign.hpp"

namespace qv::core::updater {

// Removes ASCII white space (tab, line feed, form feed, carriage return, space), decodes strict
// standard base64 and requires UTF-8. `label` is "signature" or "public key": "The updater
// <label> is not valid base64." / "The updater <label> is not valid text.".
std::expected<std::string, std::string> decode_base64_text(std::string_view text, std::string_view label);

// The signature text decoded into a minisign signature, or the refusal ("The signature is not a
// valid minisign signature." when the decoded text is not one).
std::expected<minisign::Signature, std::string> decode_update_signature(std::string_view text);

// Checks, in order: the key text, its last non-empty line as the key, the signature text, then
// the signature over `data` (both "ED" and "Ed" accepted). Returns the decoded signature.
std::expected<minisign::Signature, std::string> verify_update_signature(std::string_view key_text,
                                                                        crypto::ByteView data,
                                                                        std::string_view signature_text);

}  // namespace qv::core::updater
