/*
 * Checks the mapping between object keys and local file paths in both directions. Keys are split
 * at slashes, and a segment that would be troublesome as a file name is percent-escaped or, when
 * too long, shortened with a digest. The tables give the expected path along with the mapped name,
 * which is set only when the name had to change. Refusals are compared by reason, message and the
 * key they carry. The way back from file to key never undoes an escape, so only unchanged names
 * return to their original key.
 */
#include "core/transfer/paths/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"

namespace qv::core::transfer {
namespace {

// No test here creates this folder; expected paths are just joined to it.
const std::filesystem::path kFolder = "/data/dl";

// Serves both key tables. An accepted row stops after the mapped name, and the defaults below then
// mean that no refusal is expected.
struct KeyCase {
  std::string key;
  // The path below the folder and the mapped name; or, for a refusal, the reason and message.
  std::string relative;
  // Unset when the key could be used as it is. Otherwise it holds the whole relative path, not
  // just the segment that changed.
  std::optional<std::string> mapped;
  std::optional<PathRejectReason> refused = std::nullopt;
  std::string message = "";
};

// A key of `bytes` bytes made of segments of at most 100 bytes.
std::string key_of(std::size_t bytes) {
  // Each round adds 99 letters and a slash while more than 100 bytes remain, so the last segment
  // has 1 to 100 letters and the key never ends in a slash. For 1024 bytes that is ten rounds and
  // a tail of 24. The short segments keep the limit on name length out of these cases.
  std::string key;
  while (bytes - key.size() > 100) key += std::string(99, 'k') + "/";
  key += std::string(bytes - key.size(), 'k');
  return key;
}

TEST(LocalPaths, KeysToPathsTable) {
  using R = PathRejectReason;
  // Empty and "." segments are dropped, but ".." is escaped, so a key cannot climb out of the
  // folder. Dots and spaces are escaped only in the run that ends a name: "a b " keeps its inner
  // space. Windows device names get their first character escaped, also before an extension, but
  // "CON." becomes "CON%2E", which is no longer such a name. Lengths count bytes: 1024 pass and
  // 1025 do not.
  const std::vector<KeyCase> cases = {
      {"a.txt", "a.txt", std::nullopt},
      {"docs/a.txt", "docs/a.txt", std::nullopt},
      {"docs/", "docs", "docs"},
      {"/docs/a.txt", "docs/a.txt", "docs/a.txt"},
      {"docs//a.txt", "docs/a.txt", "docs/a.txt"},
      {"docs/./a.txt", "docs/a.txt", "docs/a.txt"},
      {"../x", "%2E%2E/x", "%2E%2E/x"},
      {"a/../../b", "a/%2E%2E/%2E%2E/b", "a/%2E%2E/%2E%2E/b"},
      {"C:\\x", "C%3A%5Cx", "C%3A%5Cx"},
      {"\\\\server\\share\\f", "%5C%5Cserver%5Cshare%5Cf", "%5C%5Cserver%5Cshare%5Cf"},
      {"a:b", "a%3Ab", "a%3Ab"},
      {"a%3Ab", "a%3Ab", std::nullopt},
      {"q?\"*<>|", "q%3F%22%2A%3C%3E%7C", "q%3F%22%2A%3C%3E%7C"},
      {"tab\there", "tab%09here", "tab%09here"},
      {"del\x7F", "del%7F", "del%7F"},
      {"nel\xC2\x85", "nel%C2%85", "nel%C2%85"},
      {"caf\xC3\xA9 \xC3\xBC\xC2\xA0", "caf\xC3\xA9 \xC3\xBC\xC2\xA0", std::nullopt},
      {"a b ", "a b%20", "a b%20"},
      {"a.b.", "a.b%2E", "a.b%2E"},
      {" . ", "%20%2E%20", "%20%2E%20"},
      {"x/...", "x/%2E%2E%2E", "x/%2E%2E%2E"},
      {"x/ ", "x/%20", "x/%20"},
      {"name.", "name%2E", "name%2E"},
      {"CON", "%43ON", "%43ON"},
      {"con", "%63on", "%63on"},
      {"Con.txt", "%43on.txt", "%43on.txt"},
      {"con.txt", "%63on.txt", "%63on.txt"},
      {"NUL.tar.gz", "%4EUL.tar.gz", "%4EUL.tar.gz"},
      {"CON .txt", "%43ON .txt", "%43ON .txt"},
      {"CONOUT$", "%43ONOUT$", "%43ONOUT$"},
      {"COM\xC2\xB3", "%43OM\xC2\xB3", "%43OM\xC2\xB3"},
      {"COM\xC2\xB9.log", "%43OM\xC2\xB9.log", "%43OM\xC2\xB9.log"},
      {"CON.", "CON%2E", "CON%2E"},
      {"COM10", "COM10", std::nullopt},
      {"CON1", "CON1", std::nullopt},
      {"CONX", "CONX", std::nullopt},
      {"LPT", "LPT", std::nullopt},
      {" CON", " CON", std::nullopt},
      {"d/.qv-0a1b.part", "d/%2Eqv-0a1b.part", "d/%2Eqv-0a1b.part"},
      {std::string(255, 'n'), std::string(255, 'n'), std::nullopt},
      {key_of(1024), key_of(1024), std::nullopt},
      {"", "", std::nullopt, R::Empty, "The object key is empty."},
      {key_of(1025), "", std::nullopt, R::TooLong, "The object key is longer than S3 permits."},
      {std::string("a\0b", 3), "", std::nullopt, R::InvalidCharacter, "The object key contains a NUL character."},
      {"/", "", std::nullopt, R::Empty, "The object key does not name a file."},
      {"//", "", std::nullopt, R::Empty, "The object key does not name a file."},
      {".", "", std::nullopt, R::Empty, "The object key does not name a file."},
      {"./.", "", std::nullopt, R::Empty, "The object key does not name a file."},
  };
  for (const KeyCase& c : cases) {
    // Keys near the limit would flood the failure output, so the trace is cut after 60 bytes.
    SCOPED_TRACE(c.key.size() > 60 ? c.key.substr(0, 60) + "..." : c.key);
    auto mapped = local_path_for_key(kFolder, c.key);
    if (c.refused) {
      ASSERT_FALSE(mapped);
      const auto* rejected = mapped.error().get_if<errors::PathRejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, *c.refused);
      EXPECT_EQ(rejected->message, c.message);
      EXPECT_EQ(rejected->key, c.key) << "the whole key, unchanged";
      continue;
    }
    ASSERT_TRUE(mapped) << display_text(mapped.error());
    // The mapped path is compared as a whole, so a lost or added folder level fails here as well.
    EXPECT_EQ(mapped->path, kFolder / c.relative);
    EXPECT_EQ(mapped->mapped_name, c.mapped);

    // The reverse mapping of the local name gives the key back exactly when nothing changed.
    auto back = key_from_local_path("", std::filesystem::path(c.relative));
    ASSERT_TRUE(back) << display_text(back.error());
    // A changed name comes back in its escaped form: "a:b" is stored as "a%3Ab" and returns as
    // "a%3Ab". Equality can therefore be expected only when no name was mapped.
    if (!c.mapped) {
      EXPECT_EQ(*back, c.key);
    }
  }
}

// A marker's key ends in "/" because it names a folder: made as that folder, its name changed
// only where the rest of the key needed a change. Refusals are the whole key's.
TEST(LocalPaths, FolderMarkersToFoldersTable) {
  using R = PathRejectReason;
  // The single final slash does not count as a change, so "docs/" has no mapped name here although
  // the file table expects one. A second slash does count, as in "docs//". A key without a final
  // slash is accepted and mapped like any other.
  const std::vector<KeyCase> cases = {
      {"docs/", "docs", std::nullopt},
      {"markers/b/", "markers/b", std::nullopt},
      {"a:b/", "a%3Ab", "a%3Ab"},
      {"x/CON/", "x/%43ON", "x/%43ON"},
      {"docs//", "docs", "docs"},
      {"/docs/", "docs", "docs"},
      {"x/./", "x", "x"},
      {"a.txt", "a.txt", std::nullopt},
      {"a:b", "a%3Ab", "a%3Ab"},
      {"/", "", std::nullopt, R::Empty, "The object key does not name a file."},
      {"./", "", std::nullopt, R::Empty, "The object key does not name a file."},
      {std::string("a\0b/", 4), "", std::nullopt, R::InvalidCharacter, "The object key contains a NUL character."},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    auto mapped = local_path_for_folder_marker(kFolder, c.key);
    if (c.refused) {
      ASSERT_FALSE(mapped);
      const auto* rejected = mapped.error().get_if<errors::PathRejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, *c.refused);
      EXPECT_EQ(rejected->message, c.message);
      // The slash removed for the mapping has to be back in the reported key.
      EXPECT_EQ(rejected->key, c.key) << "the whole key, unchanged";
      continue;
    }
    ASSERT_TRUE(mapped) << display_text(mapped.error());
    EXPECT_EQ(mapped->path, kFolder / c.relative);
    EXPECT_EQ(mapped->mapped_name, c.mapped);
  }
}

