// Many small files through the transfer queue: uploads a folder through
// transfers_enqueue_upload, then downloads the uploaded prefix through
// transfers_enqueue_download, both driven through the test host like the page, and prints one
// line per direction with the wall seconds from the enqueue call to the last row's final state
// and the host's CPU seconds in that span. With QV_BENCH_UPLOAD_ONLY=1 in the environment only
// the upload runs.
//
//   qv_bench_queue HOST_BINARY SERVER_JSON BUCKET SOURCE_DIR DOWNLOAD_DIR HOME_DIR

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "tests/support/host_client.hpp"

namespace {

namespace stdfs = std::filesystem;

// Throws when the member is missing, so an incomplete server description ends the run in main's
// handler with exit code 1. The document passed in has to be a JSON object.
std::string field(const qv::json::Value& doc, const char* name) {
  auto obj = qv::json::ObjectReader::open(doc);
  auto v = obj->string(name);
  if (!v) throw std::runtime_error(std::string("the server description lacks ") + name);
  return *v;
}

// Drives one host process through a single account. add_account has to run first: it fills the
// account id that the enqueue requests carry and subscribes to the events that measure counts.
class Bench {
 public:
  Bench(const std::string& binary, const stdfs::path& home) : host_(binary, home) {}

  // Builds the request from the server description, then makes three calls in order: add the
  // account, connect it by the id from the answer, and subscribe to transfer events.
  void add_account(const qv::json::Value& server) {
    std::string args;
    qv::json::Writer w(args);
    w.begin_object().key("request").begin_object();
    w.member("source", "AccessKey").member("displayName", "bench").member("region", field(server, "region"));
    w.key("credentials")
        .begin_object()
        .member("accessKeyId", field(server, "access_key"))
        .member("secretAccessKey", field(server, "secret_key"))
        .end_object();
    w.key("endpoint")
        .begin_object()
        .member("url", field(server, "endpoint") + "/")
        .member("forcePathStyle", true)
        .end_object();
    w.end_object().end_object();
    const std::string added = call("accounts_add", args);
    const auto at = added.find(R"("accountContextId":")");
    if (at == std::string::npos) throw std::runtime_error("accounts_add answered " + added);
    // The offset 20 is the length of the marker searched for above, from its opening quote through
    // the quote that starts the value. The id runs from there to the next quote.
    account_ = added.substr(at + 20, added.find('"', at + 20) - at - 20);
    call("accounts_connect", fmt::format(R"({{"request":{{"accountContextId":"{}"}}}})", account_));
    // This comes before the first enqueue because measure learns that a row has ended from
    // StateChanged events.
    call("transfers_subscribe", R"({"onEvent":{"$channel":1}})");
  }

  // A grant id for `path` from the scripted picker through the page's pick command.
  std::string grant(const stdfs::path& path, const char* command) {
    // The picker's answer is scripted first; the page command that follows then picks this path
    // and answers with a grant for it.
    call("host_pick", R"({"paths":[)" + qv::json::to_quoted(path.string()) + "]}");
    const std::string answer = call(command, "{}");
    const auto at = answer.find(R"("grantId":")");
    if (at == std::string::npos) throw std::runtime_error(std::string(command) + " answered " + answer);
    // Here the marker is 11 characters long, and the grant id ends at the next quote.
    return answer.substr(at + 11, answer.find('"', at + 11) - at - 11);
  }

