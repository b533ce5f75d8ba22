// Which keys of one version-listing page count as deleted, and the page's messages.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/browse/deleted.hpp"

namespace qv::core::browse {
namespace {

using aws::s3::ListObjectVersionsResult;
using aws::s3::ObjectVersion;

// Counts from the clock's epoch and takes negative values, which the pre-1970 row needs.
aws::TimePoint at_ms(std::int64_t ms) { return aws::TimePoint(std::chrono::milliseconds(ms)); }

// A row: "v" a version, "d" a delete marker; latest flag; time in ms (none for -1).
ObjectVersion row(char kind, std::string key, std::string id, bool latest, std::int64_t ms = -1) {
  ObjectVersion v;
  // Any letter other than 'd' gives a version.
  v.is_delete_marker = kind == 'd';
  v.key = std::move(key);
  v.version_id = std::move(id);
  v.is_latest = latest;
  // Because -1 stands for "no time", the instant one millisecond before the epoch cannot be built
  // with this helper; the pre-1970 row uses -1500 instead.
  if (ms != -1) v.last_modified = at_ms(ms);
  return v;
}

// Keeps the rows in the order given. That order matters, since it settles ties between two markers
// of equal or missing time.
ListObjectVersionsResult page_of(std::vector<ObjectVersion> rows, std::vector<std::string> prefixes = {}) {
  ListObjectVersionsResult r;
  r.versions = std::move(rows);
  r.common_prefixes = std::move(prefixes);
  return r;
}

struct Case {
  std::string name;
  ListObjectVersionsResult page;
  // The key already decided on an earlier page, or nothing for a first page. Rows of this key must
  // not be judged again.
  std::optional<std::string> carried;
  std::vector<DeletedObjectEntry> deleted;
  // What the next call has to be given. It is the greatest usable key in byte order and not the
  // key of the last row; if the page adds no new key, the incoming value stays.
  std::optional<std::string> carried_after;
};

// For each key one entry wins, and the key is reported only if the winner is a marker. The latest
// flag decides first, then the later time, with any time beating none. On a tie a version beats a
// marker, and between two markers the first offered stays. So a version at 100 ms loses to a
// marker at 101 ms but wins against one at 100 ms.
TEST(ResolveDeletedPage, DecidesEachKeyByItsNewestEntry) {
  // Results come out sorted by the bytes of the key, whatever the row order: "B" (0x42) before "a"
  // (0x61), "a" before its extension "ab", and the two-byte key starting with 0xC3 last. In the
  // row with incomplete entries "zz" has no version id, so it is neither reported nor carried, and
  // "a" is carried although "zz" sorts later.
  const std::vector<Case> cases = {
      {"latest version over older markers is live",
       page_of({row('v', "k", "v2", true, 300), row('d', "k", "d1", false, 200), row('d', "k", "d0", false, 100)}),
       std::nullopt,
       {},
       "k"},
      {"latest marker over versions is reported once",
       page_of({row('v', "k", "v1", false, 100), row('v', "k", "v0", false, 50), row('d', "k", "d1", true, 200)}),
       std::nullopt,
       {{"k", "d1", 200}},
       "k"},
      {"the latest of several markers, whatever their order",
       page_of({row('d', "k", "d0", false, 100), row('d', "k", "d2", true, 300), row('d', "k", "d1", false, 200)}),
       std::nullopt,
       {{"k", "d2", 300}},
       "k"},
      {"no flags: a newer marker wins",
       page_of({row('v', "k", "v", false, 100), row('d', "k", "d", false, 101)}),
       std::nullopt,
       {{"k", "d", 101}},
       "k"},
      {"no flags: same millisecond, the version wins",
       page_of({row('v', "k", "v", false, 100), row('d', "k", "d", false, 100)}),
       std::nullopt,
       {},
       "k"},
      {"no flags: two markers in one millisecond, the first offered",
       page_of({row('d', "k", "d-first", false, 100), row('d', "k", "d-second", false, 100)}),
       std::nullopt,
       {{"k", "d-first", 100}},
       "k"},
      {"no times: a version beats a marker",
       page_of({row('v', "k", "v", false), row('d', "k", "d", false)}),
       std::nullopt,
       {},
       "k"},
      {"no times: the first of two markers, deletedAt null",
       page_of({row('d', "k", "d-first", false), row('d', "k", "d-second", false)}),
       std::nullopt,
       {{"k", "d-first", std::nullopt}},
       "k"},
      {"a time beats none",
       page_of({row('v', "k", "v", false), row('d', "k", "d", false, 5)}),
       std::nullopt,
       {{"k", "d", 5}},
       "k"},
      {"rows without key or version id are ignored and do not carry",
       page_of({row('d', "", "x", true, 1), row('d', "zz", "", true, 1), row('d', "a", "d", true, 1)}),
       std::nullopt,
       {{"a", "d", 1}},
       "a"},
      {"byte order of keys",
       page_of({row('d', "ab", "1", true, 1), row('d', "a", "2", true, 1), row('d', "B", "3", true, 1),
                row('d', "\xC3\xA9", "4", true, 1), row('d', "b", "5", true, 1)}),
       std::nullopt,
       {{"B", "3", 1}, {"a", "2", 1}, {"ab", "1", 1}, {"b", "5", 1}, {"\xC3\xA9", "4", 1}},
       "\xC3\xA9"},
      {"rows of the carried key are dropped",
       page_of({row('v', "k", "v0", false, 1), row('d', "m", "dm", true, 2), row('d', "k", "dk", false, 3)}),
       "k",
       {{"m", "dm", 2}},
       "m"},
      {"a page of only the carried key keeps it",
       page_of({row('d', "k", "d", false, 1), row('v', "k", "v", false, 1)}),
       "k",
       {},
       "k"},
      {"only prefixes keeps the carried key", page_of({}, {"p/", "", "q/"}), "k", {}, "k"},
      {"pre-1970 times", page_of({row('d', "k", "d", true, -1500)}), std::nullopt, {{"k", "d", -1500}}, "k"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_deleted_page(c.page, c.carried);
    EXPECT_EQ(r.deleted, c.deleted) << c.name;
    EXPECT_EQ(r.carried_key, c.carried_after) << c.name;
  }
  // A common prefix without a Prefix never reaches the page (the parser leaves it out); an
  // empty one is copied as it is.
  const auto p = resolve_deleted_page(page_of({}, {"p/", "", "q/", "p/"}), std::nullopt);
  // Order, the duplicate and the empty entry all survive; prefixes are not sorted or merged as the
  // keys are.
  EXPECT_EQ(p.prefixes, (std::vector<std::string>{"p/", "", "q/", "p/"}));
  // With no rows and nothing handed in there is no decided key, so the next page starts fresh.
  EXPECT_EQ(p.carried_key, std::nullopt);
}

TEST(ResolveDeletedPage, AKeySplitOverPagesIsDecidedOnItsFirst) {
  // Page 1 ends with K's newest entry, a marker; page 2 starts with K's older versions.
  auto one = resolve_deleted_page(page_of({row('v', "a", "va", true, 1), row('d', "k", "dk", true, 9)}), std::nullopt);
  // "a" has a live version and stays out. "k" sorts last on the page, so it becomes the carried
  // key.
  EXPECT_EQ(one.deleted, (std::vector<DeletedObjectEntry>{{"k", "dk", 9}}));
  auto two =
      resolve_deleted_page(page_of({row('v', "k", "vk", true, 5), row('d', "z", "dz", true, 1)}), one.carried_key);
  // The row for "k" even claims to be the latest version, yet it changes nothing: the key was
  // settled on page 1, and a second verdict would contradict the entry already sent.
  EXPECT_EQ(two.deleted, (std::vector<DeletedObjectEntry>{{"z", "dz", 1}}));

  // Page 1 ends with a live K; its older markers on page 2 (and page 3) stay ignored.
  auto live = resolve_deleted_page(page_of({row('v', "k", "vk", true, 9)}), std::nullopt);
  EXPECT_TRUE(live.deleted.empty());
  // This page holds nothing but rows of the carried key, so it must hand "k" on again. If the
  // carry were lost here, d0 on the following page would look like a deleted "k".
  auto middle = resolve_deleted_page(page_of({row('d', "k", "d1", false, 5)}), live.carried_key);
  auto last =
      resolve_deleted_page(page_of({row('d', "k", "d0", false, 4), row('d', "m", "dm", true, 1)}), middle.carried_key);
  EXPECT_TRUE(middle.deleted.empty());
  EXPECT_EQ(last.deleted, (std::vector<DeletedObjectEntry>{{"m", "dm", 1}}));
}

// True means the first argument should win. The flagged entry has time 1 against 9 and still wins,
// and swapping the arguments must swap the answer, so the result does not hang on the order of the
// call.
TEST(PreferCandidate, LatestFlagDecidesFirst) {
  VersionCandidate older_latest{std::int64_t{1}, "a", false, true};
  VersionCandidate newer{std::int64_t{9}, "b", true, false};
  EXPECT_TRUE(prefer_candidate(older_latest, newer));
  EXPECT_FALSE(prefer_candidate(newer, older_latest));
}

// The JSON is compared as text, so the order of members is part of what is pinned, not just their
// values.
TEST(DeletedListingMessages, FixedFieldOrder) {
  // The second entry has quotes in its key, to check escaping, and no time, which must appear as
  // null instead of being left out.
  deleted_events::Page page{"lst-1-0", "acct", 4, {"a/b/"}, {{"a/k", "v1", 1999}, {"a/\"q\"", "v2", std::nullopt}}};
  EXPECT_EQ(
      to_json_text(DeletedListingEvent{page}),
      R"({"event":"Page","listingId":"lst-1-0","accountContextId":"acct","seq":4,"prefixes":["a/b/"],)"
      R"("deleted":[{"key":"a/k","versionId":"v1","deletedAt":1999},{"key":"a/\"q\"","versionId":"v2","deletedAt":null}]})");
  EXPECT_EQ(to_json_text(DeletedListingEvent{deleted_events::Done{"lst-1-0", "acct", 7, true}}),
            R"({"event":"Done","listingId":"lst-1-0","accountContextId":"acct","totalDeleted":7,"truncated":true})");
  // The failure alternative comes from the events namespace, not deleted_events, and nests the
  // error as an object with kind and message.
  EXPECT_EQ(
      to_json_text(DeletedListingEvent{events::Failed{"lst-1-0", "acct", internal_error("x.")}}),
      R"({"event":"Failed","listingId":"lst-1-0","accountContextId":"acct","error":{"kind":"Internal","message":"x."}})");
  // A key that is not UTF-8 still makes valid JSON text.
  deleted_events::Page bad{"l", "a", 0, {}, {{"k-\xFF", "v", 1}}};
  // The lone byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8. An ordinary literal is
  // used because a raw string would not turn those escapes into bytes.
  EXPECT_EQ(to_json_text(DeletedListingEvent{bad}),
            "{\"event\":\"Page\",\"listingId\":\"l\",\"accountContextId\":\"a\",\"seq\":0,\"prefixes\":[],"
            "\"deleted\":[{\"key\":\"k-\xEF\xBF\xBD\",\"versionId\":\"v\",\"deletedAt\":1}]}");
}

}  // namespace
}  // namespace qv::core::browse
