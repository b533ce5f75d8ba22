/*
 * Feeds literal text to the manifest reader, the publication-time parser and the helpers that read
 * a signed file name, then checks the values or refusals that come back. The tests share no state,
 * so their order is free. Together they fix where the JSON reading is lenient, such as unknown
 * members, null notes and array forms, and where it is strict, such as repeated known members and
 * trailing text.
 */
#include "core/updater/verify/manifest.hpp"

#include <gtest/gtest.h>

namespace qv::core::updater {
namespace {

TEST(ManifestReader, ReadsByItsRules) {
  auto m = read_manifest(R"({"version":"1.5.0","extra":{"a":[1,{"b":null}]},"extra":3,"notes":"",
      "platforms":{"linux-x86_64":{"url":"https://a/1","signature":"s1","x":1},
                   "linux-x86_64":{"url":"https://a/2","signature":"s2"},
                   "windows-x86_64":["https://w","sw"]}} )"
                         "\r\n\t ");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.5.0");
  EXPECT_EQ(m->notes, std::optional<std::string>(""));
  EXPECT_FALSE(m->pub_date);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://a/2");
  EXPECT_EQ(m->platforms.at("windows-x86_64").signature, "sw");

  auto only = read_manifest(R"({"version":"1.0.0","notes":null,"pub_date":null})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->notes);
  EXPECT_TRUE(only->platforms.empty());

  // The whole manifest may be an array too: the first element is the version, the second the
  // notes, and fields past its end count as absent.
  auto array = read_manifest(R"(["2.0.0", "n"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->notes, std::optional<std::string>("n"));
}

TEST(ManifestReader, RefusesWhatTheRulesRefuse) {
  // Null is fine for notes but not for version, platforms, a platform entry or its url. The
  // five-element array fails on its extra element, since the four before it match the known
  // fields.
  for (std::string_view bad : {
           R"({"notes":"x"})",
           R"({"version":"1.0.0","version":"1.0.0"})",
           R"({"version":"1.0.0","notes":"a","notes":"b"})",
           R"({"version":null})",
           R"({"version":1})",
           R"({"version":"1.0.0","platforms":null})",
           R"({"version":"1.0.0","platforms":{"t":null}})",
           R"({"version":"1.0.0","platforms":{"t":{"url":"u"}}})",
           R"({"version":"1.0.0","platforms":{"t":{"url":"u","signature":"s","url":"v"}}})",
           R"({"version":"1.0.0","platforms":{"t":{"url":null,"signature":"s"}}})",
           R"({"version":"1.0.0"} x)",
           R"(["1.0.0",null,null,{},5])",
           R"([])",
           R"("1.0.0")",
           "not json",
       }) {
    EXPECT_FALSE(read_manifest(bad)) << bad;
  }
}

TEST(ManifestReader, PublicationTimes) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // Fractions are cut to whole milliseconds, so 1.0009 s gives 1000. Offsets are subtracted: 13:30
  // at +01:30 and 10:00 at -02:00 are both 12:00 UTC.
  for (const Case& c : std::initializer_list<Case>{
           {"1970-01-01T00:00:01.0009Z", 1000},
           {"2024-02-29T12:00:00Z", 1709208000000},
           {"2024-02-29t12:00:00z", 1709208000000},
           {"2024-02-29 12:00:00Z", 1709208000000},
           {"2024-02-29T13:30:00+01:30", 1709208000000},
           {"2024-02-29T10:00:00-02:00", 1709208000000},
           {"2023-02-29T12:00:00Z", std::nullopt},
           {"2024-02-29", std::nullopt},
           {"2024-02-29T12:00:00", std::nullopt},
           {"2024-02-29T12:00:00.Z", std::nullopt},
           {"2024-13-01T12:00:00Z", std::nullopt},
       }) {
    EXPECT_EQ(rfc3339_to_ms(c.text), c.ms) << c.text;
  }
}

TEST(ManifestReader, SignedFileNamesTheRelease) {
  EXPECT_EQ(signed_file_name("timestamp:1\tfile:Quorvane_1.5.0_amd64"),
            std::optional<std::string>("Quorvane_1.5.0_amd64"));
  EXPECT_EQ(signed_file_name("file:a file:b"), std::optional<std::string>("a"));
  // The three bytes are an em space, so Unicode white space separates fields as a tab does.
  EXPECT_EQ(signed_file_name("ts:1\xE2\x80\x83"
                             "file:n"),
            std::optional<std::string>("n"));
  EXPECT_FALSE(signed_file_name("file: name"));
  EXPECT_FALSE(signed_file_name("timestamp:1"));
  // The version has to stand between underscores, build suffix included: 1.5.01 does not pass for
  // 1.5.0.
  EXPECT_TRUE(names_release("Quorvane_1.5.0_amd64", "1.5.0"));
  EXPECT_FALSE(names_release("Quorvane_1.5.0-amd64", "1.5.0"));
  EXPECT_FALSE(names_release("Quorvane_1.5.01_amd64", "1.5.0"));
  EXPECT_TRUE(names_release("Q_1.4.0+7_x", "1.4.0+7"));
  EXPECT_FALSE(names_release("Q_1.4.0_x", "1.4.0+7"));
}

}  // namespace
}  // namespace qv::core::updater
