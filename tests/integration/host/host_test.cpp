// Drives the test host over its WebSocket as a page would: starts it with a private data
// directory, reads its announcement line, and checks answers, rejections and answer order.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/transfer/download/download.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/journal/reader.hpp"
#include "core/transfer/journal/records.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "tests/support/server.hpp"
#include "tests/support/update_fixtures.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace stdfs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Finds one name=value word of an announcement line. The search includes the space before the
// name, so "port" cannot match inside a longer name, and the first word of the line is never a
// field. For " port=4100 token=ab" the match is at the space, and 4 + 2 skips " port=" to reach
// the 4. For the last word no space follows, and substr clamps the huge count to the end of the
// line. A missing field gives an empty string, on which std::stoi throws in the callers.
std::string field_of(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

// Without QV_BINARY_DIR the path is relative to the current directory, so the tests then have to
// run from the build directory.
stdfs::path host_binary() {
  const char* binary_dir = std::getenv("QV_BINARY_DIR");
  return stdfs::path(binary_dir ? binary_dir : ".") / "tests/host/qv_test_host";
}

// One running host process, stopped by SIGTERM at the end. With `log`, its standard error goes
// to that file. `binary` is the host's file to start (default: the build's).
class HostProcess {
 public:
  // Forks the host and blocks until it announces itself, so a constructed object either has a
  // filled line or a host that never came up. Tests check the line for emptiness before they take
  // the port and token from it.
  explicit HostProcess(const stdfs::path& home, std::optional<stdfs::path> log = std::nullopt,
                       std::vector<std::string> extra = {}, std::optional<stdfs::path> program = std::nullopt) {
    std::string binary = program.value_or(host_binary()).string();
    std::vector<std::string> words = {binary, "--timeout", "60"};
    words.insert(words.end(), extra.begin(), extra.end());
    // execv wants mutable pointers and a null at the end. The pointers lead into words, which must
    // not be changed from here on.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The first pipe carries the host's standard output to the test, the second gives the host a
    // standard input that the test controls.
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      // Without a log file the host's standard error stays that of the test process, and its log
      // level is left as the environment has it.
      if (log) {
        const int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        ::setenv("QV_LOG", "info", 1);
      }
      ::execv(binary.c_str(), argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the buffered output
      // copied from the test process, which would otherwise run or print twice; 127 is the shell's
      // code for a command that could not be started.
      _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // Kept open for the host's whole life, because the host stops when its standard input ends.
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char buffer[1024];
    // Other output before the announcement is skipped. This process has closed its own write end
    // above, so a host that exits early gives end of file here instead of a wait without end, and
    // line stays empty.
    while (f && std::fgets(buffer, sizeof buffer, f)) {
      std::string l(buffer);
      if (l.starts_with("QV_TEST_HOST ")) {
        line = l.substr(0, l.find('\n'));
        break;
      }
    }
    // The same stream is kept for next_line, since a second one on the pipe would miss whatever
    // this one has already buffered.
    stdout_ = f;
  }
  // Does nothing when stop or close_stdin has already collected the process.
  ~HostProcess() { stop(); }

  // SIGTERM; returns the exit status.
  int stop() {
    // After the process has been collected pid_ is -1, and kill with -1 would signal every process
    // this user may signal.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once waited for, the number may be given to another process, so it must not be signalled
    // again.
    pid_ = -1;
    if (stdout_) std::fclose(stdout_);
    ::close(stdin_);
    // Like a shell, reports a death by signal as 128 plus its number: a host killed outright by
    // SIGTERM gives 143, while one that handles it and leaves normally gives its own code, which
    // the tests expect to be 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Closes the host's standard input; returns the exit status.
  int close_stdin() {
    ::close(stdin_);
    // Marks the descriptor as closed, since its number can be reused by the next file opened.
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes the later stop from the destructor return at once.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The next announcement line: the one of a host started anew in this process (or the next
  // line that starts with `prefix`). Empty when the output ends first.
  std::string next_line(std::string_view prefix = "QV_TEST_HOST ") {
    // Reading goes on where the constructor left off. A program started by exec in the same
    // process inherits the same standard output, so neither the stream nor pid_ changes over a
    // relaunch. The call blocks until a matching line or the end of the output.
    char buffer[1024];
    while (stdout_ && std::fgets(buffer, sizeof buffer, stdout_)) {
      std::string l(buffer);
      if (l.starts_with(prefix)) return l.substr(0, l.find('\n'));
    }
    return {};
  }

  // Lets a test compare the process it started with the one that an announcement or /proc names.
  pid_t pid() const { return pid_; }

  // The announcement without its newline, empty when the host never got that far. It is public and
  // writable because a relaunch brings a new port and token, and the test then stores the new line
  // here.
  std::string line;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

// A blocking WebSocket client on one thread. Frames that a wait for one answer passes over are
// kept in early_ in the order they came, so calls and channels can overlap without losing
// messages. Connection errors come out as exceptions from the constructor, the writes and next.
class Client {
 public:
  // `receive_buffer` (bytes) caps the socket's receive buffer, so frames the client does not
  // read stay with the host instead of in the kernel.
  Client(unsigned short port, const std::string& token, int receive_buffer = 0) : ws_(io_) {
    // The socket is opened by hand because an option can be set only on an open one, and the size
    // is set before connecting because TCP agrees on its window scaling during the connection
    // set-up.
    if (receive_buffer > 0) {
      ws_.next_layer().open(tcp::v4());
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Throws when the host refuses the upgrade, which is how the test with a wrong token sees the
    // refusal.
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
  }

  // The arguments are themselves JSON text and travel as a string inside the frame, so the caller
  // passes "{}" and the writer quotes it. The caller chooses the id, which has to be unique among
  // the calls of this client whose answers are still awaited, as answers are matched by it alone.
  void invoke(std::uint64_t id, std::string_view cmd, std::string_view args) {
    std::string frame;
    qv::json::Writer w(frame);
    w.begin_object().member("type", "invoke").member("id", id).member("cmd", cmd).member("args", args).end_object();
    send_text(frame);
  }
  void send_text(std::string_view frame) {
    ws_.text(true);
    ws_.write(asio::buffer(frame));
  }
  // Frames until the connection ends; the count read.
  std::size_t drain() {
    // The loop ends only by the exception that a closed or broken connection raises. The count
    // goes up after a read has returned, so a frame cut off by the end is not counted.
    std::size_t n = 0;
    try {
      for (;; ++n) {
        beast::flat_buffer buffer;
        ws_.read(buffer);
      }
    } catch (const std::exception&) {}
    return n;
  }

  // The next frame from the host, parsed.
  qv::json::Value next() {
    // A new buffer for each frame, as a read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto v = qv::json::parse(beast::buffers_to_string(buffer.data()));
    // A fatal assertion cannot be used in a function that returns a value, so a frame that does
    // not parse is recorded as a failure and an empty value goes back to the caller.
    EXPECT_TRUE(v.has_value());
    return v ? *v : qv::json::Value();
  }

  // The answer of `id`, returned as (ok, value text): one already read while waiting for
  // another call's (calls in flight together answer in any order), or the next frames until it
  // arrives.
  std::pair<bool, std::string> answer(std::uint64_t id) {
    // The id is looked up only in answers, because the type test comes first; frames of other
    // types need not have one.
    auto is_answer = [id](const qv::json::Value& f) {
      return f.find("type")->as_string() == "answer" && f.find("id")->as_number().to_u64() == id;
    };
    // The result is the JSON text of either field, so tests compare exact bytes and a plain string
    // keeps its quotes: an unknown command gives "command no_such_command not found" with the
    // quotation marks included.
    auto result = [](const qv::json::Value& f) -> std::pair<bool, std::string> {
      const bool ok = f.find("ok")->as_bool();
      return {ok, qv::json::to_text(*f.find(ok ? "value" : "error"))};
    };
    // The answer may have been read during an earlier wait. It is removed once returned, while the
    // other kept frames stay for their own readers.
    if (auto it = std::find_if(early_.begin(), early_.end(), is_answer); it != early_.end()) {
      auto found = result(*it);
      early_.erase(it);
      return found;
    }
    for (;;) {
      qv::json::Value f = next();
      if (is_answer(f)) return result(f);
      // Channel messages and answers to other calls are kept in arrival order, which the index
      // check in channel depends on.
      early_.push_back(std::move(f));
    }
  }

  // The messages of one channel up to its end marker, checking the indices on the way.
  std::vector<std::string> channel(std::uint64_t channel) {
    std::vector<std::string> out;
    std::uint64_t expected = 0;
    // Returns true only for this channel's end marker. The marker takes an index of its own, so a
    // channel with two messages must show 0 and 1 for them and 2 for the end; a lost, repeated or
    // reordered frame breaks the sequence.
    auto take = [&](const qv::json::Value& f) {
      if (f.find("type")->as_string() != "channel" || *f.find("channel")->as_number().to_u64() != channel) return false;
      EXPECT_EQ(*f.find("index")->as_number().to_u64(), expected++);
      if (f.find("end") != nullptr) return true;
      out.push_back(qv::json::to_text(*f.find("message")));
      return false;
    };
    // Kept frames arrived before anything still unread, so they go first. They are not removed, so
    // each channel number should be read once per client.
    for (const auto& f : early_)
      if (take(f)) return out;
    // Frames that belong to something else are dropped here, so collect the answers still of
    // interest before reading a channel.
    for (;;)
      if (take(next())) return out;
  }

  // Frames read but not yet asked for, oldest first. Tests reach into it directly when a channel
  // has no end marker to wait for.
  std::vector<qv::json::Value> early_;

 private:
  // Declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Gives each test its own home directory, so hosts of different tests share neither settings nor
// the lock on the data directory.
class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number separates test runs going on side by side, and the test name separates
    // the tests within one run.
    home_ = stdfs::temp_directory_path() / ("qv-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before its TearDown may have left a directory under the same name.
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
  }
  // Runs after the test body has returned, when its HostProcess objects have already stopped their
  // hosts, so nothing still writes in here.
  void TearDown() override { stdfs::remove_all(home_); }
  stdfs::path home_;
};

}  // namespace

TEST_F(TestHost, AnswersTheApplicationCommandsAndKeepsSettingsAcrossARestart) {
  const stdfs::path settings = home_ / "data" / "com.quorvane.objectbrowse" / "settings.json";
  {
    // The block ends the first host before the file is read, so the comparison sees what a
    // finished run left on disk.
    HostProcess host(home_);
    ASSERT_FALSE(host.line.empty()) << "the host did not announce itself";
    const auto port = static_cast<unsigned short>(std::stoi(field_of(host.line, "port")));
    Client client(port, field_of(host.line, "token"));

    client.invoke(1, "app_info", "{}");
    auto [ok, info] = client.answer(1);
    EXPECT_TRUE(ok);
    EXPECT_NE(info.find(R"("ipcContractVersion":"1.25.0")"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("trayAvailable":false)"), std::string::npos) << info;

    client.invoke(2, "settings_get", "{}");
    EXPECT_EQ(client.answer(2).second,
              R"({"updateCheckEnabled":true,"splitView":{"on":false,"ratio":0.5},"keepRunningInTray":false})");

    // Only splitView is sent; the two other settings must come back unchanged, which shows that an
    // update merges instead of replacing.
    client.invoke(3, "settings_update", R"({"request":{"splitView":{"on":true,"ratio":0.33333}}})");
    auto [updated_ok, updated] = client.answer(3);
    EXPECT_TRUE(updated_ok);
    // The answer carries the ratio as it was sent, 0.33333, while the file below holds four
    // decimals, 0.3333. The restarted host therefore answers 0.3333.
    EXPECT_EQ(updated,
              R"({"updateCheckEnabled":true,"splitView":{"on":true,"ratio":0.33333},"keepRunningInTray":false})");

    client.invoke(4, "no_such_command", "{}");
    EXPECT_EQ(client.answer(4), std::make_pair(false, std::string(R"("command no_such_command not found")")));

    // A failure inside a known command is an object with a kind, unlike the plain strings given
    // for an unknown command or a missing key.
    client.invoke(5, "buckets_list", R"({"request":{"accountContextId":"a"}})");
    auto [unknown_ok, unknown] = client.answer(5);
    EXPECT_FALSE(unknown_ok);
    EXPECT_TRUE(unknown.starts_with(R"({"accountContextId":"a","kind":"UnknownAccountContext")")) << unknown;

    // Even with an empty request, the missing channel is what gets reported.
    client.invoke(6, "objects_list", R"({"request":{}})");
    EXPECT_EQ(client.answer(6).second, R"("command objects_list missing required key onEvent")");
    EXPECT_EQ(host.stop(), 0);
  }
  std::ifstream in(settings);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The exact bytes matter: keys in alphabetical order, two spaces of indent and a newline at the
  // end.
  EXPECT_EQ(bytes,
            "{\n  \"keepRunningInTray\": false,\n  \"splitView\": {\n    \"on\": true,\n    \"ratio\": 0.3333\n  },\n"
            "  \"updateCheckEnabled\": true\n}\n");
  {
    HostProcess again(home_);
    ASSERT_FALSE(again.line.empty());
    Client client(static_cast<unsigned short>(std::stoi(field_of(again.line, "port"))), field_of(again.line, "token"));
    client.invoke(1, "settings_get", "{}");
    EXPECT_EQ(client.answer(1).second,
              R"({"updateCheckEnabled":true,"splitView":{"on":true,"ratio":0.3333},"keepRunningInTray":false})");
    // The second host is ended by the other route, so both SIGTERM and the end of standard input
    // are seen to give 0.
    EXPECT_EQ(again.close_stdin(), 0) << "closing standard input stops the host";
  }
  std::ifstream reread(settings);
  std::string after((std::istreambuf_iterator<char>(reread)), {});
  EXPECT_EQ(after, bytes) << "a restart that changes nothing rewrites nothing";
}

TEST_F(TestHost, AQuickCallIsAnsweredWhileASlowOneIsStillRunning) {
  HostProcess host(home_);
  ASSERT_FALSE(host.line.empty());
  Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
  // The slow call goes out first, so a host that worked through calls one at a time would answer
  // it first and fail the check below.
  client.invoke(1, "host_sleep", R"({"ms":1500})");
  client.invoke(2, "settings_get", "{}");
  client.invoke(3, "app_info", "{}");
  // Uses next and not answer, because answer sets other frames aside and would hide the order in
  // which they came.
  std::vector<std::uint64_t> order;
  while (order.size() < 3) {
    qv::json::Value f = client.next();
    if (f.find("type")->as_string() == "answer") order.push_back(*f.find("id")->as_number().to_u64());
  }
  // The two quick calls may finish in either order; only the last place is fixed.
  EXPECT_EQ(order.back(), 1u) << "the slow call must be answered last";
}

TEST_F(TestHost, RefusesAWebSocketWithoutTheToken) {
  HostProcess host(home_);
  ASSERT_FALSE(host.line.empty());
  const auto port = static_cast<unsigned short>(std::stoi(field_of(host.line, "port")));
  // The constructor throws from its handshake. A wrong token and an empty one are tried
  // separately, as they could take different paths in the host.
  EXPECT_ANY_THROW(Client(port, "0000"));
  EXPECT_ANY_THROW(Client(port, ""));
}

// A file that does not exist reads as an empty string, so the result can be searched in a polling
// loop before anything has been written.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(TestHost, LogsIgnoredFramesThroughTheRedaction) {
  const stdfs::path log = home_ / "host.log";
  {
    HostProcess host(home_, log);
    ASSERT_FALSE(host.line.empty());
    Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
    // No id: the host ignores the frame and logs its beginning, the secret inside included.
    client.send_text(R"({"type":"invoke","cmd":"accounts_add","args":"{\"request\":{\"secretAccessKey\":\"tiny\"}}"})");
    // This call also works as a barrier: frames arrive in order, so once it is answered the frame
    // before it has reached the host, and the stop below does not cut it off.
    client.invoke(1, "app_info", "{}");
    EXPECT_TRUE(client.answer(1).first);
    EXPECT_EQ(host.stop(), 0);
  }
  // Read only after the host has stopped, so that the log is complete.
  const std::string text = read_all(log);
  EXPECT_NE(text.find("ignored a frame that is not a call"), std::string::npos) << text;
  // The field name stays in the log while its value does not, so a reader can see what was sent
  // without seeing the secret.
  EXPECT_NE(text.find("secretAccessKey"), std::string::npos) << text;
  EXPECT_EQ(text.find("tiny"), std::string::npos) << text;
}

TEST_F(TestHost, DropsAClientThatNeverReadsInsteadOfGrowingWithoutBound) {
  const stdfs::path log = home_ / "host.log";
  // A limit of 64 KiB is far below the total of the answers to come, so a client that does not
  // read must run into it.
  HostProcess host(home_, log, {"--max-queued-bytes", "65536"});
  ASSERT_FALSE(host.line.empty());
  const auto port = static_cast<unsigned short>(std::stoi(field_of(host.line, "port")));
  const std::string token = field_of(host.line, "token");
  constexpr std::uint64_t kCalls = 40000;  // megabytes of answers, far beyond what waits in the kernel
  // The log is the only sign of the closing that can be seen without reading from the socket, and
  // reading would relieve the very queue under test.
  auto warned = [&] {
    return read_all(log).find("closing a session whose client does not read its frames") != std::string::npos;
  };
  {
    // With 16 KiB of receive buffer little of the output fits on this side, and the rest piles up
    // in the host.
    Client greedy(port, token, 16384);
    try {
      for (std::uint64_t id = 1; id <= kCalls; ++id) greedy.invoke(id, "app_info", "{}");
    } catch (const std::exception&) {
      // The host closed the session while the calls were still going out.
    }
    // Read nothing until the host gives up on this client.
    for (int i = 0; i < 900 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above gives up after 900 waits of 100 ms, which is 90 seconds plus the time spent
    // reading the log.
    EXPECT_TRUE(warned());
    // What was already on its way can still be read. Receiving all 40000 answers would mean that
    // the session was never cut.
    EXPECT_LT(greedy.drain(), kCalls) << "the host should have closed the session";
  }
  // The host itself carries on.
  Client next(port, token);
  // A new session with the same token shows that only the greedy connection was closed, not the
  // host or its token.
  next.invoke(1, "app_info", "{}");
  EXPECT_TRUE(next.answer(1).first);
}

// A bucket with one object, made with plain unsigned requests (moto does not check signatures).
void make_bucket(const qv::test::ServerInfo& moto, const std::string& bucket) {
  asio::io_context io;
  // The order matters: the bucket has to exist before an object can be put into it. Each request
  // uses a connection of its own.
  for (const std::string& target : {"/" + bucket, "/" + bucket + "/one.txt"}) {
    beast::tcp_stream stream(io);
    tcp::resolver resolver(io);
    stream.connect(resolver.resolve(moto.host, std::to_string(moto.port)));
    beast::http::request<beast::http::string_body> req{beast::http::verb::put, target, 11};
    req.set(beast::http::field::host, moto.host + ":" + std::to_string(moto.port));
    // The object gets one byte; the request that creates the bucket has no body.
    req.body() = target.ends_with(".txt") ? "x" : "";
    // Sets the content length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    beast::http::write(stream, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    // A fatal assertion in a helper leaves only the helper: the calling test records the failure
    // but carries on.
    ASSERT_EQ(res.result_int(), 200) << target << ": " << res.body();
  }
}

TEST_F(TestHost, ListingChannelsCloseWithTheEndMarkerAfterTheirLastMessage) {
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  const std::string bucket = qv::test::unique_name("host-end");
  make_bucket(moto, bucket);
  HostProcess host(home_);
  ASSERT_FALSE(host.line.empty());
  Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
  // The account points at the local server by its URL, with the bucket in the path rather than in
  // the host name, since a bucket subdomain of a loopback address would not resolve.
  client.invoke(
      1, "accounts_add",
      R"({"request":{"source":"AccessKey","displayName":"moto","region":"us-east-1","credentials":{"accessKeyId":")" +
          moto.access_key + R"(","secretAccessKey":")" + moto.secret_key + R"("},"endpoint":{"url":")" + moto.endpoint +
          R"(","forcePathStyle":true}}})");
  auto [added_ok, added] = client.answer(1);
  ASSERT_TRUE(added_ok) << added;
  auto parsed = qv::json::parse(added);
  // The host makes up the id, so every later request has to take it from this answer.
  const std::string id = parsed->find("accountContextId")->as_string();
  client.invoke(2, "accounts_connect", R"({"request":{"accountContextId":")" + id + R"("}})");
  ASSERT_TRUE(client.answer(2).first);

  const std::string list = R"({"request":{"accountContextId":")" + id + R"(","bucket":")";
  // Each round takes a new call id and channel number, 3 and 10, then 4 and 11, then 5 and 12, so
  // a late frame of one round cannot count for another.
  for (std::uint64_t round = 0; round < 3; ++round) {
    const std::uint64_t ch = 10 + round;
    client.invoke(3 + round, "objects_list",
                  list + bucket + R"(","prefix":""},"onEvent":{"$channel":)" + std::to_string(ch) + "}}");
    // Channel messages that overtake this answer are kept in early_, where channel finds them.
    ASSERT_TRUE(client.answer(3 + round).first);
    auto messages = client.channel(ch);
    // The one object fits on one page, so the sequence is a page, then Done, then the end marker,
    // which is not among the returned messages.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(R"({"event":"Page")")) << messages[0];
    EXPECT_TRUE(messages[1].starts_with(R"({"event":"Done")")) << messages[1];
  }
  // The bucket name with "-gone" appended was never created. The call itself still succeeds; the
  // failure comes as a channel message, and the end marker has to follow it just as after a good
  // listing.
  client.invoke(9, "objects_list_deleted", list + bucket + R"(-gone","prefix":""},"onEvent":{"$channel":20}})");
  ASSERT_TRUE(client.answer(9).first);
  auto failed = client.channel(20);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with(R"({"event":"Failed")")) << failed[0];
}

