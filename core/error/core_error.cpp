/*
 * Turns errors into text and maps enum values to names and back. Three name tables, indexed by
 * enum value, serve both directions. The renderers visit the variant in the error: the JSON and
 * debug forms walk the kind's fields through for_each_field and give each value to a field writer
 * with one overload per field type, while the display form has a hand-written sentence per kind.
 * Nothing here changes an error or keeps state between calls.
 */
#include "core/error/core_error.hpp"

#include <algorithm>
#include <vector>

namespace qv::core {
namespace {

// Indexed by ErrorKind, so the order must match the enum and the variant: NoSuchKey has value 9
// and finds its name in slot 9. A surplus name fails to compile, but a missing one would only
// leave an empty last slot, so a new kind needs its name here at the same position.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "AccessDenied",
    "ExpiredToken",
    "InvalidToken",
    "SignatureDoesNotMatch",
    "MfaRequired",
    "AccountMismatch",
    "CredentialStoreUnavailable",
    "UnknownAccountContext",
    "NoSuchBucket",
    "NoSuchKey",
    "RegionRedirect",
    "Throttled",
    "Network",
    "PathRejected",
    "Conflict",
    "Cancelled",
    "InvalidInput",
    "NotImplemented",
    "UpdateVerificationFailed",
    "UpdateUnavailable",
    "BrowserUnavailable",
    "Internal",
};

// Indexed by PathRejectReason; entries must stay in enum order, as the lookups in both directions
// cast between index and value.
constexpr std::array<std::string_view, kPathRejectReasonCount> kPathReasonNames = {
    "Traversal", "Absolute", "ReservedName", "InvalidCharacter", "TooLong", "Empty", "OutsideGrant", "ReservedLocation",
};

constexpr std::array<std::string_view, kUpdateUnavailableReasonCount> kUpdateReasonNames = {
    "CheckFailed",
    "PackageManaged",
    "NoUpdateKey",
};

// Writes one field value as JSON.
struct JsonFieldWriter {
  // Held by reference, so the writer must outlive this object; callers build it as a temporary for
  // a single value.
  qv::json::Writer& w;
  void operator()(const std::string& s) const { w.string(s); }
  // An absent optional is still written, as null, so a kind has the same members in every error of
  // that kind.
  void operator()(const std::optional<std::string>& s) const {
    if (s) {
      w.string(*s);
    } else {
      w.null();
    }
  }
  void operator()(const std::optional<std::uint64_t>& n) const {
    if (n) {
      w.u64(*n);
    } else {
      w.null();
    }
  }
  // Reasons go out by name, not number, which keeps the JSON independent of the enum's numeric
  // values.
  void operator()(PathRejectReason r) const { w.string(reason_name(r)); }
  void operator()(UpdateUnavailableReason r) const { w.string(reason_name(r)); }
};

// Appends a text in double quotes with backslash escapes (debug text).
void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast to unsigned matters: where char is signed, bytes from 0x80 up are negative and
        // would pass the < 0x20 test. With it they are copied unchanged, so UTF-8 text stays
        // readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Debug counterpart of JsonFieldWriter. A field of a new type needs an overload in both, because
// for_each_field hands over each field with its own type. Optionals show as Some(...) or None, and
// reasons as bare names without quotes.
struct DebugFieldWriter {
  std::string& out;
  void operator()(const std::string& s) const { append_debug_quoted(out, s); }
  void operator()(const std::optional<std::string>& s) const {
    if (s) {
      out += "Some(";
      append_debug_quoted(out, *s);
      out += ")";
    } else {
      out += "None";
    }
  }
  void operator()(const std::optional<std::uint64_t>& n) const {
    if (n) {
      fmt::format_to(std::back_inserter(out), "Some({})", *n);
    } else {
      out += "None";
    }
  }
  void operator()(PathRejectReason r) const { out += reason_name(r); }
  void operator()(UpdateUnavailableReason r) const { out += reason_name(r); }
};

// Generic over the output iterator so that display_text can append to a string and the fmt
// formatter can write into its own destination. Returns the iterator after the last character
// written, which the formatter has to pass back to fmt.
template <class Out>
Out write_display(Out out, const CoreError& e) {
  using namespace errors;
  return std::visit(
      [&](const auto& k) -> Out {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AccessDenied>) {
          return fmt::format_to(out, "access denied: {}", k.message);
        } else if constexpr (std::is_same_v<K, ExpiredToken>) {
          return fmt::format_to(out, "credentials expired: {}", k.message);
        } else if constexpr (std::is_same_v<K, InvalidToken>) {
          return fmt::format_to(out, "invalid credentials: {}", k.message);
        } else if constexpr (std::is_same_v<K, SignatureDoesNotMatch>) {
          return fmt::format_to(out, "signature does not match: {}", k.message);
        } else if constexpr (std::is_same_v<K, MfaRequired>) {
          // Some kinds, like this one, print a fixed or field-based sentence and leave out
          // `message`; the JSON and debug forms still carry it.
          return fmt::format_to(out, "MFA code required");
        } else if constexpr (std::is_same_v<K, AccountMismatch>) {
          return fmt::format_to(out, "account mismatch: expected {}, got {}", k.expected_account_id,
                                k.actual_account_id);
        } else if constexpr (std::is_same_v<K, CredentialStoreUnavailable>) {
          return fmt::format_to(out, "credential store unavailable: {}", k.message);
        } else if constexpr (std::is_same_v<K, UnknownAccountContext>) {
          return fmt::format_to(out, "unknown account context {}", k.account_context_id);
        } else if constexpr (std::is_same_v<K, NoSuchBucket>) {
          return fmt::format_to(out, "no such bucket: {}", k.bucket);
        } else if constexpr (std::is_same_v<K, NoSuchKey>) {
          return fmt::format_to(out, "no such key: {}/{}", k.bucket, k.key);
        } else if constexpr (std::is_same_v<K, RegionRedirect>) {
          return fmt::format_to(out, "bucket {} is in another region", k.bucket);
        } else if constexpr (std::is_same_v<K, Throttled>) {
          return fmt::format_to(out, "throttled: {}", k.message);
        } else if constexpr (std::is_same_v<K, Network>) {
          return fmt::format_to(out, "network error: {}", k.message);
        } else if constexpr (std::is_same_v<K, PathRejected>) {
          return fmt::format_to(out, "path rejected ({}): {}", reason_name(k.reason), k.message);
        } else if constexpr (std::is_same_v<K, Conflict>) {
          return fmt::format_to(out, "conflict: {}", k.message);
        } else if constexpr (std::is_same_v<K, Cancelled>) {
          return fmt::format_to(out, "cancelled");
        } else if constexpr (std::is_same_v<K, InvalidInput>) {
          return fmt::format_to(out, "invalid input ({}): {}", k.field, k.message);
        } else if constexpr (std::is_same_v<K, NotImplemented>) {
          return fmt::format_to(out, "not implemented: {}", k.command);
        } else if constexpr (std::is_same_v<K, UpdateVerificationFailed>) {
          return fmt::format_to(out, "update verification failed: {}", k.message);
        } else if constexpr (std::is_same_v<K, UpdateUnavailable>) {
          return fmt::format_to(out, "update unavailable ({}): {}", reason_name(k.reason), k.message);
        } else if constexpr (std::is_same_v<K, BrowserUnavailable>) {
          return fmt::format_to(out, "no browser available: {}", k.message);
        } else {
          // Makes the chain exhaustive: a kind added to the variant without a branch above stops
          // the build here instead of being printed as an internal error.
          static_assert(std::is_same_v<K, Internal>);
          return fmt::format_to(out, "internal error: {}", k.message);
        }
      },
      e.variant());
}

}  // namespace

