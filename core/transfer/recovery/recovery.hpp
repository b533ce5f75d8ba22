#pragma once
// The start-up sweep of the journal folder. A journal created less than 14 days ago is left so
// that its transfer can still resume. An older ("retired") one is cleaned up: the multipart
// upload it names is aborted, the stale partial file of a download is deleted, and the journal
// is deleted, unless it names an upload that was not aborted (its account is not available, or
// the abort failed): that journal stays, upload id and all, for the next start. A journal that
// recorded the moments of CreateMultipartUpload requests that got no upload id back (the latest
// while no id is recorded, and every earlier one whose answer was lost) has the uploads those
// requests may have made aborted (abort_unrecorded_uploads: the account's own, each within the
// time of a request of its own); any other is simply discarded. Accounts start disconnected, so the journals
// that wait for an account are swept again, by the same rules, once that account first
// connects in the run. Each journal is claimed in the journal registry before it is touched;
// one a live transfer holds is skipped.
//
// All journals are read before the first action; actions run one journal at a time, at most
// one storage request at once (one AbortMultipartUpload per journal, no retries). The sweep
// never fails: every failure is logged or passed over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/aws/client_source.hpp"
#include "core/transfer/journal/journal.hpp"

namespace qv::core::transfer {

inline constexpr std::int64_t kJournalRetirementMs = 1'209'600'000;  // 14 days

struct JournalRecovery {
  std::shared_ptr<JournalFolder> folder;
  S3ClientSourcePtr clients;  // transfer clients
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// Whether a journal created at `created_at` is retired at `now` (both ms since 1970): older than
// 14 days to the millisecond; a creation time in the future never is.
bool journal_retired(std::int64_t now_ms, std::int64_t created_at) noexcept;

// "x.jsonl" with something before the dot; "X.JSONL" and ".jsonl" are not journal files.
bool is_journal_file_name(std::string_view name) noexcept;

boost::asio::awaitable<void> recover_retired_journals(JournalRecovery recovery);

// The sweep of the journals whose multipart upload waits for `account` (the abort target's
// account context): the retired ones are handled exactly as recover_retired_journals handles
// them, every other journal is left alone. Run once `account` has connected.
boost::asio::awaitable<void> recover_account_journals(JournalRecovery recovery, std::string account);

// The accounts whose journals have been swept on their first connection of the run.
class AccountSweeps {
 public:
  // True the first time it is asked about `account`, false ever after.
  bool first(const std::string& account);

 private:
  std::mutex mutex_;
  std::set<std::string> swept_;
};

}  // namespace qv::core::transfer
