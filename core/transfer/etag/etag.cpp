/*
 * Reads ETag text and makes it from MD5 digests. The readers first reduce their input to the bare
 * text with unquoted, so quoted and bare forms get the same answer. The makers all end in
 * PartEtagBuilder, which hashes the parts' digests in the order they are added, so a caller must
 * add them in part order.
 */
#include "core/transfer/etag/etag.hpp"

#include <algorithm>
#include <vector>

#include "platform/crypto/encoding.hpp"

namespace qv::core::transfer::etag {

namespace {

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), is_hex); }

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view unquoted(std::string_view etag) noexcept {
  // The weak prefix stands outside the quotes, so it has to go first: W/"abc" becomes abc. The
  // result is a view into the caller's text and must not outlive it.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

std::string quoted(std::string_view etag) {
  // The size test keeps a lone quotation mark from counting as both the opening and the closing
  // one.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
  return "\"" + std::string(unquoted(etag)) + "\"";
}

std::optional<std::uint64_t> part_count(std::string_view etag) noexcept {
  etag = unquoted(etag);
  // One "-", then plain decimal digits without a leading zero: "-03", "-+3", "-3-3", "--1" and
  // a bare "-" carry no count.
  const std::size_t dash = etag.find('-');
  if (dash == std::string_view::npos || etag.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view digits = etag.substr(dash + 1);
  if (digits.empty() || digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits and gives 2^64 - 1, while a digit 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

bool is_plain_md5(std::string_view etag) noexcept {
  etag = unquoted(etag);
  return etag.size() == 32 && all_hex(etag);
}

bool is_multipart_form(std::string_view etag) noexcept {
  etag = unquoted(etag);
  // 34 is 32 hex digits, the dash and at least one count digit. The size test must come first,
  // since it keeps the read at index 32 in range.
  if (etag.size() < 34 || etag[32] != '-' || !all_hex(etag.substr(0, 32))) return false;
  const auto n = part_count(etag);
  return n && *n >= 1;
}

std::optional<qv::crypto::Md5Digest> md5_of(std::string_view etag) noexcept {
  if (!is_plain_md5(etag)) return std::nullopt;
  const auto bytes = qv::crypto::hex_decode(unquoted(etag));
  if (!bytes || bytes->size() != 16) return std::nullopt;
  qv::crypto::Md5Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool same(std::string_view a, std::string_view b) noexcept {
  a = unquoted(a);
  b = unquoted(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool same_present(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
  return a && b && same(*a, *b);
}

std::string of_md5(const qv::crypto::Md5Digest& digest) {
  return qv::crypto::hex_encode(qv::crypto::ByteView(digest.data(), digest.size()));
}

void PartEtagBuilder::add(const qv::crypto::Md5Digest& part) {
  // The 16 raw bytes go into the hash, not their hex text; hashing the text would give another
  // ETag.
  md5_.update(qv::crypto::ByteView(part.data(), part.size()));
  ++parts_;
}

std::optional<std::string> PartEtagBuilder::finish() {
  if (parts_ == 0) return std::nullopt;
  const qv::crypto::Md5Digest whole = md5_.finish();
  std::string out = of_md5(whole) + "-" + std::to_string(parts_);
  parts_ = 0;
  return out;
}

std::optional<std::string> of_part_md5s(std::span<const qv::crypto::Md5Digest> parts) {
  PartEtagBuilder builder;
  for (const auto& p : parts) builder.add(p);
  return builder.finish();
}

std::optional<std::string> of_part_etags(std::span<const std::string> part_etags) {
  PartEtagBuilder builder;
  for (const std::string& e : part_etags) {
    const auto digest = md5_of(e);
    // One unusable part ends the whole computation; skipping it would give a well-formed ETag with
    // a wrong hash and count.
    if (!digest) return std::nullopt;
    builder.add(*digest);
  }
  return builder.finish();
}

}  // namespace qv::core::transfer::etag
