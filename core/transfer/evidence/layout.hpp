#pragma once
// Asking the service how a multipart object was cut, once per read, for every reader (a
// download, a relayed copy's source, a sync download): HeadObject with partNumber answers that
// part's length and the object's part count on AWS and moto; a service that ignores partNumber
// (RGW 16) answers the whole object without a part count, and the layout stays unknown.
//
// | the answers                                          | what is learned                       |
// |------------------------------------------------------|---------------------------------------|
// | an ETag with no part count (plain, no known form),   | nothing; nothing is asked             |
// | or a count of 1                                      |                                       |
// | part 1: no part count, another count, no length, or  | nothing (unknown)                     |
// | another multipart ETag than the one asked about      |                                       |
// | part 1 states the count; count <= kMaxAskedParts:    | the known layout of those lengths     |
// | every part asked, each states the count and a length | (uniform or not)                      |
// | and they add up to the size                          |                                       |
// | any of those answers differs, or the lengths do not  | part 1's length as the first guess    |
// | add up; or more parts than kMaxAskedParts            | (not known)                           |
// | a failure that a retry may mend (Network, Throttled) | that failure                          |
// | any other failure (a service refusing partNumber)     | nothing (unknown); the reads that     |
// |                                                      | follow meet a changed object          |
//
// Must run on a runtime thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"
#include "core/transfer/evidence/evidence.hpp"
#include "platform/aws/s3_client.hpp"

namespace qv::core::transfer {

// The most parts whose lengths are asked for one read (one HeadObject each).
inline constexpr std::uint64_t kMaxAskedParts = 100;

struct LearnedLayout {
  std::optional<PartLayouts> layout;        // known
  std::optional<std::uint64_t> first_part;  // part 1's stated length, a guess where no layout is known
  std::optional<aws::s3::ObjectHead> head;  // part 1's answer (its encryption speaks for the object)
};

struct LayoutQuestion {
  std::shared_ptr<aws::S3Client> client;
  std::string bucket;
  std::string key;
  // The ETag whose layout is asked. Not sent as If-Match (moto holds that against the part's own
  // ETag); the reads the layout is used for are pinned themselves.
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  std::optional<std::string> region;
  std::uint64_t size = 0;
};

boost::asio::awaitable<std::expected<LearnedLayout, CoreError>> learn_part_layout(LayoutQuestion question);

// The layouts to hold a read against after learn_part_layout: the known one, else the guesses
// with part 1's stated length first.
std::optional<PartLayouts> layouts_from(const LearnedLayout& learned, std::uint64_t size, std::uint64_t count);

}  // namespace qv::core::transfer