// Local files through the real dispatcher: scripted dialogs answer the pickers, drags arrive as
// the window reports them, and the page's drop channel sees Hover, Cancelled and Dropped.
TEST_F(TestHost, PicksAndDropsYieldGrantsForTheirDirection) {
  const stdfs::path files = home_ / "files";
  stdfs::create_directories(files / "folder");
  // Five bytes give the size checked below, and the space in the name makes the drop's URI need
  // escaping.
  std::ofstream(files / "a b.txt") << "12345";
  // The host reports resolved paths, so the expected text has to be resolved too in case the
  // temporary directory is reached through a link.
  const std::string file = stdfs::canonical(files / "a b.txt").string();
  const std::string folder = stdfs::canonical(files / "folder").string();
  HostProcess host(home_);
  ASSERT_FALSE(host.line.empty());
  Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));

  // Scripts what the next picker returns. Its answer is awaited first, so that the script is in
  // place before the picker opens.
  client.invoke(1, "host_pick", R"({"paths":[)" + qv::json::to_quoted(file) + "]}");
  client.answer(1);
  client.invoke(2, "fs_pick_upload_files", "{}");
  auto [picked_ok, picked] = client.answer(2);
  EXPECT_TRUE(picked_ok);
  EXPECT_NE(picked.find(R"("path":)" + qv::json::to_quoted(file) + R"(,"isDir":false,"size":5,"access":"Read"})"),
            std::string::npos)
      << picked;
  // Hands a file to the folder picker, so the refusal comes from the command's own check and not
  // from the dialog.
  client.invoke(3, "host_pick", R"({"paths":[)" + qv::json::to_quoted(file) + "]}");
  client.answer(3);
  client.invoke(4, "fs_pick_sync_folder", "{}");
  EXPECT_EQ(client.answer(4),
            std::make_pair(
                false, std::string(
                           R"({"field":"folder","kind":"InvalidInput","message":"A sync folder must be a folder."})")));
  client.invoke(5, "fs_pick_download_dir", "{}");  // nothing scripted: cancelled
  // A cancelled dialog is a success with null, not an error.
  EXPECT_EQ(client.answer(5), std::make_pair(true, std::string("null")));

  client.invoke(6, "fs_subscribe_drops", R"({"onEvent":{"$channel":5}})");
  EXPECT_EQ(client.answer(6), std::make_pair(true, std::string("null")));
  // Four entries: the file with its space as %20, the folder, a web address and a file that does
  // not exist. The first two become grants and the last two make up the "rejected":2 checked
  // below.
  const std::string uris = "file://" + std::string(file).replace(file.find(' '), 1, "%20") + "\r\nfile://" + folder +
                           "\r\nhttps://example.com/page\r\nfile://" + (files / "gone").string() + "\r\n";
  client.invoke(7, "host_drag", R"({"event":"enter"})");
  client.invoke(8, "host_drag", R"({"event":"leave"})");
  client.invoke(9, "host_drag", R"({"event":"enter"})");
  client.invoke(10, "host_drag", R"({"event":"drop","uris":)" + qv::json::to_quoted(uris) + "}");
  std::vector<std::string> messages;
  int answers = 0;
  // Answers and drop messages are mixed on one connection in no fixed order, so the loop waits
  // until both counts are reached.
  while (messages.size() < 4 || answers < 4) {
    qv::json::Value f = client.next();
    if (f.find("type")->as_string() == "answer") {
      ++answers;
    } else if (f.find("type")->as_string() == "channel" && f.find("message")) {
      messages.push_back(qv::json::to_text(*f.find("message")));
    }
  }
  // The loop may read on while answers are missing, so an extra message would show here as a
  // fifth.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], R"({"event":"Hover"})");
  EXPECT_EQ(messages[1], R"({"event":"Cancelled"})");
  EXPECT_EQ(messages[2], R"({"event":"Hover"})");
  const std::string& dropped = messages[3];
  EXPECT_TRUE(dropped.starts_with(R"({"event":"Dropped","grants":[{"grantId":"grt-)")) << dropped;
  EXPECT_NE(dropped.find(R"("path":)" + qv::json::to_quoted(file) + R"(,"isDir":false,"size":5,"access":"Read"})"),
            std::string::npos)
      << dropped;
  // A folder has no size, so null stands there, while the file above gives 5. Both grants allow
  // reading only.
  EXPECT_NE(dropped.find(R"("path":)" + qv::json::to_quoted(folder) +
                         R"(,"isDir":true,"size":null,"access":"Read"}],"rejected":2})"),
            std::string::npos)
      << dropped;
  EXPECT_EQ(host.stop(), 0);
}

