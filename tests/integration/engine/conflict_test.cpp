// Destination checks against moto (and the fault proxy in front of it for a refused HeadObject).

#include "core/transfer/conflict/conflict.hpp"
#include "core/transfer/records/json.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using testing::Fixture;

// What a check answered, and whether its permits were held at the moment it returned.
struct Checked {
  std::expected<DestinationOutcome, CoreError> result;
  bool held_after = false;
};

// Runs one check the way a transfer would: it takes the permits first, then hands them to
// check_destination, which gives them back while it waits for a decision. Tests pass in their own
// semaphore and limit when they want to watch or compete for those permits.
boost::asio::awaitable<Checked> run_check(DestinationCheck check, rt::Semaphore account,
                                          std::shared_ptr<TransferLimit> limit) {
  TransferPermits permits(account, limit);
  bool got = false;
  got = co_await acquire_transfer_permit(permits);
  Checked out;
  if (!got) {
    out.result = std::unexpected(internal_error("no permits"));
    co_return out;
  }
  out.result = co_await check_destination(std::move(check), permits);
  // Read while the permits object still exists; this tells whether a check that had to wait took
  // its permits again before answering.
  out.held_after = permits.held();
  co_return out;
}

// Builds the check from a copy of the row as it stands now, so a test must finish changing the
// row's policy or job before calling this. Copies and moves also need a destination client;
// uploads and downloads leave it out. A test about a move's journalled ETag sets that field on the
// returned value.
DestinationCheck check_for(Fixture& f, const std::string& id, const ClientHandle& client,
                           std::optional<ClientHandle> destination = std::nullopt) {
  QueueEntry e = f.entry(id);
  return DestinationCheck{f.records,
                          id,
                          e.transfer,
                          e.job,
                          client,
                          destination,
                          std::nullopt,
                          e.on_conflict,
                          e.overwrite_confirmed,
                          e.control,
                          e.decision,
                          /*free_ahead=*/false,
                          /*looked=*/std::nullopt};
}

// Blocks until the check ends, so it suits only cases that end without a question. A check that
// asks would wait here with nobody to decide; those tests spawn run_check and answer from outside.
Checked check_now(Fixture& f, DestinationCheck c) {
  return f.run(run_check(std::move(c), rt::Semaphore(4), std::make_shared<TransferLimit>()));
}

// Returns a reference into the given Checked, which must outlive it. An outcome of another kind
// makes std::get throw, which fails the test.
const ProceedOutcome& proceed(const Checked& c) {
  EXPECT_TRUE(c.result.has_value()) << (c.result ? "" : debug_text(c.result.error()));
  return std::get<ProceedOutcome>(*c.result);
}

// The number goes before the last dot of the last path segment, unless that dot starts the name.
// In docs.old/readme the dot belongs to the folder, so the number goes at the end; .profile has
// just its leading dot, so the same happens there; in file. the closing dot still counts.
TEST(NumberedName, NumberGoesBeforeTheLastUsableDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/photo.jpg", "a/photo (1).jpg"},
      {"notes", "notes (1)"},
      {".profile", ".profile (1)"},
      {"docs.old/readme", "docs.old/readme (1)"},
      {"file.", "file (1)."},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"reports.2024/summary", "reports.2024/summary (1)"},
  };
  for (const auto& [name, numbered] : cases) EXPECT_EQ(numbered_name(name, 1), numbered) << name;
  EXPECT_EQ(numbered_name("x", 1000), "x (1000)");
}

class ConflictTest : public ::testing::Test {
 protected:
  Fixture f;
  // Built from f, so f has to stay declared above it.
  ClientHandle moto = f.client(test::server("moto"));
  std::string bucket = test::unique_name("conflict");
  void SetUp() override { f.create_bucket(moto, bucket); }
};

TEST_F(ConflictTest, FreeUploadKeyProceedsUnchanged) {
  const std::string id = f.add(TransferDirection::Upload, bucket, "new.txt", OwnObject{"/tmp/x", 3});
  Checked c = check_now(f, check_for(f, id, moto));
  const ProceedOutcome& p = proceed(c);
  // No existing object and no replace is how a free destination is reported. The permits stay held
  // for the transfer that would follow.
  EXPECT_FALSE(p.existing);
  EXPECT_FALSE(p.replace);
  EXPECT_EQ(p.transfer.key, "new.txt");
  EXPECT_TRUE(c.held_after);
}

