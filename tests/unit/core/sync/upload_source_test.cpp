/*
 * Checks that plain_md5_etag gives a lower-case MD5 when exactly 32 hex digits are left after
 * outer white space and quotes, and nullopt for everything else here.
 */
#include "core/sync/upload_source.hpp"

#include <gtest/gtest.h>

namespace qv::core::sync {
namespace {

TEST(SyncUploadSourceTest, PlainMd5ETags) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef";
  // A "-2" suffix marks a multipart ETag, which is not the object's MD5; 31 and 33 digits close in
  // on the length.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {hex, lower},
      {"\"" + hex + "\"", lower},
      {"  \"" + hex + "\"\t", lower},
      {"\"\"" + hex + "\"", lower},
      {hex + "-2", std::nullopt},
      {"\"" + hex + "-12\"", std::nullopt},
      {hex.substr(1), std::nullopt},
      {hex + "0", std::nullopt},
      {hex.substr(1) + "g", std::nullopt},
      {"\" " + hex + "\"", std::nullopt},  // white space inside the quotes is not trimmed
      {"", std::nullopt},
  };
  for (const auto& [etag, want] : cases) {
    SCOPED_TRACE(etag);
    EXPECT_EQ(plain_md5_etag(etag), want);
  }
}

}  // namespace
}  // namespace qv::core::sync
