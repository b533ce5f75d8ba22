#pragma once
// The download of one object into one local file. The bytes go into a hidden partial file
// beside the destination (".qv-" + 32 digits of the journal's name + ".part"): objects of up to
// 8 MiB with one GET, larger ones in 8 MiB ranges fetched by parallel part tasks, each finished
// range journalled so that a later attempt fetches only what is missing. The finished file
// must have the object's size and, when the object carries a full-object checksum, hash to
// it; then it is put in place without replacing anything that was not meant to be replaced. A
// replacing placement holds a read lease on the replaced file and exchanges the two names, so a
// program that opens that file for writing meanwhile keeps it under its name (the download is
// then not placed); the placed file takes the replaced file's permission bits.
//
// Every create, link, rename and unlink is made relative to the destination folder's
// descriptor, opened by check_download_destination. Only the driver's first vetting may create
// the partial file; it records the file's (st_dev, st_ino), and every later attempt writes only
// into that very file. Ranged bodies stream straight into the file, never more than the part's
// length: each buffer the HTTP client filled is written at the part's offset by the job that then
// owns it (only small pieces are gathered first); the finished file is flushed to disk
// once, and a part journalled before a crash is re-hashed against the disk on resume. Bytes an
// attempt added to the progress count are taken back when it fails.
// Events go to "quorvane_core::transfer::download".

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "core/transfer/checksum/checksum.hpp"
#include "core/transfer/common/progress.hpp"
#include "core/transfer/control/control.hpp"
#include "core/transfer/destination/destination.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/retry/retry.hpp"

namespace qv::core::transfer {

// (st_dev, st_ino) of a local file.
struct LocalFileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// A local file as recorded when a replacement was decided.
struct RecordedFile {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ms;             // milliseconds since 1970; absent before 1970
  std::optional<LocalFileId> identity = std::nullopt;  // none: any file of that size and time
};

struct DestinationFolder;
namespace detail {
struct PartialFile;
}

// A download's destination folders and fresh partial file, made before its attempt starts by
// prepare_download_blocking.
struct PreparedDownload {
  std::shared_ptr<DestinationFolder> folder;
  std::shared_ptr<const detail::PartialFile> partial;  // vetted: its identity is recorded
};

struct DownloadTarget {
  std::optional<RecordedFile> recorded;  // none: nothing was recorded
  ClientHandle client;
  std::string bucket;
  std::string key;
  std::filesystem::path root;         // the granted folder
  std::filesystem::path destination;  // inside root
  std::optional<std::string> etag;    // sent as If-Match with every GET
  // Without an ETag, sent as If-Unmodified-Since with every GET (the listing's LastModified).
  std::optional<std::chrono::system_clock::time_point> unmodified_since;
  std::optional<FullObjectChecksum> expected_checksum;
  std::optional<std::filesystem::path> conflict_copy;  // sync downloads only
  std::uint64_t size = 0;
  std::uint64_t part_concurrency = 4;  // below 1 counts as 1
  bool replace = false;
  // Made by the caller in the job that looked at the destination at the start of this run: the
  // attempt takes it instead of preparing, when its journal holds no parts and the partial file
  // is the one it names (a failure is this attempt's failure to prepare). Queue downloads only.
  std::optional<std::expected<PreparedDownload, CoreError>> prepared;
  // Asked of every folder level as it is opened, and of the file's folder again right before
  // the file is put in place (its conflict copy's too): a refusal ends the attempt with nothing
  // made inside the level (check_download_destination). Sync downloads only.
  LevelCheck level_check = {};
};

// The file a download put at its destination, as it stood the moment before it took that name.
struct PlacedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_nanos = 0;  // st_mtim in ns since 1970
  bool operator==(const PlacedFile&) const = default;
};

struct DownloadOutcome {
  bool kept_as_conflict_copy = false;
  std::optional<PlacedFile> placed;  // at the destination (not with a conflict copy); none when unreadable
};

// Objects up to this size take one GET.
inline constexpr std::uint64_t kSingleGetMaxBytes = 8 * 1024 * 1024;

// One whole download attempt. After Throttled or Network the partial file and the journal stay
// for the next attempt; after any other failure the partial file is deleted. Once the file is in
// place at its destination, the job that placed it also deletes the journal's files
// (journal.files_discarded; discard_journal then only lets go of the journal). The journal must
// outlive the call; `timing` is the retry loops' clock and sleeper.
boost::asio::awaitable<std::expected<DownloadOutcome, CoreError>> run_download(
    DownloadTarget target, TransferJournal& journal, std::shared_ptr<TransferControl> control,
    std::shared_ptr<ProgressMeter> progress, RetryTiming timing = RetryTiming::system());

// On the calling thread (a blocking call): the steps a first attempt takes before it fetches,
// for a destination without a conflict copy whose journal holds no parts: the folders from
// `root` to the destination's (check_download_destination), then the partial file at
// `partial_path`, made fresh. Fails as the attempt would.
std::expected<PreparedDownload, CoreError> prepare_download_blocking(const std::filesystem::path& root,
                                                                     const std::filesystem::path& destination,
                                                                     const std::filesystem::path& partial_path);

// Deletes the partial file of a preparation that no attempt took (a blocking call; a file that
// cannot be deleted is left).
void discard_prepared_download_blocking(const PreparedDownload& prepared) noexcept;

// destination's folder / ".qv-" + the first 32 characters of the journal's file name + ".part".
// Internal "The download destination has no containing folder." for a path without a folder.
std::expected<std::filesystem::path, CoreError> partial_download_path(const std::filesystem::path& destination,
                                                                      const JournalHeader& header);

}  // namespace qv::core::transfer
