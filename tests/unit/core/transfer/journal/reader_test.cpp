/*
 * Checks how journal text becomes a header with its parts, and how a journal is removed from disk.
 * Texts are built from one header string and small part lines, written to a temporary folder and
 * read back through the runtime. The in-memory parser and both asynchronous readers must agree on
 * each text. A bad header makes the whole read fail, while a bad part line only ends the list of
 * parts. The remaining tests cover what the blocking reader reports and the removal of a journal
 * with its image.
 */
#include "core/transfer/journal/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer {
namespace {

// Has no final line feed, so each case picks its own line ending.
const std::string kHeader =
    R"({"version":2,"direction":"Download","accountContextId":"a","bucket":"b","key":"k","localPath":"/p",)"
    R"("totalBytes":30,"partSize":10,"uploadId":null,"etag":"e","createdAt":1})";

// The search text `"version":2` is 11 characters long, so exactly the key and its digit are
// replaced; 3 gives `"version":3`.
std::string header_version(int v) {
  std::string h = kHeader;
  h.replace(h.find("\"version\":2"), 11, "\"version\":" + std::to_string(v));
  return h;
}

// The etag goes in without escaping, which lets a case place invalid UTF-8 inside an otherwise
// well-formed line.
std::string part(int n, std::string_view etag = "x") {
  return R"({"part":)" + std::to_string(n) + R"(,"bytes":10,"etag":")" + std::string(etag) + "\"}";
}

TEST(JournalReader, FileContentsTable) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
    std::vector<std::uint32_t> parts;  // the part numbers read, in order
  };
  const std::string p1 = part(1), p2 = part(2), p3 = part(3), p4 = part(4);
  // The torn line keeps 9 characters of the third part, `{"part":3`, with no closing brace. The
  // corrupt middle line is valid JSON but lacks its byte count. A repeated part differs from both:
  // it is skipped and reading goes on, so 4, 4, 1 reads as 4, 1, in file order and not sorted.
  const std::vector<Case> cases = {
      {"empty file", "", false, {}},
      {"only a line feed", "\n", false, {}},
      {"header only", kHeader + "\n", true, {}},
      {"header without final line feed", kHeader, true, {}},
      {"header and parts", kHeader + "\n" + p1 + "\n" + p2 + "\n", true, {1, 2}},
      {"carriage returns", kHeader + "\r\n" + p1 + "\r\n", true, {1}},
      {"header with trailing spaces", kHeader + "   \n" + p1 + "\n", true, {1}},
      {"header with a trailing letter", kHeader + " x\n" + p1 + "\n", false, {}},
      {"version 1", header_version(1) + "\n" + p1 + "\n", false, {}},
      {"version 3", header_version(3) + "\n", false, {}},
      {"bad header", "{\"version\":2}\n" + p1 + "\n", false, {}},
      {"torn last line", kHeader + "\n" + p1 + "\n" + p2 + "\n" + p3.substr(0, 9), true, {1, 2}},
      {"blank line ends the parts", kHeader + "\n" + p1 + "\n" + p2 + "\n\n" + p3 + "\n", true, {1, 2}},
      {"white space line ends the parts", kHeader + "\n" + p1 + "\n \t\n" + p2 + "\n", true, {1}},
      {"corrupt middle line", kHeader + "\n" + p1 + "\n{\"part\":2}\n" + p3 + "\n", true, {1}},
      {"repeated part keeps the first", kHeader + "\n" + p4 + "\n" + part(4, "other") + "\n" + p1 + "\n", true, {4, 1}},
      {"bad UTF-8 in a part line ends the list there",
       kHeader + "\n" + p1 + "\n" + part(2, "\xC3\x28") + "\n" + p3 + "\n",
       true,
       {1}},
      {"bad UTF-8 after the torn last part keeps the header",
       kHeader + "\n" + p1 + "\n{\"part\":2,\"etag\":\"\xE2\x82",
       true,
       {1}},
      {"bad UTF-8 in the header", header_version(2).replace(kHeader.find("\"k\""), 3, "\"\xFF\"") + "\n", false, {}},
  };
  qv::rt::Runtime runtime({.workers = 2, .blocking_threads = 2});
  qv::testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const auto path = dir / ("j" + std::to_string(n++) + ".jsonl");
    qv::testing::write_file(path, c.text);
    auto read = runtime.block_on(read_journal(path));
    auto recovered = runtime.block_on(read_journal_for_recovery(path));
    EXPECT_EQ(read, recovered) << c.what;
    EXPECT_EQ(read, parse_journal_text(c.text)) << c.what;
    ASSERT_EQ(read.has_value(), c.reads) << c.what;
    if (!read) continue;
    EXPECT_EQ(read->header.bucket, "b") << c.what;
    std::vector<std::uint32_t> numbers;
    for (const JournalPart& p : read->parts) numbers.push_back(p.part);
    EXPECT_EQ(numbers, c.parts) << c.what;
  }
  // The table compares part numbers only and cannot tell which duplicate was kept; the etag can,
  // as the first line has "x" and the second "other".
  auto repeated = parse_journal_text(kHeader + "\n" + p4 + "\n" + part(4, "other") + "\n");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->parts.at(0).etag, "x");
}

TEST(JournalReader, MissingAndUnreadableFilesAreToldApart) {
  qv::testing::TempDir dir;
  qv::rt::Runtime runtime({.workers = 2, .blocking_threads = 2});
  EXPECT_FALSE(runtime.block_on(read_journal(dir / "missing.jsonl")));
  // The asynchronous reader gives just an empty result here. The blocking one separates a file
  // that could not be read, with its errno, from one that was read but did not parse.
  auto missing = read_journal_file_blocking(dir / "missing.jsonl");
  EXPECT_EQ(missing.outcome, JournalFileRead::Outcome::ReadFailed);
  EXPECT_EQ(missing.error.errno_value(), ENOENT);

  qv::testing::write_file(dir / "bad.jsonl", "not json\n");
  EXPECT_EQ(read_journal_file_blocking(dir / "bad.jsonl").outcome, JournalFileRead::Outcome::Unparsable);
  qv::testing::write_file(dir / "good.jsonl", kHeader + "\n");
  EXPECT_EQ(read_journal_file_blocking(dir / "good.jsonl").outcome, JournalFileRead::Outcome::Read);
}

TEST(JournalReader, DiscardByPathRemovesTheJournalAndItsImage) {
  qv::testing::TempDir dir;
  qv::rt::Runtime runtime({.workers = 2, .blocking_threads = 2});
  const auto path = dir / "j.jsonl";
  qv::testing::write_file(path, kHeader);
  qv::testing::write_file(journal_tmp_path(path), kHeader);
  // The suffix is added to the whole file name; it does not replace the extension.
  EXPECT_EQ(journal_tmp_path(path).filename(), "j.jsonl.tmp");
  runtime.block_on(discard_journal_file(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(path)));

  // The journal already gone: its image still goes; nothing at all is fine too.
  qv::testing::write_file(journal_tmp_path(path), kHeader);
  runtime.block_on(discard_journal_file(path));
  EXPECT_FALSE(std::filesystem::exists(journal_tmp_path(path)));
  // With neither file present there is nothing to compare: the call just has to return normally.
  runtime.block_on(discard_journal_file(path));
}

}  // namespace
}  // namespace qv::core::transfer