  // Runs one enqueue and waits for every row it queued to finish; prints the line.
  void measure(const char* label, const char* command, const std::string& request, std::uint64_t bytes) {
    const double cpu0 = qv::test::process_cpu_seconds(host_.pid());
    const auto t0 = std::chrono::steady_clock::now();
    // The id is taken here instead of going through call, because the loop below must see both the
    // answer and the event frames, in whichever order they arrive.
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, R"({"request":)" + request + "}");
    std::uint64_t rows = 0;
    bool answered = false;
    std::uint64_t finished = 0, completed = 0;
    // Both conditions are needed. The row count is 0 until the answer arrives, so comparing counts
    // alone would end the loop at once; rows that finish before the answer are already counted.
    while (!answered || finished < rows) {
      const std::string_view frame = host_.next();
      if (frame.starts_with(R"({"type":"answer")")) {
        // The comma is part of the match, so id 5 does not match a frame with id 57.
        if (frame.find(fmt::format(R"("id":{},)", id)) == std::string_view::npos) continue;
        if (frame.find(R"("ok":false)") != std::string_view::npos)
          throw std::runtime_error("refused: " + std::string(frame.substr(0, 400)));
        answered = true;
        // Each transferId in the answer is one queued row: an answer with three of them makes the
        // loop wait for three final states.
        for (std::size_t at = frame.find(R"("transferId":")"); at != std::string_view::npos;
             at = frame.find(R"("transferId":")", at + 1))
          ++rows;
        continue;
      }
      if (frame.find(R"("event":"StateChanged")") == std::string_view::npos) continue;
      // These four states end a row, and other state changes are ignored. Skipped, Failed and
      // Cancelled rows count as finished but not as completed.
      for (const char* state : {"Completed", "Skipped", "Failed", "Cancelled"}) {
        if (frame.find(fmt::format(R"("state":"{}")", state)) != std::string_view::npos) {
          ++finished;
          if (state == std::string_view("Completed")) ++completed;
        }
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = qv::test::process_cpu_seconds(host_.pid()) - cpu0;
    // The rate is bytes over 1048576 over wall seconds, so 104857600 bytes in 4 seconds print as
    // 25.0 MiB/s.
    std::printf("%-28s %7.2f s wall  %6.2f s CPU  %7.1f MiB/s  %llu of %llu rows completed\n", label, wall, cpu,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / wall, static_cast<unsigned long long>(completed),
                static_cast<unsigned long long>(rows));
    std::fflush(stdout);
    // The line is printed and flushed before this check, so the timings stay visible even when the
    // run ends in an error.
    if (completed != rows) throw std::runtime_error(fmt::format("{} rows did not complete", rows - completed));
  }

  const std::string& account() const { return account_; }

 private:
  // Sends one command under a fresh id and returns the answer to that id.
  std::string call(const char* command, const std::string& args) {
    const std::uint64_t id = next_id_++;
    host_.invoke(id, command, args);
    return host_.answer(id);
  }

  qv::test::HostClient host_;
  std::string account_;
  // Shared by call and measure, so no two commands of a run carry the same id.
  std::uint64_t next_id_ = 1;
};

}  // namespace

// Exits with 2 for a wrong argument count, 1 for a failure and 0 on success.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: qv_bench_queue HOST_BINARY SERVER_JSON BUCKET SOURCE_DIR DOWNLOAD_DIR HOME_DIR\n");
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto server = qv::json::parse(text);
    if (!server) throw std::runtime_error("the server description is not JSON");
    const std::string bucket = argv[3];
    const stdfs::path source = argv[4], downloads = argv[5];
    std::uint64_t bytes = 0;
    // The iterator does not descend into subfolders, so the source is expected to be a flat folder
    // of files.
    for (const auto& entry : stdfs::directory_iterator(source)) bytes += entry.file_size();

    Bench bench(argv[1], argv[6]);
    bench.add_account(*server);
    const std::string up_grant = bench.grant(source, "fs_pick_upload_folder");
    std::string up;
    qv::json::Writer u(up);
    u.begin_object().member("accountContextId", bench.account()).member("bucket", bucket).member("keyPrefix", "queue/");
    u.key("sources").begin_array().string(up_grant).end_array();
    u.member("onConflict", "Overwrite").member("overwriteConfirmed", true).end_object();
    bench.measure("upload quorvane queue", "transfers_enqueue_upload", up, bytes);
    // Just the exact value 1 stops here; any other value lets the download run too.
    if (const char* only = std::getenv("QV_BENCH_UPLOAD_ONLY"); only && std::string_view(only) == "1") return 0;

    const std::string down_grant = bench.grant(downloads, "fs_pick_download_dir");
    std::string down;
    qv::json::Writer d(down);
    d.begin_object().member("accountContextId", bench.account()).member("bucket", bucket);
    // No single keys are named; the prefix alone selects what the upload wrote.
    d.key("keys").begin_array().end_array().key("prefixes").begin_array().string("queue/").end_array();
    d.member("destination", down_grant)
        .member("onConflict", "Overwrite")
        .member("overwriteConfirmed", true)
        .end_object();
    // The rate reuses the source folder's byte count, which fits as long as the prefix holds the
    // same files.
    bench.measure("download quorvane queue", "transfers_enqueue_download", down, bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bench_queue: %s\n", e.what());
    return 1;
  }
  return 0;
}
