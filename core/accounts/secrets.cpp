/*
 * Words credential-store failures for three readers: a CoreError for the page, the warning after
 * an account removal and a phrase for the log. The functions share no state and work from the
 * failure kind; only credential_store_error also looks at the operation.
 */
#include "core/accounts/secrets.hpp"

namespace qv::core::accounts {

using credstore::SecretStoreFailure;

CoreError credential_store_error(SecretOperation op, SecretStoreFailure failure) {
  // Decided before the operation is looked at, so storing and reading give the same InvalidToken.
  // What remains below is NoStore or Refused, which is why one bool is enough there.
  if (failure == SecretStoreFailure::Unreadable)
    return errors::InvalidToken{.message = "The stored credential for this account could not be read. Re-enter it."};
  const bool no_store = failure == SecretStoreFailure::NoStore;
  std::string message;
  if (op == SecretOperation::Store) {
    // The no-store sentence says the credential lives on in memory. This function only words that;
    // the caller has to keep it there.
    message = no_store ? "No OS credential store is available, so this credential was kept in memory for this "
                         "session only and nothing was written to disk."
                       : "The OS credential store refused to store this credential. Nothing was written to disk.";
  } else {
    message = no_store ? "No OS credential store is available, so the credential stored on this computer could "
                         "not be read."
                       : "The OS credential store refused to return the credential stored on this computer.";
  }
  return errors::CredentialStoreUnavailable{.message = std::move(message)};
}

std::string cleanup_warning_text(SecretStoreFailure failure) {
  std::string middle;
  switch (failure) {
    case SecretStoreFailure::NoStore:
      middle =
          "No OS credential store is available, so the credential stored on this computer could not be "
          "deleted. It is still there.";
      break;
    case SecretStoreFailure::Refused:
      middle = "The OS credential store refused to delete the credential stored on this computer. It is still there.";
      break;
    case SecretStoreFailure::Unreadable:
      middle =
          "The OS credential store would not give up the credential stored on this computer, so it could not "
          "be deleted. It is still there.";
      break;
  }
  return "The account was removed from Quorvane. " + middle +
         " Quorvane will not use it again; to delete it, use your operating system's credential manager.";
}

std::string_view secret_failure_log_text(SecretStoreFailure failure) {
  switch (failure) {
    case SecretStoreFailure::NoStore:
      return "the OS credential store is unavailable";
    case SecretStoreFailure::Refused:
      return "the OS credential store rejected the operation";
    case SecretStoreFailure::Unreadable:
      // Leaves the switch for the final return, which also answers for a value outside the three
      // enumerators.
      break;
  }
  return "the stored secret could not be decoded";
}

}  // namespace qv::core::accounts
