/*
 * Judges whether a stored object came from a given write, and works out the values that a
 * multipart upload's journalled parts should have produced. match_our_write first rules objects
 * out by size and age, then splits on part_count: zero goes to match_single, which
 * match_put_answer also uses, while anything else goes through the part functions. Those rely on
 * whole_parts, so a CRC32 or an ETag is built only from a complete set in part order. The
 * functions share no state, and the first rule that decides returns its evidence with the verdict.
 */
#include "core/transfer/written/written.hpp"

#include <algorithm>

#include "core/transfer/common/ascii.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "platform/fs/time.hpp"

namespace qv::core::transfer {

namespace {

namespace s3 = qv::aws::s3;

// The reason is held as a view and not copied, so its text must outlive the WriteMatch, as a
// string literal does.
constexpr WriteMatch kNotOurs(WriteEvidence evidence, std::string_view reason) {
  return WriteMatch{false, false, evidence, reason};
}

// Older than the moment less the margin, or of no known age: not a write made since.
bool too_old(const OurWrite& write, const std::optional<qv::aws::TimePoint>& modified) {
  // With no moment to compare, age decides nothing, and even an object without LastModified goes
  // on to the other rules.
  if (!write.not_before_ms) return false;
  if (!modified) return true;
  const std::int64_t margin_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteClockMargin).count();
  // The comparison is strict: with a moment of 10,000,000 ms and the margin of 900,000 ms, an
  // object from 9,100,000 still passes and one from 9,099,999 is too old.
  return qv::fs::unix_millis(*modified) < *write.not_before_ms - margin_ms;
}

// One request's evidence: the stored (or echoed) checksum of the algorithm sent, then the ETag.
WriteMatch match_single(const OurWrite& write, const std::optional<std::string>& etag, const s3::Checksums& checksums,
                        bool etag_is_md5) {
  if (write.checksum) {
    // Only a stored checksum of the same algorithm can decide. When there is one, its verdict is
    // final either way; when there is none, control falls through to the MD5.
    if (auto stored = full_object_checksum(response_checksums(checksums), write.checksum->algorithm)) {
      if (*stored == write.checksum->value)
        return WriteMatch{true, true, WriteEvidence::Checksum, checksum_display_name(write.checksum->algorithm)};
      return kNotOurs(WriteEvidence::Checksum, checksum_display_name(write.checksum->algorithm));
    }
  }
  // All four conditions are needed: comparing an MD5 with an ETag that is not one would turn
  // missing evidence into a false "not ours".
  if (write.body_md5 && etag && etag_is_md5 && etag::is_plain_md5(*etag)) {
    if (etag::same(*etag, etag::of_md5(*write.body_md5))) return WriteMatch{true, true, WriteEvidence::Md5, "MD5"};
    return kNotOurs(WriteEvidence::Md5, "MD5");
  }
  return kNotOurs(WriteEvidence::NothingToCompare, "nothing to compare");
}

}  // namespace

bool etag_not_md5(const std::optional<std::string>& server_side_encryption,
                  const std::optional<std::string>& sse_customer_algorithm) {
  // An empty algorithm string counts as no SSE-C at all.
  if (sse_customer_algorithm && !sse_customer_algorithm->empty()) return true;
  if (!server_side_encryption) return false;
  return ascii_iequal(*server_side_encryption, "aws:kms") || ascii_iequal(*server_side_encryption, "aws:kms:dsse");
}

std::optional<std::vector<JournalPart>> whole_parts(std::uint32_t part_count, std::vector<JournalPart> parts) {
  // The vector was taken by value, so sorting leaves the caller's order alone. The position check
  // below depends on it.
  std::sort(parts.begin(), parts.end(), [](const JournalPart& a, const JournalPart& b) { return a.part < b.part; });
  if (part_count == 0 || parts.size() != part_count) return std::nullopt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With sizes equal, this finds gaps and duplicates alike: for three parts, 1,2,2 fails at the
    // third place and 1,3,4 at the second.
    if (parts[i].part != i + 1) return std::nullopt;
  }
  return parts;
}

