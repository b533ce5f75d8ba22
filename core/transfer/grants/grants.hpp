#pragma once
// Local file grants: the only way a local path reaches a transfer or a sync job. A path the
// user picked or dropped is resolved, recorded in the grant table and handed to the page as an
// opaque id; later requests name the item by that id, and each grant is good for one direction
// of use. Grants live in memory only: a new run of the program knows none of them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error/core_error.hpp"

namespace qv::core::transfer {

// The direction a grant may be used for; the name is the JSON and log form.
enum class GrantAccess : std::uint8_t { Read, Write, Sync };
std::string_view access_name(GrantAccess access) noexcept;

// One issued grant. Never changed after it is issued.
struct Grant {
  std::string id;              // "grt-" + 32 hex digits of a v4 UUID + "-" + sequence in hex
  std::filesystem::path path;  // canonical: absolute, links resolved
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // file length at issue time; absent for a folder
  GrantAccess access = GrantAccess::Read;
};

// The page's view of a grant.
struct FileGrant {
  std::string grant_id;
  std::string path;  // display text: bytes that are not UTF-8 become U+FFFD
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  GrantAccess access = GrantAccess::Read;
  bool operator==(const FileGrant&) const = default;
};

inline constexpr std::size_t kMaxGrants = 4096;

// The grant table. Thread-safe. Two locks, always taken map first, queue second.
class GrantStore {
 public:
  // Records `grant`, first evicting the oldest grants while kMaxGrants or more are held.
  void insert(Grant grant);
  // A copy of the live grant of that id (exact comparison), or none.
  std::optional<Grant> find(std::string_view id) const;
  // The next sequence number (0 for the first grant of a run). Lock-free.
  std::uint64_t next_sequence() noexcept { return next_seq_.fetch_add(1); }
  std::size_t size() const;

 private:
  mutable std::mutex by_id_mutex_;
  std::unordered_map<std::string, Grant> by_id_;  // guarded by by_id_mutex_
  mutable std::mutex order_mutex_;
  std::deque<std::string> order_;  // guarded by order_mutex_; ids, oldest first
  std::atomic<std::uint64_t> next_seq_{0};
};

// A fresh grant id with that sequence number.
std::string make_grant_id(std::uint64_t sequence);

// Resolves `path`, checks it against `access`, records and returns a new grant. Runs its two
// file-system steps on the runtime's blocking pool (must run on a runtime thread). Refusals:
//   cannot be resolved        PathRejected{path, Empty} "That file or folder could not be opened."
//                             (after WARN "a picked path could not be resolved" {err})
//   resolved path not UTF-8   PathRejected{path, InvalidCharacter} "That name is not valid on
//                             this system." (it could never become a key or a journal name)
//   metadata unreadable       io_error_message of the error and the canonical path
//   Write on a non-folder     InvalidInput{"destination"} "A download destination must be a folder."
//   Sync on a non-folder      InvalidInput{"folder"} "A sync folder must be a folder."
// A refusal records nothing and uses up no sequence number.
boost::asio::awaitable<std::expected<Grant, CoreError>> issue_grants(std::shared_ptr<GrantStore> store,
                                                                     std::filesystem::path path, GrantAccess access);

// The live grant of `id` when its access is `access`; otherwise unknown_grant_error(id). A
// grant of another direction is refused in the same words as an unknown id (after WARN "a
// grant was used in the wrong direction" {grant_id, granted, requested}). Leaves the table
// unchanged and touches no file.
std::expected<Grant, CoreError> consume_grant(const GrantStore& store, std::string_view id, GrantAccess access);

// PathRejected{id, OutsideGrant} "That location was not chosen by the user. Pick the file or
// folder again."
CoreError unknown_grant_error(std::string_view id);

FileGrant file_grant_view(const Grant& grant);

// The FileGrant object: {"grantId","path","isDir","size","access"} in that order.
std::string to_json(const FileGrant& grant);
// A JSON array of FileGrant objects.
std::string to_json(const std::vector<FileGrant>& grants);

inline constexpr std::size_t kMaxSelection = 1024;

// Grants a pick of several files, one after another in input order. More than kMaxSelection
// paths: InvalidInput{"selection"} and nothing granted. The first refusal ends the call (grants
// issued before it stay live).
boost::asio::awaitable<std::expected<std::vector<Grant>, CoreError>> grant_selection(
    std::shared_ptr<GrantStore> store, std::vector<std::filesystem::path> paths, GrantAccess access);

struct DroppedGrants {
  std::vector<Grant> grants;   // in input order
  std::uint32_t rejected = 0;  // saturating
};

// Grants the items of one drop, one after another: the first kMaxSelection are tried, the rest
// counted in `rejected`; a refusal is logged (WARN "a dropped item was not granted" {kind}) and
// counted. Never fails as a whole.
boost::asio::awaitable<DroppedGrants> grant_dropped(std::shared_ptr<GrantStore> store,
                                                    std::vector<std::filesystem::path> paths, GrantAccess access);

// issue_grants and file_grant_view: what a single-item pick does with the dialog's answer.
boost::asio::awaitable<std::expected<FileGrant, CoreError>> grant_picked_paths(std::shared_ptr<GrantStore> store,
                                                                               std::filesystem::path path,
                                                                               GrantAccess access);

// A sync folder's grant: consume_grant with Sync, then the sync side's folder check (`check`
// receives the granted path and returns its refusal, if any). Returns the granted path.
std::expected<std::filesystem::path, CoreError> resolve_sync_folder_grant(
    const GrantStore& store, std::string_view id,
    const std::function<std::expected<void, CoreError>(const std::filesystem::path&)>& check);

}  // namespace qv::core::transfer
