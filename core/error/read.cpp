/*
 * Turns parsed JSON objects into CoreError values. The kind is looked for first, while the other
 * members are held as pointers into the document; the kind then picks the reader for its struct
 * from a table of function pointers. That reader walks the struct's fields through for_each_field
 * and lets the convert overloads check and store each value. The overloads taking text parse it
 * and join the same path. The first failure met is returned, and no partly filled CoreError gets
 * out.
 */
#include "core/error/read.hpp"

#include <utility>
#include <vector>

namespace qv::core {
namespace {

using qv::json::Error;
using qv::json::Member;
using qv::json::Value;

// Walks the enumerators by number, which needs ErrorKind to run without gaps from 0 to
// kErrorKindCount - 1.
std::string all_kind_names() {
  std::string out;
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", error_kind_name(static_cast<ErrorKind>(i)));
  }
  return out;
}

// N must be the number of Reason's enumerators, counted from 0, because each index is cast
// straight to Reason.
template <class Reason, std::size_t N>
std::string all_reason_names() {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", reason_name(static_cast<Reason>(i)));
  }
  return out;
}

// Converts one held member into a field; each overload refuses the first wrong type.
std::expected<void, Error> convert(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(qv::json::type_error(v, "a string"));
  out = v.as_string();
  return {};
}

// Null empties the field and succeeds, whereas for the plain string overload null is a type error.
std::expected<void, Error> convert(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return std::unexpected(qv::json::type_error(v, "a string or null"));
  out = v.as_string();
  return {};
}

std::expected<void, Error> convert(const Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number() || !v.as_number().is_integer()) {
    return std::unexpected(qv::json::type_error(v, "an unsigned 64-bit integer or null"));
  }
  auto n = v.as_number().to_u64();
  // The text is tested for a minus sign besides the conversion, so -0 is refused even if it
  // converts to 0.
  if (!n || v.as_number().text.front() == '-') {
    return std::unexpected(qv::json::error_at(
        v, fmt::format("invalid value: {}, expected an unsigned 64-bit integer", v.as_number().text)));
  }
  out = *n;
  return {};
}

std::expected<void, Error> convert(const Value& v, PathRejectReason& out) {
  if (!v.is_string()) return std::unexpected(qv::json::type_error(v, "a path reject reason"));
  auto r = path_reject_reason_from_name(v.as_string());
  if (!r) {
    return std::unexpected(
        qv::json::error_at(v, fmt::format("unknown variant `{}`, expected one of {}", v.as_string(),
                                          all_reason_names<PathRejectReason, kPathRejectReasonCount>())));
  }
  out = *r;
  return {};
}

std::expected<void, Error> convert(const Value& v, UpdateUnavailableReason& out) {
  if (!v.is_string()) {
    return std::unexpected(qv::json::type_error(v, "an update unavailable reason"));
  }
  auto r = update_unavailable_reason_from_name(v.as_string());
  if (!r) {
    return std::unexpected(
        qv::json::error_at(v, fmt::format("unknown variant `{}`, expected one of {}", v.as_string(),
                                          all_reason_names<UpdateUnavailableReason, kUpdateUnavailableReasonCount>())));
  }
  out = *r;
  return {};
}

// Tells required fields from optional ones by type alone: declaring a field as std::optional is
// what lets a record omit it.
template <class T>
constexpr bool is_optional_field = false;
template <class T>
constexpr bool is_optional_field<std::optional<T>> = true;

