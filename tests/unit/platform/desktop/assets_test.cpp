#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/desktop/assets.hpp"
#include "platform/desktop/csp.hpp"

namespace qv::desktop {
namespace {

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(EmbeddedAssets, LookupAndDecompressionCheckTheRecordedSize) {
  const std::string html = "<!doctype html><title>Quorvane</title>" + std::string(500, 'x');
  const std::string packed = brotli(html);
  constexpr std::array<std::string_view, 1> hashes = {"'sha256-abc='"};
  const std::array<EmbeddedAsset, 3> assets = {{
      {"/index.html", "text/html; charset=utf-8", bytes_of(packed), html.size()},
      {"/short.html", "text/html", bytes_of(packed), html.size() - 1},  // claims fewer bytes
      {"/long.html", "text/html", bytes_of(packed), html.size() + 1},   // claims more bytes
  }};
  const std::array<ScriptHashes, 1> script_hashes = {{{"/index.html", hashes}}};
  const AssetTable table{assets, script_hashes};

  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(decompress(*table.find("/index.html")), html);
  EXPECT_FALSE(decompress(*table.find("/short.html")).has_value());
  EXPECT_FALSE(decompress(*table.find("/long.html")).has_value());
  ASSERT_EQ(table.hashes_for("/index.html").size(), 1u);
  EXPECT_TRUE(table.hashes_for("/short.html").empty());

  const std::string truncated = packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(decompress({"/x", "text/plain", bytes_of(truncated), html.size()}).has_value());
}

TEST(EmbeddedAssets, PrefetchHandsEachAssetOutOnceAndOnlyWhenItDecodes) {
  const std::string css = "body { color: red; }" + std::string(2000, ' ');
  const std::string script = "console.log(1);" + std::string(70000, ';');
  const std::string packed_css = brotli(css);
  const std::string packed_script = brotli(script);
  const std::array<EmbeddedAsset, 3> assets = {{
      {"/a.css", "text/css", bytes_of(packed_css), css.size()},
      {"/bad.js", "text/javascript", bytes_of(packed_script), script.size() + 1},
      {"/b.js", "text/javascript", bytes_of(packed_script), script.size()},
  }};
  const AssetTable table{assets, {}};
  AssetPrefetch prefetch(table);

  // Asked in another order than the thread decodes them.
  EXPECT_EQ(prefetch.take(assets[2]), script);
  EXPECT_EQ(prefetch.take(assets[0]), css);
  EXPECT_FALSE(prefetch.take(assets[1]).has_value());  // refused, as decompress refuses it
  // Taken once: a second request decodes for itself.
  EXPECT_FALSE(prefetch.take(assets[2]).has_value());
  EXPECT_EQ(decompress(assets[2]), script);
  // An equal entry outside the table is not its entry.
  const EmbeddedAsset copy = assets[0];
  EXPECT_FALSE(prefetch.take(copy).has_value());
}

TEST(EmbeddedAssets, PrefetchOfAnEmptyTableEnds) {
  AssetPrefetch prefetch(AssetTable{});
  const std::string packed = brotli("x");
  EXPECT_FALSE(prefetch.take({"/x", "text/plain", bytes_of(packed), 1}).has_value());
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
  EXPECT_EQ(content_type_for_path("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for_path("/assets/index-AbCd1234.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for_path("/assets/index-AbCd1234.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for_path("/a.dir/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for_path("/file.bin"), "application/octet-stream");
}

TEST(ContentSecurityPolicy, HashesFollowTheScriptSources) {
  ContentSecurityPolicy policy{{{"default-src", "'self'"}, {"script-src", "'self'"}, {"object-src", "'none'"}}};
  constexpr std::array<std::string_view, 2> hashes = {"'sha256-A='", "'sha256-B='"};
  EXPECT_EQ(policy.header_value(hashes),
            "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; object-src 'none'");
  EXPECT_EQ(policy.header_value(), "default-src 'self'; script-src 'self'; object-src 'none'");
}

}  // namespace
}  // namespace qv::desktop
