#include "core/browse/browse.hpp"

#include "core/validate/validate.hpp"

namespace qv::core::browse {

std::expected<std::string, CoreError> objects_list(BrowseState& core, ListObjectsRequest request, ListingSink sink) {
  const std::uint32_t page_size = request.page_size.value_or(kMaxPageSize);
  if (page_size < 1 || page_size > kMaxPageSize)
    return std::unexpected(invalid_input("pageSize", "Page size must be between 1 and 1000."));
  if (auto v = validate_bucket_name(request.bucket); !v) return std::unexpected(v.error());
  if (auto v = validate_text_field("prefix", request.prefix); !v) return std::unexpected(v.error());
  if (request.delimiter) {
    if (auto v = validate_delimiter(*request.delimiter); !v) return std::unexpected(v.error());
  }
  auto client = core.source->account_client_lookup(request.account_context_id, request.bucket);
  if (!client) return std::unexpected(client.error());

  std::string id = new_listing_id(core.listing_counter);
  ListingState st;
  st.listing_id = id;
  st.account_context_id = std::move(request.account_context_id);
  st.bucket = std::move(request.bucket);
  st.prefix = std::move(request.prefix);
  st.delimiter = std::move(request.delimiter);
  st.page_size = page_size;
  st.client = std::move(*client);
  st.source = core.source;
  st.cancel = core.listings->register_listing(id);
  st.sink = std::move(sink);
  st.registry = core.listings;
  core.runtime.spawn(run_listing(std::move(st)));
  return id;
}

void objects_list_cancel(BrowseState& core, const std::string& listing_id) { core.listings->cancel_listing(listing_id); }

}  // namespace qv::core::browse
