/*
 * Gathers what an object's size, checksum and ETag say about its bytes, then holds a read against
 * that. object_evidence decides which comparisons are possible, and a ReadDigest built from the
 * result hashes the bytes as they arrive and gives one verdict at the end. For a multipart ETag it
 * runs one hash per candidate part layout side by side, because the right cut may not be known
 * beforehand. Bytes must be fed in object order, and finish comes once, after the last of them.
 */
#include "core/transfer/evidence/evidence.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/part_sizes.hpp"

namespace qv::core::transfer {

PartLayouts uniform_layouts(std::uint64_t size, std::uint64_t count) {
  PartLayouts out;
  out.part_sizes = tool_part_sizes(size, count, kMaxTriedLayouts);
  // A single part can only be the whole object, so this is no guess and a failed comparison counts
  // as a mismatch. For higher counts the sizes stay guesses.
  out.known = count == 1 && !out.part_sizes.empty();
  return out;
}

std::optional<PartLayouts> named_layout(std::uint64_t size, std::uint64_t count, std::uint64_t part_size) {
  if (!makes_count(size, count, part_size)) return std::nullopt;
  return PartLayouts{{part_size}, {}, true};
}

std::optional<PartLayouts> stated_layout(std::uint64_t size, const std::vector<std::uint64_t>& lengths) {
  if (lengths.empty() || lengths.size() > kServiceMaxParts || size > kServiceMaxObjectBytes) return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::uint64_t n = lengths[i];
    const bool last = i + 1 == lengths.size();
    // The minimum is waived for the last part only, which holds whatever remains, but even that
    // one may not be empty.
    if (n == 0 || n > kServiceMaxPartBytes || (!last && n < kServiceMinPartBytes)) return std::nullopt;
    total += n;  // at most 10,000 parts of 5 GiB: no wrap
  }
  if (total != size) return std::nullopt;
  const std::uint64_t first = lengths.front();
  // The last length is left out of the equality test and only has to be no larger: 8, 8 and 3 MiB
  // is uniform with part size 8 MiB, while 8, 8 and 9 MiB keeps its stated lengths. With a single
  // part the tested range is empty and the layout counts as uniform.
  const bool uniform =
      std::all_of(lengths.begin(), lengths.end() - 1, [first](std::uint64_t n) { return n == first; }) &&
      lengths.back() <= first;
  if (uniform) return named_layout(size, lengths.size(), first);
  return PartLayouts{{}, lengths, true};
}

ObjectEvidence object_evidence(std::uint64_t size, const std::optional<std::string>& etag,
                               std::optional<FullObjectChecksum> checksum, bool etag_is_md5,
                               std::optional<PartLayouts> layout) {
  ObjectEvidence out;
  out.size = size;
  out.checksum = std::move(checksum);
  // Without an ETag that is made of MD5s, the checksum, if there is one, is the only evidence.
  if (!etag || !etag_is_md5) return out;
  if (etag::is_plain_md5(*etag)) {
    out.md5 = etag::md5_of(*etag);
    return out;
  }
  if (!etag::is_multipart_form(*etag)) return out;
  const auto count = etag::part_count(*etag);
  if (!count) return out;
  PartLayouts layouts = layout ? std::move(*layout) : uniform_layouts(size, *count);
  if (!layouts.part_lengths.empty()) {
    // Lengths that disagree with the ETag's own count cannot be its layout. Returning before
    // part_etag is set leaves that ETag out of the comparison instead of making every read a
    // mismatch.
    if (layouts.part_lengths.size() != *count) return out;
  } else if (layouts.part_sizes.empty()) {
    return out;
  }
  // Brought to the bare lower-case form that PartEtagBuilder produces, because ReadDigest::finish
  // compares the two with plain equality.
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
    if (!evidence_.layouts.part_lengths.empty()) {
      Cut c;
      c.lengths = evidence_.layouts.part_lengths;
      c.part_size = c.lengths.front();
      cuts_.push_back(std::move(c));
    } else {
      cuts_.reserve(evidence_.layouts.part_sizes.size());
      for (std::uint64_t p : evidence_.layouts.part_sizes) {
        // A part size of 0 would leave no room in update, whose loop would then close empty parts
        // forever without consuming a byte.
        if (p == 0) continue;
        Cut c;
        c.part_size = p;
        cuts_.push_back(std::move(c));
      }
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
      // A chunk may end inside a part or span several. With part size 8, 6 bytes already in the
      // part and a chunk of 5, the first 2 bytes close the part and the other 3 open the next one.
      // The state carries over between calls, so how the read is chunked does not change the
      // result.
      const std::uint64_t room = c.part_size - c.in_part;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, rest.size()));
      c.md5.update(rest.subview(0, n));
      c.in_part += n;
      rest = rest.subview(n, rest.size() - n);
      if (c.in_part == c.part_size) {
        c.parts.add(c.md5.finish());
        c.in_part = 0;
        if (!c.lengths.empty()) {
          // Past the stated parts, whatever follows is one more part: the count then differs.
          ++c.index;
          // The huge size keeps all surplus bytes in one open part, which finish then closes.
          c.part_size = c.index < c.lengths.size() ? c.lengths[c.index] : UINT64_MAX;
        }
      }
    }
  }
}