TEST_F(ConflictTest, RenamePicksTheFirstFreeNumberedKeySkippingStoredAndClaimedOnes) {
  f.put(moto, bucket, "x.txt", "old");
  f.put(moto, bucket, "x (1).txt", "old");
  // Another queued upload claims the next name although nothing is stored there yet.
  f.add(TransferDirection::Upload, bucket, "x (2).txt", OwnObject{"/tmp/other", 1});
  const std::string id =
      f.add(TransferDirection::Upload, bucket, "x.txt", OwnObject{"/tmp/x", 3}, ConflictPolicy::Rename);

  Checked c = check_now(f, check_for(f, id, moto));
  const ProceedOutcome& p = proceed(c);
  // Number 1 is stored and number 2 is claimed by the other upload, so the search stops at 3.
  EXPECT_EQ(p.transfer.key, "x (3).txt");
  EXPECT_FALSE(p.replace);
  EXPECT_FALSE(p.existing);
  // The entry moved with its claim, and one KeyRemapped announced the new key.
  EXPECT_EQ(f.entry(id).transfer.key, "x (3).txt");
  // The claim on the old key is gone, the new key has one, and the other upload's claim is
  // untouched. A claim left behind would make the old name look occupied to later uploads.
  EXPECT_EQ(f.uses("s3:acct-1/" + bucket + "/x.txt"), 0u);
  EXPECT_EQ(f.uses("s3:acct-1/" + bucket + "/x (3).txt"), 1u);
  EXPECT_EQ(f.uses("s3:acct-1/" + bucket + "/x (2).txt"), 1u);
  // Counts events of every kind, so this also shows that no conflict question was sent.
  ASSERT_EQ(f.recorder->events().size(), 1u);
  const auto remapped = f.recorder->of<KeyRemappedEvent>();
  ASSERT_EQ(remapped.size(), 1u);
  EXPECT_EQ(remapped[0].transfer_id, id);
  EXPECT_EQ(remapped[0].key, "x (3).txt");
  EXPECT_EQ(remapped[0].local_name, f.entry(id).transfer.local_path);
}

TEST_F(ConflictTest, RenameTriesExactlyAThousandNames) {
  f.put(moto, bucket, "x", "old");
  // Rows alone block the names 1 to 999, with nothing stored under them; that leaves 1000 as the
  // last number the search may try.
  for (int n = 1; n <= 999; ++n) f.add(TransferDirection::Upload, bucket, "x (" + std::to_string(n) + ")", OwnObject{});
  const std::string first =
      f.add(TransferDirection::Upload, bucket, "x", OwnObject{"/tmp/x", 1}, ConflictPolicy::Rename);
  Checked c = check_now(f, check_for(f, first, moto));
  // Taking this name also claims it for the first upload, which is what uses up the last number
  // for the second one.
  EXPECT_EQ(proceed(c).transfer.key, "x (1000)");

  // With the thousandth name taken too, the search gives up.
  const std::string second =
      f.add(TransferDirection::Upload, bucket, "x", OwnObject{"/tmp/y", 1}, ConflictPolicy::Rename);
  c = check_now(f, check_for(f, second, moto));
  ASSERT_FALSE(c.result.has_value());
  const auto* conflict = c.result.error().get_if<errors::Conflict>();
  ASSERT_NE(conflict, nullptr) << debug_text(c.result.error());
  // The error names the key that was asked for, not the last numbered name tried, and the row
  // keeps its original key.
  EXPECT_EQ(conflict->target, bucket + "/x");
  EXPECT_EQ(conflict->message, "Could not find a free object name next to that one.");
  EXPECT_EQ(f.entry(second).transfer.key, "x");
}

TEST_F(ConflictTest, AskWaitsInNeedsDecisionWithPermitsGivenBackThenSkips) {
  const std::string etag = f.put(moto, bucket, "taken.bin", "12345");
  const std::string id = f.add(TransferDirection::Upload, bucket, "taken.bin", OwnObject{"/tmp/x", 3});
  // With one permit in the account and a limit of one, a second transfer can start only if the
  // waiting check has given back both.
  rt::Semaphore account(1);
  auto limit = std::make_shared<TransferLimit>();
  limit->resize(1);

  auto task = f.runtime.spawn(run_check(check_for(f, id, moto), account, limit));
  ASSERT_TRUE(f.wait_state(id, TransferState::NeedsDecision));
  ASSERT_TRUE(f.wait_conflict_sent(id));
  auto conflicts = f.recorder->of<ConflictDetectedEvent>();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].target, bucket + "/taken.bin");
  EXPECT_EQ(conflicts[0].existing_size, 5u);
  EXPECT_TRUE(conflicts[0].existing_modified.has_value());
  // While it waits, another transfer of the same account gets both permits.
  {
    // Holds both permits until the end of this block, so the decision below arrives while the
    // waiter has none to take.
    TransferPermits other(account, limit);
    EXPECT_TRUE(f.run(acquire_transfer_permit(other)));
    EXPECT_EQ(account.available(), 0u);
    f.decide(id, ConflictDecision::Skip);
    // The waiter cannot continue before the other transfer gives its permits back.
    ASSERT_TRUE(Fixture::wait_waiting(account, 1));
    EXPECT_FALSE(task.is_finished());
  }
  // Joined after the block on purpose: inside it the waiter could not get its permits and the join
  // would not return.
  auto joined = f.run(task.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->result.has_value()) << debug_text(joined->result.error());
  EXPECT_TRUE(std::holds_alternative<SkipOutcome>(*joined->result));
  // The waiter takes its permits again even when the answer is to skip, so the caller finds them
  // held as after a check that did not wait.
  EXPECT_TRUE(joined->held_after);
  // The state is left for the dispatch to set.
  EXPECT_EQ(f.entry(id).transfer.state, TransferState::NeedsDecision);
  (void)etag;
}

