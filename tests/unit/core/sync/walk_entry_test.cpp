/*
 * Checks how a path found on disk becomes a sync key and whether that key may take part.
 * sync_relative_key strips the root and yields a key or nullopt; check_sync_entry sorts a prefix
 * and key into keep, ignore or reject, and is_ignored_sync_name judges a single name.
 * lower_sync_name, nfc_sync_name and fold_sync_name give the forms under which two spellings count
 * as one, and note_folded_name remembers earlier keys to report such a clash.
 */
#include "core/sync/walk_entry.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "platform/unicode/unicode.hpp"

namespace qv::core::sync {
namespace {

// The root is compared by components, so a trailing slash, a "." or a doubled slash makes no
// difference, while ".." refuses the path even where it would resolve to a place inside the root.
// Bytes that are not UTF-8 give no key either.
TEST(WalkEntryTest, RelativeKeys) {
  struct Case {
    std::string root, path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"/home/u/Sync", "/home/u/Sync", std::nullopt},
      {"/home/u/Sync/", "/home/u/Sync", std::nullopt},
      {"/home/u/Sync", "/home/u/Other/b.txt", std::nullopt},
      {"/home/u/Sync", "/home/u/Syncx/b.txt", std::nullopt},  // whole components
      {"/home/u/Sync", "/home/u/Sync/a/b.txt", "a/b.txt"},
      {"/home/u/Sync/", "/home/u/Sync/./a//b.txt", "a/b.txt"},
      {"/home/u/Sync", "/home/u/Sync/a/../b.txt", std::nullopt},
      {"/home/u/Sync", "/home/u/Sync/a\\b.txt", "a\\b.txt"},  // a backslash is a name character
      {"/home/u/Sync", "/home/u/Sync/\xff.txt", std::nullopt},
      {"/home/u/Sync", "/home/u/Sync/caf\xc3\xa9/x", "caf\xc3\xa9/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(sync_relative_key(c.root, c.path), c.key);
  }
}

TEST(WalkEntryTest, EntryChecks) {
  enum class Want { Keep, Ignore, Reject };
  struct Case {
    std::string prefix, key;
    Want want;
    // Read for Reject rows alone; the default is a filler that no Reject row keeps.
    ErrorKind kind = ErrorKind::Internal;
    std::optional<PathRejectReason> reason = std::nullopt;
  };
  // The 1030 letters are over the 1024 bytes even before the prefix is added. In "dir\~$x.docx"
  // the backslash does not split the name, so no segment starts with "~$" and the row is rejected,
  // not ignored.
  const std::vector<Case> cases = {
      {"photos/", "docs/~$report.docx", Want::Ignore},
      {"photos/", "build/tmp/notes.txt", Want::Keep},  // the segment tmp is not *.tmp
      {"photos/", "cache.tmp/x.txt", Want::Ignore},    // a folder segment matches
      {"", "a/THUMBS.DB", Want::Ignore},
      {"", "a/REPORT.TMP", Want::Ignore},
      {"", ".qv-fold-probe-1-cafe\xcc\x81.part", Want::Ignore},
      {"", "a\\b.txt", Want::Reject, ErrorKind::PathRejected, PathRejectReason::InvalidCharacter},
      {"", "dir\\~$x.docx", Want::Reject, ErrorKind::PathRejected, PathRejectReason::InvalidCharacter},
      {"p/", std::string(1030, 'k'), Want::Reject, ErrorKind::InvalidInput},
      {"p/", "a/b.txt", Want::Keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 40));
    CheckOutcome got = check_sync_entry(c.prefix, c.key, "/home/u/Sync");
    switch (c.want) {
      case Want::Keep:
        // ASSERT leaves the test here, since std::get on the wrong alternative would throw.
        ASSERT_TRUE(std::holds_alternative<CheckKeep>(got));
        EXPECT_EQ(std::get<CheckKeep>(got).key, c.key);
        break;
      case Want::Ignore:
        EXPECT_TRUE(std::holds_alternative<CheckIgnore>(got));
        break;
      case Want::Reject: {
        ASSERT_TRUE(std::holds_alternative<CheckReject>(got));
        const CoreError& e = std::get<CheckReject>(got).error;
        EXPECT_EQ(e.kind(), c.kind);
        if (c.kind == ErrorKind::InvalidInput) {
          EXPECT_EQ(e.message(), "Must be at most 1024 bytes when UTF-8 encoded.");
        }
        // The too-long row has no reason: its error is checked by kind and message instead.
        if (c.reason) {
          const auto* rejected = e.get_if<errors::PathRejected>();
          ASSERT_NE(rejected, nullptr);
          EXPECT_EQ(rejected->reason, *c.reason);
          EXPECT_EQ(rejected->key, c.key);
          // Both rows with a reason fail on a backslash; a row rejected for another character
          // would need its own expected message.
          EXPECT_EQ(e.message(), kBackslashNameMessage);
        }
        break;
      }
    }
  }
}

TEST(WalkEntryTest, NamesThatWouldComeBackDownAsOtherNamesAreRejected) {
  // Linux allows all of these, but the listing places keys by the name rules, which change
  // them: sent, each would come back as another file, or never.
  struct Case {
    std::string key;
    PathRejectReason reason;
  };
  // The colon, question mark, quote, pipe, tab and bell are forbidden characters; "draft." and
  // "notes " fail for their last character, and "src/aux.c" for a reserved device name that an
  // extension does not rescue.
  const std::vector<Case> cases = {
      {"backup 12:30.tar", PathRejectReason::InvalidCharacter}, {"draft.", PathRejectReason::InvalidCharacter},
      {"notes ", PathRejectReason::InvalidCharacter},           {"src/aux.c", PathRejectReason::InvalidCharacter},
      {"a\tb.txt", PathRejectReason::InvalidCharacter},         {"why?.txt", PathRejectReason::InvalidCharacter},
      {"say \"hi\".txt", PathRejectReason::InvalidCharacter},   {"pipe|d/x.txt", PathRejectReason::InvalidCharacter},
      {"bell\x07.txt", PathRejectReason::InvalidCharacter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CheckOutcome got = check_sync_entry("p/", c.key, "/home/u/Sync");
    ASSERT_TRUE(std::holds_alternative<CheckReject>(got));
    const CoreError& e = std::get<CheckReject>(got).error;
    const auto* rejected = e.get_if<errors::PathRejected>();
    ASSERT_NE(rejected, nullptr) << debug_text(e);
    EXPECT_EQ(rejected->reason, c.reason);
    EXPECT_EQ(rejected->key, c.key);
    EXPECT_EQ(rejected->message, kUnmappedNameMessage);
  }
  // Names the rules leave as they are take part.
  for (const std::string key :
       {"backup 12-30.tar", "draft.txt", ".hidden", "auxiliary.c", "caf\xc3\xa9/na\xc3\xafve.txt"}) {
    // "auxiliary.c" merely begins like a reserved name, and a leading dot is fine, unlike a
    // trailing one.
    SCOPED_TRACE(key);
    EXPECT_TRUE(std::holds_alternative<CheckKeep>(check_sync_entry("p/", key, "/home/u/Sync")));
  }
  // A path the listing would find too long under this folder is refused with the listing's error.
  const std::string folder = "/" + std::string(3990, 'f');
  // The folder has 3991 bytes. With a slash and 14 more the path has 4006 and is refused; the
  // 5-byte name below makes 3997 and passes. Both keys are short, so it is the joined length that
  // counts.
  CheckOutcome long_path = check_sync_entry("p/", "0123456789.txt", folder);
  ASSERT_TRUE(std::holds_alternative<CheckReject>(long_path));
  const auto* too_long = std::get<CheckReject>(long_path).error.get_if<errors::PathRejected>();
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->reason, PathRejectReason::TooLong);
  EXPECT_TRUE(std::holds_alternative<CheckKeep>(check_sync_entry("p/", "0.txt", folder)));
}

TEST(WalkEntryTest, IgnoreList) {
  // "~$" and ".tmp" show that a bare prefix or suffix is enough, whereas ".~lock.#" needs at least
  // one character between its two ends. "tmp" lacks the dot, and "a.tmp.txt" has the suffix in the
  // wrong place. In the last row full lower-casing makes the name longer, and the suffix must
  // still match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".qv-1a2b.part", true}, {".QV-x", true},      {"~$", true},
      {"~$doc.docx", true},    {".tmp", true},       {"a.TMP", true},
      {"a.part", true},        {"a.partial", true},  {"a.crdownload", true},
      {"a.download", true},    {"a.swp", true},      {".DS_Store", true},
      {".ds_store", true},     {"thumbs.db", true},  {"Desktop.INI", true},
      {".~lock.#", false},     {".~lock.x#", true},  {".~lock.report.odt#", true},
      {".~lock.x", false},     {"tmp", false},       {"a.tmp.txt", false},
      {"x.DS_Store", false},   {"notes.txt", false}, {"\xc4\xb0.TMP", true},
  };
  for (const auto& [name, ignored] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_ignored_sync_name(name), ignored);
  }
}

