#include <gtest/gtest.h>

#include "platform/crypto/encoding.hpp"
#include "platform/desktop/uri_list.hpp"

namespace qv::desktop {
namespace {

using namespace std::literals;

TEST(UriList, FileUrisBecomeLocalPathsAndEverythingElseIsCounted) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;
    std::uint32_t rejected;
  } cases[] = {
      {"one file", "file:///home/me/a.txt\r\n", {"/home/me/a.txt"}, 0},
      {"percent-decoded",
       "file:///home/me/My%20Photos/caf%C3%A9%25.jpg\r\n",
       {"/home/me/My Photos/caf\xc3\xa9%.jpg"},
       0},
      {"localhost and case", "FILE://LocalHost/tmp/x\r\nfile:///tmp/y", {"/tmp/x", "/tmp/y"}, 0},
      {"bare LF, blanks and comments", "# from a file manager\nfile:///a\n\n  \nfile:///b\n", {"/a", "/b"}, 0},
      {"a browser link", "https://example.com/file.txt\r\nfile:///ok\r\n", {"/ok"}, 1},
      {"another computer", "file://server/share/x\r\n", {}, 1},
      {"not URIs", "/just/a/path\r\nfile:relative\r\nfile://\r\n", {}, 3},
      {"bad escapes", "file:///a%2\r\nfile:///a%zz\r\nfile:///nul%00byte\r\n", {}, 3},
      {"a raw NUL", "file:///x/secret\0.jpg\r\nfile:///ok\r\n"s, {"/ok"}, 1},
      {"query or fragment", "file:///a?b\r\nfile:///a#b\r\n", {}, 2},
      {"an escaped slash names no file", "file:///a%2Fb\r\nfile:///a%2fb\r\n", {}, 2},
      {"empty", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UriListPaths out = parse_uri_list(c.text);
    EXPECT_EQ(out.paths, c.paths);
    EXPECT_EQ(out.rejected, c.rejected);
  }
}

TEST(UriList, PathsPastTheLimitAreCountedNotKept) {
  std::string text;
  for (int i = 0; i < 1030; ++i) text += "file:///f" + std::to_string(i) + "\r\n";
  text += "http://x/\r\n";
  const UriListPaths out = parse_uri_list(text);
  ASSERT_EQ(out.paths.size(), 1024u);
  EXPECT_EQ(out.paths.back(), "/f1023");
  EXPECT_EQ(out.rejected, 7u);
  EXPECT_EQ(parse_uri_list("file:///a\r\nfile:///b\r\n", 1).rejected, 1u);
}

// A fuzz input (its first byte is the fuzzer's own) whose line holds a raw NUL before a
// harmless-looking suffix: with or without that byte no path comes out.
TEST(UriList, FuzzFoundRawNulNamesNoPath) {
  const auto bytes = crypto::base64_decode("AWZpbGU6Ly8veC9zZWNyZXQALmpwZwo=");
  ASSERT_TRUE(bytes);
  const std::string input(bytes->begin(), bytes->end());
  for (std::string_view text : {std::string_view(input), std::string_view(input).substr(1)}) {
    const UriListPaths out = parse_uri_list(text);
    EXPECT_TRUE(out.paths.empty());
    EXPECT_EQ(out.rejected, 1u);
  }
  EXPECT_EQ(file_uri_to_path("file:///x/secret\0.jpg"sv), std::nullopt);
}

TEST(UriList, DialogLocations) {
  EXPECT_EQ(file_uri_to_path("file:///tmp/a%20b"), "/tmp/a b");
  EXPECT_EQ(file_uri_to_path("sftp://host/tmp/a"), std::nullopt);
  EXPECT_EQ(file_uri_to_path("recent:///abc"), std::nullopt);
}

}  // namespace
}  // namespace qv::desktop
