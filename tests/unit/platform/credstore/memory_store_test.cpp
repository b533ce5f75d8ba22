/*
 * Runs the in-memory secret store through storing, reading, replacing and deleting, then through
 * its size limits and a damaged entry. raw() and put_raw() reach the stored text directly, so the
 * tests can check what was written and plant text that store_secret() would not produce.
 */
#include "platform/credstore/memory_store.hpp"

#include <gtest/gtest.h>

namespace qv::credstore {
namespace {

TEST(MemorySecretStore, StoreReadReplaceDelete) {
  MemorySecretStore store("Quorvane");
  auto none = store.read_secret("acct-1");
  ASSERT_TRUE(none.has_value());
  // The outer result says that the store worked, the inner optional that there is no such entry.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store.delete_secret("acct-1").has_value());  // missing counts as deleted

  SecretBlob blob;
  blob.accessKeyId = SecretString("AKIAEXAMPLE");
  blob.secretAccessKey = SecretString("secret");
  ASSERT_TRUE(store.store_secret("acct-1", blob).has_value());
  EXPECT_EQ(store.raw("acct-1"), R"({"accessKeyId":"AKIAEXAMPLE","secretAccessKey":"secret"})");

  SecretBlob replacement;
  replacement.externalId = SecretString("ext");
  ASSERT_TRUE(store.store_secret("acct-1", replacement).has_value());
  auto read = store.read_secret("acct-1");
  ASSERT_TRUE(read && *read);
  // The new blob replaces the old one as a whole; merging would have kept the access key id.
  EXPECT_EQ(**read, replacement);

  ASSERT_TRUE(store.delete_secret("acct-1").has_value());
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemorySecretStore, LimitsAndDamagedEntries) {
  MemorySecretStore store("Quorvane");
  SecretBlob big;
  // {"accessKeyId":"..."} is 18 bytes of frame around the value.
  big.accessKeyId = SecretString(std::string(kMaxSecretBlobBytes - 18, 'a'));
  EXPECT_TRUE(store.store_secret("acct-big", big).has_value());
  // One byte more than the largest blob that fits is refused.
  big.accessKeyId = SecretString(std::string(kMaxSecretBlobBytes - 17, 'a'));
  EXPECT_EQ(store.store_secret("acct-big", big).error(), SecretStoreFailure::Refused);
  EXPECT_EQ(store.store_secret("", SecretBlob{}).error(), SecretStoreFailure::Refused);
  EXPECT_EQ(store.store_secret(std::string(kMaxUserBytes + 1, 'u'), SecretBlob{}).error(), SecretStoreFailure::Refused);

  // The entry exists but does not parse, which must differ from a missing one.
  store.put_raw("acct-bad", R"({"accessKeyId":1})");
  EXPECT_EQ(store.read_secret("acct-bad").error(), SecretStoreFailure::Unreadable);
  EXPECT_EQ(secret_target_name("acct-1", "Quorvane"), "acct-1.Quorvane");
}

}  // namespace
}  // namespace qv::credstore