void ReadDigest::forget_etag() {
  // The evidence and the running hashes are dropped together, since finish relies on them
  // matching. If there is no checksum either, the verdict becomes NotCompared.
  evidence_.md5.reset();
  evidence_.part_etag.reset();
  md5_.reset();
  cuts_.clear();
}

ReadVerdict ReadDigest::finish() {
  using Kind = ReadVerdict::Kind;
  std::optional<ReadVerdict> proven;
  // A matching digest is not enough: each comparison below also requires the fed length to equal
  // the object's size.
  const bool whole = fed_ == evidence_.size;
  if (checksum_) {
    const std::string sum = checksum_->finish_base64();
    const ReadVerdict v{whole && sum == evidence_.checksum->value ? Kind::Proven : Kind::Mismatch,
                        ReadEvidence::Checksum, evidence_.checksum->algorithm};
    // A mismatch ends the judgement at once, while a match is only remembered, since weaker
    // evidence can still contradict it. The first match is kept, so the strongest evidence gets
    // named.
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
      // Closes the shorter last part. With part size 8, 17 bytes make three parts, while 16 make
      // two and no empty third. A read of no bytes still counts as one empty part.
      if (c.in_part > 0 || c.parts.parts() == 0) c.parts.add(c.md5.finish());
      const std::optional<std::string> etag = c.parts.finish();
      if (whole && etag && *etag == *evidence_.part_etag) made = true;
    }
    cuts_.clear();
    if (made) {
      // With guessed sizes and the full length read, no match proves nothing, so the verdict falls
      // back to what the checksum or MD5 gave. A known layout or a wrong length makes it a
      // mismatch, even after a checksum that matched.
      if (!proven) proven = ReadVerdict{Kind::Proven, ReadEvidence::PartMd5s, std::nullopt};
    } else if (evidence_.layouts.known || !whole) {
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

// With ten guessed sizes and a keep of 4, the first four stay in the evidence and the other six go
// into the answer. The answer's layouts are not marked known, so a full-length later pass in which
// none matches is NotCompared.
ObjectEvidence take_later_layouts(ObjectEvidence& evidence, std::size_t keep) {
  ObjectEvidence later;
  later.size = evidence.size;
  std::vector<std::uint64_t>& sizes = evidence.layouts.part_sizes;
  if (!evidence.part_etag || evidence.layouts.known || !evidence.layouts.part_lengths.empty() || sizes.size() <= keep)
    return later;
  later.part_etag = evidence.part_etag;
  later.layouts.part_sizes.assign(sizes.begin() + static_cast<std::ptrdiff_t>(keep), sizes.end());
  sizes.resize(keep);
  // With no sizes left there is nothing to cut by, so the ETag must go too, or any() would report
  // evidence that is never compared.
  if (keep == 0) evidence.part_etag.reset();
  return later;
}

ReadVerdict judge_read(const ObjectEvidence& evidence, std::string_view bytes) {
  ReadDigest digest(evidence);
  digest.update(bytes);
  return digest.finish();
}

}  // namespace qv::core::transfer
