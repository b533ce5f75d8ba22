#pragma once
// AWS credentials and the provider interface the service clients ask for them.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::aws {

// A set of credentials. The secret and the token are wiped when the object is destroyed; the
// type has no debug or log form on purpose (print access_key_id and provider_name only).
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::string provider_name;

  Credentials() = default;
  Credentials(std::string id, std::string secret, std::optional<std::string> token = std::nullopt,
              std::optional<std::chrono::system_clock::time_point> exp = std::nullopt, std::string provider = {});
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();
};

// Why a provider could not yield credentials. `source` may carry a value of the caller's own
// error type (the core puts its error value there); the platform layer never looks inside it
// and hands it on unchanged inside every failure that the missing credentials cause.
struct CredentialsError {
  std::string message;  // lower-case, no secret
  std::any source;
};

}  // namespace qv::aws
