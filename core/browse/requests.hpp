#pragma once
// The `request` records of the listing commands, read from the JSON the page sends. Members
// not listed are ignored; a refusal is the reader's message without position (for the
// dispatcher's argument error, like the shell's other browse readers): a missing required
// member, a member of the wrong type, a member given twice, a pageSize that is not an unsigned
// 32-bit integer. The values themselves are checked by the commands.

#include <expected>
#include <string>

#include "core/browse/browse.hpp"
#include "platform/json/value.hpp"

namespace qv::core::browse {

// {accountContextId, bucket, prefix, delimiter?, pageSize?}
std::expected<ListObjectsRequest, std::string> parse_list_objects_request(const json::Value& request);
// The same members as ListObjectsRequest.
std::expected<ListDeletedRequest, std::string> parse_list_deleted_request(const json::Value& request);
// {listingId}; answers the id.
std::expected<std::string, std::string> parse_cancel_listing_request(const json::Value& request);

}  // namespace qv::core::browse
