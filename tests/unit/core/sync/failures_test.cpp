/*
 * Checks what recording one failed transfer does to a retry table, a failure counter and a list of
 * log entries. Each test builds a Pass that owns those three, takes a view of it and hands the
 * view to record_failed_sync_transfer, then reads the results back from the Pass. Recording does
 * not trim the table: apply_retry_table_cap is a second step that has to follow it. Tests that
 * read warnings install the test logger and start capturing stderr before the calls that write
 * them.
 */
#include "core/sync/failures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

constexpr std::int64_t kT = 1700000000000;
constexpr std::uint32_t kMaxAttempts = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

// The same call supplies both the error passed in and the one expected in last_error, so the texts
// are fixed. A kind without its own case, such as Internal, falls to the default.
CoreError error_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::AccessDenied:
      return errors::AccessDenied{.message = "no"};
    case ErrorKind::NoSuchBucket:
      return errors::NoSuchBucket{.bucket = "b", .message = "no"};
    case ErrorKind::PathRejected:
      return errors::PathRejected{.key = "k", .reason = PathRejectReason::Empty, .message = "no"};
    case ErrorKind::InvalidInput:
      return invalid_input("key", "no");
    case ErrorKind::NotImplemented:
      return errors::NotImplemented{.command = "x", .message = "no"};
    case ErrorKind::Throttled:
      return errors::Throttled{.retry_after_ms = std::nullopt, .message = "slow"};
    case ErrorKind::Network:
      return errors::Network{.message = "net"};
    case ErrorKind::Conflict:
      return errors::Conflict{.target = "/f", .message = "in use"};
    default:
      return internal_error("broken");
  }
}

// The view changes table and failed in place, and its log callback captures this, so a Pass must
// outlive its views and stay where it is.
struct Pass {
  SyncRetryTable table;
  std::uint32_t failed = 0;
  std::vector<SyncLogEntry> lines;
  // The start time and the clock differ on purpose: back-off is counted from started, while a log
  // entry is stamped 42 by the clock.
  FailedTransferPass view(std::int64_t started) {
    return FailedTransferPass{table, started, failed, [this](SyncLogEntry e) { lines.push_back(std::move(e)); },
                              [] { return std::int64_t{42}; }};
  }
};

TEST(SyncFailuresTest, BackOffByKindAndAttempt) {
  struct Case {
    ErrorKind kind;
    std::optional<std::uint32_t> before;  // attempts of the old entry
    std::uint32_t attempts;
    std::int64_t next;
  };
  // Kinds that may pass start at 60000 and double with each attempt: the sixth waits 32 * 60000 =
  // 1920000. The seventh would wait 3840000 and is held at 3600000. Kinds such as AccessDenied
  // wait 3600000 from the first failure. The last row shows a full attempt count staying put
  // instead of wrapping to 0.
  const std::vector<Case> cases = {
      {ErrorKind::Throttled, std::nullopt, 1, kT + 60000},
      {ErrorKind::Network, 1, 2, kT + 120000},
      {ErrorKind::Network, 2, 3, kT + 240000},
      {ErrorKind::Network, 5, 6, kT + 32 * 60000},
      {ErrorKind::Network, 6, 7, kT + 3600000},
      {ErrorKind::Network, 7, 8, kT + 3600000},
      {ErrorKind::Internal, 40, 41, kT + 3600000},
      {ErrorKind::Conflict, std::nullopt, 1, kT + 60000},
      {ErrorKind::AccessDenied, std::nullopt, 1, kT + 3600000},
      {ErrorKind::NoSuchBucket, std::nullopt, 1, kT + 3600000},
      {ErrorKind::PathRejected, 3, 4, kT + 3600000},
      {ErrorKind::InvalidInput, std::nullopt, 1, kT + 3600000},
      {ErrorKind::NotImplemented, std::nullopt, 1, kT + 3600000},
      {ErrorKind::Network, kMaxAttempts, kMaxAttempts, kT + 3600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(error_kind_name(c.kind)) + " after " + std::to_string(c.before.value_or(0)));
    Pass pass;
    if (c.before) {
      // The old due time 5 and the old error match no expected value, so one left in place by the
      // update would show.
      RetryEntry old{*c.before, 5, internal_error("old"), {}};
      old.extra.emplace("note", qv::json::Value::string("kept"));
      pass.table.files.emplace("a/b.txt", std::move(old));
    }
    auto view = pass.view(kT);
    record_failed_sync_transfer(view, "a/b.txt", error_of(c.kind));
    const RetryEntry& e = pass.table.files.at("a/b.txt");
    EXPECT_EQ(e.attempts, c.attempts);
    EXPECT_EQ(e.next_attempt_at, c.next);
    EXPECT_EQ(e.last_error, error_of(c.kind));
    // The update must carry over keys it does not know; a fresh entry starts with none.
    EXPECT_EQ(e.extra.count("note"), c.before ? 1u : 0u);
    EXPECT_TRUE(pass.table.changed);
    EXPECT_EQ(pass.failed, 1u);
  }
}

