#pragma once
// Transfers on behalf of sync cycles: single uploads and downloads under the same per-account
// and global permits and with the same journals as queued transfers, but without a queue
// entry, events, conflict questions, whole-transfer retries or region following. The only way
// to stop one is to drop its awaitable; permits are given back and the journal is kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/destination/destination.hpp"
#include "core/transfer/engine/engine.hpp"
#include "core/transfer/upload/upload.hpp"

namespace qv::core::transfer {

// What a sync transfer replaces, as the sync baseline recorded it: a remote object version (an
// upload may only replace that ETag), a local file (a download may only replace a file of that
// size and time), or nothing (the destination must be absent).
struct RecordedObject {
  std::string etag;
  bool operator==(const RecordedObject&) const = default;
};
struct RecordedNothing {
  bool operator==(const RecordedNothing&) const = default;
};
using RecordedState = std::variant<RecordedObject, RecordedFile, RecordedNothing>;

// A source file the sync cycle holds open while it is sent: every read of the upload goes
// through this descriptor (by /proc/self/fd), never through the file's name, so a name swapped
// for a link or another file meanwhile is not what goes up. The descriptor stays open while
// `owner` lives. `identity` is the file as the cycle saw it without following a link (lstat);
// the upload is checked against it after its last byte, as a queued upload is against its stat.
struct HeldUploadSource {
  int fd = -1;
  std::shared_ptr<const void> owner;
  SourceIdentity identity;
};

struct SyncUploadRequest {
  RecordedState recorded = RecordedNothing{};
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::filesystem::path path;
  std::uint64_t size = 0;  // as the sync cycle saw it
  // When given, the file is read through it and its identity is the one recorded; without it
  // the file is opened by `path` and identified by stat, as a queued upload is.
  std::optional<HeldUploadSource> held = std::nullopt;
};
struct SyncUploadResult {
  std::optional<std::string> etag;
  std::uint64_t size = 0;     // the size that was sent (the file's when it was read), not the request's
  bool etag_not_md5 = false;  // stored with SSE-KMS, DSSE-KMS or SSE-C: the ETag is no MD5 of the bytes
  // A single request landed, and the file was found changed after it: the object holds the
  // file as it was read, under `etag`.
  bool changed_after_landing = false;
};

struct SyncDownloadRequest {
  RecordedState recorded = RecordedNothing{};
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::filesystem::path root;
  std::filesystem::path destination;
  std::optional<std::string> etag;
  std::optional<std::filesystem::path> conflict_copy;
  std::uint64_t size = 0;
  // The listing's LastModified: pins an object listed without an ETag.
  std::optional<std::chrono::system_clock::time_point> last_modified;
  // Holds every folder level the file goes through to the drive it must be on, as it is opened
  // and again right before the placement (DownloadTarget::level_check). None: no such hold.
  LevelCheck level_check = {};
};
struct SyncDownloadResult {
  std::uint64_t size = 0;
  bool kept_as_conflict_copy = false;
  // The file as the engine put it at the destination, before anything else could touch it.
  std::optional<PlacedFile> placed = std::nullopt;
};

// The downloads a sync job may have left unfinished (a run killed or stopped mid-transfer):
// journals of the job's account and bucket whose key lies below its prefix and whose local path
// is that key's own path below its folder. `keep` is given each such key less the prefix and
// answers true for the ones a later cycle may still resume.
struct SyncDownloadLeftovers {
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  std::function<bool(std::string_view)> keep;
};

// An upload a sync cycle no longer sends: its object is in the bucket already (a run killed
// after the service completed it, before its journal was deleted).
struct SyncUploadLeftover {
  std::string account_context_id;
  std::string bucket;
  std::string key;
  std::filesystem::path path;
};

// The port the sync engine holds. Nothing runs until the returned awaitable is awaited; any
// number may run at once.
class SyncTransfers {
 public:
  virtual ~SyncTransfers() = default;
  virtual boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> upload(SyncUploadRequest request) = 0;
  virtual boost::asio::awaitable<std::expected<SyncDownloadResult, CoreError>> download(
      SyncDownloadRequest request) = 0;
  // Deletes the journal and the hidden partial file of every left download that no transfer
  // holds and `keep` does not keep. Never fails. A port without journals has nothing to drop.
  virtual boost::asio::awaitable<void> drop_left_downloads(SyncDownloadLeftovers leftovers) {
    (void)leftovers;
    co_return;
  }
  // Deletes the journal of that upload when no transfer holds it, and aborts the multipart
  // upload it names (one the service completed answers that it is gone). Never fails.
  virtual boost::asio::awaitable<void> drop_left_upload(SyncUploadLeftover leftover) {
    (void)leftover;
    co_return;
  }
};
using SyncTransfersPtr = std::shared_ptr<SyncTransfers>;

// The engine's port.
SyncTransfersPtr make_sync_transfers(EnginePtr engine);

// The bodies of the two operations. Errors: Internal "Sync described the wrong side of a
// transfer." (nothing acquired), Cancelled "The transfer was cancelled." (a closed semaphore),
// and the source identity's, the journal's and the driver's errors unchanged.
boost::asio::awaitable<std::expected<SyncUploadResult, CoreError>> run_sync_upload(EnginePtr engine,
                                                                                   SyncUploadRequest request);
boost::asio::awaitable<std::expected<SyncDownloadResult, CoreError>> run_sync_transfer(EnginePtr engine,
                                                                                       SyncDownloadRequest request);
boost::asio::awaitable<void> drop_left_sync_downloads(EnginePtr engine, SyncDownloadLeftovers leftovers);
boost::asio::awaitable<void> drop_left_sync_upload(EnginePtr engine, SyncUploadLeftover leftover);

}  // namespace qv::core::transfer
