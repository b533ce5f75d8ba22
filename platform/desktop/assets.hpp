#pragma once
// The page's files, embedded in the program Brotli-compressed and served from memory. The
// build generates one table (see cmake/Assets.cmake); the window's asset scheme looks paths up
// in it and decompresses per request; the first request of each file takes the bytes an
// AssetPrefetch decoded ahead of it.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::desktop {

struct EmbeddedAsset {
  std::string_view path;          // request path, "/" + path relative to the page folder
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes after decompression
};

// For an HTML asset, the CSP hash sources ("'sha256-<base64>'") of the scripts it loads.
struct ScriptHashes {
  std::string_view html_path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const ScriptHashes> script_hashes;

  // The asset stored under exactly this path, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  // The recorded script hashes of an HTML asset; empty when none are recorded.
  std::span<const std::string_view> hashes_for(std::string_view html_path) const;
};

// The asset's bytes; no value when the stored bytes are not a complete Brotli stream of the
// recorded size.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// A table's assets decompressed on a thread of its own, started at construction, so the
// page's first requests, which come while the web process starts, find their bytes decoded.
// Each asset's bytes are handed out once: a later request (a reload) decompresses anew.
class AssetPrefetch {
 public:
  // The table's data must outlive the object. Without a thread, nothing is decoded ahead.
  explicit AssetPrefetch(AssetTable table);
  ~AssetPrefetch();  // waits for the thread, which ends after the table's last asset
  AssetPrefetch(const AssetPrefetch&) = delete;
  AssetPrefetch& operator=(const AssetPrefetch&) = delete;

  // The decoded bytes of this entry of the table, waiting for the thread to settle it; no value
  // once taken, for an entry of another table, or when decompress refused it.
  std::optional<std::string> take(const EmbeddedAsset& asset);

 private:
  struct Shelf {
    std::mutex mutex;
    std::condition_variable settled;
    std::vector<std::optional<std::string>> bytes;  // guarded by mutex
    std::size_t settled_count = 0;                  // entries [0, settled_count) are decoded
  };
  AssetTable table_;
  // Shared with the thread, which fills it; the thread owns its copy of the pointer.
  std::shared_ptr<Shelf> shelf_;
  std::thread thread_;
};

// Content type by file extension; "application/octet-stream" for an unknown one.
std::string_view content_type_for_path(std::string_view path);

}  // namespace qv::desktop
