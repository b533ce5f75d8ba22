/*
 * Pins down the text form of journal headers and part lines, and the rules for reading them back.
 * Headers for an upload, a download and a move are serialized, compared with exact text, then
 * deserialized and compared field by field through equality. Two tests cover moments derived from
 * a header: the shift to the service's clock and the list of upload requests still without an
 * answer. Tables of hand-written lines then show which input the readers accept and which they
 * refuse.
 */
#include "core/transfer/journal/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qv::core::transfer {
namespace {

// Leaves the upload id and etag unset, so tests can see how missing values are written. The
// modification time in nanoseconds is above 2^53, so a passage through a double would lose its
// last digits.
JournalHeader upload_header() {
  JournalHeader h;
  h.direction = TransferDirection::Upload;
  h.account_context_id = "acct";
  h.bucket = "b";
  h.key = "k";
  h.local_path = "/home/u/f";
  h.total_bytes = 10;
  h.part_size = 16777216;
  h.source_modified_nanos = 1700000000123456789;
  h.source_file_id = 42;
  h.created_at = 1700000000123;
  return h;
}

TEST(JournalRecords, HeaderLinesHaveTheExactKeysOrderAndNulls) {
  auto up = serialize_journal_header(upload_header());
  ASSERT_TRUE(up);
  // An unset upload id or etag is still written, as null, whereas other unset fields such as the
  // move stage are left out. The comparison is on raw text, so a change in key order fails here
  // even if the reader would accept it.
  EXPECT_EQ(*up, R"({"version":2,"direction":"Upload","accountContextId":"acct","bucket":"b","key":"k",)"
                 R"("localPath":"/home/u/f","totalBytes":10,"partSize":16777216,"uploadId":null,"etag":null,)"
                 R"("sourceModifiedNanos":1700000000123456789,"sourceFileId":42,"createdAt":1700000000123})"
                 "\n");

  // A download sets no source time or file id, and its expected line has neither key. The etag's
  // own quotes are part of the value and come out escaped.
  JournalHeader down;
  down.direction = TransferDirection::Download;
  down.account_context_id = "a";
  down.bucket = "b";
  down.key = "k";
  down.local_path = "/d/k";
  down.total_bytes = 5;
  down.part_size = 8388608;
  down.etag = "\"e\"";
  down.created_at = 7;
  auto d = serialize_journal_header(down);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, R"({"version":2,"direction":"Download","accountContextId":"a","bucket":"b","key":"k",)"
                R"("localPath":"/d/k","totalBytes":5,"partSize":8388608,"uploadId":null,"etag":"\"e\"","createdAt":7})"
                "\n");

  // Starts from the download header and so keeps its etag and sizes. The negative moments and
  // offset check that these fields are written as signed numbers.
  JournalHeader move = down;
  move.direction = TransferDirection::Move;
  // An empty path is written as an empty string; it is neither dropped nor turned into null.
  move.local_path = "";
  move.upload_id = "u-1";
  move.upload_requested_at = 1700000000999;
  move.unanswered_upload_requests = {1700000000111, -5};
  move.server_clock_offset_ms = -1200000;
  move.destination_account_context_id = "a2";
  move.destination_bucket = "b2";
  move.destination_key = "k2";
  move.move_stage = MoveStage::DeleteSource;
  move.move_destination_etag = "e2";
  move.created_at = -1;
  auto m = serialize_journal_header(move);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m,
            R"({"version":2,"direction":"Move","accountContextId":"a","bucket":"b","key":"k",)"
            R"("localPath":"","totalBytes":5,"partSize":8388608,"uploadId":"u-1","uploadRequestedAt":1700000000999,)"
            R"("unansweredUploadRequests":[1700000000111,-5],)"
            R"("serverClockOffsetMs":-1200000,)"
            R"("etag":"\"e\"",)"
            R"("destinationAccountContextId":"a2","destinationBucket":"b2","destinationKey":"k2",)"
            R"("moveStage":"DeleteSource","moveDestinationEtag":"e2","createdAt":-1})"
            "\n");

  // The line is passed on with its final line feed, so the reader has to accept that too. Full
  // equality also catches a field that is written but not read back.
  for (const JournalHeader& h : {upload_header(), down, move}) {
    auto line = serialize_journal_header(h);
    ASSERT_TRUE(line);
    auto back = deserialize_journal_header(*line);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, h);
  }
}

