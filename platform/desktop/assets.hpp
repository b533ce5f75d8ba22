#pragma once
// The page's files, embedded in the program Brotli-compressed and served from memory. The
// build generates one table (see cmake/Assets.cmake); the window's asset scheme looks paths up
// in it and decompresses per request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

struct EmbeddedAsset {
  std::string_view path;          // request path, "/" + path relative to the page folder
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::span<const unsigned char> compressed;
  std::size_t size;               // bytes after decompression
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

// Content type by file extension; "application/octet-stream" for an unknown one.
std::string_view content_type_for_path(std::string_view path);

}  // namespace qv::desktop