TEST(LocalPaths, LongNamesAreShortenedWithADigest) {
  // Takes the first 8 bytes of the SHA-256 hash, which gives 16 hex digits.
  auto digest16 = [](std::string_view s) {
    auto d = qv::crypto::sha256(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return qv::crypto::hex_encode(qv::crypto::ByteView(d.data(), 8));
  };
  const std::string txt = std::string(300, 'a') + ".txt";
  // The parts add up to the limit: 234 letters, the tilde, 16 digits and the 4 bytes of ".txt"
  // make 255. Without an extension the head may have 238.
  EXPECT_EQ(map_key_segment(txt), std::string(234, 'a') + "~" + digest16(txt) + ".txt");
  EXPECT_EQ(map_key_segment(txt).size(), 255u);
  EXPECT_EQ(map_key_segment(std::string(256, 'b')), std::string(238, 'b') + "~" + digest16(std::string(256, 'b')));

  struct Case {
    std::string segment;
    std::string extension;  // retained, or empty
  };
  // An extension is kept up to 16 letters and dropped at 17. "jpeg-large" is short enough but has
  // a hyphen. In ".:" the colon is escaped first, and the resulting "%3A" does not count as an
  // extension. Letters outside ASCII are allowed.
  const std::vector<Case> cases = {
      {std::string(300, 'c') + ".tar.gz", "gz"},
      {std::string(300, 'c') + ".jpeg-large", ""},
      {std::string(300, 'c') + ":", ""},  // the escaped name ends in .%3A? no: in %3A, no dot
      {std::string(300, 'c') + ".:", ""},
      {std::string(300, 'c') + "." + std::string(17, 'x'), ""},
      {std::string(300, 'c') + "." + std::string(16, 'x'), std::string(16, 'x')},
      {std::string(300, 'c') + ".\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    // The first 300 letters are the same in each case, so only the ending is shown.
    SCOPED_TRACE(c.segment.substr(300));
    const std::string m = map_key_segment(c.segment);
    EXPECT_LE(m.size(), 255u);
    if (c.extension.empty()) {
      EXPECT_EQ(m.size(), 238u + 1 + 16);
      // The digest starts at 239, after 238 letters and the tilde. It is taken from the segment as
      // given, before escaping, which the cases with a colon check.
      EXPECT_EQ(m.substr(239), digest16(c.segment));
    } else {
      EXPECT_TRUE(m.ends_with("~" + digest16(c.segment) + "." + c.extension)) << m;
      EXPECT_EQ(m.size(), 255u);
    }
  }

  // A multi-byte character across the budget: the head ends before it.
  const std::string wide = std::string(237, 'd') + "\xE2\x82\xAC" + std::string(40, 'e');
  // The three-byte character starts at byte 237, so a head of 238 would cut it after its first
  // byte and leave invalid UTF-8. The head stops at 237, and the name has 254 bytes.
  const std::string m = map_key_segment(wide);
  EXPECT_EQ(m, std::string(237, 'd') + "~" + digest16(wide));
  EXPECT_LT(m.size(), 255u);

  // Same head, other tail: other names. The same segment: the same name.
  const std::string other = std::string(238, 'd') + std::string(40, 'f');
  // Both segments share their first 238 bytes, so their shortened names can differ only in the
  // digest.
  EXPECT_NE(map_key_segment(std::string(238, 'd') + std::string(40, 'e')), map_key_segment(other));
  EXPECT_EQ(map_key_segment(other), map_key_segment(other));
}

TEST(LocalPaths, FullPathLimit) {
  // The folder has 2999 bytes; a slash and a key of 1000 make exactly 4000, which is still
  // accepted. One more byte is refused although the key itself is well below 1024, so the message
  // speaks of the full path.
  const std::string long_folder = "/" + std::string(2998, 'f');
  auto fits = local_path_for_key(long_folder, key_of(1000));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->path.native().size(), 4000u);
  auto too_long = local_path_for_key(long_folder, key_of(1001));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(
      too_long.error(),
      path_rejected_error(key_of(1001), PathRejectReason::TooLong,
                          "The full path would be too long for this system. Choose a shorter destination folder."));
  auto trailing = local_path_for_key("/data/dl/", "a");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->path, std::filesystem::path("/data/dl/a"));
}