TEST_F(ConflictTest, OverwriteReplacesOnlyWithConfirmation) {
  const std::string etag = f.put(moto, bucket, "obj", "abc");
  // Confirmed: replaces without asking, with what it found.
  const std::string confirmed =
      f.add(TransferDirection::Upload, bucket, "obj", OwnObject{"/tmp/x", 3}, ConflictPolicy::Overwrite, true);
  Checked c = check_now(f, check_for(f, confirmed, moto));
  const ProceedOutcome& p = proceed(c);
  // The existing object's ETag and size travel with the outcome, so the write that follows can be
  // tied to the version that was seen.
  EXPECT_TRUE(p.replace);
  ASSERT_TRUE(p.existing);
  EXPECT_EQ(p.existing->etag, etag);
  EXPECT_EQ(p.existing->existing_size, 3u);
  EXPECT_TRUE(f.recorder->of<ConflictDetectedEvent>().empty());

  // Not confirmed: asks; a decision to overwrite then fails for want of the confirmation.
  const std::string unconfirmed =
      f.add(TransferDirection::Upload, bucket, "obj", OwnObject{"/tmp/x", 3}, ConflictPolicy::Overwrite, false);
  auto task =
      f.runtime.spawn(run_check(check_for(f, unconfirmed, moto), rt::Semaphore(4), std::make_shared<TransferLimit>()));
  ASSERT_TRUE(f.wait_state(unconfirmed, TransferState::NeedsDecision));
  // The decision does not stand in for the confirmation: the row was added without it, so the
  // check ends with InvalidInput on overwriteConfirmed.
  f.decide(unconfirmed, ConflictDecision::Overwrite);
  auto joined = f.run(task.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->result.has_value());
  const auto* bad = joined->result.error().get_if<errors::InvalidInput>();
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->field, "overwriteConfirmed");
  EXPECT_EQ(bad->message, "Overwriting requires explicit confirmation.");

  // A move whose journal says the occupant is its own copy asks although it was confirmed.
  const std::string move = f.add(TransferDirection::Move, bucket, "src",
                                 DestinationObject{"acct-1", bucket, "obj", 3, true, CopyRoute::ServerSide},
                                 ConflictPolicy::Overwrite, true);
  DestinationCheck mc = check_for(f, move, moto, moto);
  // Equal to the ETag of what is stored at obj, which makes the occupant look like this move's own
  // earlier copy.
  mc.move_destination_etag = etag;
  task = f.runtime.spawn(run_check(std::move(mc), rt::Semaphore(4), std::make_shared<TransferLimit>()));
  ASSERT_TRUE(f.wait_state(move, TransferState::NeedsDecision));
  f.decide(move, ConflictDecision::Overwrite);
  joined = f.run(task.join());
  ASSERT_TRUE(joined.has_value());
  // The same decision succeeds here because this row carries the confirmation that the previous
  // one lacked.
  EXPECT_TRUE(proceed(*joined).replace);
}

TEST_F(ConflictTest, CancelWhileAskingWinsOverADecisionWrittenAtTheSameMoment) {
  f.put(moto, bucket, "c", "abc");
  const std::string id = f.add(TransferDirection::Upload, bucket, "c", OwnObject{"/tmp/x", 3});
  // A copy of the row, but its control is shared with the one the spawned check holds, so
  // cancelling through it reaches the waiter.
  QueueEntry e = f.entry(id);
  auto task = f.runtime.spawn(run_check(check_for(f, id, moto), rt::Semaphore(4), std::make_shared<TransferLimit>()));
  ASSERT_TRUE(f.wait_state(id, TransferState::NeedsDecision));
  // Both land together, as seen by the waiter; the cancel wakes it by itself, without the decision
  // wake-up.
  f.records->locked([&](TransferRecords::State& s) {
    s.entries.at(id).pending_decision = 0;
    e.control->cancel();
  });
  auto joined = f.run(task.join());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->result.has_value());
  EXPECT_EQ(joined->result.error(), transfer_cancelled());
}

