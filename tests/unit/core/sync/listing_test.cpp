// Listed objects into remote entries: what is passed over, what is reported and under which
// path an object is compared. The paging itself runs against the test servers
// (tests/integration/sync_cycle).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync/listing.hpp"

namespace qv::core::sync {
namespace {

aws::s3::Object object(std::string key, std::string etag = "\"e\"", std::uint64_t size = 1) {
  aws::s3::Object o;
  o.key = std::move(key);
  o.etag = std::move(etag);
  o.size = size;
  return o;
}

RemoteScan list(const std::vector<std::string>& keys, std::string_view prefix, FoldedNames local = {}) {
  RemoteScan scan;
  scan.folded.fold_case = local.fold_case;
  scan.folded.fold_unicode = local.fold_unicode;
  for (const std::string& k : keys) enter_listed_object(scan, local, prefix, "/home/u/Sync", object(k));
  return scan;
}

TEST(SyncListing, PassesOverMarkersIgnoredNamesAndKeysOutsideThePrefix) {
  const RemoteScan scan = list({"photos/", "photos/docs/", "photos/docs/a.txt", "photos", "other/b.txt", "photos/x.tmp",
                                "photos/cache.tmp/y.txt", "photos/~$z.docx", "photos/build/tmp/n.txt"},
                               "photos/");
  std::vector<std::string> paths;
  for (const auto& [p, e] : scan.entries) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"build/tmp/n.txt", "docs/a.txt"}));
  EXPECT_TRUE(scan.issues.empty());
  const ListedObjectRecord& a = scan.entries.at("docs/a.txt");
  EXPECT_EQ(a.key, "photos/docs/a.txt");
  EXPECT_EQ(a.etag, "\"e\"");
}

TEST(SyncListing, AnEmptyPrefixListsTheWholeBucket) {
  const RemoteScan scan = list({"docs/", "docs/a.txt"}, "");
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_TRUE(scan.entries.contains("docs/a.txt"));
}

TEST(SyncListing, KeysThatCannotBeLocalNamesUnchangedAreIssuesNeverEntries) {
  struct Case {
    std::string path;
    PathRejectReason reason;
  };
  const std::vector<Case> cases = {
      // A backslash is an ordinary local character here; the name rules escape it, so the key
      // is never mapped onto another path.
      {"a\\b.txt", PathRejectReason::InvalidCharacter},
      {"what?.txt", PathRejectReason::InvalidCharacter},
      {"dir/name. ", PathRejectReason::InvalidCharacter},
      {"CON", PathRejectReason::InvalidCharacter},
  };
  for (const Case& c : cases) {
    const RemoteScan scan = list({"a/b.txt", c.path}, "");
    SCOPED_TRACE(c.path);
    EXPECT_EQ(scan.entries.size(), 1u);
    EXPECT_TRUE(scan.entries.contains("a/b.txt"));
    ASSERT_EQ(scan.issues.size(), 1u);
    EXPECT_EQ(scan.issues[0].path, c.path);
    ASSERT_TRUE(scan.issues[0].error);
    const auto* rejected = scan.issues[0].error->get_if<errors::PathRejected>();
    ASSERT_NE(rejected, nullptr) << debug_text(*scan.issues[0].error);
    EXPECT_EQ(rejected->reason, c.reason);
    EXPECT_EQ(rejected->key, c.path);
    EXPECT_EQ(rejected->message,
              "That name cannot be stored on this system exactly as it is in the bucket, so sync left it alone. Rename "
              "the object to sync it.");
  }
}

TEST(SyncListing, KeysThatWouldNotUploadBackToThemselvesAreIssues) {
  // With a doubled slash after the prefix the path would upload under photos/a.txt.
  const RemoteScan scan = list({"photos//a.txt"}, "photos/");
  EXPECT_TRUE(scan.entries.empty());
  ASSERT_EQ(scan.issues.size(), 1u);
  ASSERT_TRUE(scan.issues[0].error);
  EXPECT_EQ(scan.issues[0].error->kind(), ErrorKind::PathRejected);
}

TEST(SyncListing, KeysThatFoldToOneNameCollideAndMatchTheLocalSpelling) {
  FoldedNames local;
  local.fold_case = true;
  ASSERT_FALSE(note_folded_name(local, "Report.txt"));
  const RemoteScan scan = list({"A.txt", "a.txt", "report.txt"}, "", local);
  // The first key of a folded name is entered; the later one names it.
  ASSERT_EQ(scan.issues.size(), 1u);
  EXPECT_EQ(scan.issues[0].path, "a.txt");
  EXPECT_EQ(scan.issues[0].other_spelling, "A.txt");
  // The object report.txt is compared with the local Report.txt, under the local spelling.
  ASSERT_TRUE(scan.entries.contains("Report.txt"));
  EXPECT_EQ(scan.entries.at("Report.txt").key, "report.txt");
  EXPECT_FALSE(scan.entries.contains("report.txt"));
  // Without folding they are three paths.
  EXPECT_EQ(list({"A.txt", "a.txt", "report.txt"}, "").entries.size(), 3u);
}

