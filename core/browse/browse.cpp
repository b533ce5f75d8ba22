/*
 * Turns a listing request into a background task and returns the task's id without waiting for a
 * page. Both commands check the input and look up a client before they take an id and register it,
 * so a refused request leaves no entry in the registry. The state moved into the task carries its
 * cancel signal, sink and registry, and objects_list_cancel reaches a listing through that same
 * registry by its id.
 */
#include "core/browse/browse.hpp"

#include "core/validate/validate.hpp"

namespace qv::core::browse {

namespace {

// The checks both listing commands make, in their order; answers the page size.
std::expected<std::uint32_t, CoreError> check_listing_request(const std::optional<std::uint32_t>& requested_page_size,
                                                              const std::string& bucket, const std::string& prefix,
                                                              const std::optional<std::string>& delimiter) {
  // An absent size means the maximum, but an explicit 0 is refused, not defaulted. With the limit
  // of 1000, 0 and 1001 fail while 1 and 1000 pass.
  const std::uint32_t page_size = requested_page_size.value_or(kMaxPageSize);
  if (page_size < 1 || page_size > kMaxPageSize)
    return std::unexpected(invalid_input("pageSize", "Page size must be between 1 and 1000."));
  // The first failing check decides the error, so a bad bucket name hides a bad prefix.
  if (auto v = validate_bucket_name(bucket); !v) return std::unexpected(v.error());
  if (auto v = validate_text_field("prefix", prefix); !v) return std::unexpected(v.error());
  // Only an absent delimiter skips the check; one that is present but empty still goes to
  // validate_delimiter.
  if (delimiter) {
    if (auto v = validate_delimiter(*delimiter); !v) return std::unexpected(v.error());
  }
  return page_size;
}

}  // namespace

std::expected<std::string, CoreError> objects_list(BrowseState& core, ListObjectsRequest request, ListingSink sink) {
  auto checked = check_listing_request(request.page_size, request.bucket, request.prefix, request.delimiter);
  if (!checked) return std::unexpected(checked.error());
  const std::uint32_t page_size = *checked;
  // Has to run before the request's fields are moved into the state below, since it reads the
  // account and bucket from them.
  auto client = core.source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) return std::unexpected(client.error());

  std::string id = new_listing_id(core.listing_counter);
  ListingState st;
  // Copied, not moved: the id is used again for the registration and as the answer.
  st.listing_id = id;
  st.account_context_id = std::move(request.account_context_id);
  st.bucket = std::move(request.bucket);
  st.prefix = std::move(request.prefix);
  st.delimiter = std::move(request.delimiter);
  st.page_size = page_size;
  st.client = std::move(*client);
  st.source = core.source;
  // Registered before the spawn, so the task starts with its cancel signal in place and its id
  // already in the registry.
  st.cancel = core.listings->register_listing(id);
  st.sink = std::move(sink);
  st.registry = core.listings;
  core.runtime.spawn(run_listing(std::move(st)));
  return id;
}

std::expected<std::string, CoreError> objects_list_deleted(BrowseState& core, ListDeletedRequest request,
                                                           DeletedListingSink sink) {
  auto checked = check_listing_request(request.page_size, request.bucket, request.prefix, request.delimiter);
  if (!checked) return std::unexpected(checked.error());
  auto client = core.source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) return std::unexpected(client.error());

  // Both kinds of listing register in one registry, so their ids must not collide; a separate
  // counter here could hand out an id already in use.
  std::string id = new_listing_id(core.listing_counter);
  DeletedListingState st;
  st.listing_id = id;
  st.account_context_id = std::move(request.account_context_id);
  st.bucket = std::move(request.bucket);
  st.prefix = std::move(request.prefix);
  st.delimiter = std::move(request.delimiter);
  st.page_size = *checked;
  // Taken once at the start, so changing the core's budget later affects only listings started
  // afterwards.
  st.page_budget = core.deleted_page_budget;
  st.client = std::move(*client);
  st.source = core.source;
  st.cancel = core.listings->register_listing(id);
  st.sink = std::move(sink);
  st.registry = core.listings;
  core.runtime.spawn(run_deleted_listing(std::move(st)));
  return id;
}

// Needs only the id, not the kind of listing.
void objects_list_cancel(BrowseState& core, const std::string& listing_id) {
  core.listings->cancel_listing(listing_id);
}

}  // namespace qv::core::browse