// Sync jobs through the real dispatcher: a folder granted by the scripted picker, each refusal
// of a create in its order, list, subscribe, update with its reset, run now, the log query and
// removal.
TEST_F(TestHost, SyncJobCommandsRefuseInOrderAndKeepTheirFiles) {
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  const stdfs::path data = home_ / "data" / "com.quorvane.objectbrowse";
  // The jobs file has to be in place before the host starts, since the test expects them in the
  // host's list.
  stdfs::create_directories(data);
  // 49 saved jobs of another account whose folders are gone.
  {
    std::string jobs;
    // With 49 jobs there is room for exactly one more below the limit of 50, so a single create
    // brings the test to the edge.
    for (int i = 0; i < 49; ++i) {
      jobs += fmt::format(
          R"({}{{"jobId":"sync-old{}","accountContextId":"other","bucket":"b","prefix":"p{}/",)"
          R"("folder":"/nonexistent/f{}","direction":"Upload","intervalSecs":3600,"enabled":false,"createdAt":1}})",
          i == 0 ? "" : ",", i, i, i);
    }
    std::ofstream(data / "sync-jobs.json") << R"({"version":1,"jobs":[)" << jobs << "]}";
  }
  const stdfs::path folder_a = home_ / "Sync A";
  const stdfs::path folder_b = home_ / "Sync B";
  stdfs::create_directories(folder_a);
  stdfs::create_directories(folder_b);

  HostProcess host(home_);
  ASSERT_FALSE(host.line.empty());
  Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
  client.invoke(
      1, "accounts_add",
      R"({"request":{"source":"AccessKey","displayName":"moto","region":"us-east-1","credentials":{"accessKeyId":")" +
          moto.access_key + R"(","secretAccessKey":")" + moto.secret_key + R"("},"endpoint":{"url":")" + moto.endpoint +
          R"(","forcePathStyle":true}}})");
  auto [added_ok, added] = client.answer(1);
  ASSERT_TRUE(added_ok) << added;
  const std::string account = qv::json::parse(added)->find("accountContextId")->as_string();

  // Uses two call ids, the given one and the next: 2 and 3 for the first folder, 4 and 5 for the
  // second. The scripted pick has to be answered before the picker is opened.
  auto grant = [&](std::uint64_t id, const stdfs::path& folder) {
    client.invoke(id, "host_pick", R"({"paths":[)" + qv::json::to_quoted(folder.string()) + "]}");
    EXPECT_TRUE(client.answer(id).first);
    client.invoke(id + 1, "fs_pick_sync_folder", "{}");
    auto [ok, picked] = client.answer(id + 1);
    EXPECT_TRUE(ok) << picked;
    return qv::json::parse(picked)->find("grantId")->as_string();
  };
  const std::string grant_a = grant(2, folder_a);
  const std::string grant_b = grant(4, folder_b);

  // Creates a job and returns the answer whether it succeeds or fails, so refusals can be compared
  // as text. Direction and enabled are fixed; the other values are the ones the checks below vary.
  auto create = [&](std::uint64_t id, const std::string& acc, const std::string& bucket, const std::string& prefix,
                    const std::string& folder, int interval) {
    std::string req;
    qv::json::Writer w(req);
    w.begin_object().key("request").begin_object().member("accountContextId", acc).member("bucket", bucket);
    w.member("prefix", prefix).member("folder", folder).member("direction", "TwoWay");
    w.member("intervalSecs", static_cast<std::int64_t>(interval)).member("enabled", true).end_object().end_object();
    client.invoke(id, "sync_jobs_create", req);
    return client.answer(id);
  };
  // Each refusal comes before the later ones the same request would also meet.
  EXPECT_EQ(
      create(10, "nope", "", "a\nb", "g-none", 59).second,
      R"({"field":"intervalSecs","kind":"InvalidInput","message":"Sync runs at most once every 60 seconds and at least once every 86400 seconds (1 minute to 24 hours)."})");
  // The interval of 60 is the lowest allowed, so the request now gets past the first check and
  // fails on the empty bucket. Each following call mends one more value, which shows the order:
  // interval, bucket, prefix, account, grant.
  EXPECT_EQ(create(11, "nope", "", "a\nb", "g-none", 60).second,
            R"({"field":"bucket","kind":"InvalidInput","message":"A bucket name is required."})");
  // The interval of 86400 is the highest allowed and passes as well, so the line feed in the
  // prefix is the first thing wrong.
  EXPECT_EQ(
      create(12, "nope", "bucket", "a\nb", "g-none", 86400).second,
      R"({"field":"prefix","kind":"InvalidInput","message":"Must not contain NUL, carriage return or line feed characters."})");
  auto unknown = create(13, "nope", "bucket", "p/", "g-none", 300);
  EXPECT_TRUE(unknown.second.starts_with(R"({"accountContextId":"nope","kind":"UnknownAccountContext")"))
      << unknown.second;
  // The account is real here, so only the unknown grant is left to refuse.
  EXPECT_EQ(
      create(14, account, "bucket", "p/", "g-none", 300).second,
      R"({"key":"g-none","kind":"PathRejected","message":"That location was not chosen by the user. Pick the file or folder again.","reason":"OutsideGrant"})");
  auto [created_ok, created] = create(15, account, "bucket", "p/", grant_a, 300);
  ASSERT_TRUE(created_ok) << created;
  const std::string job = qv::json::parse(created)->find("jobId")->as_string();
  // The creation time cannot be known beforehand, so it is copied out of the answer itself:
  // "createdAt": with its quotes and colon is 12 characters long, and a present-day time in
  // milliseconds has 13 digits. Everything around it is compared exactly.
  EXPECT_TRUE(created.ends_with(
      R"("intervalSecs":300,"enabled":true,"createdAt":)" + created.substr(created.find("\"createdAt\":") + 12, 13) +
      R"(,"status":{"jobId":")" + job +
      R"(","state":"Idle","waitingReason":null,"lastRunStartedAt":null,"lastRunFinishedAt":null,"lastSuccessAt":null,"nextRunAt":null,"pending":0,"inFlight":0,"failedFiles":0,"conflicts":0,"lastError":null}})"))
      << created;
  EXPECT_NE(created.find(R"("folderPath":)" + qv::json::to_quoted(stdfs::canonical(folder_a).string())),
            std::string::npos);
  // 50 jobs now: an overlapping create meets the overlap first, another the cap.
  auto overlap = create(16, account, "bucket", "q/", grant_a, 300);
  // The prefix q/ is free, so the folder that the first job already uses is the only overlap.
  EXPECT_NE(overlap.second.find("Another sync job already covers that folder"), std::string::npos) << overlap.second;
  // The other way round: the folder is free, but p/deeper/ lies inside the p/ of the existing job.
  auto prefix_overlap = create(17, account, "bucket", "p/deeper/", grant_b, 300);
  EXPECT_NE(prefix_overlap.second.find("Another sync job already covers that location in the bucket"),
            std::string::npos);
  // Neither the folder nor the prefix overlaps with a job now, so the limit is what remains.
  EXPECT_EQ(
      create(18, account, "bucket", "z/", grant_b, 300).second,
      R"({"field":"jobs","kind":"InvalidInput","message":"You can have at most 50 sync jobs. Remove one first."})");

  client.invoke(20, "sync_jobs_list", "{}");
  auto [listed_ok, listed] = client.answer(20);
  ASSERT_TRUE(listed_ok);
  auto list = qv::json::parse(listed);
  ASSERT_EQ(list->as_array().size(), 50u);
  // A new job goes to the end of the list, after the saved ones.
  EXPECT_EQ(list->as_array().back().find("jobId")->as_string(), job);

  // The subscription stays open for the rest of the test; the wait for the first run further down
  // listens on this channel.
  client.invoke(21, "sync_subscribe", R"({"onEvent":{"$channel":30}})");
  // The answer already holds the present status of each job, so a page need not wait for the first
  // change.
  auto [subscribed_ok, statuses] = client.answer(21);
  ASSERT_TRUE(subscribed_ok);
  EXPECT_EQ(qv::json::parse(statuses)->as_array().size(), 50u);

  // The job's state folder as a few runs would leave it.
  const stdfs::path state = data / "sync" / job;
  stdfs::create_directories(state);
  std::ofstream(state / "baseline.json") << "{}";
  std::ofstream(state / "retry.json") << R"({"version":1})";
  std::ofstream(state / "identity.json") << R"({"version":1,"confirmedAccountId":null})";
  {
    // The inner block closes the file, so all five entries are written out before the host is
    // asked for them.
    std::ofstream log(state / "log.jsonl");
    for (int seq = 1; seq <= 5; ++seq)
      log << fmt::format(R"({{"seq":{},"at":1,"jobId":"{}","level":"Info","kind":"Skipped"}})", seq, job) << "\n";
  }
  // The request is given as an array in field order instead of an object: the job id, null for the
  // bucket, then the new prefix.
  client.invoke(22, "sync_jobs_update", R"({"request":[")" + job + R"(",null,"q/"]})");
  auto [updated_ok, updated] = client.answer(22);
  ASSERT_TRUE(updated_ok) << updated;
  EXPECT_NE(updated.find(R"("prefix":"q/")"), std::string::npos);
  // What was remembered about the old prefix no longer applies after the change, so the baseline
  // and the retries go, while the identity and the log are kept.
  EXPECT_FALSE(stdfs::exists(state / "baseline.json"));
  EXPECT_FALSE(stdfs::exists(state / "retry.json"));
  EXPECT_TRUE(stdfs::exists(state / "identity.json"));
  EXPECT_TRUE(stdfs::exists(state / "log.jsonl"));
  // Both the job and the bucket name are wrong; the error has to name the job, which shows that it
  // is looked up first.
  client.invoke(23, "sync_jobs_update", R"({"request":{"jobId":"sync-gone","bucket":"bad..name"}})");
  EXPECT_EQ(
      client.answer(23).second,
      R"({"field":"jobId","kind":"InvalidInput","message":"Sync job sync-gone no longer exists. Reload the sync list."})");

  client.invoke(24, "sync_jobs_run_now", R"({"request":[")" + job + R"("]})");
  EXPECT_EQ(client.answer(24), std::make_pair(true, std::string("null")));

  // The log, newest first, a page at a time; the limit is checked before the job.
  client.invoke(25, "sync_log_get", R"({"request":{"jobId":"sync-gone","limit":501}})");
  // The job does not exist either, so this error shows that the limit is checked first. The
  // highest limit allowed is 500.
  EXPECT_EQ(client.answer(25).second,
            R"({"field":"limit","kind":"InvalidInput","message":"At most 500 log entries at a time."})");
  client.invoke(26, "sync_log_get", R"({"request":{"jobId":")" + job + R"(","limit":0}})");
  EXPECT_EQ(client.answer(26).second,
            R"({"field":"limit","kind":"InvalidInput","message":"Ask for at least one log entry."})");
  // beforeSeq leaves out the entry it names: of the entries 1 to 5, a limit of 2 before 5 gives 4
  // and then 3.
  client.invoke(27, "sync_log_get", R"({"request":{"jobId":")" + job + R"(","beforeSeq":5,"limit":2}})");
  auto [page_ok, page] = client.answer(27);
  ASSERT_TRUE(page_ok) << page;
  auto entries = qv::json::parse(page);
  ASSERT_EQ(entries->as_array().size(), 2u);
  EXPECT_EQ(*entries->as_array()[0].find("seq")->as_number().to_u64(), 4u);
  EXPECT_EQ(*entries->as_array()[1].find("seq")->as_number().to_u64(), 3u);
  // The file holds only five fields per entry; the answer fills in the missing ones as null.
  EXPECT_TRUE(page.starts_with(
      R"([{"seq":4,"at":1,"jobId":")" + job +
      R"(","level":"Info","kind":"Skipped","path":null,"conflictPath":null,"bytes":null,"attempt":null,"nextRetryAt":null,"error":null,"counts":null})"))
      << page;

  // The first tick (5 to 6 s after the start) runs the job: its status reaches the channel.
  bool heard = false;
  // Status messages may have been set aside while earlier answers were awaited. They are taken
  // over first, leaving early_ empty, and only then are new frames read.
  std::vector<qv::json::Value> seen = std::exchange(client.early_, {});
  // The bound keeps a host that sends other frames without end from holding the test forever.
  for (std::size_t frames = 0; frames < 5000 && !heard; ++frames) {
    qv::json::Value f = frames < seen.size() ? seen[frames] : client.next();
    if (f.find("type")->as_string() != "channel") continue;
    const std::string message = qv::json::to_text(*f.find("message"));
    // A message that the scan is under way is not enough: the test waits until this job reports
    // any other state.
    if (message.find(R"("event":"StatusChanged","jobId":")" + job + "\"") != std::string::npos &&
        message.find(R"("state":"Scanning")") == std::string::npos)
      heard = true;
  }
  EXPECT_TRUE(heard);

  // Removal deletes the state folder without following the links inside it.
  const stdfs::path outside = home_ / "outside";
  stdfs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // The link leads out of the state folder. A removal that followed it would delete keep.txt as
  // well, which is checked below.
  stdfs::create_directory_symlink(outside, state / "link");
  client.invoke(28, "sync_jobs_remove", R"({"request":{"jobId":")" + job + R"("}})");
  EXPECT_EQ(client.answer(28), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(stdfs::exists(state));
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
  client.invoke(29, "sync_jobs_run_now", R"({"request":{"jobId":")" + job + R"("}})");
  EXPECT_EQ(client.answer(29).second, R"({"field":"jobId","kind":"InvalidInput","message":"Sync job )" + job +
                                          R"( no longer exists. Reload the sync list."})");
  // This id is refused for its form, with a message other than the one for a job that is gone,
  // because ids become folder names and "../x" would lead out of the sync folder.
  client.invoke(31, "sync_jobs_remove", R"({"request":{"jobId":"../x"}})");
  EXPECT_EQ(client.answer(31).second,
            R"({"field":"jobId","kind":"InvalidInput","message":"That is not a sync job this build can read."})");
  client.invoke(32, "sync_jobs_list", "{}");
  // Only the 49 jobs saved at the beginning are left.
  EXPECT_EQ(qv::json::parse(client.answer(32).second)->as_array().size(), 49u);
  EXPECT_EQ(host.stop(), 0);
}

