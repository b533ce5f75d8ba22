#pragma once
// The enqueue commands: uploads of granted files and folders, downloads of keys and folders
// into a granted folder, copies and moves of a stored copy plan. Each plans first (checks,
// grants, clients, storage lookups, each once and without retries) and refuses with one
// CoreError before anything is queued; then it adds one row per object and starts its task.
// The answer is the new rows in plan order.

#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/copy/store/store.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/grants/grants.hpp"
#include "core/transfer/queue/queue.hpp"
#include "core/transfer/queue/requests.hpp"

namespace qv::core::transfer {

using EnqueueResult = std::expected<std::vector<Transfer>, CoreError>;

// One row per chosen file, and per regular file of each chosen folder (walked breadth-first to
// max_upload_walk_depth on the blocking pool; links, sockets, pipes and devices are skipped).
// Must run on the runtime.
boost::asio::awaitable<EnqueueResult> enqueue_upload(TransferQueuePtr queue, std::shared_ptr<GrantStore> grants,
                                                     EnqueueUploadRequest request);

// One row per named key (HeadObject each) and per object listed under each prefix, sorted by
// key without repeats, into the granted folder. A folder marker listed under a prefix (a key
// ending in "/") gets a row, which makes its folder, only when nothing else planned lies below
// it: a folder of only markers becomes its empty folders, and a marker with files below it adds
// nothing the files do not make. A key that cannot be a local path gets a row
// that fails at once. A prefix whose listing is cut (page cap, repeated continuation token)
// refuses the whole call. Must run on the runtime.
boost::asio::awaitable<EnqueueResult> enqueue_download(TransferQueuePtr queue, std::shared_ptr<GrantStore> grants,
                                                       EnqueueDownloadRequest request);

// InvalidInput "prefix": the folder's listing could not be read in full.
CoreError folder_listing_cut_error(std::string_view prefix);

// Takes the plan out of the store (once) and adds one Copy or Move row per planned object.
// Must run on the runtime.
EnqueueResult enqueue_copy(TransferQueue& queue, copy::CopyPlanStore& plans, const EnqueueCopyRequest& request);

}  // namespace qv::core::transfer
