#pragma once
// CoreError: the one error type of the backend. A closed set of 22 kinds, each a struct in
// qv::core::errors with its own fields in declared order and a user sentence `message`
// last. Build an error from its kind struct:
//
//   CoreError e = errors::NoSuchKey{.bucket = b, .key = k, .message = "The object does not exist."};
//   return std::unexpected(invalid_input("bucket", "A bucket name is required."));
//
// Renderings:
//   to_json_text(e) / write_json(w, e)  compact JSON: "kind", the kind's fields in declared
//                                       order (absent optionals as null), "message" last;
//                                       for files, channel messages and embedded results.
//   to_ipc_json(std::move(e))           the same members in ascending key order; the error
//                                       result of an IPC command.
//   fmt "{}" / display_text(e)          the log form ("no such key: bucket/key").
//   debug_text(e)                       the developer form (kind, every field, message).
// error_kind_name and is_retryable allocate nothing. Stored records are read back by
// core/error/read.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace qv::core {

// The kinds in declared order (the order of the kind-name table).
enum class ErrorKind : std::uint8_t {
  AccessDenied,
  ExpiredToken,
  InvalidToken,
  SignatureDoesNotMatch,
  MfaRequired,
  AccountMismatch,
  CredentialStoreUnavailable,
  UnknownAccountContext,
  NoSuchBucket,
  NoSuchKey,
  RegionRedirect,
  Throttled,
  Network,
  PathRejected,
  Conflict,
  Cancelled,
  InvalidInput,
  NotImplemented,
  UpdateVerificationFailed,
  UpdateUnavailable,
  BrowserUnavailable,
  Internal,
};
inline constexpr std::size_t kErrorKindCount = 22;

// Which rule refused a path or key.
enum class PathRejectReason : std::uint8_t {
  Traversal,
  Absolute,
  ReservedName,
  InvalidCharacter,
  TooLong,
  Empty,
  OutsideGrant,
  ReservedLocation,
};
inline constexpr std::size_t kPathRejectReasonCount = 8;

// NoUpdateKey: the build carries no key to verify updates with, so it never asks for one.
enum class UpdateUnavailableReason : std::uint8_t { CheckFailed, PackageManaged, NoUpdateKey };
inline constexpr std::size_t kUpdateUnavailableReasonCount = 3;

// Names as written in JSON ("Traversal", ..., "CheckFailed", "PackageManaged", "NoUpdateKey").
// Static text.
std::string_view reason_name(PathRejectReason r) noexcept;
std::string_view reason_name(UpdateUnavailableReason r) noexcept;
// The value of an exact, case-sensitive name; nothing for any other text.
std::optional<PathRejectReason> path_reject_reason_from_name(std::string_view name) noexcept;
std::optional<UpdateUnavailableReason> update_unavailable_reason_from_name(std::string_view name) noexcept;

// The JSON (camelCase) and internal (snake_case) name of one field.
struct FieldName {
  std::string_view json;
  std::string_view internal;
};

namespace errors {

// Each kind: `static constexpr ErrorKind kind`, its fields, `message`, and
// for_each_field(self, f) calling f(FieldName, field&) for the fields before `message` in
// declared order (the one schema that writing, debug text and reading share).
#define QV_CORE_ERROR_MESSAGE_ONLY(Name)               \
  struct Name {                                        \
    static constexpr ErrorKind kind = ErrorKind::Name; \
    std::string message;                               \
    template <class Self, class F>                     \
    static void for_each_field(Self&, F&&) {}          \
    bool operator==(const Name&) const = default;      \
  };

QV_CORE_ERROR_MESSAGE_ONLY(AccessDenied)
QV_CORE_ERROR_MESSAGE_ONLY(ExpiredToken)
QV_CORE_ERROR_MESSAGE_ONLY(InvalidToken)
QV_CORE_ERROR_MESSAGE_ONLY(SignatureDoesNotMatch)

struct MfaRequired {
  static constexpr ErrorKind kind = ErrorKind::MfaRequired;
  std::string account_context_id;  // an AccountContextId
  std::string mfa_serial;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"accountContextId", "account_context_id"}, s.account_context_id);
    f(FieldName{"mfaSerial", "mfa_serial"}, s.mfa_serial);
  }
  bool operator==(const MfaRequired&) const = default;
};

struct AccountMismatch {
  static constexpr ErrorKind kind = ErrorKind::AccountMismatch;
  std::string expected_account_id;
  std::string actual_account_id;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"expectedAccountId", "expected_account_id"}, s.expected_account_id);
    f(FieldName{"actualAccountId", "actual_account_id"}, s.actual_account_id);
  }
  bool operator==(const AccountMismatch&) const = default;
};

QV_CORE_ERROR_MESSAGE_ONLY(CredentialStoreUnavailable)

struct UnknownAccountContext {
  static constexpr ErrorKind kind = ErrorKind::UnknownAccountContext;
  std::string account_context_id;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"accountContextId", "account_context_id"}, s.account_context_id);
  }
  bool operator==(const UnknownAccountContext&) const = default;
};

struct NoSuchBucket {
  static constexpr ErrorKind kind = ErrorKind::NoSuchBucket;
  std::string bucket;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"bucket", "bucket"}, s.bucket);
  }
  bool operator==(const NoSuchBucket&) const = default;
};

struct NoSuchKey {
  static constexpr ErrorKind kind = ErrorKind::NoSuchKey;
  std::string bucket;
  std::string key;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"bucket", "bucket"}, s.bucket);
    f(FieldName{"key", "key"}, s.key);
  }
  bool operator==(const NoSuchKey&) const = default;
};

