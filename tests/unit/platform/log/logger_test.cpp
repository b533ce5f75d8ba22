/*
 * Checks the logging path from macro to descriptor: record layout, evaluation of fields,
 * installation of the process-wide logger, and the sink that writes to a file descriptor. Format
 * tests call format directly with a fixed time and no sink. Macro tests go through the installed
 * logger, which is shared by the whole binary and records into a capturing sink. Sink tests write
 * to a temporary file and read it back by path.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/log/stderr_sink.hpp"

namespace qv::log {
namespace {

using namespace std::chrono;

// 2026-01-02T03:04:05.678901Z
const system_clock::time_point kWhen = system_clock::time_point(seconds(1767323045)) + microseconds(678901);

// Keeps records in memory in place of writing them. The mutex is there because a sink may be
// called from several threads.
class CaptureSink : public Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex);
    records.emplace_back(record);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands out the records and leaves the list empty in one step under the lock, so the next take
    // sees just what came later.
    return std::exchange(records, {});
  }
  std::mutex mutex;
  std::vector<std::string> records;
};

// The null sink will do because these tests call format, which returns the text, and never write.
Logger plain_logger() { return Logger(Filter::default_filter(), {.colours = false}, nullptr); }

TEST(Format, WritesTheRecordToTheCharacter) {
  const Logger l = plain_logger();
  const Field fields[] = {{"path", "/home/u/.local/share/q"}, {"count", 3}, {"ok", true}};
  EXPECT_EQ(l.format(kWhen, Level::Info, "quorvane_core::instance", "claimed the data directory", fields),
            "2026-01-02T03:04:05.678901Z  INFO quorvane_core::instance: claimed the data "
            "directory path=/home/u/.local/share/q count=3 ok=true\n");
  // ERROR fills all five places, so one space separates it from the time; the shorter INFO above
  // shows two.
  EXPECT_EQ(l.format(kWhen, Level::Error, "t", "m", {}), "2026-01-02T03:04:05.678901Z ERROR t: m\n");
  // A path with a space is expected bare, whereas streaming a filesystem path would put quotes
  // round it.
  const std::filesystem::path dir = "/tmp/a b";
  const Field more[] = {{"path", dir}, {"status", std::uint16_t{404}}, {"ratio", 0.5}};
  EXPECT_EQ(l.format(kWhen, Level::Debug, "t", "m", more),
            "2026-01-02T03:04:05.678901Z DEBUG t: m path=/tmp/a b status=404 ratio=0.5\n");
}

TEST(Format, LevelWordsAreFiveCharactersRightAligned) {
  EXPECT_EQ(level_word(Level::Trace), "TRACE");
  EXPECT_EQ(level_word(Level::Debug), "DEBUG");
  EXPECT_EQ(level_word(Level::Info), " INFO");
  EXPECT_EQ(level_word(Level::Warn), " WARN");
  EXPECT_EQ(level_word(Level::Error), "ERROR");
}

TEST(Format, ColoursOnlyTheTimeStampAndLevelWord) {
  const Logger l(Filter::default_filter(), {.colours = true}, nullptr);
  // The value appears as given: formatting does not redact, that is left to the function handed to
  // the sink.
  const Field fields[] = {{"password", "hunter22"}};
  EXPECT_EQ(l.format(kWhen, Level::Warn, "quorvane_lib::tray", "m", fields),
            "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "quorvane_lib::tray: m password=hunter22\n");
  // Entry i - 1 belongs to the level whose numeric value is i, so the table must follow the order
  // of the enum. Warn, yellow above, stands second.
  const char* colour[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  for (int i = 1; i <= 5; ++i) {
    const std::string r = l.format(kWhen, static_cast<Level>(i), "t", "m", {});
    EXPECT_NE(r.find(colour[i - 1]), std::string::npos) << r;
  }
}

TEST(Format, TimeStampsBeforeTheEpoch) {
  // One microsecond before the epoch must round down to the previous second. Truncating toward
  // zero would give second 0 with a negative fraction.
  EXPECT_EQ(format_timestamp(system_clock::time_point(microseconds(-1))), "1969-12-31T23:59:59.999999Z");
}

// The process-wide logger of this test binary: default filter, capturing sink.
CaptureSink& installed_capture() {
  // The initialiser runs once, on first use. The installed logger shares ownership of the sink,
  // which keeps the raw pointer valid, so this has to be the first install in the process.
  static CaptureSink* sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto* raw = s.get();
    install(std::make_unique<Logger>(Filter::default_filter(), FormatOptions{.colours = false}, s));
    return raw;
  }();
  return *sink;
}

TEST(Macros, DisabledEventsEvaluateNothing) {
  CaptureSink& sink = installed_capture();
  // Drops whatever earlier tests left in the shared sink.
  sink.take();
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  // Three ways to be disabled: a level below the default for the target, a trace event with two
  // fields, and an Info event from a target that needs Warn. If a macro built its fields before
  // asking the filter, the counter would rise.
  QV_DEBUG("quorvane_core::aws::errors", "S3 request failed", {"operation", costly()});
  QV_TRACE("quorvane_core", "x", {"a", costly()}, {"b", costly()});
  QV_INFO("aws_sdk_s3::client", "not for the default filter", {"a", costly()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(sink.take().empty());

  QV_INFO("quorvane_core::instance", "claimed", {"path", costly()}, {"n", 7});
  QV_WARN("quorvane_lib::tray", "no fields");
  QV_ERROR("anything", "errors pass everywhere", {"err", std::string_view("boom")});
  // Of the three enabled events just the first calls costly.
  EXPECT_EQ(evaluated, 1);
  auto records = sink.take();
  ASSERT_EQ(records.size(), 3u);
  // Compares endings, because these records carry the current time.
  EXPECT_TRUE(records[0].ends_with("  INFO quorvane_core::instance: claimed path=v n=7\n"));
  EXPECT_TRUE(records[1].ends_with("  WARN quorvane_lib::tray: no fields\n"));
  EXPECT_TRUE(records[2].ends_with(" ERROR anything: errors pass everywhere err=boom\n"));
  EXPECT_TRUE(QV_LOG_ENABLED(Info, "quorvane_core::x"));
  EXPECT_FALSE(QV_LOG_ENABLED(Debug, "quorvane_core::x"));
}

TEST(Install, TheFirstLoggerStays) {
  // Makes sure a logger is in place, so the test also holds when it runs alone or first.
  installed_capture();
  const Logger* first = installed();
  EXPECT_FALSE(install(std::make_unique<Logger>(Filter(), FormatOptions{}, nullptr)));
  EXPECT_EQ(installed(), first);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempFile {
  TempFile() {
    char name[] = "/tmp/qv-log-test-XXXXXX";
    fd = mkstemp(name);
    // mkstemp replaces the X characters in the array itself, so the path can be copied only after
    // the call.
    path = name;
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int fd;
  std::string path;
};

std::string shout(std::string_view text) {
  std::string out(text);
  // Searching from the start again each time ends because the replacement does not contain the
  // word sought.
  for (auto pos = out.find("secret"); pos != std::string::npos; pos = out.find("secret")) {
    out.replace(pos, 6, "<gone>");
  }
  return out;
}

TEST(StderrSink, RepairsUtf8ThenRedactsThenWritesWhole) {
  // Declared before the sink, so it is destroyed after it and the descriptor stays open for as
  // long as the sink exists.
  TempFile f;
  StderrSink sink(&shout, f.fd);
  sink.write("a secret \xFF here\n");
  sink.write("plain \xC3\xA9\n");
  EXPECT_EQ(read_file(f.path), "a <gone> \xEF\xBF\xBD here\nplain \xC3\xA9\n");
}

TEST(StderrSink, MissingDescriptorLosesTheRecordSilently) {
  StderrSink sink(nullptr, -1);
  sink.write("nowhere\n");  // must neither crash nor report
}

TEST(StderrSink, ThreadsNeverMixWithinALine) {
  TempFile f;
  auto sink = std::make_shared<StderrSink>(nullptr, f.fd);
  const Logger l(Filter::default_filter(), {.colours = false}, sink);
  constexpr int kPerThread = 300;
  auto worker = [&](char c) {
    // A line is 5000 copies of one letter, so bytes from the other thread would show up as a
    // foreign letter or a wrong length.
    const std::string payload(5000, c);  // longer than a pipe's atomic write size
    const Field fields[] = {{"payload", payload}};
    for (int i = 0; i < kPerThread; ++i) l.write(Level::Info, "quorvane_core::t", "m", fields);
  };
  // Both threads use the same logger and sink, so the sink has to keep their lines apart.
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  std::istringstream lines(read_file(f.path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto pos = line.find("payload=");
    ASSERT_NE(pos, std::string::npos);
    // Skips the eight characters of "payload=".
    const std::string payload = line.substr(pos + 8);
    ASSERT_EQ(payload.size(), 5000u);
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string::npos);
  }
  // Expects 600 lines; a lost or split record would change the count.
  EXPECT_EQ(count, 2 * kPerThread);
}

}  // namespace
}  // namespace qv::log
