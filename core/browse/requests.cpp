/*
 * Reads the listing commands' JSON requests into typed records. The object and deleted-object
 * parsers share one template that reads the members in turn and stops at the first one refused, so
 * the message is about that member. The cancel parser reads its single id the same way.
 */
#include "core/browse/requests.hpp"

#include "platform/json/reader.hpp"

namespace qv::core::browse {

namespace {

// Request needs the five fields assigned at the end; `what` is the type name handed to the reader.
// The record is filled only after all members have been read, so a refusal leaves no half-filled
// record behind.
template <class Request>
std::expected<Request, std::string> parse_listing(const json::Value& request, std::string_view what) {
  auto obj = json::ObjectReader::open(request, what);
  if (!obj) return std::unexpected(obj.error().message);
  Request r;
  auto account = obj->string("accountContextId");
  if (!account) return std::unexpected(account.error().message);
  auto bucket = obj->string("bucket");
  if (!bucket) return std::unexpected(bucket.error().message);
  auto prefix = obj->string("prefix");
  if (!prefix) return std::unexpected(prefix.error().message);
  auto delimiter = obj->optional_string("delimiter");
  if (!delimiter) return std::unexpected(delimiter.error().message);
  auto page_size = obj->optional_u32("pageSize");
  if (!page_size) return std::unexpected(page_size.error().message);
  r.account_context_id = std::move(*account);
  r.bucket = std::move(*bucket);
  r.prefix = std::move(*prefix);
  r.delimiter = std::move(*delimiter);
  r.page_size = *page_size;
  return r;
}

}  // namespace

std::expected<ListObjectsRequest, std::string> parse_list_objects_request(const json::Value& request) {
  return parse_listing<ListObjectsRequest>(request, "struct ListObjectsRequest");
}

std::expected<ListDeletedRequest, std::string> parse_list_deleted_request(const json::Value& request) {
  return parse_listing<ListDeletedRequest>(request, "struct ListDeletedRequest");
}

std::expected<std::string, std::string> parse_cancel_listing_request(const json::Value& request) {
  auto obj = json::ObjectReader::open(request, "struct CancelListingRequest");
  if (!obj) return std::unexpected(obj.error().message);
  auto id = obj->string("listingId");
  if (!id) return std::unexpected(id.error().message);
  return std::move(*id);
}

}  // namespace qv::core::browse
