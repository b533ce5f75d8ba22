#include "core/transfer/evidence/evidence.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/transfer/etag/etag.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinPart = 5 * kMiB;

// The part sizes tools write by default, tried first and kept when the layouts are too many.
constexpr std::array<std::uint64_t, 12> kToolPartSizes = {8 * kMiB,   16 * kMiB,  5 * kMiB,   15 * kMiB,
                                                          10 * kMiB,  32 * kMiB,  64 * kMiB,  100 * kMiB,
                                                          128 * kMiB, 256 * kMiB, 512 * kMiB, 1024 * kMiB};

std::uint64_t parts_of(std::uint64_t size, std::uint64_t part_size) { return (size + part_size - 1) / part_size; }

}  // namespace

PartLayouts uniform_layouts(std::uint64_t size, std::uint64_t count) {
  PartLayouts out;
  if (count == 0) return out;
  if (count == 1) {
    out.part_sizes.push_back(std::max<std::uint64_t>(size, 1));
    out.every_layout = true;
    return out;
  }
  if (size == 0) return out;
  // ceil(size / p) == count  <=>  size / count <= p < size / (count - 1)  (over the reals).
  const std::uint64_t lowest = std::max<std::uint64_t>(kMinPart, (size + count - 1) / count);
  const std::uint64_t highest = (size - 1) / (count - 1);  // the largest p with ceil(size / p) >= count
  if (lowest > highest) return out;
  // Every size of the three families tools cut parts in: whole MiB, half MiB (7.5 MiB) and
  // whole decimal megabytes (10,000,000 bytes).
  std::vector<std::uint64_t> all;
  std::uint64_t in_range = 0;
  // {step, offset}: sizes offset + k * step. The half-MiB family adds only the odd halves.
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 3> families = {
      {{kMiB, 0}, {kMiB, kMiB / 2}, {1'000'000, 0}}};
  for (const auto& [step, offset] : families) {
    if (highest < offset) continue;
    const std::uint64_t first = lowest <= offset ? 0 : (lowest - offset + step - 1) / step;
    const std::uint64_t last = (highest - offset) / step;
    if (first > last) continue;
    in_range += last - first + 1;
    if (in_range > kMaxTriedLayouts) break;
    for (std::uint64_t k = first; k <= last; ++k) {
      const std::uint64_t p = offset + k * step;
      if (parts_of(size, p) == count && std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
    }
  }
  out.every_layout = in_range <= kMaxTriedLayouts;
  if (!out.every_layout) all.clear();
  // The tool sizes first, so the usual one is found at once.
  for (std::uint64_t p : kToolPartSizes) {
    if (p >= lowest && p <= highest && parts_of(size, p) == count) out.part_sizes.push_back(p);
  }
  for (std::uint64_t p : all) {
    if (std::find(out.part_sizes.begin(), out.part_sizes.end(), p) == out.part_sizes.end()) out.part_sizes.push_back(p);
  }
  return out;
}

std::optional<PartLayouts> named_layout(std::uint64_t size, std::uint64_t count, std::uint64_t part_size) {
  if (count == 0 || part_size == 0 || parts_of(std::max<std::uint64_t>(size, 1), part_size) != count)
    return std::nullopt;
  return PartLayouts{{part_size}, true};
}

ObjectEvidence object_evidence(std::uint64_t size, const std::optional<std::string>& etag,
                               std::optional<FullObjectChecksum> checksum, bool etag_is_md5,
                               std::optional<PartLayouts> layout) {
  ObjectEvidence out;
  out.size = size;
  out.checksum = std::move(checksum);
  if (!etag || !etag_is_md5) return out;
  if (etag::is_plain_md5(*etag)) {
    out.md5 = etag::md5_of(*etag);
    return out;
  }
  if (!etag::is_multipart_form(*etag)) return out;
  const auto count = etag::part_count(*etag);
  if (!count) return out;
  PartLayouts layouts = layout ? std::move(*layout) : uniform_layouts(size, *count);
  if (layouts.part_sizes.empty()) return out;
  std::string text(etag::unquoted(*etag));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  out.part_etag = std::move(text);
  out.layouts = std::move(layouts);
  return out;
}

std::string_view verdict_name(const ReadVerdict& verdict) noexcept {
  if (!verdict.evidence) return "nothing to compare";
  switch (*verdict.evidence) {
    case ReadEvidence::Checksum:
      return verdict.algorithm ? checksum_display_name(*verdict.algorithm) : std::string_view("checksum");
    case ReadEvidence::Md5:
      return "MD5";
    case ReadEvidence::PartMd5s:
      return "ETag";
  }
  return "nothing to compare";
}

ReadDigest::ReadDigest(ObjectEvidence evidence) : evidence_(std::move(evidence)) {
  if (evidence_.checksum) checksum_.emplace(evidence_.checksum->algorithm);
  if (evidence_.md5) md5_.emplace();
  if (evidence_.part_etag) {
    cuts_.reserve(evidence_.layouts.part_sizes.size());
    for (std::uint64_t p : evidence_.layouts.part_sizes) {
      Cut c;
      c.part_size = p;
      cuts_.push_back(std::move(c));
    }
  }
}

void ReadDigest::update(qv::crypto::ByteView bytes) {
  fed_ += bytes.size();
  if (checksum_) checksum_->update(bytes);
  if (md5_) md5_->update(bytes);
  for (Cut& c : cuts_) {
    qv::crypto::ByteView rest = bytes;
    while (!rest.empty()) {
      const std::uint64_t room = c.part_size - c.in_part;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, rest.size()));
      c.md5.update(rest.subview(0, n));
      c.in_part += n;
      rest = rest.subview(n, rest.size() - n);
      if (c.in_part == c.part_size) {
        c.parts.add(c.md5.finish());
        c.in_part = 0;
      }
    }
  }
}