TEST(LocalPaths, FilesToKeysTable) {
  using R = PathRejectReason;
  struct Case {
    std::string prefix;
    std::string relative;
    std::string key;  // empty for a refusal
    std::optional<PathRejectReason> refused = std::nullopt;
    std::string message = "";
  };
  // Slashes at the end of a prefix become exactly one, and a prefix of slashes alone adds nothing.
  // A ".." is refused even where it would stay inside, as in "a/../b", because the path is not
  // resolved first. An absolute path is refused for the same reason as one that climbs out.
  const std::vector<Case> cases = {
      {"photos/", "2024/a.jpg", "photos/2024/a.jpg"},
      {"photos", "2024/a.jpg", "photos/2024/a.jpg"},
      {"photos//", "2024/a.jpg", "photos/2024/a.jpg"},
      {"", "2024/a.jpg", "2024/a.jpg"},
      {"/", "2024/a.jpg", "2024/a.jpg"},
      {"p", "./a.jpg", "p/a.jpg"},
      {"p", "a//b/./c", "p/a/b/c"},
      {"p\\", "a", "p\\/a"},
      {"", "2024\\a.jpg", "2024\\a.jpg"},  // a backslash is part of a Linux name
      {"", "../a.txt", "", R::Traversal, "That file is not inside the folder you chose."},
      {"", "a/../b", "", R::Traversal, "That file is not inside the folder you chose."},
      {"", "/etc/passwd", "", R::Traversal, "That file is not inside the folder you chose."},
      {"", "", "", R::Empty, "That file name is empty."},
      {"", ".", "", R::Empty, "That file name is empty."},
      {"", "bad\xFFname", "", R::InvalidCharacter,
       "That file name is not valid UTF-8 and cannot become an object key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.relative);
    auto key = key_from_local_path(c.prefix, c.relative);
    if (c.refused) {
      ASSERT_FALSE(key);
      const auto* rejected = key.error().get_if<errors::PathRejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, *c.refused);
      EXPECT_EQ(rejected->message, c.message);
      continue;
    }
    ASSERT_TRUE(key) << display_text(key.error());
    EXPECT_EQ(*key, c.key);
  }
  auto shown = key_from_local_path("", "bad\xFFname");
  // The byte that is not UTF-8 is replaced by U+FFFD in the reported key, so the error text itself
  // stays valid.
  EXPECT_EQ(shown.error().get_if<errors::PathRejected>()->key, "bad\xEF\xBF\xBDname");

  // 1020 bytes of prefix, the added slash and 4 bytes of name make 1025, one over the limit. The
  // length is thus checked on the joined key, not on its pieces.
  auto too_long = key_from_local_path(std::string(1020, 'p'), "abcd");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), invalid_input("key", "Must be at most 1024 bytes when UTF-8 encoded."));
  // A line feed is legal in a Linux file name but is refused in a key, as invalid input rather
  // than as a rejected path.
  auto newline = key_from_local_path("", "a\nb");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().kind(), ErrorKind::InvalidInput);
}

TEST(LocalPaths, PartialNames) {
  // Letter case does not matter, and nothing is needed between the prefix and the suffix.
  for (std::string_view yes : {".qv-.part", ".QV-123.Part", ".qv-0123456789abcdef0123456789abcdef.part"}) {
    EXPECT_TRUE(is_reserved_partial_name(yes)) << yes;
  }
  // The whole name has to match: ".qv-part" lacks the dot of the suffix and ".qv.part" the hyphen
  // of the prefix.
  for (std::string_view no : {".qv-1.par", "x.qv-1.part", ".qv-part", ".qv.part", ""}) {
    EXPECT_FALSE(is_reserved_partial_name(no)) << no;
  }
  // The first character is escaped as a whole, here two bytes; escaping only one would leave a
  // broken sequence behind. The same letter at the end stays.
  EXPECT_EQ(escape_first_char("\xC3\xA9t\xC3\xA9"), "%C3%A9t\xC3\xA9");
  std::string out;
  percent_escape_char(":", out);
  EXPECT_EQ(out, "%3A");
}

}  // namespace
}  // namespace qv::core::transfer
