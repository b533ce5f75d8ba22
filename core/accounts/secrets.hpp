#pragma once
// Credential-store failures as the page sees them.

#include <string>

#include "core/error/core_error.hpp"
#include "platform/credstore/secret_store.hpp"

namespace qv::core::accounts {

enum class SecretOperation { Store, Read };

// Unreadable -> InvalidToken; NoStore and Refused -> CredentialStoreUnavailable with the
// operation's sentence.
CoreError credential_store_error(SecretOperation op, credstore::SecretStoreFailure failure);

// The sentence of a removal that left a stored credential behind.
std::string cleanup_warning_text(credstore::SecretStoreFailure failure);

// The log text of a failure kind.
std::string_view secret_failure_log_text(credstore::SecretStoreFailure failure);

}  // namespace qv::core::accounts