// The index is unchecked, so `r` must be a declared enumerator, not a number cast from outside
// input. The other name lookups by value share this precondition.
std::string_view reason_name(PathRejectReason r) noexcept { return kPathReasonNames[static_cast<std::size_t>(r)]; }
std::string_view reason_name(UpdateUnavailableReason r) noexcept {
  return kUpdateReasonNames[static_cast<std::size_t>(r)];
}

// Linear search by exact match; the position found is the enum value, so "ReservedName" at index 2
// gives PathRejectReason::ReservedName.
std::optional<PathRejectReason> path_reject_reason_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPathReasonNames.size(); ++i) {
    if (kPathReasonNames[i] == name) return static_cast<PathRejectReason>(i);
  }
  return std::nullopt;
}

std::optional<UpdateUnavailableReason> update_unavailable_reason_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kUpdateReasonNames.size(); ++i) {
    if (kUpdateReasonNames[i] == name) return static_cast<UpdateUnavailableReason>(i);
  }
  return std::nullopt;
}

std::string_view error_kind_name(ErrorKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<ErrorKind> error_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

const std::string& CoreError::message() const noexcept {
  // The spelled-out reference return type avoids copying the string, and a copy would leave the
  // caller with a dangling reference. The result stays valid only while this error lives and its
  // variant is not reassigned.
  return std::visit([](const auto& k) -> const std::string& { return k.message; }, v_);
}

CoreError invalid_input(std::string_view field, std::string_view message) {
  return errors::InvalidInput{.field = std::string(field), .message = std::string(message)};
}

CoreError internal_error(std::string_view message) { return errors::Internal{.message = std::string(message)}; }

void write_json(qv::json::Writer& w, const CoreError& e) {
  w.begin_object();
  w.key("kind").string(error_kind_name(e));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Message-only kinds have an empty for_each_field, so they yield just "kind" and
        // "message". A Throttled without a delay yields
        // {"kind":"Throttled","retryAfterMs":null,"message":"..."}.
        K::for_each_field(k, [&](FieldName name, const auto& value) {
          w.key(name.json);
          JsonFieldWriter{w}(value);
        });
        w.key("message").string(k.message);
      },
      e.variant());
  w.end_object();
}