TEST_F(ConflictTest, DownloadToAPathAnotherDownloadClaimsIsOccupied) {
  qv::testing::TempDir local;
  // Nothing exists at this path yet; the first download's claim alone makes it occupied for the
  // second.
  const std::filesystem::path target = local.path() / "report.pdf";
  f.add(TransferDirection::Download, bucket, "a",
        LocalFile{local.path(), target, std::nullopt, std::nullopt, 1, std::nullopt});
  const std::string id = f.add(TransferDirection::Download, bucket, "b",
                               LocalFile{local.path(), target, std::nullopt, std::nullopt, 1, std::nullopt});
  auto task = f.runtime.spawn(run_check(check_for(f, id, moto), rt::Semaphore(4), std::make_shared<TransferLimit>()));
  ASSERT_TRUE(f.wait_state(id, TransferState::NeedsDecision));
  ASSERT_TRUE(f.wait_conflict_sent(id));
  auto conflicts = f.recorder->of<ConflictDetectedEvent>();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].target, target.string());
  // There is no file to measure, so the question carries no size.
  EXPECT_EQ(conflicts[0].existing_size, std::nullopt);
  // A file already stands at the first numbered name: the second is picked.
  std::ofstream(local.path() / "report (1).pdf") << "x";
  // Sent after the file exists, because the search for a free name begins once the decision is
  // read.
  f.decide(id, ConflictDecision::Rename);
  auto joined = f.run(task.join());
  ASSERT_TRUE(joined.has_value());
  const ProceedOutcome& p = proceed(*joined);
  const std::filesystem::path renamed = local.path() / "report (2).pdf";
  // The returned job, the row's local path and the row's job must all name the new file; if one
  // kept the old path, the download could still write over the other's target.
  EXPECT_EQ(std::get<LocalFile>(p.job).destination, renamed);
  EXPECT_EQ(f.entry(id).transfer.local_path, renamed.string());
  EXPECT_EQ(std::get<LocalFile>(f.entry(id).job).destination, renamed);
  // The one claim left on the old path is the first download's; the renamed path has this row's.
  EXPECT_EQ(f.uses("fs:" + target.string()), 1u);
  EXPECT_EQ(f.uses("fs:" + renamed.string()), 1u);

  // An existing file is occupied with its size.
  std::ofstream(local.path() / "here.txt") << "12345";
  const std::string skip =
      f.add(TransferDirection::Download, bucket, "c",
            LocalFile{local.path(), local.path() / "here.txt", std::nullopt, std::nullopt, 1, std::nullopt},
            ConflictPolicy::Skip);
  // The Skip policy answers without a question, so the blocking helper is enough here.
  Checked c = check_now(f, check_for(f, skip, moto));
  ASSERT_TRUE(c.result.has_value());
  EXPECT_TRUE(std::holds_alternative<SkipOutcome>(*c.result));
}

TEST_F(ConflictTest, RefusedHeadObjectCountsAsFreeAndIsLogged) {
  qv::testing::log_capture().clear();
  f.put(moto, bucket, "secret", "abc");
  test::FaultProxy proxy(test::server("moto"));
  proxy.add_rule(R"({"match": {"method": "HEAD"}, "action": {"respond": {"status": 403, "code": "AccessDenied"}}})");
  // Only this client goes through the proxy. The object was stored through the direct one, so it
  // really exists while the check is told 403.
  ClientHandle refused = f.client(proxy.server());
  const std::string id = f.add(TransferDirection::Upload, bucket, "secret", OwnObject{"/tmp/x", 3});
  Checked c = check_now(f, check_for(f, id, refused));
  const ProceedOutcome& p = proceed(c);
  // Reported as free although the object is there: a 403 does not tell whether the key is taken.
  // Replace stays false, so the upload does not count as a confirmed overwrite.
  EXPECT_FALSE(p.existing);
  EXPECT_FALSE(p.replace);
  EXPECT_EQ(qv::testing::log_capture().count(
                "cannot check whether the object exists; uploading, conditionally on nothing being there"),
            1u);

  // Any other failure ends the check with it.
  proxy.clear_rules();
  // A throttled answer is a passing failure and must not be read as a free key, so it comes back
  // as the check's error.
  proxy.add_rule(R"({"match": {"method": "HEAD"}, "action": {"respond": {"status": 503, "code": "SlowDown"}}})");
  c = check_now(f, check_for(f, id, refused));
  ASSERT_FALSE(c.result.has_value());
  EXPECT_EQ(c.result.error().kind(), ErrorKind::Throttled);
}