std::optional<std::uint32_t> combined_parts_crc32(std::uint32_t part_count, const std::vector<JournalPart>& parts) {
  const auto whole = whole_parts(part_count, parts);
  if (!whole) return std::nullopt;
  std::vector<PartCrc32> crcs;
  crcs.reserve(whole->size());
  for (const JournalPart& p : *whole) {
    // One part without a CRC32 voids the result, as the combined value must cover all the bytes.
    if (!p.checksum) return std::nullopt;
    crcs.push_back(PartCrc32{p.part, p.bytes, *p.checksum});
  }
  return combined_part_crc32(part_count, crcs);
}

std::optional<std::string> listing_etag_of_parts(std::uint32_t part_count, const std::vector<JournalPart>& parts) {
  const auto whole = whole_parts(part_count, parts);
  if (!whole) return std::nullopt;
  std::vector<std::string> etags;
  etags.reserve(whole->size());
  for (const JournalPart& p : *whole) {
    // Only a missing ETag is caught here; the form of those present is left to
    // etag::of_part_etags.
    if (!p.etag) return std::nullopt;
    etags.push_back(*p.etag);
  }
  return etag::of_part_etags(etags);
}

WriteMatch match_our_write(const OurWrite& write, const s3::ObjectHead& head) {
  // A head without a length counts as 0 bytes, so it can pass only for an empty write.
  if (head.content_length.value_or(0) != write.size) return kNotOurs(WriteEvidence::Size, "size");
  if (too_old(write, head.last_modified)) return kNotOurs(WriteEvidence::TooOld, "older than the write");
  const bool etag_is_md5 = !etag_not_md5(head.server_side_encryption, head.sse_customer_algorithm);
  if (write.part_count == 0) return match_single(write, head.etag, head.checksums, etag_is_md5);

  // Past this point the set is known to be whole, so an empty result from the two part functions
  // below comes from a part's values and not from a gap.
  if (!whole_parts(write.part_count, write.parts))
    return kNotOurs(WriteEvidence::PartsNotRecorded, "parts not all recorded");
  if (head.etag) {
    // A differing count rules the object out, but an equal one proves nothing: for a write of 3
    // parts, 4 declared parts end here, while 3 go on to the comparisons.
    if (auto declared = etag::part_count(*head.etag); declared && *declared != write.part_count) {
      return kNotOurs(WriteEvidence::PartCount, "part count");
    }
  }
  const ResponseChecksums checksums = response_checksums(head.checksums);
  const auto stored = full_object_checksum(checksums, ChecksumAlgorithm::Crc32);
  const auto combined = combined_parts_crc32(write.part_count, write.parts);
  if (stored && combined) {
    if (*stored == crc32_to_base64(*combined)) return WriteMatch{true, true, WriteEvidence::Checksum, "CRC32"};
    // A CRC32 of parts reported without "-N" or a type reads like this one: only one whose type
    // says FULL_OBJECT rules the object out; any other leaves it to the ETag.
    if (stated_full_object(checksums)) return kNotOurs(WriteEvidence::Checksum, "CRC32");
  }
  const auto made = listing_etag_of_parts(write.part_count, write.parts);
  if (made && head.etag && etag::is_multipart_form(*head.etag)) {
    // Under SSE-KMS or SSE-C the parts' ETags are no MD5s of their bytes: the match then ties
    // the object to the parts this upload sent, not to their content.
    if (etag::same(*head.etag, *made)) return WriteMatch{true, etag_is_md5, WriteEvidence::Etag, "ETag"};
    return kNotOurs(WriteEvidence::Etag, "ETag");
  }
  return kNotOurs(WriteEvidence::NothingToCompare, "nothing to compare");
}

WriteMatch match_put_answer(const OurWrite& write, const s3::PutResult& answer) {
  // Size, age and parts are not looked at here; only the body's checksum and MD5 in the write
  // count.
  return match_single(write, answer.etag, answer.checksums,
                      !etag_not_md5(answer.server_side_encryption, answer.sse_customer_algorithm));
}

}  // namespace qv::core::transfer
