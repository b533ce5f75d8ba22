// What the engine takes for a write of its own, against moto and RGW: a gone upload whose key
// holds an older version of the file, a relayed move whose upload another tool aborted, a
// refused complete beside an earlier run's upload of the same file, a PutObject answered 200 by a
// service that stored nothing, and the ETag of a complete that answers none. The fault proxy
// makes what the servers cannot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "core/transfer/engine/engine.hpp"
#include "core/transfer/engine/sync.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/move_object/move.hpp"
#include "core/transfer/plan/plan.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/fs/time.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/two_accounts.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
using testing::crc_of;
using testing::final_state;
using testing::Fixture;
using testing::pattern;
using testing::TestClients;
namespace s3 = qv::aws::s3;

constexpr std::uint64_t MiB = 1024 * 1024;

// A query value as the request layer sends it: unreserved bytes kept, the rest %XX.
std::string query_escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class WrittenTest : public testing::TwoAccountsTest {
 protected:
  qv::testing::TempDir local;

  std::filesystem::path write_local(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = local.path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  std::string add_upload(const std::string& key, const std::filesystem::path& source, std::uint64_t size,
                         ConflictPolicy policy = ConflictPolicy::Ask, bool confirmed = false) {
    const std::string id = f.add(TransferDirection::Upload, dst, key, OwnObject{source, size}, policy, confirmed);
    f.records->locked([&](TransferRecords::State& s) {
      Transfer& t = s.entries.at(id).transfer;
      t.local_path = source.string();
      t.bytes_total = size;
    });
    return id;
  }

  std::string add_move(const std::string& key, ConflictPolicy policy, bool confirmed) {
    const std::string id =
        f.add(TransferDirection::Move, src, key,
              DestinationObject{"acct-2", dst, key, 0, true, CopyRoute::ViaThisComputer}, policy, confirmed);
    f.records->locked([&](TransferRecords::State& s) {
      Transfer& t = s.entries.at(id).transfer;
      t.destination = TransferDestination{"acct-2", dst, key};
      t.route = CopyRoute::ViaThisComputer;
    });
    return id;
  }

  Transfer run_to_end(const std::string& id) {
    f.run([](EnginePtr e, std::string id, ClientHandle c) -> boost::asio::awaitable<void> {
      spawn_transfer_task(std::move(e), std::move(id), std::move(c));
      co_return;
    }(engine, id, a));
    const auto until = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      Transfer t = f.entry(id).transfer;
      if (final_state(t.state) || std::chrono::steady_clock::now() > until) return t;
      std::this_thread::sleep_for(20ms);
    }
  }

  void requeue(const std::string& id) {
    f.records->locked([&](TransferRecords::State& s) {
      Transfer& t = s.entries.at(id).transfer;
      t.state = TransferState::Queued;
      t.error.reset();
    });
  }

  static std::string why(const Transfer& t) { return t.error ? debug_text(*t.error) : std::string("no error"); }

  std::optional<std::string> body(const std::string& bucket, const std::string& key) {
    s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = key;
    auto r = f.run(direct.client->get_object(std::move(in)));
    if (!r) return std::nullopt;
    return r->body;
  }

  bool exists(const std::string& bucket, const std::string& key) {
    s3::HeadObjectInput in;
    in.bucket = bucket;
    in.key = key;
    return f.run(direct.client->head_object(std::move(in))).has_value();
  }

  std::string create_upload(const std::string& bucket, const std::string& key) {
    s3::CreateMultipartUploadInput in;
    in.bucket = bucket;
    in.key = key;
    auto made = f.run(direct.client->create_multipart_upload(std::move(in)));
    if (!made) throw std::runtime_error(made.error().message);
    return made->upload_id;
  }

  // The parts' ETags, in order.
  std::vector<std::string> send_parts(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                      const std::string& bytes, std::uint64_t part_size, std::size_t count = 0) {
    std::vector<std::string> etags;
    for (std::uint64_t at = 0; at < bytes.size() && (count == 0 || etags.size() < count); at += part_size) {
      s3::UploadPartInput in;
      in.bucket = bucket;
      in.key = key;
      in.upload_id = upload_id;
      in.part_number = static_cast<int>(etags.size() + 1);
      in.body = s3::Body::from_memory(bytes.substr(at, part_size));
      auto sent = f.run(direct.client->upload_part(std::move(in)));
      if (!sent || !sent->etag) throw std::runtime_error("could not send a part");
      etags.push_back(*sent->etag);
    }
    return etags;
  }

  static std::string complete_body(const std::vector<std::string>& etags) {
    std::vector<s3::CompletedPart> parts;
    for (std::size_t i = 0; i < etags.size(); ++i)
      parts.push_back(s3::CompletedPart{static_cast<int>(i + 1), etags[i], {}});
    return s3::complete_multipart_upload_body(parts);
  }

  void put_in_parts(const std::string& bucket, const std::string& key, const std::string& bytes,
                    std::uint64_t part_size) {
    const std::string id = create_upload(bucket, key);
    const auto etags = send_parts(bucket, key, id, bytes, part_size);
    s3::CompleteMultipartUploadInput in;
    in.bucket = bucket;
    in.key = key;
    in.upload_id = id;
    for (std::size_t i = 0; i < etags.size(); ++i)
      in.parts.push_back(s3::CompletedPart{static_cast<int>(i + 1), etags[i], {}});
    auto done = f.run(direct.client->complete_multipart_upload(std::move(in)));
    if (!done) throw std::runtime_error("could not complete: " + done.error().message);
  }

  void abort_upload(const std::string& bucket, const std::string& key, const std::string& upload_id) {
    auto r = f.run(direct.client->abort_multipart_upload(s3::AbortMultipartUploadInput{bucket, key, upload_id}));
    if (!r) throw std::runtime_error("could not abort: " + r.error().message);
  }

  std::vector<std::string> open_uploads(const std::string& bucket, const std::string& key) {
    s3::ListMultipartUploadsInput in;
    in.bucket = bucket;
    in.prefix = key;
    auto answer = f.run(direct.client->send(s3::list_multipart_uploads(in), {}, {}, {}));
    if (!answer) throw std::runtime_error("ListMultipartUploads failed");
    auto page = s3::parse_list_multipart_uploads(answer->body);
    if (!page) throw std::runtime_error("ListMultipartUploads unreadable");
    std::vector<std::string> out;
    for (const auto& u : page->uploads) {
      if (u.key == key) out.push_back(u.upload_id);
    }
    return out;
  }

  // The journal an upload of `source` to `key` runs with, as a run that ended left it.
  void leave_upload_journal(const std::string& key, const std::filesystem::path& source, std::uint64_t size,
                            const std::string& upload_id, std::vector<JournalPart> parts) {
    auto identity = f.run(identify_upload_source(source));
    ASSERT_TRUE(identity.has_value());
    const JournalHeader h =
        plan_transfer(TransferRecord{TransferDirection::Upload, "acct-1", dst, key}, UploadFacts{source, size},
                      UploadSourceIdentity{identity->modified_nanos, identity->file_id}, std::nullopt);
    auto journal = f.run(open_transfer_journal(h, journals));
    ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
    ASSERT_TRUE(f.run(save_upload_id(*journal, upload_id)).has_value());
    for (JournalPart& p : parts) ASSERT_TRUE(f.run(append_journal_part(*journal, std::move(p))).has_value());
  }

  // As leave_upload_journal, for a run whose clock ran `ahead` of the service's and that learned
  // so from its upload's answer (`recorded`), or did not.
  void leave_skewed_upload_journal(const std::string& key, const std::filesystem::path& source, std::uint64_t size,
                                   const std::string& upload_id, std::vector<JournalPart> parts,
                                   std::chrono::milliseconds ahead, bool recorded) {
    auto identity = f.run(identify_upload_source(source));
    ASSERT_TRUE(identity.has_value());
    JournalHeader h =
        plan_transfer(TransferRecord{TransferDirection::Upload, "acct-1", dst, key}, UploadFacts{source, size},
                      UploadSourceIdentity{identity->modified_nanos, identity->file_id}, std::nullopt,
                      std::chrono::system_clock::now() + ahead);
    if (recorded) h.server_clock_offset_ms = -ahead.count();
    auto journal = f.run(open_transfer_journal(h, journals));
    ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
    ASSERT_TRUE(f.run(save_upload_id(*journal, upload_id)).has_value());
    for (JournalPart& p : parts) ASSERT_TRUE(f.run(append_journal_part(*journal, std::move(p))).has_value());
  }

  // Runs the entry until it ends or asks what to do about its destination.
  Transfer run_to_end_or_question(const std::string& id) {
    f.run([](EnginePtr e, std::string id, ClientHandle c) -> boost::asio::awaitable<void> {
      spawn_transfer_task(std::move(e), std::move(id), std::move(c));
      co_return;
    }(engine, id, a));
    const auto until = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      Transfer t = f.entry(id).transfer;
      if (final_state(t.state) || t.state == TransferState::NeedsDecision || std::chrono::steady_clock::now() > until)
        return t;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Sends `bytes` to `key` in parts and completes the upload; returns its id and the parts as a
  // journal records them.
  std::pair<std::string, std::vector<JournalPart>> upload_in_parts(const std::string& key, const std::string& bytes,
                                                                   std::uint64_t part_size) {
    const std::string id = create_upload(dst, key);
    const auto etags = send_parts(dst, key, id, bytes, part_size);
    std::vector<JournalPart> parts;
    for (std::size_t i = 0; i < etags.size(); ++i) {
      const std::uint64_t length = std::min<std::uint64_t>(part_size, bytes.size() - i * part_size);
      parts.push_back(JournalPart{static_cast<std::uint32_t>(i + 1), length, etags[i], std::nullopt});
    }
    s3::CompleteMultipartUploadInput in;
    in.bucket = dst;
    in.key = key;
    in.upload_id = id;
    for (std::size_t i = 0; i < etags.size(); ++i)
      in.parts.push_back(s3::CompletedPart{static_cast<int>(i + 1), etags[i], {}});
    auto done = f.run(direct.client->complete_multipart_upload(std::move(in)));
    if (!done) throw std::runtime_error("could not complete: " + done.error().message);
    return {id, parts};
  }

  // The proxy lets the first complete of `key` land and drops its answer, then answers the retry
  // as a service that has retired the upload id does.
  void complete_lands_then_no_such_upload(const std::string& bucket, const std::string& key) {
    const nlohmann::json match = {
        {"method", "POST"}, {"path", "^/" + bucket + "/" + key + "$"}, {"query", "uploadId="}};
    proxy->add_rule({{"match", match}, {"nth", 1}, {"action", {{"close", "after"}}}});
    proxy->add_rule(
        {{"match", match},
         {"times", 1},
         {"action",
          {{"respond",
            {{"status", 404}, {"code", "NoSuchUpload"}, {"message", "The specified upload does not exist."}}}}}});
  }

  std::size_t journals_left() {
    std::size_t n = 0;
    if (!std::filesystem::exists(journals->dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(journals->dir)) n += e.path().extension() == ".jsonl";
    return n;
  }
};

TEST_P(WrittenTest, AGoneUploadIsNotTakenForTheOlderVersionOfItsFileAtTheKey) {
  // Version 1 of a file is at the key. A run of version 2 (same size, so the same part count)
  // sent its first part, then the upload was aborted by a lifecycle rule: the journal names a
  // gone upload and the key holds an object of the right size and part count.
  const std::uint64_t size = 40 * MiB;
  const std::string v1 = pattern(size, 1);
  const std::string v2 = pattern(size, 2);
  put_in_parts(dst, "v.bin", v1, 16 * MiB);
  const auto source = write_local("v.bin", v2);
  const std::string gone = create_upload(dst, "v.bin");
  const auto first = send_parts(dst, "v.bin", gone, v2, 16 * MiB, 1);
  leave_upload_journal("v.bin", source, size, gone, {JournalPart{1, 16 * MiB, first[0], std::nullopt}});
  abort_upload(dst, "v.bin", gone);

  const std::string id = add_upload("v.bin", source, size, ConflictPolicy::Overwrite, true);
  const Transfer t = run_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  const auto stored = body(dst, "v.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(crc_of(*stored), crc_of(v2)) << "version 1 was reported as the upload of version 2";
}

TEST_P(WrittenTest, ARelayedMoveWhoseUploadWasAbortedNeverDeletesTheOnlyCopy) {
  // The destination holds an older version of the same size, stitched from as many parts as the
  // move plans. The move's first run ends with its upload open; another tool aborts the upload
  // before the retry.
  through_proxy();
  const std::uint64_t size = 24 * MiB;
  const std::string data = pattern(size, 3);
  const std::string older = pattern(size, 4);
  f.put(direct, src, "moved.bin", data);
  put_in_parts(dst, "moved.bin", older, 8 * MiB);
  proxy->add_rule(
      {{"match", {{"method", "GET"}, {"path", "moved.bin$"}, {"headers", {{"Range", "^bytes=8388608-"}}}}},
       {"times", 1000},
       {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
  const std::string id = add_move("moved.bin", ConflictPolicy::Overwrite, true);
  const Transfer first = run_to_end(id);
  ASSERT_EQ(first.state, TransferState::Failed) << why(first);
  proxy->clear_rules();
  const auto open = open_uploads(dst, "moved.bin");
  ASSERT_FALSE(open.empty()) << "the first run kept no upload open";
  for (const std::string& u : open) abort_upload(dst, "moved.bin", u);

  requeue(id);
  const Transfer second = run_to_end(id);
  const bool source_kept = exists(src, "moved.bin");
  const auto at_destination = body(dst, "moved.bin");
  ASSERT_TRUE(at_destination.has_value());
  EXPECT_TRUE(source_kept || crc_of(*at_destination) == crc_of(data)) << "the moved bytes exist nowhere";
  EXPECT_FALSE(second.state == TransferState::Completed && crc_of(*at_destination) != crc_of(data))
      << "the older version was reported as the move's copy";
  // The retry copies the object again, and only then deletes its source.
  EXPECT_EQ(second.state, TransferState::Completed) << why(second);
  EXPECT_EQ(crc_of(*at_destination), crc_of(data));
}

TEST_P(WrittenTest, ARefusedCompleteBesideThisFilesEarlierUploadEndsCompleted) {
  // A run was stopped while the service was completing its upload: the restart found that
  // upload gone but its object not there yet, sent the file again, and its create-only complete
  // is refused by the object the earlier upload became meanwhile.
  if (GetParam() != "moto") GTEST_SKIP() << "only moto refuses a complete by If-None-Match";
  through_proxy();
  const std::uint64_t size = 40 * MiB;
  const std::string data = pattern(size, 5);
  const auto source = write_local("late.bin", data);
  const std::string earlier = create_upload(dst, "late.bin");
  const auto earlier_parts = send_parts(dst, "late.bin", earlier, data, 16 * MiB);
  const std::string gone = create_upload(dst, "late.bin");
  abort_upload(dst, "late.bin", gone);
  leave_upload_journal("late.bin", source, size, gone, {});
  // The service finishes the earlier upload just before this run's complete arrives.
  proxy->add_rule({{"match", {{"method", "POST"}, {"path", "^/" + dst + "/late.bin$"}, {"query", "uploadId="}}},
                   {"nth", 1},
                   {"action",
                    {{"mutate",
                      {{"method", "POST"},
                       {"query", "uploadId=" + query_escaped(earlier)},
                       {"body", complete_body(earlier_parts)}}}}}});

  const std::string id = add_upload("late.bin", source, size);
  const Transfer t = run_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  const auto stored = body(dst, "late.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(crc_of(*stored), crc_of(data));
  EXPECT_EQ(open_uploads(dst, "late.bin"), std::vector<std::string>{}) << "the new upload was left open";
  for (auto until = std::chrono::steady_clock::now() + 30s;
       journals_left() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journals_left(), 0u);
}

TEST_P(WrittenTest, AnUploadCompletedByARunWhoseClockRanAheadIsStillTakenForOurs) {
  // The run that left the journal had a clock 20 minutes ahead of the service's and was stopped
  // while its complete was answered: the object at the key is older than the journal's own
  // moment by more than the margin, yet ours. The journal's offset puts the moment on the
  // service's clock; a journal without one keeps the local moment.
  const std::uint64_t size = 40 * MiB;
  const std::string data = pattern(size, 8);
  const auto source = write_local("ahead.bin", data);
  auto [upload_id, parts] = upload_in_parts("ahead.bin", data, 16 * MiB);
  leave_skewed_upload_journal("ahead.bin", source, size, upload_id, parts, 20min, true);
  const std::string id = add_upload("ahead.bin", source, size);
  const Transfer t = run_to_end_or_question(id);
  ASSERT_EQ(t.state, TransferState::Completed) << "our own upload was taken for another's: " << why(t);
  EXPECT_EQ(crc_of(*body(dst, "ahead.bin")), crc_of(data));
}

TEST_P(WrittenTest, AnUploadJournalsHowFarTheServicesClockIsFromOurs) {
  // The run's first part is refused for good after the upload was created: its journal stays,
  // with the offset the create's answer showed (these clocks agree, within the Date's second).
  through_proxy();
  const std::uint64_t size = 40 * MiB;
  const auto source = write_local("offset.bin", pattern(size, 9));
  proxy->add_rule(
      {{"match", {{"method", "PUT"}, {"path", "offset.bin$"}, {"query", "partNumber="}}},
       {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}}}}}});
  const std::string id = add_upload("offset.bin", source, size);
  const Transfer t = run_to_end(id);
  ASSERT_EQ(t.state, TransferState::Failed) << why(t);
  std::optional<std::int64_t> offset;
  for (const auto& e : std::filesystem::directory_iterator(journals->dir)) {
    if (e.path().extension() != ".jsonl") continue;
    auto stored = f.run(read_journal(e.path()));
    if (stored && stored->header.key == "offset.bin") offset = stored->header.server_clock_offset_ms;
  }
  ASSERT_TRUE(offset.has_value()) << "the journal does not say how far the service's clock is from ours";
  EXPECT_LT(std::abs(*offset), 5'000);
}

TEST_P(WrittenTest, ARestartThatFindsItsUploadGoneBeforeItsObjectShowsLooksAgainBeforeSendingAnything) {
  // The earlier run was stopped while the service completed its upload; the service has dropped
  // the upload but its key does not show the object yet (moto: up to about 0.35 s), which the
  // proxy makes of the first HeadObject.
  through_proxy();
  const std::uint64_t size = 40 * MiB;
  const std::string data = pattern(size, 10);
  const auto source = write_local("shown.bin", data);
  auto [upload_id, parts] = upload_in_parts("shown.bin", data, 16 * MiB);
  leave_upload_journal("shown.bin", source, size, upload_id, parts);
  proxy->add_rule({{"match", {{"method", "HEAD"}, {"path", "^/" + dst + "/shown.bin$"}}},
                   {"nth", 1},
                   {"action", {{"respond", {{"status", 404}}}}}});
  const std::string id = add_upload("shown.bin", source, size);
  const Transfer t = run_to_end_or_question(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  std::size_t sent = 0;
  for (const auto& e : proxy->log()) {
    sent += e.value("method", "") == "PUT" && e.value("query", "").find("partNumber=") != std::string::npos;
    sent += e.value("method", "") == "POST" && e.value("query", "").find("uploads") != std::string::npos;
  }
  EXPECT_EQ(sent, 0u) << "the file was sent again";
  for (auto until = std::chrono::steady_clock::now() + 30s;
       journals_left() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journals_left(), 0u);
}

TEST_P(WrittenTest, ASkippedUploadDropsTheJournalAnEarlierRunLeft) {
  // An earlier run left its journal (its upload still open); the key now holds another object
  // and the row is skipped: the upload is given up and the journal goes with it.
  const std::uint64_t size = 40 * MiB;
  const auto source = write_local("skipped.bin", pattern(size, 11));
  put_in_parts(dst, "skipped.bin", pattern(size, 12), 16 * MiB);
  const std::string open = create_upload(dst, "skipped.bin");
  leave_upload_journal("skipped.bin", source, size, open, {});
  ASSERT_EQ(journals_left(), 1u);
  const std::string id = add_upload("skipped.bin", source, size, ConflictPolicy::Skip);
  const Transfer t = run_to_end(id);
  ASSERT_EQ(t.state, TransferState::Skipped) << why(t);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       journals_left() != 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(journals_left(), 0u) << "the skipped row's journal stayed";
  EXPECT_EQ(open_uploads(dst, "skipped.bin"), std::vector<std::string>{}) << "the journal's upload was left open";
}

TEST_P(WrittenTest, AnUploadWhoseFirstCreateAnswerWasLostLeavesNoUploadOpen) {
  // The service makes the first upload and its answer never arrives; the retry's upload is the
  // one the transfer completes. moto lists every upload as initiated on one day of 2010, so only
  // RGW can place an upload within a request's time.
  if (GetParam() != "rgw") GTEST_SKIP() << "moto lists no real initiation time";
  through_proxy();
  const std::uint64_t size = 40 * MiB;
  const std::string key = "lost-create.bin";
  const auto source = write_local(key, pattern(size, 13));
  proxy->add_rule({{"match", {{"method", "POST"}, {"path", "^/" + dst + "/" + key + "$"}, {"query", "uploads"}}},
                   {"nth", 1},
                   {"action", {{"close", "after"}}}});
  const std::string id = add_upload(key, source, size);
  const Transfer t = run_to_end(id);
  ASSERT_EQ(t.state, TransferState::Completed) << why(t);
  std::size_t creates = 0;
  for (const auto& e : proxy->log())
    creates += e.value("method", "") == "POST" && e.value("query", "").find("uploads") != std::string::npos;
  ASSERT_EQ(creates, 2u) << "the lost answer was not retried";
  EXPECT_EQ(open_uploads(dst, key), std::vector<std::string>{}) << "the upload of the lost answer was left open";
}

TEST_P(WrittenTest, AStoppedUploadsUnansweredCreatesAreAbortedWhenNoMoreUploadsThanRequestsAreOpen) {
  // An earlier run sent two CreateMultipartUpload requests (a retry of a lost answer) and was
  // stopped with neither answered: its journal holds both moments and no upload id. The next run
  // completes the upload and then looks for what those requests made.
  if (GetParam() != "rgw") GTEST_SKIP() << "moto lists no real initiation time";
  struct Case {
    const char* what;
    std::size_t open_before;  // uploads made at the key while the two requests were out
    std::size_t left;         // of those, still open after the run
  };
  const std::vector<Case> cases = {
      {"two requests, two uploads: both ours", 2, 0},
      {"two requests, three uploads: one is another's, none can be told", 3, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::uint64_t size = 40 * MiB;
    const std::string key = "stopped-creates-" + std::to_string(n) + ".bin";
    const auto source = write_local(key, pattern(size, 14 + n));
    ++n;
    auto identity = f.run(identify_upload_source(source));
    ASSERT_TRUE(identity.has_value());
    JournalHeader h =
        plan_transfer(TransferRecord{TransferDirection::Upload, "acct-1", dst, key}, UploadFacts{source, size},
                      UploadSourceIdentity{identity->modified_nanos, identity->file_id}, std::nullopt);
    std::vector<std::string> made;
    std::vector<std::int64_t> moments;
    for (std::size_t i = 0; i < c.open_before; ++i) {
      if (i < 2) moments.push_back(qv::fs::now_unix_millis());
      made.push_back(create_upload(dst, key));
    }
    h.unanswered_upload_requests = {moments[0]};
    h.upload_requested_at = moments[1];
    {
      auto journal = f.run(open_transfer_journal(h, journals));
      ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
    }
    qv::testing::log_capture().clear();
    const std::string id = add_upload(key, source, size);
    const Transfer t = run_to_end(id);
    ASSERT_EQ(t.state, TransferState::Completed) << c.what << ": " << why(t);
    EXPECT_EQ(open_uploads(dst, key).size(), c.left) << c.what;
    const bool said = !qv::testing::log_capture().matching("more than one multipart upload of the key").empty();
    EXPECT_EQ(said, c.left != 0) << c.what;
    for (const std::string& u : open_uploads(dst, key)) abort_upload(dst, key, u);
  }
}

TEST_P(WrittenTest, APutAnsweredOkWithoutTheBodysEvidenceIsNoSuccess) {
  // A service that answers 200 and stores nothing: an ETag of other bytes, or none at all.
  through_proxy();
  struct Case {
    const char* name;
    nlohmann::json headers;
  };
  const std::vector<Case> cases = {{"other-etag", {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}},
                                   {"no-etag", nlohmann::json::object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("lost-") + c.name + ".txt";
    const auto source = write_local(key, "the bytes that were sent");
    const int rule = proxy->add_rule({{"match", {{"method", "PUT"}, {"path", "^/" + dst + "/" + key + "$"}}},
                                      {"action", {{"respond", {{"status", 200}, {"headers", c.headers}}}}}});
    const std::string id = add_upload(key, source, 24);
    const Transfer t = run_to_end(id);
    proxy->remove_rule(rule);
    EXPECT_EQ(t.state, TransferState::Failed) << why(t);
    ASSERT_TRUE(t.error.has_value());
    EXPECT_TRUE(t.error->is<errors::Conflict>()) << why(t);
    EXPECT_FALSE(exists(dst, key));
  }
}

TEST_P(WrittenTest, AnUploadInPartsKnowsTheListingsEtagWithoutReadingTheObjectBack) {
  // RGW answers a complete with an empty ETag; a HeadObject is not needed to learn it, so one
  // that fails does not leave the sync baseline without the object's version.
  through_proxy();
  const std::uint64_t size = 17 * MiB + 3;
  const auto source = write_local("parts.bin", pattern(size, 6));
  proxy->add_rule(
      {{"match", {{"method", "HEAD"}, {"path", "^/" + dst + "/parts.bin$"}}},
       {"action", {{"respond", {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}}}}}});
  auto port = make_sync_transfers(engine);
  auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, a, dst, "parts.bin", source, size}));
  ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
  s3::ListObjectsV2Input in;
  in.bucket = dst;
  in.prefix = "parts.bin";
  auto listed = f.run(direct.client->list_objects_v2(std::move(in)));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->contents.size(), 1u);
  ASSERT_TRUE(sent->etag.has_value());
  EXPECT_EQ(*sent->etag, listed->contents[0].etag);
}

TEST_P(WrittenTest, ARetriedCompleteAnsweredNoSuchUploadAfterItLandedEndsCompleted) {
  // Every write in parts completes through the same step: a new upload, an overwrite, a relayed
  // copy and move, and the server-side copy in parts (its threshold lowered to 64 MiB here).
  through_proxy();
  struct Case {
    const char* name;
    TransferDirection direction;
    CopyRoute route;
    std::uint64_t size;
    bool existing;  // the key holds an older object first (an overwrite)
  };
  const std::vector<Case> cases = {
      {"upload", TransferDirection::Upload, CopyRoute::ViaThisComputer, 17 * MiB, false},
      {"overwrite", TransferDirection::Upload, CopyRoute::ViaThisComputer, 17 * MiB, true},
      {"relayed-copy", TransferDirection::Copy, CopyRoute::ViaThisComputer, 17 * MiB, false},
      {"relayed-move", TransferDirection::Move, CopyRoute::ViaThisComputer, 17 * MiB, false},
      {"server-side-copy", TransferDirection::Copy, CopyRoute::ServerSide, 65 * MiB, false},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("landed-") + c.name + ".bin";
    const std::string data = pattern(c.size, ++seed);
    if (c.existing) f.put(direct, dst, key, pattern(c.size, ++seed));
    std::string id;
    if (c.direction == TransferDirection::Upload) {
      id = add_upload(key, write_local(key, data), c.size, ConflictPolicy::Overwrite, true);
    } else {
      f.put(direct, src, key, data);
      const std::string account = c.route == CopyRoute::ServerSide ? "acct-1" : "acct-2";
      id = f.add(c.direction, src, key,
                 DestinationObject{account, dst, key, 0, c.direction == TransferDirection::Move, c.route},
                 ConflictPolicy::Overwrite, true);
      f.records->locked([&](TransferRecords::State& s) {
        Transfer& t = s.entries.at(id).transfer;
        t.destination = TransferDestination{account, dst, key};
        t.route = c.route;
      });
    }
    complete_lands_then_no_such_upload(dst, key);
    const Transfer t = run_to_end(id);
    proxy->clear_rules();
    EXPECT_EQ(t.state, TransferState::Completed) << why(t);
    const auto stored = body(dst, key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(crc_of(*stored), crc_of(data));
    if (c.direction == TransferDirection::Move) {
      EXPECT_FALSE(exists(src, key)) << "the move kept its source";
    }
  }
}

TEST_P(WrittenTest, ACompleteAnsweredNoSuchUploadBesideAnotherObjectStaysRefused) {
  // The upload id is gone and the key holds an object of the same size that is not this
  // upload's: the refusal stands.
  through_proxy();
  const std::uint64_t size = 17 * MiB;
  const std::string key = "not-landed.bin";
  put_in_parts(dst, key, pattern(size, 60), 16 * MiB);
  proxy->add_rule(
      {{"match", {{"method", "POST"}, {"path", "^/" + dst + "/" + key + "$"}, {"query", "uploadId="}}},
       {"action",
        {{"respond",
          {{"status", 404}, {"code", "NoSuchUpload"}, {"message", "The specified upload does not exist."}}}}}});
  const std::string id = add_upload(key, write_local(key, pattern(size, 61)), size, ConflictPolicy::Overwrite, true);
  const Transfer t = run_to_end(id);
  EXPECT_EQ(t.state, TransferState::Failed) << why(t);
  EXPECT_EQ(crc_of(*body(dst, key)), crc_of(pattern(size, 60))) << "the older object was replaced";
}

TEST_P(WrittenTest, AServiceThatNamesAStitchedObjectByItsWholeMd5IsTakenAtItsWord) {
  // A service that answers a completed multipart upload with the plain MD5 of the whole object,
  // as its HeadObject and listings then show: a relayed copy above one request's size completes,
  // and an upload in parts records the ETag the listing shows (the sync baseline's).
  through_proxy();
  const std::uint64_t size = 17 * MiB;
  struct Case {
    const char* name;
    TransferDirection direction;
  };
  const std::vector<Case> cases = {{"relayed-copy", TransferDirection::Copy},
                                   {"sync-upload", TransferDirection::Upload}};
  int seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("whole-md5-") + c.name + ".bin";
    const std::string data = pattern(size, ++seed);
    qv::crypto::Md5 md5;
    md5.update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    const std::string whole = etag::of_md5(md5.finish());
    const nlohmann::json rewrite = {{"etag", whole}, {"body", true}};
    const std::string path = "^/" + dst + "/" + key + "$";
    proxy->add_rule({{"match", {{"method", "POST"}, {"path", path}, {"query", "uploadId="}}},
                     {"action", {{"replace_etag", rewrite}}}});
    proxy->add_rule({{"match", {{"method", "HEAD"}, {"path", path}}}, {"action", {{"replace_etag", rewrite}}}});
    proxy->add_rule({{"match", {{"method", "GET"}, {"path", "^/" + dst + "/?$"}, {"query", "list-type=2"}}},
                     {"action", {{"replace_etag", rewrite}}}});
    std::optional<std::string> recorded;
    if (c.direction == TransferDirection::Copy) {
      f.put(direct, src, key, data);
      const std::string id = f.add(TransferDirection::Copy, src, key,
                                   DestinationObject{"acct-2", dst, key, 0, false, CopyRoute::ViaThisComputer},
                                   ConflictPolicy::Overwrite, true);
      f.records->locked([&](TransferRecords::State& s) {
        Transfer& t = s.entries.at(id).transfer;
        t.destination = TransferDestination{"acct-2", dst, key};
        t.route = CopyRoute::ViaThisComputer;
      });
      const Transfer t = run_to_end(id);
      EXPECT_EQ(t.state, TransferState::Completed) << why(t);
    } else {
      auto port = make_sync_transfers(engine);
      auto sent = f.run(port->upload(SyncUploadRequest{RecordedNothing{}, a, dst, key, write_local(key, data), size}));
      ASSERT_TRUE(sent.has_value()) << debug_text(sent.error());
      recorded = sent->etag;
      ASSERT_TRUE(recorded.has_value());
      EXPECT_TRUE(etag::same(*recorded, whole)) << *recorded << " is not the ETag the service answered";
    }
    proxy->clear_rules();
    const auto stored = body(dst, key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(crc_of(*stored), crc_of(data));
  }
}

TEST_P(WrittenTest, ARelayedMoveStoppedWhileItsCompleteWasAnsweredFinishesOnTheNextRun) {
  // The earlier run held every part it read against the source's MD5, sent its complete and was
  // stopped before the answer came: the journal names the upload, which the service has turned
  // into the object at the destination. The source is still the version the journal pinned.
  const std::uint64_t size = 24 * MiB;
  const std::string key = "stopped-move.bin";
  const std::string data = pattern(size, 80);
  f.put(direct, src, key, data);
  s3::HeadObjectInput in;
  in.bucket = src;
  in.key = key;
  auto head = f.run(direct.client->head_object(std::move(in)));
  ASSERT_TRUE(head.has_value() && head->etag.has_value());
  auto [upload_id, parts] = upload_in_parts(key, data, kRelayCopyPartSize);
  const JournalHeader h = plan_transfer(TransferRecord{TransferDirection::Move, "acct-1", src, key},
                                        CopyFacts{"acct-2", dst, key, size, CopyRoute::ViaThisComputer}, std::nullopt,
                                        CopySourceFacts{size, head->etag, std::nullopt});
  {
    // The stopped run's claim ends with it.
    auto journal = f.run(open_transfer_journal(h, journals));
    ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
    ASSERT_TRUE(f.run(save_upload_id(*journal, upload_id)).has_value());
    for (JournalPart& p : parts) ASSERT_TRUE(f.run(append_journal_part(*journal, std::move(p))).has_value());
  }

  const std::string id = add_move(key, ConflictPolicy::Overwrite, true);
  const Transfer t = run_to_end(id);
  EXPECT_EQ(t.state, TransferState::Completed) << why(t);
  EXPECT_FALSE(exists(src, key)) << "the move kept its source";
  const auto stored = body(dst, key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(crc_of(*stored), crc_of(data));
}

TEST_P(WrittenTest, AStoppedRelayedMoveWhoseEarlierReadWasNotKnownProvenKeepsItsSource) {
  // As the move above, stopped while its landed complete was answered, for sources whose
  // evidence may have left that run's read uncompared: an ETag that SSE-KMS makes no MD5, and a
  // multipart ETag of parts the relay does not read in. The landed copy is no proof: the source
  // stays, and the next run copies afresh.
  through_proxy();
  struct Case {
    const char* what;
    bool kms;
    std::uint64_t source_part;  // 0: one PUT
  };
  const std::vector<Case> cases = {{"an SSE-KMS source", true, 0}, {"a source in parts of 6 MiB", false, 6 * MiB}};
  int seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t size = 24 * MiB;
    const std::string key = "stopped-unknown-" + std::to_string(seed) + ".bin";
    const std::string data = pattern(size, ++seed);
    if (c.source_part == 0) {
      f.put(direct, src, key, data);
    } else {
      put_in_parts(src, key, data, c.source_part);
    }
    if (c.kms) {
      proxy->add_rule({{"match", {{"path", "^/" + src + "/" + key + "$"}}},
                       {"action", {{"response_headers", {{"x-amz-server-side-encryption", "aws:kms"}}}}}});
    }
    s3::HeadObjectInput in;
    in.bucket = src;
    in.key = key;
    auto head = f.run(direct.client->head_object(std::move(in)));
    ASSERT_TRUE(head.has_value() && head->etag.has_value());
    auto [upload_id, parts] = upload_in_parts(key, data, kRelayCopyPartSize);
    const JournalHeader h = plan_transfer(TransferRecord{TransferDirection::Move, "acct-1", src, key},
                                          CopyFacts{"acct-2", dst, key, size, CopyRoute::ViaThisComputer}, std::nullopt,
                                          CopySourceFacts{size, head->etag, std::nullopt});
    {
      auto journal = f.run(open_transfer_journal(h, journals));
      ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
      ASSERT_TRUE(f.run(save_upload_id(*journal, upload_id)).has_value());
      for (JournalPart& p : parts) ASSERT_TRUE(f.run(append_journal_part(*journal, std::move(p))).has_value());
    }
    const std::string id = add_move(key, ConflictPolicy::Overwrite, true);
    const Transfer t = run_to_end(id);
    EXPECT_EQ(t.state, TransferState::Failed) << why(t);
    EXPECT_NE(why(t).find("could not be compared with the original"), std::string::npos) << why(t);
    EXPECT_TRUE(exists(src, key)) << "the move deleted a source whose copy was not known proven";
    proxy->clear_rules();
  }
}

TEST_P(WrittenTest, ARelayedMoveOfASourceWithoutEvidenceStoppedAfterItsCompleteIsRefusedAndCopiedAfresh) {
  // The source's ETag is of no form that tells anything of its bytes and it has no checksum
  // (the proxy names it so and lets reads through unpinned), so no read of it can be proven. The
  // earlier run was stopped while its complete was answered: the journal names the landed upload.
  through_proxy();
  const std::uint64_t size = 24 * MiB;
  const std::string key = "unproven-move.bin";
  const std::string data = pattern(size, 81);
  f.put(direct, src, key, data);
  const std::string opaque = "opaque-version-1";
  const std::string path = "^/" + src + "/" + key + "$";
  proxy->add_rule(
      {{"match", {{"method", "HEAD"}, {"path", path}}},
       {"action",
        {{"remove_request_headers", {"x-amz-checksum-mode"}}, {"replace_etag", {{"etag", opaque}, {"body", false}}}}}});
  proxy->add_rule({{"match", {{"method", "GET"}, {"path", path}}},
                   {"action",
                    {{"remove_request_headers", {"If-Match", "x-amz-checksum-mode"}},
                     {"replace_etag", {{"etag", opaque}, {"body", false}}}}}});
  auto [upload_id, parts] = upload_in_parts(key, data, kRelayCopyPartSize);
  const JournalHeader h = plan_transfer(TransferRecord{TransferDirection::Move, "acct-1", src, key},
                                        CopyFacts{"acct-2", dst, key, size, CopyRoute::ViaThisComputer}, std::nullopt,
                                        CopySourceFacts{size, "\"" + opaque + "\"", std::nullopt});
  {
    auto journal = f.run(open_transfer_journal(h, journals));
    ASSERT_TRUE(journal.has_value()) << debug_text(journal.error());
    ASSERT_TRUE(f.run(save_upload_id(*journal, upload_id)).has_value());
    for (JournalPart& p : parts) ASSERT_TRUE(f.run(append_journal_part(*journal, std::move(p))).has_value());
  }
  // What the journal still holds of a copy: its upload and its parts.
  const auto journalled_copy = [&]() -> std::pair<bool, std::size_t> {
    for (const auto& e : std::filesystem::directory_iterator(journals->dir)) {
      if (e.path().extension() != ".jsonl") continue;
      auto stored = f.run(read_journal(e.path()));
      if (stored && stored->header.key == key) return {stored->header.upload_id.has_value(), stored->parts.size()};
    }
    return {false, 0};
  };
  const std::string refused = "could not be compared with the original";

  const std::string id = add_move(key, ConflictPolicy::Overwrite, true);
  const Transfer first = run_to_end(id);
  ASSERT_EQ(first.state, TransferState::Failed) << why(first);
  EXPECT_NE(why(first).find(refused), std::string::npos) << why(first);
  EXPECT_TRUE(exists(src, key)) << "the source of an unproven copy was deleted";
  EXPECT_EQ(journalled_copy(), (std::pair<bool, std::size_t>{false, 0})) << "the unprovable copy stays journalled";

  // The next run copies afresh and meets the same refusal, and again forgets what it copied.
  proxy->clear_log();
  requeue(id);
  const Transfer second = run_to_end(id);
  std::size_t creates = 0;
  for (const auto& e : proxy->log())
    creates += e.value("method", "") == "POST" && e.value("query", "").find("uploads") != std::string::npos;
  EXPECT_EQ(creates, 1u) << "the next run did not copy afresh";
  ASSERT_EQ(second.state, TransferState::Failed) << why(second);
  EXPECT_NE(why(second).find(refused), std::string::npos) << why(second);
  EXPECT_TRUE(exists(src, key));
  EXPECT_EQ(journalled_copy(), (std::pair<bool, std::size_t>{false, 0}));
  const auto stored = body(dst, key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(crc_of(*stored), crc_of(data));
}

INSTANTIATE_TEST_SUITE_P(Servers, WrittenTest, ::testing::Values("moto", "rgw"), [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qv::core::transfer