// What occupies a copy's destination key, by what is stored there and by the state of another
// row writing to the same key: only a stored object, or a row that is still to write, does.
TEST_F(ConflictTest, OnlyAStoredObjectOrAnUnfinishedRowOccupiesADestination) {
  struct Case {
    bool stored;
    std::optional<TransferState> other;  // the other row's state; none: no other row
    bool occupied;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, false},
      {false, TransferState::Queued, true},
      {false, TransferState::Running, true},
      {false, TransferState::Paused, true},
      {false, TransferState::Retrying, true},
      {false, TransferState::NeedsDecision, true},
      {false, TransferState::Completed, false},
      {false, TransferState::Skipped, false},
      {false, TransferState::Failed, false},
      {false, TransferState::Cancelled, false},
      {true, std::nullopt, true},
      {true, TransferState::Failed, true},
      {true, TransferState::Queued, true},
  };
  int n = 0;
  for (const Case& k : cases) {
    // A key for each case keeps the objects and claims of one case from occupying the destination
    // of the next.
    const std::string key = "dst-" + std::to_string(n++);
    const std::string what = key + (k.stored ? " stored" : " empty") +
                             (k.other ? " beside " + std::string(transfer_state_name(*k.other)) : "");
    if (k.stored) f.put(moto, bucket, key, "12345");
    if (k.other) {
      const std::string other = f.add(TransferDirection::Copy, bucket, "elsewhere",
                                      DestinationObject{"acct-1", bucket, key, 1, false, CopyRoute::ServerSide});
      // The state is written straight into the record, so each case can be set up without running
      // the other row.
      f.records->locked([&](TransferRecords::State& s) { s.entries.at(other).transfer.state = *k.other; });
    }
    // Skip tells the occupied destination from the free one without waiting for a decision.
    const std::string id =
        f.add(TransferDirection::Copy, bucket, "src",
              DestinationObject{"acct-1", bucket, key, 1, false, CopyRoute::ServerSide}, ConflictPolicy::Skip);
    // The checked row claims the destination as well and is unfinished itself. The first case,
    // with nothing else there, expects it to be free, so a row must not be blocked by its own
    // claim.
    f.records->locked([&](TransferRecords::State& s) { s.entries.at(id).transfer.state = TransferState::Running; });
    Checked c = check_now(f, check_for(f, id, moto, moto));
    ASSERT_TRUE(c.result.has_value()) << what << ": " << debug_text(c.result.error());
    EXPECT_EQ(std::holds_alternative<SkipOutcome>(*c.result), k.occupied) << what;
    if (!k.occupied) {
      EXPECT_FALSE(std::get<ProceedOutcome>(*c.result).existing) << what;
    }
  }

  // Rename passes over a numbered name an unfinished row claims, not one a failed row held.
  f.put(moto, bucket, "r", "x");
  const std::string failed = f.add(TransferDirection::Copy, bucket, "elsewhere",
                                   DestinationObject{"acct-1", bucket, "r (1)", 1, false, CopyRoute::ServerSide});
  f.records->locked([&](TransferRecords::State& s) { s.entries.at(failed).transfer.state = TransferState::Failed; });
  const std::string id =
      f.add(TransferDirection::Copy, bucket, "src",
            DestinationObject{"acct-1", bucket, "r", 1, false, CopyRoute::ServerSide}, ConflictPolicy::Rename);
  Checked c = check_now(f, check_for(f, id, moto, moto));
  // The failed row still names r (1), but it will not write there, so the first number is free and
  // the search stops at it.
  EXPECT_EQ(std::get<DestinationObject>(proceed(c).job).key, "r (1)");
}

TEST_F(ConflictTest, CopyNeedsADestinationClient) {
  const std::string id = f.add(TransferDirection::Copy, bucket, "src",
                               DestinationObject{"acct-1", bucket, "dst", 1, false, CopyRoute::ServerSide});
  // No destination client is passed, so the check reports an internal error instead of looking
  // with the source's client.
  Checked c = check_now(f, check_for(f, id, moto));
  ASSERT_FALSE(c.result.has_value());
  EXPECT_EQ(c.result.error(), internal_error("A copy was started without a destination client."));
}

}  // namespace
}  // namespace qv::core::transfer