TEST(WalkEntryTest, FullLowerCasingAndComposition) {
  struct Case {
    std::string name, lower;
  };
  const std::vector<Case> cases = {
      {"README.md", "readme.md"},
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ -> σας: final sigma by context
      {"\xc3\x9f", "\xc3\x9f"},                                  // ß stays
      {"\xe1\xba\x9e", "\xc3\x9f"},                              // ẞ -> ß
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ -> i + combining dot: one becomes two
      {"A\xff", "a\xff"},                                        // not UTF-8: ASCII only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_sync_name(c.name), c.lower);
  }
  // The simple one-to-one mapping gets both of these wrong, which is why the fold is not built on it.
  EXPECT_EQ(qv::unicode::simple_lower(U'\u03A3'), U'\u03C3');  // every Σ becomes σ, never ς
  EXPECT_EQ(qv::unicode::simple_lower(U'\u0130'), U'i');       // İ loses its dot

  const std::string composed = "caf\xc3\xa9";
  const std::string decomposed = "cafe\xcc\x81";
  EXPECT_EQ(nfc_sync_name(decomposed), composed);
  // With both flags off the name stays byte for byte; with case folding alone the letters change
  // and the combining accent stays apart.
  EXPECT_EQ(fold_sync_name(decomposed, false, false), decomposed);
  EXPECT_EQ(fold_sync_name("CAFE\xcc\x81", true, true), composed);
  EXPECT_EQ(fold_sync_name("CAFE\xcc\x81", true, false), decomposed);
}