TEST(SyncFailuresTest, ALineInTheLogAndSaturatingCounts) {
  qv::testing::install_test_logger();
  Pass pass;
  pass.failed = std::numeric_limits<std::uint32_t>::max();
  // Starting 10 below the largest time, a first wait of 60000 would overflow, so the due time has
  // to stop at kMaxTime.
  auto view = pass.view(kMaxTime - 10);
  ::testing::internal::CaptureStderr();
  record_failed_sync_transfer(view, "x.txt", error_of(ErrorKind::Network));
  const std::string events = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(events.find(" WARN quorvane_core::sync::cycle: a sync transfer failed kind=Network"), std::string::npos)
      << events;
  EXPECT_EQ(events.find("x.txt"), std::string::npos) << "the path is not logged";
  EXPECT_EQ(pass.failed, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(pass.table.files.at("x.txt").next_attempt_at, kMaxTime);
  ASSERT_EQ(pass.lines.size(), 1u);
  // Fields not set here keep their defaults, so the comparison also shows that recording leaves
  // seq and job_id to others.
  SyncLogEntry want;
  want.at = 42;
  want.level = SyncLogLevel::Error;
  want.kind = SyncLogKind::Failed;
  want.path = "x.txt";
  want.attempt = 1;
  want.next_retry_at = kMaxTime;
  want.error = error_of(ErrorKind::Network);
  EXPECT_EQ(pass.lines[0], want);
}

TEST(SyncFailuresTest, TheTableForgetsTheSoonestDueBeyondTenThousand) {
  qv::testing::install_test_logger();
  Pass pass;
  for (std::size_t i = 0; i < kRetryTableCap; ++i) {
    char name[16];
    // Zero padding makes the order of the paths as text the same as their order by number, which
    // the tie below depends on.
    std::snprintf(name, sizeof(name), "p%05zu", i);
    // Two entries share the smallest time; the smaller path goes first.
    const std::int64_t at = i < 2 ? 1000 : 5000 + static_cast<std::int64_t>(i);
    pass.table.files.emplace(name, RetryEntry{1, at, internal_error("x"), {}});
  }
  auto view = pass.view(kT);
  ::testing::internal::CaptureStderr();
  record_failed_sync_transfer(view, "new", error_of(ErrorKind::Network));
  EXPECT_EQ(pass.table.files.size(), kRetryTableCap + 1);  // until the cycle applies the cap
  // The new entry is due at kT + 60000, later than all the others, so the one entry over the cap
  // is p00000, due at 1000 like p00001.
  apply_retry_table_cap(pass.table);
  const std::string events = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pass.table.files.size(), kRetryTableCap);
  EXPECT_EQ(pass.table.files.count("p00000"), 0u);
  EXPECT_EQ(pass.table.files.count("p00001"), 1u);
  EXPECT_EQ(pass.table.files.count("new"), 1u);
  EXPECT_NE(events.find(" WARN quorvane_core::sync::retry: a sync job's retry table is at its cap; forgot the "
                        "soonest-due entries kept=10000"),
            std::string::npos)
      << events;

  // The new entry itself goes when it is the soonest due.
  auto early = pass.view(-kT);
  // Due at -kT + 60000, before everything in the table, so being the newest does not protect it.
  record_failed_sync_transfer(early, "soonest", error_of(ErrorKind::Network));
  apply_retry_table_cap(pass.table);
  EXPECT_EQ(pass.table.files.count("soonest"), 0u);
  EXPECT_EQ(pass.table.files.size(), kRetryTableCap);
  // Both failures were logged, although one entry was forgotten afterwards.
  EXPECT_EQ(pass.lines.size(), 2u);
}

}  // namespace
}  // namespace qv::core::sync
