/*
 * Finds embedded files and script hashes by path with linear scans, unpacks their Brotli bytes and
 * maps extensions to content types. An asset's bytes come either straight from decompress or from
 * AssetPrefetch::take, which hands over what a background thread decoded earlier. That thread and
 * its callers share one Shelf: the thread settles entries in table order under the mutex, and take
 * waits until its own entry is settled.
 */
#include "platform/desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>
#include <utility>

namespace qv::desktop {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::span<const std::string_view> AssetTable::hashes_for(std::string_view html_path) const {
  for (const ScriptHashes& entry : script_hashes) {
    if (entry.html_path == html_path) return entry.hashes;
  }
  return {};
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded_size = out.size();
  // The one-shot decoder refuses output that does not fit, so a stream that decodes to more
  // than the recorded size fails too.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), asset.compressed.data(), &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
  // decoded_size went in as the capacity and comes back as the bytes written. A recorded size of
  // 100 with a stream of 90 bytes therefore decodes successfully and is still refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) return std::nullopt;
  return out;
}

AssetPrefetch::AssetPrefetch(AssetTable table) : table_(table), shelf_(std::make_shared<Shelf>()) {
  shelf_->bytes.resize(table_.assets.size());
  // The thread reads the table's data, which outlives this object (the program's is static;
  // the destructor waits for the thread).
  try {
    thread_ = std::thread([shelf = shelf_, assets = table_.assets] {
      for (std::size_t i = 0; i < assets.size(); ++i) {
        // Decoding happens outside the lock, so taking an entry that is already settled does not
        // wait for a large file.
        std::optional<std::string> bytes = decompress(assets[i]);
        {
          std::lock_guard lock(shelf->mutex);
          shelf->bytes[i] = std::move(bytes);
          // Counts a refused asset too; otherwise a caller waiting for it would never wake.
          shelf->settled_count = i + 1;
        }
        shelf->settled.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // No thread: nothing is decoded ahead, and every request decompresses for itself.
    shelf_->settled_count = table_.assets.size();
  }
}

AssetPrefetch::~AssetPrefetch() {
  // The thread is not joinable when it could not be started, and join would throw then.
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> AssetPrefetch::take(const EmbeddedAsset& asset) {
  const EmbeddedAsset* first = table_.assets.data();
  const std::less<const EmbeddedAsset*> before;
  // std::less orders pointers into different arrays, which a plain < does not promise. The
  // subtraction below is defined only within one array, so foreign entries must leave here.
  if (before(&asset, first) || !before(&asset, first + table_.assets.size())) return std::nullopt;
  const auto index = static_cast<std::size_t>(&asset - first);
  std::unique_lock lock(shelf_->mutex);
  // Entry 2 is ready once settled_count reaches 3.
  shelf_->settled.wait(lock, [&] { return shelf_->settled_count > index; });
  return std::exchange(shelf_->bytes[index], std::nullopt);
}

std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lowers ASCII letters only, independent of the locale, so ".PNG" matches ".png".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  for (const auto& [suffix, type] : kTypes) {
    if (suffix == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace qv::desktop