TEST(SyncListing, TheBaselineFollowsALocalSpelling) {
  FoldedNames local;
  local.fold_case = true;
  ASSERT_FALSE(note_folded_name(local, "Report.txt"));
  const RemoteScan scan = list({"docs/report.txt"}, "docs/", local);
  SyncBaseline baseline;
  BaselineEntry entry;
  entry.remote_etag = "\"e\"";
  entry.local_size = 7;
  baseline.entries["report.txt"] = entry;
  move_baseline_spellings(baseline, scan, "docs/");
  EXPECT_FALSE(baseline.entries.contains("report.txt"));
  ASSERT_TRUE(baseline.entries.contains("Report.txt"));
  EXPECT_EQ(baseline.entries.at("Report.txt").local_size, 7u);
  EXPECT_GE(baseline.pending_changes, 1u);

  // An entry already under the local spelling stays where it is, and so does the other one.
  SyncBaseline both;
  both.entries["report.txt"] = entry;
  both.entries["Report.txt"] = entry;
  move_baseline_spellings(both, scan, "docs/");
  EXPECT_EQ(both.entries.size(), 2u);
  EXPECT_EQ(both.pending_changes, 0u);
}

TEST(SyncListing, APrefixWithoutATrailingSlashHoldsTheKeysBelowItAsAFolder) {
  // Uploads of the prefix photos go to photos/<path>: the listing takes the same paths back and
  // leaves photos2/ and photosx.txt to whoever owns them.
  for (const std::string prefix : {"photos", "photos/", "photos//"}) {
    SCOPED_TRACE(prefix);
    const RemoteScan scan =
        list({"photos", "photos/", "photos/a.txt", "photos/d/b.txt", "photos2/x", "photosx.txt"}, prefix);
    std::vector<std::string> paths;
    for (const auto& [p, e] : scan.entries) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d/b.txt"}));
    EXPECT_TRUE(scan.issues.empty());
    EXPECT_EQ(scan.entries.at("a.txt").key, "photos/a.txt");
  }
  const std::vector<std::pair<std::string, std::string>> roots = {
      {"", ""}, {"/", ""}, {"photos", "photos/"}, {"photos/", "photos/"}, {"photos//", "photos/"}, {"a/b", "a/b/"}};
  for (const auto& [prefix, root] : roots) EXPECT_EQ(sync_key_root(prefix), root) << prefix;

  // The baseline's spellings follow the same paths.
  FoldedNames local;
  local.fold_case = true;
  ASSERT_FALSE(note_folded_name(local, "Report.txt"));
  const RemoteScan scan = list({"docs/report.txt"}, "docs", local);
  SyncBaseline baseline;
  baseline.entries["report.txt"] = BaselineEntry{};
  move_baseline_spellings(baseline, scan, "docs");
  EXPECT_TRUE(baseline.entries.contains("Report.txt"));
  EXPECT_FALSE(baseline.entries.contains("report.txt"));
}

TEST(SyncListing, KeysDeeperThanTheWalkReachesAreOneIssueEachNeverEntries) {
  // The walk reads 32 levels of folders below its own: a file 32 folders down is the deepest it sees.
  std::string seen;
  for (int i = 0; i < 32; ++i) seen += "d/";
  const std::string deepest = seen + "f.txt";
  const std::string deeper = seen + "e/f.txt";
  const RemoteScan scan = list({deepest, deeper}, "");
  EXPECT_EQ(scan.entries.size(), 1u);
  EXPECT_TRUE(scan.entries.contains(deepest));
  ASSERT_EQ(scan.issues.size(), 1u);
  EXPECT_EQ(scan.issues[0].path, deeper);
  ASSERT_TRUE(scan.issues[0].error);
  const auto* rejected = scan.issues[0].error->get_if<errors::PathRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, PathRejectReason::TooLong);
  EXPECT_EQ(rejected->key, deeper);
  EXPECT_EQ(rejected->message,
            "That object lies in more than 32 levels of folders, deeper than sync reads this folder, so sync left it "
            "alone.");

  // The walk's own limit counts, below the prefix.
  RemoteScan limited;
  for (const char* key : {"p/a/b/c.txt", "p/a/b/c/d.txt"})
    enter_listed_object(limited, FoldedNames{}, "p/", "/home/u/Sync", object(key), 2);
  EXPECT_EQ(limited.entries.size(), 1u);
  EXPECT_TRUE(limited.entries.contains("a/b/c.txt"));
  ASSERT_EQ(limited.issues.size(), 1u);
  EXPECT_EQ(limited.issues[0].path, "a/b/c/d.txt");
}

TEST(SyncListing, TheCutShortErrorSaysNothingWasCompared) {
  EXPECT_EQ(listing_cut_short_error(),
            internal_error("The bucket listing was cut short, so sync compared nothing. It will try again."));
}

}  // namespace
}  // namespace qv::core::sync
