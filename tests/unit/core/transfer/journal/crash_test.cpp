// A process killed at any moment while it appends to its journal leaves a journal that reads
// as a consistent prefix of what it wrote, and every part whose append had returned survives.
// Its own binary: the test forks while no other thread of the process is running.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "core/transfer/journal/journal.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer {
namespace {

JournalHeader header() {
  JournalHeader h;
  h.direction = TransferDirection::Download;
  h.account_context_id = "acct";
  h.bucket = "bucket";
  h.key = "key";
  h.local_path = "/dest/key";
  h.total_bytes = 1u << 30;
  h.part_size = 1024;
  h.etag = "\"etag\"";
  h.created_at = 1;
  return h;
}

JournalPart part(std::uint32_t n) {
  return JournalPart{n, 1024, "\"etag-" + std::to_string(n) + "\"", "crc32:" + std::to_string(n * 7919u)};
}

// The child: resumes the journal and appends the next parts for ever, rewriting the whole
// journal every 16 parts, reporting each part number on `report` once its append returned.
[[noreturn]] void append_until_killed(std::shared_ptr<JournalFolder> folder, int report) {
  qv::rt::Runtime runtime({.workers = 1, .blocking_threads = 1});
  runtime.block_on([](std::shared_ptr<JournalFolder> folder, int report) -> boost::asio::awaitable<void> {
    std::expected<TransferJournal, CoreError> opened = std::unexpected(internal_error(""));
    auto opening = open_transfer_journal(header(), folder);
    opened = co_await std::move(opening);
    if (!opened) ::_exit(3);
    TransferJournal& j = *opened;
    for (std::uint32_t n = static_cast<std::uint32_t>(j.parts.size()) + 1;; ++n) {
      std::expected<void, CoreError> r;
      if (n % 16 == 0) {
        auto rewrite = rewrite_journal(j);
        r = co_await std::move(rewrite);
        if (!r) ::_exit(4);
      }
      auto append = append_journal_part(j, part(n));
      r = co_await std::move(append);
      if (!r) ::_exit(5);
      if (::write(report, &n, sizeof n) != sizeof n) ::_exit(6);
    }
  }(std::move(folder), report));
  ::_exit(7);
}

TEST(JournalCrash, AKilledWriterLeavesAConsistentPrefix) {
  qv::testing::TempDir temp;
  auto folder = std::make_shared<JournalFolder>(temp / "transfers");
  const auto path = folder->dir / journal_digest(header());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  std::uint32_t durable = 0;  // parts reported as appended so far

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      append_until_killed(folder, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // The kill comes at a random moment after the child's first append returned: however busy
    // the machine, every round interrupts the child while it appends and rewrites, never only
    // while it starts up.
    pollfd ready{pipe_fds[0], POLLIN, 0};
    std::uint32_t first = 0;
    const int seen = ::poll(&ready, 1, 60'000);
    if (seen != 1 || ::read(pipe_fds[0], &first, sizeof first) != sizeof first) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      FAIL() << "the child reported no append within a minute";
    }
    durable = std::max(durable, first);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
    std::uint32_t n = 0;
    while (::read(pipe_fds[0], &n, sizeof n) == sizeof n) durable = std::max(durable, n);
    ::close(pipe_fds[0]);

    const std::string text = qv::testing::read_file(path);
    auto stored = parse_journal_text(text);
    ASSERT_TRUE(stored) << "the header must always read";
    EXPECT_EQ(stored->header, header());
    ASSERT_GE(stored->parts.size(), durable) << "a part whose append returned was lost";
    for (std::size_t i = 0; i < stored->parts.size(); ++i) {
      ASSERT_EQ(stored->parts[i], part(static_cast<std::uint32_t>(i + 1))) << "parts are 1..n in order";
    }
    // Only the last line may be torn; everything before it is exactly the records written.
    std::string expected = *serialize_journal_header(header());
    for (const JournalPart& p : stored->parts) expected += *serialize_journal_part(p) + "\n";
    ASSERT_EQ(text.compare(0, expected.size(), expected), 0);
    const std::string rest = text.substr(expected.size());
    EXPECT_EQ(rest.find('\n'), std::string::npos) << "at most one torn line after the prefix";
    durable = static_cast<std::uint32_t>(stored->parts.size());
  }
  EXPECT_GT(durable, 0u);
}

}  // namespace
}  // namespace qv::core::transfer