void write_json(qv::json::Writer& w, const std::optional<CoreError>& e) {
  if (e) {
    // Dereferencing picks the CoreError overload, so this does not call itself.
    write_json(w, *e);
  } else {
    w.null();
  }
}

std::string to_json_text(const CoreError& e) {
  std::string out;
  qv::json::Writer w(out);
  write_json(w, e);
  return out;
}

std::string to_ipc_json(CoreError&& e) {
  // Each member rendered on its own, then written in ascending key order (byte order), the
  // order of a map keyed by member name.
  std::vector<std::pair<std::string_view, std::string>> members;
  // Gives each value its own buffer and writer, so finished JSON texts can be reordered before the
  // object is assembled.
  auto render = [](auto&& write) {
    std::string text;
    qv::json::Writer w(text);
    write(w);
    return text;
  };
  members.emplace_back("kind", qv::json::to_quoted(error_kind_name(e)));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        K::for_each_field(k, [&](FieldName name, const auto& value) {
          // The names are views of string literals in for_each_field, so they stay valid while the
          // vector grows and is sorted.
          members.emplace_back(name.json, render([&](qv::json::Writer& w) { JsonFieldWriter{w}(value); }));
        });
        members.emplace_back("message", qv::json::to_quoted(k.message));
      },
      e.variant());
  // NoSuchKey is collected as kind, bucket, key, message and leaves as bucket, key, kind, message.
  // Names are unique within a kind, so the unstable sort still gives one fixed order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  qv::json::Writer w(out);
  w.begin_object();
  // The values are already encoded JSON; writing them as strings would quote and escape them a
  // second time.
  for (auto& [name, text] : members) w.key(name).raw(text);
  w.end_object();
  return out;
}

std::string display_text(const CoreError& e) {
  std::string out;
  write_display(std::back_inserter(out), e);
  return out;
}

std::string debug_text(const CoreError& e) {
  std::string out(error_kind_name(e));
  out += " { ";
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        K::for_each_field(k, [&](FieldName name, const auto& value) {
          out += name.internal;
          out += ": ";
          DebugFieldWriter{out}(value);
          // The separator can follow every field because `message` always comes after them, so no
          // trailing comma is left.
          out += ", ";
        });
        out += "message: ";
        append_debug_quoted(out, k.message);
      },
      e.variant());
  out += " }";
  return out;
}

}  // namespace qv::core

fmt::format_context::iterator fmt::formatter<qv::core::CoreError>::format(const qv::core::CoreError& e,
                                                                          fmt::format_context& ctx) const {
  // Writes straight to the context's output without a temporary string. The unnamed-namespace
  // helper is reachable here by its qualified name because it is in the same translation unit.
  return qv::core::write_display(ctx.out(), e);
}
