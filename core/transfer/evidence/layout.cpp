/*
 * Finds out where a multipart object was cut by asking the service for the head of one part after
 * another. learn_part_layout collects the stated lengths and accepts them as a layout only if they
 * account for the whole object. layouts_from then turns the result into that known layout, into
 * guesses that start from the first part's length, or into nothing.
 */
#include "core/transfer/evidence/layout.hpp"

#include <vector>

#include "core/aws/head.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/evidence/part_sizes.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::evidence";

// Part `number`'s length as the answer states it, when it states the object's count and ETag.
std::optional<std::uint64_t> stated_length(const aws::s3::ObjectHead& head, const LayoutQuestion& q,
                                           std::uint64_t count) {
  // The sign is checked before the cast, which would turn a negative count into a huge one.
  if (!head.parts_count || *head.parts_count <= 0 || static_cast<std::uint64_t>(*head.parts_count) != count)
    return std::nullopt;
  // AWS answers the object's ETag, moto the part's own: only another object's ETag is refused.
  if (q.etag && head.etag && etag::is_multipart_form(*head.etag) && !etag::same(*head.etag, *q.etag))
    return std::nullopt;
  if (!head.content_length || *head.content_length == 0) return std::nullopt;
  return *head.content_length;
}

}  // namespace

boost::asio::awaitable<std::expected<LearnedLayout, CoreError>> learn_part_layout(LayoutQuestion q) {
  using Result = std::expected<LearnedLayout, CoreError>;
  LearnedLayout out;
  if (!q.etag || !etag::is_multipart_form(*q.etag)) co_return Result(std::move(out));
  const std::uint64_t count = etag::part_count(*q.etag).value_or(0);
  // A count of 1 needs no request, since uniform_layouts already treats it as known. The upper
  // bound also limits the loop and keeps the part number within an int.
  if (count <= 1 || count > kServiceMaxParts) co_return Result(std::move(out));
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = 1; n <= count; ++n) {
    aws::s3::HeadObjectInput in;
    in.bucket = q.bucket;
    in.key = q.key;
    in.version_id = q.version_id;
    // No If-Match: moto holds it against the part's own ETag. The reads that follow are pinned.
    in.part_number = static_cast<int>(n);
    std::expected<aws::s3::ObjectHead, CoreError> head;
    auto asking = head_object_classified(q.client, std::move(in), "HeadObject(part)", q.region);
    head = co_await std::move(asking);
    if (!head) {
      // Only a retryable error or a cancellation reaches the caller as an error. Any other failure
      // means the layout stays unknown, and the answer still carries the head and first length if
      // part 1 had given them.
      if (is_retryable(head.error()) || head.error().is<errors::Cancelled>())
        co_return Result(std::unexpected(std::move(head.error())));
      QV_DEBUG(kTarget, "the service did not answer for a part; the object's layout is not known", {"bucket", q.bucket},
               {"part", n});
      co_return Result(std::move(out));
    }
    const std::optional<std::uint64_t> length = stated_length(*head, q, count);
    // The length is read out before the head is moved away. Part 1's head is kept even when it
    // states no usable length.
    if (n == 1) out.head = std::move(*head);
    if (!length) break;
    if (n == 1) {
      out.first_part = *length;
      // Too many parts to ask one by one: the first length is kept but not added to the list, so
      // no layout is formed and layouts_from has to guess.
      if (count > kMaxAskedParts) break;
    }
    lengths.push_back(*length);
  }
  if (lengths.size() == count) out.layout = stated_layout(q.size, lengths);
  if (!out.layout && out.first_part)
    QV_DEBUG(kTarget, "the parts the service stated do not lay out the object; its layout is not known",
             {"bucket", q.bucket}, {"asked", lengths.size()}, {"count", count});
  co_return Result(std::move(out));
}

std::optional<PartLayouts> layouts_from(const LearnedLayout& learned, std::uint64_t size, std::uint64_t count) {
  if (learned.layout) return learned.layout;
  if (!learned.first_part) return std::nullopt;
  PartLayouts guessed;
  // These sizes are not marked known, so if none of them makes the ETag, a full-length read is
  // left uncompared by it rather than called wrong.
  guessed.part_sizes = tool_part_sizes(size, count, kMaxTriedLayouts, learned.first_part);
  return guessed;
}

}  // namespace qv::core::transfer
