// Building one request's easy handle: checks of the URL, method and headers, the options
// every request gets, the request body source, and the callbacks through which curl hands
// over the response head and body.
#include "platform/http/client_impl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qv::http::detail {

namespace {

// Largest piece curl hands to the write callback. Never above half the client's buffer limit, so
// a chunk given to a sink never exceeds that limit, and a buffer that pauses the transfer already
// holds at least the wake size (the sink gets no small piece but the body's end).
constexpr std::size_t kCurlBuffer = 256 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_loopback_host(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

bool has_crlf(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

Failure construction(std::string message) {
  Failure f;
  f.failure_class = FailureClass::Construction;
  f.message = std::move(message);
  return f;
}

Failure body_failure(std::string message) {
  Failure f;
  f.failure_class = FailureClass::Body;
  f.message = std::move(message);
  return f;
}

// Whether the end of the head wakes the coroutine. A collected body wakes it with each write and
// the end of the transfer wakes it too, so only a streamed body whose first wake could be far
// off needs one here: one larger than the wake size, or of unknown length, whose head step
// should run before that much has arrived. A smaller one comes whole with the end.
bool head_wakes(const Transfer& t, const Headers& headers) {
  if (t.wake_bytes == 0) return false;
  const std::optional<std::string_view> declared = find_header(headers, "content-length");
  if (!declared) return true;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  return ec != std::errc{} || end != declared->data() + declared->size() || length > t.wake_bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx response may come first).
    t->pending_headers.clear();
    t->pending_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->pending_status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    }
    t->head_seen = true;
    return n;
  }
  {
    std::lock_guard lock(t->mutex);
    if (t->locked.head_ready) return n;  // trailers
  }
  if (line.empty()) {
    if (t->pending_status >= 200 || t->pending_status < 100) {
      const bool wake = head_wakes(*t, t->pending_headers);
      {
        std::lock_guard lock(t->mutex);
        t->locked.head_ready = true;
        t->locked.status = t->pending_status;
        t->locked.headers = std::move(t->pending_headers);
      }
      t->pending_headers.clear();
      if (wake) t->wake();
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pending_headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// Body bytes wait in the transfer's buffer for the coroutine; a buffer that would grow past
// the limit pauses the transfer instead (and wakes the coroutine to empty it).
size_t on_write(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  bool wake = false;
  bool pause = false;
  {
    std::lock_guard lock(t->mutex);
    auto& l = t->locked;
    if (!l.buffer.empty() && l.buffer.size() + n > t->buffer_limit) {
      l.paused = true;
      t->curl_paused = true;
      pause = wake = true;
    } else {
      const auto* bytes = reinterpret_cast<const std::byte*>(data);
      l.buffer.insert(l.buffer.end(), bytes, bytes + n);
      wake = l.buffer.size() >= t->wake_bytes;
    }
  }
  if (wake) t->wake();
  return pause ? CURL_WRITEFUNC_PAUSE : n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  t->last_activity = Clock::now();
  std::uint64_t room = static_cast<std::uint64_t>(size) * count;
  std::uint64_t left = t->body.size() - std::min(t->body_pos, t->body.size());
  std::size_t want = static_cast<std::size_t>(std::min(room, left));
  if (want == 0) return 0;
  if (t->body.kind() == RequestBody::Kind::Memory) {
    std::memcpy(buffer, t->body.memory().data() + t->body_pos, want);
  } else {
    std::size_t got = 0;
    while (got < want) {
      ssize_t r =
          ::pread(t->file.fd, buffer + got, want - got, static_cast<off_t>(t->body.offset() + t->body_pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        std::lock_guard lock(t->mutex);
        t->locked.body_error = r == 0 ? "the body file ended before the range did"
                                      : std::string("reading the body file failed: ") + std::strerror(errno);
        return CURL_READFUNC_ABORT;
      }
      got += static_cast<std::size_t>(r);
    }
  }
  t->body_pos += want;
  if (t->on_body_read) t->on_body_read(t->body_pos);
  return want;
}

int on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<std::uint64_t>(offset);
  if (t->on_body_read) t->on_body_read(t->body_pos);
  return CURL_SEEKFUNC_OK;
}

// The scheme rule: https anywhere, plain http only to a loopback host.
std::expected<void, Failure> check_url(const std::string& text) {
  CURLU* url = curl_url();
  CURLUcode uc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (uc != CURLUE_OK) {
    curl_url_cleanup(url);
    return std::unexpected(construction("The request URL could not be parsed."));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? lower(scheme) : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (s == "http") {
    if (!is_loopback_host(h)) {
      return std::unexpected(construction("Plain HTTP is only allowed to this computer's loopback address."));
    }
  } else if (s != "https") {
    return std::unexpected(construction("Only http and https URLs can be requested."));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Transfer>, Failure> ClientImpl::prepare(const Request& request) {
  if (auto ok = check_url(request.url); !ok) return std::unexpected(std::move(ok.error()));
  if (!is_token(request.method)) {
    return std::unexpected(construction("The request method is not a valid token."));
  }

  auto t = std::make_shared<Transfer>();
  t->buffer_limit = std::max<std::size_t>(options.buffer_limit, 16 * 1024);
  if (request.sink) {
    t->wake_bytes = t->buffer_limit / 2;
    t->locked.buffer.reserve(t->buffer_limit);
  }
  t->idle = request.timeouts.idle;
  t->body = request.body;
  t->on_body_read = request.on_body_read;

  bool has_expect = false, has_accept = false, has_agent = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || has_crlf(value)) {
      return std::unexpected(construction("A request header is not valid."));
    }
    std::string n = lower(name);
    if (n == "expect") has_expect = true;
    if (n == "accept") has_accept = true;
    if (n == "user-agent") has_agent = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");

  if (t->body.kind() == RequestBody::Kind::File) {
    t->file.fd = ::open(t->body.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (t->file.fd < 0) {
      return std::unexpected(body_failure(std::string("The body file could not be opened: ") + std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(t->file.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < t->body.offset() + t->body.size()) {
      return std::unexpected(body_failure("The body file is shorter than the range to send."));
    }
  }

  CURL* e = curl_easy_init();
  if (!e) return std::unexpected(construction("The request could not be created."));
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientImpl::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientImpl::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::min(kCurlBuffer, t->buffer_limit / 2)));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl sends a request again, without telling, when a reused connection closes before any
  // answer; on a new connection it reports the failure instead.
  if (request.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
  if (!options.user_agent.empty() && !has_agent) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.attempt.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const std::string& m = request.method;
  bool sends_body = t->body.kind() != RequestBody::Kind::None || m == "PUT" || m == "POST" || m == "PATCH";
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return t;
}

}  // namespace qv::http::detail