namespace {

// Waits, on inotify, until `done()` holds: re-checked whenever one of `watched` (files or
// folders) changes. False when it still does not hold after 60 seconds.
bool wait_for_change(const std::vector<stdfs::path>& watched, const std::function<bool()>& done) {
  // The descriptor does not block, which the loop that empties it depends on.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  // The watches are set before the first check. A change that falls between a check and the wait
  // is then already queued and wakes poll at once, where the other order could miss it and sleep
  // until the deadline.
  for (const auto& p : watched)
    (void)::inotify_add_watch(fd, p.c_str(), IN_MODIFY | IN_DELETE | IN_CREATE | IN_MOVED_FROM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = done();
  while (!held) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // Waits only for the time that is left, so many unrelated events cannot stretch the 60
    // seconds.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue, since unread events would make poll return at once each time. What they
      // say does not matter, because done looks at the files itself.
      while (::read(fd, events, sizeof events) > 0) {}
    }
    // Checked again even when poll timed out, so a change at the last moment still counts.
    held = done();
  }
  ::close(fd);
  return held;
}

}  // namespace

// Journals an earlier run left in the data folder are swept when the host starts, as when the
// program starts: a retired download loses its partial file and its journal; a retired upload
// whose account is saved but not connected (no account is connected at start-up) keeps its
// journal and says why, with the kind the account answers for a connection never made.
TEST_F(TestHost, TheStartUpSweepActsOnJournalsLeftByAnEarlierRun) {
  namespace transfer = qv::core::transfer;
  const qv::test::ServerInfo& moto = qv::test::server("moto");
  const stdfs::path data = home_ / "data" / "com.quorvane.objectbrowse";
  std::string account;
  // The host runs with HOME set to this directory, so it finds the profile here and not the one of
  // the user running the tests.
  stdfs::create_directories(home_ / ".aws");
  std::ofstream(home_ / ".aws" / "credentials")
      << "[moto]\naws_access_key_id = " << moto.access_key << "\naws_secret_access_key = " << moto.secret_key << "\n";
  {
    // The first host serves only to save an account. Its id is needed for the journal headers, so
    // it has to run before they are written.
    HostProcess host(home_);
    ASSERT_FALSE(host.line.empty());
    Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
    // A profile account: saved with the account list, so the next start loads it.
    client.invoke(1, "accounts_add",
                  R"({"request":{"source":"Profile","displayName":"moto","profileName":"moto","region":"us-east-1",)"
                  R"("endpoint":{"url":")" +
                      moto.endpoint + R"(","forcePathStyle":true}}})");
    auto [added_ok, added] = client.answer(1);
    ASSERT_TRUE(added_ok) << added;
    account = qv::json::parse(added)->find("accountContextId")->as_string();
    // Has to end before the second host starts, because the data directory admits only one at a
    // time.
    EXPECT_EQ(host.stop(), 0);
  }

  const stdfs::path journals = data / "transfers";
  const stdfs::path downloads = home_ / "Downloads";
  stdfs::create_directories(journals);
  stdfs::create_directories(downloads);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The file name is derived from the header, so every field has to be set before the call. Writes
  // the header, one part record and, beside it, a half-written temporary file as an interrupted
  // save would leave.
  auto write = [&](const transfer::JournalHeader& h) {
    const stdfs::path p = journals / transfer::journal_digest(h);
    std::ofstream(p, std::ios::binary) << *transfer::serialize_journal_header(h) << R"({"part":1,"bytes":5})"
                                       << "\n";
    std::ofstream(transfer::journal_tmp_path(p), std::ios::binary) << "half";
    return p;
  };
  transfer::JournalHeader download;
  download.direction = transfer::TransferDirection::Download;
  download.account_context_id = account;
  download.bucket = "photos";
  download.key = "big.iso";
  download.local_path = (downloads / "big.iso").string();
  download.total_bytes = 40 * 1024 * 1024;
  download.part_size = 8 * 1024 * 1024;
  // Thirty days in milliseconds are 2,592,000,000, more than a 32-bit int holds, hence the LL.
  // This age is what makes the sweep treat the journal as retired.
  download.created_at = now_ms - 30LL * 86'400'000;
  const stdfs::path download_journal = write(download);
  // The name of the partial file depends on the header as well as the target, so it is asked for
  // and not written out here.
  const stdfs::path partial = *transfer::partial_download_path(downloads / "big.iso", download);
  std::ofstream(partial, std::ios::binary) << "some bytes of an earlier run";

  // Copied from the download, so the account, the sizes and the old creation time are the same and
  // this journal is retired too.
  transfer::JournalHeader upload = download;
  upload.direction = transfer::TransferDirection::Upload;
  upload.key = "backup.tar";
  upload.local_path = (home_ / "backup.tar").string();
  upload.upload_id = "an-abandoned-upload";
  const stdfs::path upload_journal = write(upload);

  const stdfs::path log = home_ / "host.log";
  HostProcess host(home_, log);
  ASSERT_FALSE(host.line.empty());
  constexpr std::string_view kKept = "cannot abort an abandoned multipart upload yet; its account is not available";
  // The announcement does not mean that the sweep is done, so the test waits for all three
  // effects. The log can be watched because the child process creates it before it starts the
  // host.
  const bool swept = wait_for_change({journals, downloads, log}, [&] {
    return !stdfs::exists(partial) && !stdfs::exists(download_journal) &&
           read_all(log).find(kKept) != std::string::npos;
  });
  const std::string text = read_all(log);
  ASSERT_TRUE(swept) << text;
  // The temporary file beside the journal has to go with it.
  EXPECT_FALSE(stdfs::exists(transfer::journal_tmp_path(download_journal)));
  EXPECT_TRUE(stdfs::exists(upload_journal));
  // Cuts the one message out of the log, from its first word to the end of its line, so that the
  // error kind is looked for there and not anywhere in the log.
  const std::string line = text.substr(text.find(kKept), text.find('\n', text.find(kKept)) - text.find(kKept));
  EXPECT_NE(line.find("ExpiredToken"), std::string::npos) << line;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHost, InstallsAnUpdateAndRelaunchesThroughTheCommands) {
  namespace fx = qv::test::update;
  fx::TempDir dir;
  fx::Server server(dir.path);  // its CA reaches the host through SSL_CERT_FILE
  fx::Key key = fx::make_key(dir.path);
  const stdfs::path app_dir = home_ / "app";
  stdfs::create_directories(app_dir);
  const stdfs::path program = app_dir / "quorvane";
  fx::write_file(program, "old program");
  ::chmod(program.c_str(), 0751);

  // 3 << 20 is 3145728 bytes, the length the Started message has to report below.
  std::string package(3 << 20, '\0');
  // The bytes repeat only every 256 positions, so pieces put together in the wrong place by any
  // other distance would show in the comparison.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13);
  fx::write_file(dir.path / "pkg.bin", package);
  const nlohmann::json manifest = {
      {"version", "99.0.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.base() + "/pkg"},
          {"signature", fx::sign(key, dir.path, package, "timestamp:1\tfile:Quorvane_99.0.0_amd64")}}}}}};
  fx::write_file(dir.path / "latest.json", manifest.dump());
  // There are two signatures: the one in the manifest covers the package, and this one covers the
  // exact text of the manifest. The file has to hold the same dump that is signed here.
  fx::write_file(dir.path / "latest.json.sig", fx::sign(key, dir.path, manifest.dump(), "manifest"));
  server.routes({{"/latest.json", {{"body_file", (dir.path / "latest.json").string()}}},
                 {"/latest.json.sig", {{"body_file", (dir.path / "latest.json.sig").string()}}},
                 {"/pkg", {{"body_file", (dir.path / "pkg.bin").string()}}}});

  const stdfs::path log = home_ / "host.log";
  HostProcess host(home_, log,
                   {"--update-endpoint", server.base() + "/latest.json", "--update-key", key.text(), "--update-program",
                    program.string()});
  ASSERT_FALSE(host.line.empty()) << read_all(log);
  // The client throws when the host goes away; catching it here puts the host's log into the
  // failure message.
  try {
    Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
    // Before any installation the relaunch is refused with an answer, unlike the later one, which
    // is taken and never answered.
    client.invoke(1, "updates_relaunch", "{}");
    EXPECT_EQ(
        client.answer(1),
        std::make_pair(
            false,
            std::string(
                R"({"field":"update","kind":"InvalidInput","message":"No installed update is waiting. Install an update first."})")));
    client.invoke(2, "updates_check", "{}");
    auto [checked_ok, checked] = client.answer(2);
    EXPECT_TRUE(checked_ok) << checked;
    EXPECT_NE(checked.find(R"("state":"Available")"), std::string::npos) << checked;

    // Two installations at once, as from a page reloaded mid-way: each ends with its own
    // answer and messages, and the program is the whole package.
    client.invoke(3, "updates_install", R"({"request":{"version":"99.0.0"},"onEvent":{"$channel":7}})");
    client.invoke(4, "updates_install", R"({"request":{"version":"99.0.0"},"onEvent":{"$channel":8}})");
    EXPECT_EQ(client.answer(3), std::make_pair(true, std::string("null"))) << read_all(log);
    EXPECT_EQ(client.answer(4), std::make_pair(true, std::string("null"))) << read_all(log);
    // The messages went out before their call's answer; an installation's channel stays open.
    for (std::uint64_t channel : {7u, 8u}) {
      std::vector<std::string> messages;
      // Goes through the kept frames by hand, as channel would wait for an end marker that does
      // not come. All messages are here already, because the two waits for answers set them aside.
      for (const auto& f : client.early_) {
        if (f.find("type")->as_string() == "channel" && *f.find("channel")->as_number().to_u64() == channel)
          messages.push_back(qv::json::to_text(*f.find("message")));
      }
      // Started, at least one message in between, then Verified and Installing. How many come in
      // between is left open.
      ASSERT_GE(messages.size(), 4u);
      EXPECT_EQ(messages.front(), R"({"event":"Started","contentLength":3145728})");
      EXPECT_EQ(messages[messages.size() - 2], R"({"event":"Verified"})");
      EXPECT_EQ(messages.back(), R"({"event":"Installing"})");
    }
    // Both installations replaced the same file, and it must hold one whole package and not a
    // mixture of two writes.
    EXPECT_EQ(fx::read_file(program), package);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The mode given to the old
    // program above has to carry over to the new one.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(app_dir), {}), 1) << "no update file left";

    // The manifest still offers 99.0.0, so asking for another version counts as a changed offer
    // and is refused before anything is installed.
    client.invoke(5, "updates_install", R"({"request":{"version":"98.0.0"},"onEvent":{"$channel":9}})");
    EXPECT_EQ(
        client.answer(5).second,
        R"({"kind":"UpdateVerificationFailed","message":"The update offered has changed since it was checked. Check again."})");

    // Taken: no answer; the host stops, releases the data directory and starts anew.
    client.invoke(6, "updates_relaunch", "{}");
    // The relaunched host writes to the same pipe, so its announcement is the next one in the
    // stream. Waiting for it also shows that it got hold of the data directory.
    const std::string again = host.next_line();
    ASSERT_FALSE(again.empty()) << read_all(log);
    EXPECT_NE(again, host.line);
    // The old connection ends without one more frame.
    EXPECT_EQ(client.drain(), 0u) << "the relaunch is never answered";
    host.line = again;
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << read_all(log);
  }
  const std::string text = read_all(log);
  EXPECT_NE(text.find("an update relaunch was requested"), std::string::npos) << text;
  EXPECT_NE(text.find("released the instance lock for a relaunch"), std::string::npos) << text;

  // The host started anew holds the data directory again and has no installed update waiting.
  Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
  // Had the waiting update been carried over, this would be taken without an answer and the host
  // would start anew once more.
  client.invoke(1, "updates_relaunch", "{}");
  EXPECT_FALSE(client.answer(1).first);
  client.invoke(2, "app_info", "{}");
  EXPECT_TRUE(client.answer(2).first);
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(TestHost, ARelaunchOverItsOwnFileStartsTheInstalledImageWhichTakesTheLock) {
  // The host's own file is the program an installation replaces: the relaunch must start the
  // installed file from the path the host was started from. The new image is a small program
  // that claims the data directory as every start does and says whether it holds it.
  namespace fx = qv::test::update;
  fx::TempDir dir;
  fx::Server server(dir.path);
  fx::Key key = fx::make_key(dir.path);
  const stdfs::path app_dir = home_ / "app";
  stdfs::create_directories(app_dir);
  const stdfs::path program = app_dir / "qv_test_host";
  std::error_code linked;
  stdfs::create_hard_link(host_binary(), program, linked);  // the install renames over it: the build's file stays
  // A hard link needs both paths on one file system; where that fails, a copy does the same job.
  if (linked) stdfs::copy_file(host_binary(), program);
  // Two steps up from tests/host/qv_test_host is the tests folder of the build, from which the
  // path leads down to the new image.
  const stdfs::path image = host_binary().parent_path().parent_path() / "integration/host/qv_test_new_image";
  const std::string package = read_all(image);
  // An image that was not built reads as empty and is reported here, not later as an odd
  // installation failure.
  ASSERT_FALSE(package.empty()) << image;
  const nlohmann::json manifest = {
      {"version", "99.0.0"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", server.base() + "/pkg"},
          {"signature", fx::sign_file(key, image, "timestamp:1\tfile:Quorvane_99.0.0_amd64")}}}}}};
  fx::write_file(dir.path / "latest.json", manifest.dump());
  fx::write_file(dir.path / "latest.json.sig", fx::sign(key, dir.path, manifest.dump(), "manifest"));
  server.routes({{"/latest.json", {{"body_file", (dir.path / "latest.json").string()}}},
                 {"/latest.json.sig", {{"body_file", (dir.path / "latest.json.sig").string()}}},
                 {"/pkg", {{"body_file", image.string()}}}});

  const stdfs::path log = home_ / "host.log";
  // The program is given twice: as the file an update replaces and as the one this host is started
  // from.
  HostProcess host(home_, log,
                   {"--update-endpoint", server.base() + "/latest.json", "--update-key", key.text(), "--update-program",
                    program.string()},
                   program);
  ASSERT_FALSE(host.line.empty()) << read_all(log);
  std::string started;
  try {
    Client client(static_cast<unsigned short>(std::stoi(field_of(host.line, "port"))), field_of(host.line, "token"));
    client.invoke(1, "updates_install", R"({"request":{"version":"99.0.0"},"onEvent":{"$channel":7}})");
    ASSERT_EQ(client.answer(1), std::make_pair(true, std::string("null"))) << read_all(log);
    // The file is already the new image while the old host still runs: a rename puts a new file
    // under the name, and the running process keeps the old one.
    ASSERT_EQ(read_all(program), package);
    client.invoke(2, "updates_relaunch", "{}");
    // The new image announces itself with a word of its own, so the host's usual announcement
    // cannot be taken for it.
    started = host.next_line("QV_TEST_IMAGE ");
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << read_all(log);
  }
  // The same process number shows that the image took the place of the host inside its process,
  // and the claimed lock shows that the host let go of it beforehand.
  ASSERT_EQ(started, "QV_TEST_IMAGE lock=claimed pid=" + std::to_string(host.pid())) << read_all(log);
  // The process runs the installed file, under the program's own name.
  std::error_code ec;
  // For a file that has been replaced or removed, Linux adds a note to this link, so equality also
  // shows that the running file is the one now at that path.
  EXPECT_EQ(stdfs::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe", ec), program) << ec.message();
  // The new image holds the data directory: a host started on it now is refused.
  HostProcess second(home_);
  // The refused host leaves without announcing itself, so the constructor returns at the end of
  // its output.
  EXPECT_TRUE(second.line.empty());
  // The process has ended by itself; stop only collects its exit status, which is 3 and not the 0
  // of an ordinary stop.
  EXPECT_EQ(second.stop(), 3) << "a second host is refused the data directory";
  // The new image still has the standard input of the first host, so closing it ends the image
  // too.
  EXPECT_EQ(host.close_stdin(), 0);
  const std::string text = read_all(log);
  EXPECT_NE(text.find("released the instance lock for a relaunch"), std::string::npos) << text;
  EXPECT_EQ(text.find("could not start the program anew"), std::string::npos) << text;
}