// The field reader of one kind over the held members (in the order met).
template <class K>
std::expected<CoreError, Error> read_fields(const Value& object, const std::vector<const Member*>& held) {
  K k{};
  std::optional<Error> failure;
  // Which fields got a value; the last slot is `message`.
  std::vector<bool> seen;
  // A field's slot is its position in for_each_field, so each walk must visit the fields in the
  // same order. With two fields, slots 0 and 1 are theirs and slot 2 belongs to `message`.
  K::for_each_field(k, [&](FieldName, auto&) { seen.push_back(false); });
  seen.push_back(false);

  for (const Member* m : held) {
    if (failure) break;
    std::size_t index = 0;
    bool matched = false;
    auto take = [&](std::string_view name, auto& field) {
      // Counts before the early return, so the slots stay aligned with the fields whether or not
      // this one matches.
      const std::size_t my = index++;
      if (matched || failure || m->name != name) return;
      matched = true;
      // Tested before conversion: a repeated field is reported as a duplicate, at the later
      // member's position, even when its value also has the wrong type.
      if (seen[my]) {
        failure = Error{fmt::format("duplicate field `{}`", name), m->position.line, m->position.column};
        return;
      }
      seen[my] = true;
      if (auto r = convert(m->value, field); !r) failure = r.error();
    };
    K::for_each_field(k, [&](FieldName name, auto& field) { take(name.json, field); });
    // Must come after the walk, so that its index lands on the last slot, the one read by
    // seen.back() below.
    take("message", k.message);
  }
  if (failure) return std::unexpected(*failure);

  std::size_t index = 0;
  K::for_each_field(k, [&](FieldName name, auto& field) {
    using F = std::decay_t<decltype(field)>;
    const std::size_t my = index++;
    // Reached only when the held members converted, so a bad value outranks a missing field.
    // Testing `failure` keeps the first gap in field order.
    if (!failure && !seen[my] && !is_optional_field<F>) {
      failure = qv::json::error_at(object, fmt::format("missing field `{}`", name.json));
    }
  });
  if (!failure && !seen.back()) {
    failure = qv::json::error_at(object, "missing field `message`");
  }
  if (failure) return std::unexpected(*failure);
  return CoreError(std::move(k));
}

template <std::size_t... I>
std::expected<CoreError, Error> read_kind(std::size_t kind, const Value& object, const std::vector<const Member*>& held,
                                          std::index_sequence<I...>) {
  using Reader = std::expected<CoreError, Error> (*)(const Value&, const std::vector<const Member*>&);
  static constexpr Reader kReaders[] = {&read_fields<std::variant_alternative_t<I, CoreError::Variant>>...};
  return kReaders[kind](object, held);
}

}  // namespace

std::expected<CoreError, Error> deserialize_core_error(const Value& value) {
  if (!value.is_object()) return std::unexpected(qv::json::type_error(value, "a CoreError object"));
  std::optional<ErrorKind> kind;
  std::vector<const Member*> held;
  for (const Member& m : value.as_object()) {
    if (m.name != "kind") {
      // The kind may stand after its fields, so members wait here until it is known. The pointers
      // stay valid because `value` outlives the call.
      held.push_back(&m);
      continue;
    }
    if (kind) {
      return std::unexpected(Error{"duplicate field `kind`", m.position.line, m.position.column});
    }
    if (!m.value.is_string()) {
      return std::unexpected(qv::json::type_error(m.value, "a string naming the error kind"));
    }
    kind = error_kind_from_name(m.value.as_string());
    if (!kind) {
      return std::unexpected(qv::json::error_at(
          m.value, fmt::format("unknown variant `{}`, expected one of {}", m.value.as_string(), all_kind_names())));
    }
  }
  if (!kind) return std::unexpected(qv::json::error_at(value, "missing field `kind`"));
  return read_kind(static_cast<std::size_t>(*kind), value, held, std::make_index_sequence<kErrorKindCount>{});
}

std::expected<std::optional<CoreError>, Error> deserialize_optional_core_error(const Value& value) {
  // Success holding an empty optional, which callers must tell apart from the refusal below.
  if (value.is_null()) return std::optional<CoreError>{};
  auto e = deserialize_core_error(value);
  if (!e) return std::unexpected(e.error());
  return std::optional<CoreError>(std::move(*e));
}

std::expected<CoreError, Error> deserialize_core_error(std::string_view document) {
  auto v = qv::json::parse(document);
  if (!v) return std::unexpected(v.error());
  return deserialize_core_error(*v);
}

std::expected<std::optional<CoreError>, Error> deserialize_optional_core_error(std::string_view document) {
  auto v = qv::json::parse(document);
  if (!v) return std::unexpected(v.error());
  return deserialize_optional_core_error(*v);
}

}  // namespace qv::core
