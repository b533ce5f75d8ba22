#pragma once
// The browsing commands' bodies (the shell's command functions forward to these). Log target
// "quorvane_core::browse".

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/aws/client_source.hpp"
#include "core/browse/deleted.hpp"
#include "core/browse/listing.hpp"
#include "core/error/core_error.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::browse {

// The core service's browse state: where clients come from, the running listings and the
// listing counter. Lives as long as the core service.
struct BrowseState {
  BrowseState(rt::Runtime& runtime, S3ClientSourcePtr source) : runtime(runtime), source(std::move(source)) {}
  rt::Runtime& runtime;
  S3ClientSourcePtr source;
  std::shared_ptr<RunningListings> listings = std::make_shared<RunningListings>();
  std::atomic<std::uint64_t> listing_counter{0};
  // Service pages one deleted-object listing may receive before it stops as truncated.
  std::uint64_t deleted_page_budget = kDeletedPageBudget;
};

struct ListObjectsRequest {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<std::uint32_t> page_size;
};

// Checks the request, starts the listing task and answers its listing id at once.
std::expected<std::string, CoreError> objects_list(BrowseState& core, ListObjectsRequest request, ListingSink sink);

// The same five fields as ListObjectsRequest.
struct ListDeletedRequest {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<std::uint32_t> page_size;
};

// Checks the request like objects_list, starts the deleted-object listing task and answers its
// listing id at once (ids come from the same counter as object listings').
std::expected<std::string, CoreError> objects_list_deleted(BrowseState& core, ListDeletedRequest request,
                                                           DeletedListingSink sink);

// Stops a running listing (of objects or of deleted objects); an unknown id changes nothing.
void objects_list_cancel(BrowseState& core, const std::string& listing_id);

}  // namespace qv::core::browse