void ReadDigest::forget_etag() {
  evidence_.md5.reset();
  evidence_.part_etag.reset();
  md5_.reset();
  cuts_.clear();
}

ReadVerdict ReadDigest::finish() {
  using Kind = ReadVerdict::Kind;
  std::optional<ReadVerdict> proven;
  const bool whole = fed_ == evidence_.size;
  if (checksum_) {
    const std::string sum = checksum_->finish_base64();
    const ReadVerdict v{whole && sum == evidence_.checksum->value ? Kind::Proven : Kind::Mismatch,
                        ReadEvidence::Checksum, evidence_.checksum->algorithm};
    if (v.mismatch()) return v;
    proven = v;
  }
  if (md5_) {
    const qv::crypto::Md5Digest d = md5_->finish();
    const ReadVerdict v{whole && d == *evidence_.md5 ? Kind::Proven : Kind::Mismatch, ReadEvidence::Md5, std::nullopt};
    if (v.mismatch()) return v;
    if (!proven) proven = v;
  }
  if (!cuts_.empty()) {
    bool made = false;
    for (Cut& c : cuts_) {
      if (c.in_part > 0 || c.parts.parts() == 0) c.parts.add(c.md5.finish());
      const std::optional<std::string> etag = c.parts.finish();
      if (whole && etag && *etag == *evidence_.part_etag) made = true;
    }
    cuts_.clear();
    if (made) {
      if (!proven) proven = ReadVerdict{Kind::Proven, ReadEvidence::PartMd5s, std::nullopt};
    } else if (evidence_.layouts.every_layout || !whole) {
      return ReadVerdict{Kind::Mismatch, ReadEvidence::PartMd5s, std::nullopt};
    }
  }
  if (proven) return *proven;
  return ReadVerdict{};
}

ReadVerdict judge_md5(const ObjectEvidence& evidence, std::uint64_t length, const qv::crypto::Md5Digest& md5) {
  if (!evidence.md5) return ReadVerdict{};
  const bool same = length == evidence.size && md5 == *evidence.md5;
  return ReadVerdict{same ? ReadVerdict::Kind::Proven : ReadVerdict::Kind::Mismatch, ReadEvidence::Md5, std::nullopt};
}

ReadVerdict judge_read(const ObjectEvidence& evidence, std::string_view bytes) {
  ReadDigest digest(evidence);
  digest.update(bytes);
  return digest.finish();
}

}  // namespace qv::core::transfer
