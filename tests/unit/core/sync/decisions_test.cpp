/*
 * Checks the rules that decide what a sync does with one path. The state of a side comes from
 * comparing a listed object or a local file with the baseline entry, and a table holds the verdict
 * expected for two such states in each direction. The last tests put both steps together: a
 * decision made from borrowed facts must equal the awaited one, which may read the file. The
 * records are built by hand and no file exists, so cases that need a file's content are recognised
 * and left out.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/sync/decisions.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {
namespace {

using S = SideState;
using V = Verdict;

// One pair of side states with the verdict expected in each direction. The table fills it by
// position, so swapping two fields of the same type would still compile and silently change the
// meaning of the rows.
struct Row {
  S local;
  S remote;
  V upload;
  V download;
  V two_way;
};

// Every combination a path can be in, with the verdict of each direction.
const std::vector<Row> kTable = {
    // no baseline entry
    {S::New, S::New, V::Conflict, V::Conflict, V::Conflict},
    {S::Absent, S::New, V::Keep, V::DownloadNew, V::DownloadNew},
    {S::New, S::Absent, V::UploadNew, V::Keep, V::UploadNew},
    {S::Absent, S::Absent, V::Keep, V::Keep, V::Keep},
    // with a baseline entry
    {S::Unchanged, S::Unchanged, V::Keep, V::Keep, V::Keep},
    {S::Unchanged, S::Changed, V::Diverged, V::DownloadReplace, V::DownloadReplace},
    {S::Unchanged, S::Gone, V::Keep, V::DeletedLocally, V::DeletedLocally},
    {S::Changed, S::Unchanged, V::UploadReplace, V::Diverged, V::UploadReplace},
    {S::Changed, S::Changed, V::Conflict, V::Conflict, V::Conflict},
    {S::Changed, S::Gone, V::UploadNew, V::Diverged, V::UploadNew},
    {S::Gone, S::Unchanged, V::DeletedLocally, V::Keep, V::DeletedLocally},
    {S::Gone, S::Changed, V::Diverged, V::DownloadNew, V::DownloadNew},
    {S::Gone, S::Gone, V::Forget, V::Forget, V::Forget},
};

TEST(SyncVerdict, EveryRowOfTheTableInEveryDirection) {
  for (const Row& r : kTable) {
    SCOPED_TRACE(testing::Message() << "local " << int(r.local) << " remote " << int(r.remote));
    EXPECT_EQ(sync_verdict(r.local, r.remote, SyncDirection::Upload), r.upload);
    EXPECT_EQ(sync_verdict(r.local, r.remote, SyncDirection::Download), r.download);
    EXPECT_EQ(sync_verdict(r.local, r.remote, SyncDirection::TwoWay), r.two_way);
  }
}

// The loops take the nine pairs of a path that has a baseline entry. Conflict is not ruled out
// here: a change on both sides gives it in each direction.
TEST(SyncVerdict, NoDirectionEverDeletesOrOverwritesTheOtherSidesChange) {
  // Whatever the sides, a one-way job never writes to the side it only reads.
  for (S l : {S::Unchanged, S::Changed, S::Gone})
    for (S r : {S::Unchanged, S::Changed, S::Gone}) {
      const V up = sync_verdict(l, r, SyncDirection::Upload);
      EXPECT_NE(up, V::DownloadNew);
      EXPECT_NE(up, V::DownloadReplace);
      const V down = sync_verdict(l, r, SyncDirection::Download);
      EXPECT_NE(down, V::UploadNew);
      EXPECT_NE(down, V::UploadReplace);
    }
}

TEST(RemoteSide, ComparesEtagsOnlyAndAMissingEtagIsAChange) {
  BaselineEntry base;
  base.remote_etag = "\"abc\"";
  base.remote_size = 5;
  ListedObjectRecord same{"k", "\"abc\"", 999, std::nullopt};
  // The reverse of the record above: the size equals the baseline's 5, and the different ETag
  // alone makes it a change.
  ListedObjectRecord other{"k", "\"abd\"", 5, std::nullopt};
  ListedObjectRecord none{"k", std::nullopt, 5, std::nullopt};
  EXPECT_EQ(remote_side(&same, &base), S::Unchanged);  // sizes are not compared
  EXPECT_EQ(remote_side(&other, &base), S::Changed);
  EXPECT_EQ(remote_side(&none, &base), S::Changed);
  EXPECT_EQ(remote_side(nullptr, &base), S::Gone);
  EXPECT_EQ(remote_side(&same, nullptr), S::New);
  EXPECT_EQ(remote_side(nullptr, nullptr), S::Absent);
  // The entry exists but holds no ETag, so there is nothing to match and the object counts as
  // changed, not as new.
  BaselineEntry no_etag;
  EXPECT_EQ(remote_side(&same, &no_etag), S::Changed);
}

// One value at a time is moved away from the match and put back before the next, so each refusal
// has a single cause.
TEST(LocalMatchesBaseline, NeedsBothTimesKnownAndEqualWithTheSameSize) {
  BaselineEntry base;
  base.local_size = 10;
  base.local_mtime_nanos = 1'700'000'000'000'000'000;
  LocalFileRecord f;
  f.size = 10;
  f.modified = base.local_mtime_nanos;
  EXPECT_TRUE(local_matches_baseline(f, base));
  f.size = 11;
  EXPECT_FALSE(local_matches_baseline(f, base));
  f.size = 10;
  // One nanosecond is enough: the times are compared exactly, with no tolerance.
  f.modified = *base.local_mtime_nanos + 1;
  EXPECT_FALSE(local_matches_baseline(f, base));
  f.modified = std::nullopt;  // a time before 1970: hashed every cycle
  EXPECT_FALSE(local_matches_baseline(f, base));
  f.modified = base.local_mtime_nanos;
  base.local_mtime_nanos = std::nullopt;
  EXPECT_FALSE(local_matches_baseline(f, base));
}

TEST(DecideWithoutReading, AgreesWithTheFullDecisionWheneverNoFileIsRead) {
  // Every shape a path can take without a hash (no entry, no file, size and time equal): the
  // borrowed decision is the awaited one. A file whose size or time differ is left to it.
  qv::rt::Runtime runtime;
  BaselineEntry base;
  base.local_size = 10;
  base.local_mtime_nanos = 1'700'000'000'000'000'000;
  base.local_hash = "hash";
  base.remote_etag = "\"e1\"";
  base.remote_size = 10;
  // The path is what the folder "/s" joined with "a.txt" gives; the comparison of the two actions'
  // local records depends on it.
  LocalFileRecord same{"/s/a.txt", 10, base.local_mtime_nanos, FileIdentity{1, 2}};
  LocalFileRecord touched = same;
  touched.modified = *base.local_mtime_nanos + 1;
  ListedObjectRecord kept{"p/a.txt", base.remote_etag, 10, std::nullopt};
  ListedObjectRecord replaced{"p/a.txt", "\"e2\"", 11, std::nullopt};
  const std::vector<std::optional<LocalFileRecord>> locals = {std::nullopt, same, touched};
  const std::vector<std::optional<ListedObjectRecord>> remotes = {std::nullopt, kept, replaced};
  const std::vector<std::optional<BaselineEntry>> bases = {std::nullopt, base};
  int compared = 0;
  for (SyncDirection d : {SyncDirection::Upload, SyncDirection::Download, SyncDirection::TwoWay})
    for (const auto& l : locals)
      for (const auto& r : remotes)
        for (const auto& b : bases) {
          SCOPED_TRACE(testing::Message() << "direction " << int(d) << " local " << l.has_value() << " remote "
                                          << r.has_value() << " base " << b.has_value());
          // The walk keeps the file's facts; its record is the folder's path joined with the key.
          std::optional<WalkedFile> walked;
          if (l) walked = WalkedFile{l->size, l->modified, l->identity};
          const std::filesystem::path folder = "/s";
          // The view borrows through pointers, so walked, r, b and folder must outlive it.
          const DecisionView view{"a.txt",           "p/",   d, walked ? &*walked : nullptr, r ? &*r : nullptr,
                                  b ? &*b : nullptr, &folder};
          const std::optional<SyncDecision> unread = decide_sync_path_unread(view);
          // Comparing the times is enough, because both local records have the entry's size of 10.
          // It is true for touched beside an entry, whatever the remote side.
          const bool must_read = l && b && l->modified != b->local_mtime_nanos;
          EXPECT_EQ(unread.has_value(), !must_read);
          if (!unread) continue;
          const SyncDecision full = runtime.block_on(decide_sync_path(DecisionInput{"a.txt", "p/", d, l, r, b}));
          // Checked first, because std::get below would throw if the two decisions held different
          // alternatives.
          ASSERT_EQ(unread->index(), full.index());
          if (const auto* act = std::get_if<DecideAction>(&*unread)) {
            const auto& other = std::get<DecideAction>(full).action;
            EXPECT_EQ(act->action.key, other.key);
            EXPECT_EQ(act->action.kind, other.kind);
            EXPECT_EQ(act->action.local, other.local);
            EXPECT_EQ(act->action.remote, other.remote);
            EXPECT_EQ(act->action.baseline, other.baseline);
            // A hash here would mean that the file had been read.
            EXPECT_FALSE(act->action.hashes.has_value());
          }
          ++compared;
        }
  // Each direction has 3 * 3 * 2 = 18 combinations, less 3 for touched with an entry beside the
  // three remotes: 15, or 45 in all. The count keeps the test from passing by skipping too much.
  EXPECT_EQ(compared, 3 * (3 * 3 * 2 - 3));
}

TEST(DecideWithoutReading, AnEntryThatNeverLearntItsObjectsEtagComparesTheContentInsteadOfCopying) {
  // An upload whose ETag could not be learnt leaves the remote side unknown: the next listing is
  // settled by comparing the file with the object, never by downloading over the file it came
  // from or sending it again.
  BaselineEntry base;
  base.local_size = 10;
  base.local_mtime_nanos = 1'700'000'000'000'000'000;
  base.local_hash = "hash";
  base.remote_size = 10;
  const WalkedFile same{10, base.local_mtime_nanos, FileIdentity{1, 2}};
  const ListedObjectRecord listed{"p/a.txt", "\"e1\"", 10, std::nullopt};
  const std::filesystem::path folder = "/s";
  for (SyncDirection d : {SyncDirection::Upload, SyncDirection::Download, SyncDirection::TwoWay}) {
    SCOPED_TRACE(int(d));
    const DecisionView view{"a.txt", "p/", d, &same, &listed, &base, &folder};
    const std::optional<SyncDecision> decided = decide_sync_path_unread(view);
    ASSERT_TRUE(decided.has_value());
    const auto* act = std::get_if<DecideAction>(&*decided);
    ASSERT_NE(act, nullptr);
    // By the table, an unchanged file beside a changed object would be Diverged for Upload and
    // DownloadReplace for the other two. The missing ETag overrides that in each direction.
    EXPECT_EQ(act->action.kind, SyncActionKind::conflict(d));
  }
}

}  // namespace
}  // namespace qv::core::sync
