/*
 * Starts an external command and turns its standard output into credentials. The command text is
 * split into words, the child is spawned with a pipe as its output, and the parent reads from that
 * pipe under a deadline and a size limit. The child is reaped before any result is judged, and
 * only exit status 0 lets the output reach the JSON reader. The collected output buffer is wiped
 * on each return after that point, because it may hold secrets.
 */
#include "platform/aws/credential_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/aws/time_format.hpp"
#include "platform/crypto/digest.hpp"

extern char** environ;

namespace qv::aws {

std::optional<std::vector<std::string>> split_command_line(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur being empty, so that '' or "" yields an empty word instead of vanishing.
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has no promised contents, so it is cleared before the next word
      // starts.
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      // A quoted piece joins the text around it, since only a blank ends a word: a'b c'd gives the
      // one word "ab cd".
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) return std::nullopt;
        if (s[j] == '"') break;
        // Inside double quotes a backslash is special only before these characters; before any
        // other it stays, so "a\b" keeps all three. An escaped line feed drops out altogether.
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '"' || s[j + 1] == '\\' || s[j + 1] == '$' || s[j + 1] == '`' || s[j + 1] == '\n')) {
          if (s[j + 1] != '\n') cur.push_back(s[j + 1]);
          ++j;
        } else {
          cur.push_back(s[j]);
        }
      }
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '\n') cur.push_back(s[i + 1]);
      ++i;
      in_word = true;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::expected<Credentials, std::string> parse_credential_process_output(std::string_view output) {
  using nlohmann::json;
  // With exceptions off, bad JSON comes back as a discarded value, so no parser message that might
  // quote the output is produced.
  json j = json::parse(output.begin(), output.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the credential process did not print a JSON object");
  auto version = j.find("Version");
  // The type test must come before get<int>, which throws on a string; a quoted "1" is refused
  // here.
  if (version == j.end() || !version->is_number_integer() || version->get<int>() != 1)
    return std::unexpected("the credential process output must have \"Version\": 1");
  auto str = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = str("AccessKeyId");
  auto secret = str("SecretAccessKey");
  if (!id || id->empty() || !secret || secret->empty())
    return std::unexpected("the credential process output lacks AccessKeyId or SecretAccessKey");
  Credentials c(std::move(*id), std::move(*secret), str("SessionToken"), std::nullopt, "credential-process");
  // An empty token counts as none, so later code need only test whether a token is present.
  if (c.session_token && c.session_token->empty()) c.session_token.reset();
  if (auto exp = str("Expiration")) {
    auto t = parse_iso8601(*exp);
    if (!t) return std::unexpected("the credential process output has an unreadable Expiration");
    c.expiry = t;
  }
  return c;
}

namespace {

// Owns one descriptor, with -1 for none. A copy would close the same number twice, so an Fd must
// not be copied.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<Credentials, std::string> run_credential_process(std::string_view command,
                                                               std::chrono::milliseconds timeout) {
  auto argv_words = split_command_line(command);
  if (!argv_words) return std::unexpected("credential_process has an unterminated quote");
  if (argv_words->empty()) return std::unexpected("credential_process is empty");

  int pipefd[2];
  // Close-on-exec keeps the original ends out of the child and out of other programs started
  // meanwhile; the dup2 action below gives the child its standard output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected("could not create a pipe for the credential process");
  Fd read_end{pipefd[0]}, write_end{pipefd[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // The pointers lead into argv_words, which must stay alive and unchanged until the spawn has
  // returned.
  for (auto& w : *argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, which is why rc and not errno goes to strerror.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("could not start the credential process: ") + std::strerror(rc));
  ::close(write_end.fd);
  // While the parent held a write end, the read loop could never see end of file. The -1 stops the
  // destructor from closing a number that may by then belong to another file.
  write_end.fd = -1;

  std::string out;
  constexpr std::size_t kLimit = 1u << 20;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false, too_long = false;
  char buf[4096];
  for (;;) {
    // Recomputed each round from a fixed deadline, so output that trickles in does not extend the
    // reading time.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    // Waits at most a second per round: with 2500 ms left, a silent child gives waits of about
    // 1000, 1000 and 500 ms. The cap also keeps the value within int.
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so out can pass the limit by at most one buffer of 4096 bytes.
    if (out.size() > kLimit) {
      too_long = true;
      break;
    }
  }
  if (timed_out || too_long) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the exit status and leaves no zombie; a signal that interrupts the wait only restarts
  // it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  auto wipe = [&] { crypto::secure_zero(out.data(), out.size()); };
  if (timed_out) {
    wipe();
    return std::unexpected("the credential process did not finish in time");
  }
  if (too_long) {
    wipe();
    return std::unexpected("the credential process printed more than 1 MiB");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    wipe();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      return std::unexpected("the credential process could not be run");
    // A child ended by a signal has no exit status and is reported as -1.
    return std::unexpected("the credential process failed (exit status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  // Must come before wipe(), which overwrites the text being parsed.
  auto creds = parse_credential_process_output(out);
  wipe();
  return creds;
}

}  // namespace qv::aws