TEST(JournalRecords, AMomentOnTheServicesClockStaysWithinRange) {
  JournalHeader h = upload_header();
  // Adding the offset to the moment would overflow a signed 64-bit integer here, which is
  // undefined behaviour in C++, so the sum has to stop at the limit of the type, at both ends.
  h.server_clock_offset_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(on_server_clock(h, std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
  h.server_clock_offset_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(on_server_clock(h, std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  h.server_clock_offset_ms = -1200000;
  // An ordinary sum: 1,700,000,000,000 minus 1,200,000 ms (20 minutes) is 1,699,998,800,000.
  EXPECT_EQ(on_server_clock(h, 1'700'000'000'000), 1'699'998'800'000);
}

TEST(JournalRecords, TheRequestsThatMayHaveMadeAnUnnamedUploadAreTheUnansweredAndTheLatestWhileNoIdIsKept) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> unanswered;
    std::optional<std::int64_t> latest;
    std::optional<std::string> upload_id;
    std::optional<std::int64_t> offset;
    std::vector<std::int64_t> moments;
  };
  // The latest request counts only while no upload id is kept, since an id means it was answered;
  // older unanswered ones count either way. With 100 unanswered, 500 the latest, no id and an
  // offset of -50, the result is 50 and 450. Without an offset the moments stay as they are.
  const std::vector<Case> cases = {
      {"no request sent", {}, std::nullopt, std::nullopt, std::nullopt, {}},
      {"the latest answered", {}, 500, "u", std::nullopt, {}},
      {"the latest unanswered", {}, 500, std::nullopt, std::nullopt, {500}},
      {"a lost answer, then one answered", {100}, 500, "u", std::nullopt, {100}},
      {"stopped while the retry was out", {100}, 500, std::nullopt, std::nullopt, {100, 500}},
      {"on the service's clock", {100}, 500, std::nullopt, -50, {50, 450}},
  };
  for (const Case& c : cases) {
    JournalHeader h;
    h.unanswered_upload_requests = c.unanswered;
    h.upload_requested_at = c.latest;
    h.upload_id = c.upload_id;
    h.server_clock_offset_ms = c.offset;
    EXPECT_EQ(unanswered_request_moments(h), c.moments) << c.what;
  }

  // A journal of the version before the list reads with none; a list longer than is ever written
  // keeps its latest moments.
  const std::string old = R"({"version":2,"direction":"Upload","accountContextId":"a","bucket":"b","key":"k",)"
                          R"("localPath":"/p","totalBytes":1,"partSize":2,"uploadId":null,"uploadRequestedAt":9,)"
                          R"("etag":null,"createdAt":3})";
  auto read = deserialize_journal_header(old);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_TRUE(read->unanswered_upload_requests.empty());
  // The list is empty, but the latest request at 9 has no upload id beside it, so it is still
  // reported.
  EXPECT_EQ(unanswered_request_moments(*read), (std::vector<std::int64_t>{9}));
  // Drops the closing brace so that one more key can be added; the brace comes back after the
  // list.
  std::string longer = old.substr(0, old.size() - 1) + R"(,"unansweredUploadRequests":[)";
  // Writes the numbers from 0 up, three more than the limit. The reader drops the oldest three, 0,
  // 1 and 2, so the first one kept is 3.
  for (std::size_t i = 0; i < kMaxUnansweredUploadRequests + 3; ++i) longer += (i ? "," : "") + std::to_string(i);
  longer += "]}";
  read = deserialize_journal_header(longer);
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_EQ(read->unanswered_upload_requests.size(), kMaxUnansweredUploadRequests);
  EXPECT_EQ(read->unanswered_upload_requests.front(), 3);
}

TEST(JournalRecords, PartLinesRoundTrip) {
  JournalPart full{3, 8388608, "\"etag\"", "crc32:NSRBwg=="};
  JournalPart bare{4, 0, std::nullopt, std::nullopt};
  // Unlike a header line, a serialized part has no final line feed, so whoever writes the file has
  // to add it.
  EXPECT_EQ(*serialize_journal_part(full),
            R"({"part":3,"bytes":8388608,"etag":"\"etag\"","checksum":"crc32:NSRBwg=="})");
  // Unset values are left out of a part line, where a header would write null for the etag.
  EXPECT_EQ(*serialize_journal_part(bare), R"({"part":4,"bytes":0})");
  EXPECT_EQ(*deserialize_journal_part(*serialize_journal_part(full)), full);
  EXPECT_EQ(*deserialize_journal_part(*serialize_journal_part(bare)), bare);
}

TEST(JournalRecords, ExtremeIntegersAndEscapesSurviveAWriteAndARead) {
  JournalHeader h = upload_header();
  h.source_file_id = std::numeric_limits<std::uint64_t>::max();
  h.source_modified_nanos = std::numeric_limits<std::int64_t>::max();
  // Holds a quote, a backslash, a tab, a line feed and a control character. A raw line feed would
  // split the record in two, as the journal is read line by line.
  h.key = "a\"b\\c\td\ne\x01";
  h.local_path = "/x/\xC3\xA9";
  h.etag = "\"q\"";
  auto line = serialize_journal_header(h);
  ASSERT_TRUE(line);
  // The first line feed found has to be the last character, which proves that the one inside the
  // key was escaped.
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one record, one line";
  EXPECT_NE(line->find(R"("key":"a\"b\\c\td\ne\u0001")"), std::string::npos);
  // The largest unsigned 64-bit value, 2^64 - 1, has to appear digit for digit; it fits neither a
  // signed integer nor a double exactly.
  EXPECT_NE(line->find("\"sourceFileId\":18446744073709551615"), std::string::npos);
  auto back = deserialize_journal_header(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

// The required fields without braces, so that a case can add more keys. The upload id and etag are
// absent because they are optional when reading.
constexpr std::string_view kBase =
    R"("version":2,"direction":"Upload","accountContextId":"a","bucket":"b","key":"k","localPath":"p",)"
    R"("totalBytes":1,"partSize":2,"createdAt":3)";

// Extra text has to begin with its own comma, as nothing is put between it and the base fields.
std::string header_with(std::string_view extra) {
  std::string out = "{";
  out += kBase;
  out += extra;
  out += "}";
  return out;
}

TEST(JournalRecords, HeaderReadingRules) {
  struct Case {
    std::string line;
    bool reads;
    const char* what;
  };
  // A known key given twice is refused even when both values agree, while unknown keys may repeat
  // and may hold nested values. Null stands for unset in optional fields but is refused for a
  // required one such as the bucket. The refused offset 3162240000001 is one above 100 times 366
  // days in milliseconds. The file id 18446744073709551616 is 2^64, one more than its type can
  // hold. Names of directions and stages are matched with their exact case.
  const std::vector<Case> cases = {
      {header_with(""), true, "no uploadId key reads as null"},
      {header_with(R"(,"uploadId":null,"etag":null)"), true, "explicit nulls"},
      {header_with(R"(,"moveStage":null)"), true, "null stage is unset"},
      {header_with(R"(,"uploadRequestedAt":null)"), true, "null request moment is unset"},
      {header_with(R"(,"uploadRequestedAt":"soon")"), false, "request moment as text"},
      {header_with(R"(,"unansweredUploadRequests":[1,2,3])"), true, "unanswered request moments"},
      {header_with(R"(,"unansweredUploadRequests":[])"), true, "no unanswered request"},
      {header_with(R"(,"unansweredUploadRequests":null)"), true, "null unanswered requests are none"},
      {header_with(R"(,"unansweredUploadRequests":5)"), false, "unanswered requests not a list"},
      {header_with(R"(,"unansweredUploadRequests":[1,"2"])"), false, "an unanswered request moment as text"},
      {header_with(R"(,"unansweredUploadRequests":[1.5])"), false, "an unanswered request moment with a fraction"},
      {header_with(R"(,"unansweredUploadRequests":[1],"unansweredUploadRequests":[2])"), false,
       "unanswered requests twice"},
      {header_with(R"(,"serverClockOffsetMs":-1200000)"), true, "a service clock 20 minutes behind"},
      {header_with(R"(,"serverClockOffsetMs":null)"), true, "no clock offset"},
      {header_with(R"(,"serverClockOffsetMs":9223372036854775807)"), false, "an offset no clock can have"},
      {header_with(R"(,"serverClockOffsetMs":-9223372036854775808)"), false, "an offset no clock can have, behind"},
      {header_with(R"(,"serverClockOffsetMs":3162240000001)"), false, "just over a century ahead"},
      {header_with(R"(,"extra":{"deep":[1,{"x":null}]},"more":[true,"s"])"), true, "unknown keys skipped"},
      {header_with(R"(,"extra":1,"extra":2)"), true, "a repeated unknown key is skipped"},
      {header_with("") + "  \t\r\n", true, "trailing white space"},
      {R"({"createdAt":3,"partSize":2,"totalBytes":1,"localPath":"p","key":"k","bucket":"b",)"
       R"("accountContextId":"a","direction":"Upload","version":2})",
       true, "any key order"},
      {header_with(R"(,"version":2)"), false, "version twice"},
      {header_with("") + "x", false, "trailing letter"},
      {header_with(R"(,"moveStage":"copy")"), false, "stage in another case"},
      {header_with(R"(,"moveStage":"Done")"), false, "unknown stage"},
      {header_with(R"(,"sourceFileId":-1)"), false, "negative unsigned"},
      {header_with(R"(,"sourceFileId":18446744073709551616)"), false, "too wide"},
      {R"({"version":2,"direction":"upload","accountContextId":"a","bucket":"b","key":"k","localPath":"p","totalBytes":1,"partSize":2,"createdAt":3})",
       false, "direction in another case"},
      {R"({"version":2,"direction":"Upload","accountContextId":"a","bucket":null,"key":"k","localPath":"p","totalBytes":1,"partSize":2,"createdAt":3})",
       false, "null bucket"},
      {R"({"version":2,"direction":"Upload","accountContextId":"a","bucket":"b","key":"k","localPath":"p","totalBytes":1,"partSize":2})",
       false, "no createdAt"},
      {R"({"version":2,"direction":"Upload","accountContextId":"a","bucket":"b","key":"k","localPath":"p","totalBytes":-1,"partSize":2,"createdAt":3})",
       false, "negative totalBytes"},
      {R"({"version":2,"direction":"Upload","accountContextId":"a","bucket":"b","key":"k","localPath":"p","totalBytes":1.5,"partSize":2,"createdAt":3})",
       false, "fractional totalBytes"},
      {"[2,\"Upload\"]", false, "array form"},
      {"{", false, "cut short"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) {
    auto h = deserialize_journal_header(c.line);
    EXPECT_EQ(h.has_value(), c.reads) << c.what << ": " << c.line;
  }
  // The message has to name the repeated field, so a failure can be traced to its key.
  auto dup = deserialize_journal_header(header_with(R"(,"version":2)"));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("version"), std::string::npos);
  // Only the version is given, so the reader gets past it and then reports a field that is absent.
  auto missing = deserialize_journal_header(R"({"version":2})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field"), std::string::npos);
}

TEST(JournalRecords, PartReadingRules) {
  struct Case {
    std::string_view line;
    bool reads;
  };
  // Number and byte count are required, in either order, and unknown keys are skipped. 4294967296
  // is 2^32, one too large for a 32-bit part number. An etag may be null or absent, but a number
  // in its place is refused.
  const Case cases[] = {
      {R"({"part":1,"bytes":2})", true},
      {R"({"bytes":2,"part":1,"etag":null,"checksum":null,"x":[1]})", true},
      {R"({"part":1})", false},
      {R"({"part":1,"bytes":2,"part":1})", false},
      {R"({"part":4294967296,"bytes":2})", false},
      {R"({"part":1,"bytes":2,"etag":7})", false},
      {R"({"part":1,"bytes":2)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deserialize_journal_part(c.line).has_value(), c.reads) << c.line;
  }
}

}  // namespace
}  // namespace qv::core::transfer
