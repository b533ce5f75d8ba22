/*
 * Checks how a transfer is cut into parts and how that plan lands in the journal header. The two
 * tables try the sizing functions around the size where the preferred part would need more than
 * 10,000 parts; from there the part grows to a whole number of MiB that fits. The last test sends
 * upload, download, move and copy records with their facts through plan_transfer, which must pick
 * the right preferred size for each.
 */
#include "core/transfer/plan/plan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::core::transfer {
namespace {

// Being 64-bit matters: 2098 * MiB in the download table is above the largest 32-bit signed value.
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t TiB5 = 5'497'558'138'880;

TEST(PartPlans, MultipartTable) {
  struct Case {
    std::uint64_t size;
    std::uint64_t preferred;
    std::uint64_t part_size;
    std::uint32_t count;
  };
  // Sizes come in pairs around a limit. 167'772'160'000 is exactly 10,000 parts of 16 MiB; one
  // byte more needs 16'777'217 bytes a part, which rounds up to 17 MiB and gives 9'412 parts. At 5
  // TiB, 524.288 MiB rounds up to 525 MiB whatever was preferred. An empty file still gets one
  // part.
  const std::vector<Case> cases = {
      {0, 16 * MiB, 16 * MiB, 1},
      {1, 16 * MiB, 16 * MiB, 1},
      {16 * MiB, 16 * MiB, 16 * MiB, 1},
      {16 * MiB + 1, 16 * MiB, 16 * MiB, 2},
      {0, 8 * MiB, 8 * MiB, 1},
      {1, 64 * MiB, 64 * MiB, 1},
      {167'772'160'000, 16 * MiB, 16 * MiB, 10'000},
      {167'772'160'001, 16 * MiB, 17 * MiB, 9'412},
      {671'088'640'001, 64 * MiB, 65 * MiB, 9'847},
      {83'886'080'001, 8 * MiB, 9 * MiB, 8'889},
      {TiB5, 16 * MiB, 550'502'400, 9'987},
      {TiB5, 8 * MiB, 550'502'400, 9'987},
      {TiB5, 64 * MiB, 550'502'400, 9'987},
      {20'000, 1, 5 * MiB, 1},  // the 5 MiB floor of enlarged parts
  };
  for (const Case& c : cases) {
    auto plan = plan_parts(c.size, c.preferred);
    ASSERT_TRUE(plan) << c.size;
    EXPECT_EQ(*plan, (PartPlan{c.size, c.part_size, c.count})) << c.size << " / " << c.preferred;
  }
  // One byte past the limit is refused for each preferred size, since enlarging parts cannot help
  // there.
  for (std::uint64_t preferred : {8 * MiB, 16 * MiB, 64 * MiB}) {
    auto refused = plan_parts(TiB5 + 1, preferred);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              invalid_input("size", "That file is larger than the 5 TiB maximum for a single S3 object."));
  }
}

TEST(PartPlans, DownloadTable) {
  struct Case {
    std::uint64_t size;
    std::uint64_t part_size;
    std::uint32_t count;
  };
  // No preferred size is passed here: 8 MiB is the starting point, and 16 MiB + 1 takes a third
  // part for its last byte.
  const std::vector<Case> cases = {
      {0, 8 * MiB, 1},
      {1, 8 * MiB, 1},
      {16 * MiB, 8 * MiB, 2},
      {16 * MiB + 1, 8 * MiB, 3},
      {83'886'080'000, 8 * MiB, 10'000},
      {83'886'080'001, 9 * MiB, 8'889},
      {TiB5, 525 * MiB, 9'987},
      {TiB5 * 4, 2098 * MiB, 9'996},  // no upper limit on downloads
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_download_parts(c.size), (PartPlan{c.size, c.part_size, c.count})) << c.size;
  }
}

TEST(TransferPlans, HeadersForEachKind) {
  // The extra 999 microseconds must be dropped, not rounded up, when created_at is cut to
  // milliseconds.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)) +
                   std::chrono::microseconds(999);
  TransferRecord up{TransferDirection::Upload, "acct", "b", "k"};
  JournalHeader h = plan_transfer(up, UploadFacts{"/home/u/f\xFF", 20 * MiB}, UploadSourceIdentity{123, std::nullopt},
                                  std::nullopt, now);
  EXPECT_EQ(h.version, 2u);
  // The byte 0xFF is not valid UTF-8, so the header holds U+FFFD in its place.
  EXPECT_EQ(h.local_path, "/home/u/f\xEF\xBF\xBD");
  EXPECT_EQ(h.total_bytes, 20 * MiB);
  EXPECT_EQ(h.part_size, 16 * MiB);
  EXPECT_EQ(h.source_modified_nanos, 123);
  EXPECT_FALSE(h.source_file_id);
  EXPECT_FALSE(h.upload_id || h.etag || h.destination_bucket || h.move_stage);
  EXPECT_EQ(h.created_at, 1'700'000'000'123);

  JournalHeader big = plan_transfer(up, UploadFacts{"/f", TiB5 + 1}, std::nullopt, std::nullopt, now);
  EXPECT_EQ(big.part_size, 16 * MiB) << "a refused plan keeps the preferred size";
  EXPECT_FALSE(big.source_modified_nanos);

  TransferRecord down{TransferDirection::Download, "acct", "b", "k"};
  JournalHeader d =
      plan_transfer(down, DownloadFacts{"/dl/k", 83'886'080'001, "\"e\""}, std::nullopt, std::nullopt, now);
  EXPECT_EQ(d.part_size, 9 * MiB);
  EXPECT_EQ(d.etag, "\"e\"");
  EXPECT_FALSE(d.source_modified_nanos);

  TransferRecord move{TransferDirection::Move, "acct", "b", "k"};
  // The size 100 in these facts is only a fallback, used when the source's own facts are absent.
  CopyFacts facts{"acct2", "b2", "k2", 100, CopyRoute::ViaThisComputer};
  JournalHeader m =
      plan_transfer(move, facts, std::nullopt, CopySourceFacts{671'088'640'001, "\"src\"", std::nullopt}, now);
  EXPECT_EQ(m.local_path, "");
  EXPECT_EQ(m.total_bytes, 671'088'640'001u) << "the source's current size wins";
  EXPECT_EQ(m.part_size, 65 * MiB) << "8 MiB preferred, enlarged to stay within 10,000 parts";
  EXPECT_EQ(m.etag, "\"src\"");
  EXPECT_EQ(m.destination_account_context_id, "acct2");
  EXPECT_EQ(m.destination_bucket, "b2");
  EXPECT_EQ(m.destination_key, "k2");
  EXPECT_EQ(m.direction, TransferDirection::Move);

  // The route sets the preferred part size of a copy: 64 MiB server-side, against 8 MiB through
  // this computer.
  facts.route = CopyRoute::ServerSide;
  JournalHeader c = plan_transfer(TransferRecord{TransferDirection::Copy, "a", "b", "k"}, facts, std::nullopt,
                                  CopySourceFacts{5, std::nullopt, std::nullopt}, now);
  EXPECT_EQ(c.part_size, 64 * MiB);
  EXPECT_FALSE(c.etag);
  EXPECT_EQ(c.total_bytes, 5u);
  JournalHeader unread =
      plan_transfer(TransferRecord{TransferDirection::Copy, "a", "b", "k"}, facts, std::nullopt, std::nullopt, now);
  EXPECT_EQ(unread.total_bytes, 100u);

  JournalHeader early = plan_transfer(down, DownloadFacts{"/dl/k", 1, std::nullopt}, std::nullopt, std::nullopt,
                                      std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  EXPECT_EQ(early.created_at, 0) << "a clock before 1970";
}

}  // namespace
}  // namespace qv::core::transfer
