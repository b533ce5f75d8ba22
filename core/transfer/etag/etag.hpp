#pragma once
// What an S3 ETag says about an object's content, in one place. An ETag reaches us in several
// forms: quoted as the wire and the listings give it ("\"9b2cf535f27731c974343645a3985328\""),
// bare as some services answer a complete, with the "-N" of a multipart object, upper or lower
// case hex. Every comparison goes through here, so no caller strips quotes of its own.
//
// A plain MD5 ETag (32 hex digits) is the body's MD5 only where the object was written in one
// request without SSE-KMS, DSSE-KMS or SSE-C; a multipart ETag ("<32 hex>-N") is the MD5 of the
// parts' binary MD5s laid end to end, then "-" and the part count, where every part's own ETag
// is its plain MD5. Which of those holds is the caller's knowledge (encryption, how it wrote);
// these functions read the text only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/digest.hpp"

namespace qv::core::transfer::etag {

// The ETag without surrounding quotation marks (any number on either side) and without a weak
// validator's "W/" prefix.
std::string_view unquoted(std::string_view etag) noexcept;

// The ETag in quotation marks, as listings and HeadObject give it; a quoted one is kept.
std::string quoted(std::string_view etag);

// The part count a multipart ETag declares after its one "-" (unquoted first): plain decimal
// digits without a leading zero that fit 64 bits. Nothing for an ETag without a "-" or with
// anything else there ("-03", "-+3", "-3-3", "--1", "-0", an empty count, one past 2^64 - 1):
// such an ETag is of no known form, so it is no evidence either way.
std::optional<std::uint64_t> part_count(std::string_view etag) noexcept;

// 32 hex digits and nothing else (unquoted first): the form a single-request, unencrypted
// object's MD5 takes.
bool is_plain_md5(std::string_view etag) noexcept;

// 32 hex digits, "-" and a part count of at least 1 (unquoted first).
bool is_multipart_form(std::string_view etag) noexcept;

// The 16 bytes of a plain MD5 ETag; nothing for any other form.
std::optional<qv::crypto::Md5Digest> md5_of(std::string_view etag) noexcept;

// The same ETag: equal once unquoted, hex digits compared without regard to case.
bool same(std::string_view a, std::string_view b) noexcept;

// Both present and the same ETag.
bool same_present(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept;

// The ETag of `digest` as a single-request object carries it: lower-case hex, unquoted.
std::string of_md5(const qv::crypto::Md5Digest& digest);

// The multipart ETag of parts with these MD5 digests, in part order: lower-case hex of the MD5
// of the digests laid end to end, "-" and the count; unquoted. Nothing for no parts.
std::optional<std::string> of_part_md5s(std::span<const qv::crypto::Md5Digest> parts);

// The multipart ETag that parts whose own ETags are these (in part order, any quoting) make
// together; nothing when there are none or any one of them is not a plain MD5 (an encrypted
// part, a service that keeps another kind of ETag), since then the object's ETag is no
// function of the parts' ETags.
std::optional<std::string> of_part_etags(std::span<const std::string> part_etags);

// Builds the multipart ETag of a stream of parts one digest at a time.
class PartEtagBuilder {
 public:
  void add(const qv::crypto::Md5Digest& part);
  std::uint64_t parts() const noexcept { return parts_; }
  // The ETag of the parts added so far (nothing while none); resets the builder.
  std::optional<std::string> finish();

 private:
  qv::crypto::Md5 md5_;
  std::uint64_t parts_ = 0;
};

}  // namespace qv::core::transfer::etag