struct RegionRedirect {
  static constexpr ErrorKind kind = ErrorKind::RegionRedirect;
  std::string bucket;
  std::optional<std::string> region;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"bucket", "bucket"}, s.bucket);
    f(FieldName{"region", "region"}, s.region);
  }
  bool operator==(const RegionRedirect&) const = default;
};

struct Throttled {
  static constexpr ErrorKind kind = ErrorKind::Throttled;
  std::optional<std::uint64_t> retry_after_ms;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"retryAfterMs", "retry_after_ms"}, s.retry_after_ms);
  }
  bool operator==(const Throttled&) const = default;
};

QV_CORE_ERROR_MESSAGE_ONLY(Network)

struct PathRejected {
  static constexpr ErrorKind kind = ErrorKind::PathRejected;
  std::string key;
  PathRejectReason reason = PathRejectReason::Empty;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"key", "key"}, s.key);
    f(FieldName{"reason", "reason"}, s.reason);
  }
  bool operator==(const PathRejected&) const = default;
};

struct Conflict {
  static constexpr ErrorKind kind = ErrorKind::Conflict;
  std::string target;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"target", "target"}, s.target);
  }
  bool operator==(const Conflict&) const = default;
};

QV_CORE_ERROR_MESSAGE_ONLY(Cancelled)

struct InvalidInput {
  static constexpr ErrorKind kind = ErrorKind::InvalidInput;
  std::string field;  // the request field as the page names it, e.g. "destination.keyPrefix"
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"field", "field"}, s.field);
  }
  bool operator==(const InvalidInput&) const = default;
};

struct NotImplemented {
  static constexpr ErrorKind kind = ErrorKind::NotImplemented;
  std::string command;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"command", "command"}, s.command);
  }
  bool operator==(const NotImplemented&) const = default;
};

QV_CORE_ERROR_MESSAGE_ONLY(UpdateVerificationFailed)

struct UpdateUnavailable {
  static constexpr ErrorKind kind = ErrorKind::UpdateUnavailable;
  UpdateUnavailableReason reason = UpdateUnavailableReason::CheckFailed;
  std::string message;
  template <class Self, class F>
  static void for_each_field(Self& s, F&& f) {
    f(FieldName{"reason", "reason"}, s.reason);
  }
  bool operator==(const UpdateUnavailable&) const = default;
};

QV_CORE_ERROR_MESSAGE_ONLY(BrowserUnavailable)
QV_CORE_ERROR_MESSAGE_ONLY(Internal)

#undef QV_CORE_ERROR_MESSAGE_ONLY

}  // namespace errors

class CoreError {
 public:
  // Alternatives in declared order: index == ErrorKind.
  using Variant =
      std::variant<errors::AccessDenied, errors::ExpiredToken, errors::InvalidToken, errors::SignatureDoesNotMatch,
                   errors::MfaRequired, errors::AccountMismatch, errors::CredentialStoreUnavailable,
                   errors::UnknownAccountContext, errors::NoSuchBucket, errors::NoSuchKey, errors::RegionRedirect,
                   errors::Throttled, errors::Network, errors::PathRejected, errors::Conflict, errors::Cancelled,
                   errors::InvalidInput, errors::NotImplemented, errors::UpdateVerificationFailed,
                   errors::UpdateUnavailable, errors::BrowserUnavailable, errors::Internal>;

  template <class K>
  requires requires {
    K::kind;
  } && std::is_constructible_v<Variant, K&&> CoreError(K kind_struct)
      : v_(std::move(kind_struct)) {}  // NOLINT: implicit by design

  explicit CoreError(Variant v) : v_(std::move(v)) {}

  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(v_.index()); }
  const std::string& message() const noexcept;

  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get_if() const noexcept {
    return std::get_if<K>(&v_);
  }

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  bool operator==(const CoreError&) const = default;

 private:
  Variant v_;
};

static_assert(std::variant_size_v<CoreError::Variant> == kErrorKindCount);

// The kind's name as static text ("AccessDenied", ...); also the JSON "kind" value.
std::string_view error_kind_name(ErrorKind kind) noexcept;
inline std::string_view error_kind_name(const CoreError& e) noexcept { return error_kind_name(e.kind()); }
// The kind whose name is exactly `name`.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) noexcept;

// True exactly for Throttled and Network.
constexpr bool is_retryable(ErrorKind kind) noexcept {
  return kind == ErrorKind::Throttled || kind == ErrorKind::Network;
}
inline bool is_retryable(const CoreError& e) noexcept { return is_retryable(e.kind()); }

// InvalidInput with the field and message copied.
CoreError invalid_input(std::string_view field, std::string_view message);
// Internal with the message copied.
CoreError internal_error(std::string_view message);

// The compact text form (declared member order). Never fails.
std::string to_json_text(const CoreError& e);
// Writes the text form as one value of `w` (after a key, in an array, or alone).
void write_json(qv::json::Writer& w, const CoreError& e);
// Writes an optional error: the text form, or null.
void write_json(qv::json::Writer& w, const std::optional<CoreError>& e);

// The IPC form: the same members as the text form in ascending key order. Consumes the error.
std::string to_ipc_json(CoreError&& e);

// The display text (the log form), e.g. "invalid input (bucket): A bucket name is required.".
std::string display_text(const CoreError& e);
// The debug text, e.g. NoSuchKey { bucket: "b", key: "k", message: "gone" }.
std::string debug_text(const CoreError& e);

}  // namespace qv::core

// "{}" formats a CoreError by its display text, written straight into the destination.
template <>
struct fmt::formatter<qv::core::CoreError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const qv::core::CoreError& e, fmt::format_context& ctx) const;
};