// note_folded_name answers with the spelling recorded first when a later key folds to the same
// form, and with nullopt when the key is new or repeats that spelling. README.md is recorded,
// Readme.md is answered with README.md, and a second README.md gets nullopt.
TEST(WalkEntryTest, FoldedNamesKeepTheFirstSpelling) {
  struct Case {
    bool fold_case, fold_unicode;
    std::vector<std::string> keys;
    std::vector<std::optional<std::string>> answers;
  };
  const std::string composed = "d/caf\xc3\xa9.txt";
  const std::string decomposed = "d/cafe\xcc\x81.txt";
  const std::vector<Case> cases = {
      {true, false, {"README.md", "Readme.md", "README.md"}, {std::nullopt, "README.md", std::nullopt}},
      {false, false, {"README.md", "Readme.md"}, {std::nullopt, std::nullopt}},
      {false, true, {composed, decomposed}, {std::nullopt, composed}},
      {true, false, {composed, decomposed}, {std::nullopt, std::nullopt}},
      {true,
       true,
       {"a/\xce\xa3\xce\x91\xce\xa3", "a/\xcf\x83\xce\xb1\xcf\x82"},
       {std::nullopt, "a/\xce\xa3\xce\x91\xce\xa3"}},
  };
  for (const Case& c : cases) {
    // The struct gathers names across calls, so each row starts with an empty one and its keys
    // must be noted in order.
    FoldedNames folded{{}, c.fold_case, c.fold_unicode};
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      SCOPED_TRACE(c.keys[i]);
      EXPECT_EQ(note_folded_name(folded, c.keys[i]), c.answers[i]);
    }
  }
}

}  // namespace
}  // namespace qv::core::sync
