#include "platform/http/client.hpp"

#include "platform/runtime/event.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace qv::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kErrorBodyLimit = 1u << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace detail {

struct ClientImpl;

// One request. Fields marked "strand" are touched only on the client's strand (curl's
// callbacks run there); `locked` is shared with the awaiting coroutine.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::size_t buffer_limit = 1u << 20;
  std::chrono::milliseconds idle{0};
  std::shared_ptr<rt::detail::Event> event = rt::detail::Event::create();

  // Request body (read by curl on the strand).
  RequestBody body;
  FileCloser file;
  std::uint64_t body_pos = 0;

  // strand
  bool in_multi = false;
  int pending_status = 0;
  Headers pending_headers;
  bool head_seen = false;
  bool curl_paused = false;  // the write callback paused the transfer; cleared by resume
  Clock::time_point last_activity = Clock::now();
  std::optional<asio::steady_timer> idle_timer;

  struct Locked {
    std::string buffer;  // body bytes not yet taken by the coroutine
    bool paused = false;
    bool finished = false;
    CURLcode code = CURLE_OK;
    bool head_ready = false;
    int status = 0;
    Headers headers;
    bool idle_expired = false;
    bool client_closed = false;
    std::string body_error;  // the body source failed
  };
  std::mutex mutex;
  Locked locked;

  void wake() { event->set(); }
};

struct ClientImpl : std::enable_shared_from_this<ClientImpl> {
  explicit ClientImpl(asio::any_io_executor ex, ClientOptions opts)
      : strand(asio::make_strand(ex)), timer(strand), options(std::move(opts)) {
    global_init();
    if (!options.ca_file) {
      if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) ca_file = f;
      if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) ca_dir = d;
    } else {
      ca_file = *options.ca_file;
    }
    std::string no_proxy = "127.0.0.1,localhost,::1";
    const char* env = std::getenv("no_proxy");
    if (!env) env = std::getenv("NO_PROXY");
    if (env && *env) no_proxy = std::string(env) + "," + no_proxy;
    no_proxy_list = no_proxy;

    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientImpl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientImpl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
    if (options.max_connections_per_host > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_connections_per_host);
    }
  }

  ~ClientImpl() { close(); }

  struct SocketEntry {
    explicit SocketEntry(const asio::strand<asio::any_io_executor>& s) : descriptor(s) {}
    asio::posix::stream_descriptor descriptor;
    int fd = -1;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool owned = false;  // opened by us (curl's connection) rather than curl's resolver
    bool dead = false;
  };

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ClientOptions options;
  std::string ca_file;
  std::string ca_dir;
  std::string no_proxy_list;
  CURLM* multi = nullptr;
  bool closed = false;  // strand
  std::unordered_map<int, std::shared_ptr<SocketEntry>> sockets;          // strand
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers;     // strand
  std::atomic<std::size_t> opened{0};

  // ---- curl callbacks (strand) ----

  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<ClientImpl*>(userp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto entry = std::make_shared<SocketEntry>(self->strand);
    boost::system::error_code ec;
    entry->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    entry->fd = fd;
    entry->owned = true;
    self->sockets[fd] = entry;
    self->opened.fetch_add(1, std::memory_order_relaxed);
    return fd;
  }

  static int on_close(void* userp, curl_socket_t fd) {
    auto* self = static_cast<ClientImpl*>(userp);
    auto it = self->sockets.find(fd);
    if (it != self->sockets.end()) {
      auto entry = it->second;
      self->sockets.erase(it);
      entry->dead = true;
      boost::system::error_code ec;
      entry->descriptor.cancel(ec);
      (void)entry->descriptor.release();
    }
    return ::close(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ClientImpl*>(userp);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets.end()) return 0;
      auto entry = it->second;
      entry->want = 0;
      if (!entry->owned) {
        // A descriptor of curl's resolver: we only watched it.
        self->sockets.erase(it);
        entry->dead = true;
        boost::system::error_code ec;
        entry->descriptor.cancel(ec);
        (void)entry->descriptor.release();
      }
      return 0;
    }
    std::shared_ptr<SocketEntry> entry;
    if (it == self->sockets.end()) {
      entry = std::make_shared<SocketEntry>(self->strand);
      boost::system::error_code ec;
      entry->descriptor.assign(fd, ec);
      if (ec) return -1;
      entry->fd = fd;
      self->sockets[fd] = entry;
    } else {
      entry = it->second;
    }
    entry->want = what;
    self->arm(entry);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ClientImpl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Never act from inside the callback: curl forbids re-entering socket_action here.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<ClientImpl> weak = self->weak_from_this();
    self->timer.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for readiness in each direction curl asked for; one pending wait per direction.
  void arm(const std::shared_ptr<SocketEntry>& entry) {
    if (entry->dead) return;
    auto self = shared_from_this();
    if ((entry->want & CURL_POLL_IN) && !entry->reading) {
      entry->reading = true;
      entry->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_read,
          [self, entry](boost::system::error_code ec) {
            entry->reading = false;
            if (entry->dead) return;
            if (!ec && (entry->want & CURL_POLL_IN)) self->action(entry->fd, CURL_CSELECT_IN);
            self->arm(entry);
          });
    }
    if ((entry->want & CURL_POLL_OUT) && !entry->writing) {
      entry->writing = true;
      entry->descriptor.async_wait(
          asio::posix::stream_descriptor::wait_write,
          [self, entry](boost::system::error_code ec) {
            entry->writing = false;
            if (entry->dead) return;
            // Uploads: while the socket still takes data, let curl go on writing instead of
            // waiting for the reactor's next edge (which costs a round trip per buffer).
            for (int round = 0; !ec && round < 32 && !entry->dead && (entry->want & CURL_POLL_OUT);
                 ++round) {
              self->action(entry->fd, CURL_CSELECT_OUT);
              if (entry->dead || !(entry->want & CURL_POLL_OUT)) break;
              pollfd p{entry->fd, POLLOUT, 0};
              if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
            }
            if (entry->dead) return;
            self->arm(entry);
          });
    }
  }

  void action(curl_socket_t fd, int events) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      if (raw) finish(raw, code);
    }
  }

  // Takes the transfer out of curl and hands its outcome to the awaiting coroutine.
  void finish(Transfer* t, CURLcode code, bool idle_expired = false, bool client_closed = false) {
    auto it = transfers.find(t);
    if (it == transfers.end()) return;
    auto keep = it->second;
    transfers.erase(it);
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy);
      t->in_multi = false;
    }
    if (t->idle_timer) t->idle_timer->cancel();
    {
      std::lock_guard lock(t->mutex);
      auto& l = t->locked;
      l.finished = true;
      l.code = code;
      l.idle_expired = idle_expired;
      l.client_closed = client_closed;
      if (!l.head_ready && t->head_seen) {
        l.head_ready = true;
        l.status = t->pending_status;
        l.headers = std::move(t->pending_headers);
      }
    }
    t->wake();
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (closed) {
      transfers.emplace(t.get(), t);
      finish(t.get(), CURLE_FAILED_INIT, false, true);
      return;
    }
    transfers.emplace(t.get(), t);
    t->last_activity = Clock::now();
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      finish(t.get(), CURLE_FAILED_INIT);
      return;
    }
    t->in_multi = true;
    if (t->idle.count() > 0) {
      t->idle_timer.emplace(strand);
      arm_idle(t, t->idle);
    }
  }

  void arm_idle(const std::shared_ptr<Transfer>& t, Clock::duration wait) {
    t->idle_timer->expires_after(wait);
    std::weak_ptr<ClientImpl> weak = weak_from_this();
    std::weak_ptr<Transfer> wt = t;
    t->idle_timer->async_wait([weak, wt](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      auto t = wt.lock();
      if (!self || !t || !t->in_multi) return;
      auto now = Clock::now();
      if (t->curl_paused) t->last_activity = now;  // a waiting sink is not an idle peer
      auto since = now - t->last_activity;
      if (since >= t->idle) {
        self->finish(t.get(), CURLE_OPERATION_TIMEDOUT, true);
      } else {
        self->arm_idle(t, t->idle - since);
      }
    });
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi) return;
    t->last_activity = Clock::now();
    t->curl_paused = false;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  void abandon(const std::shared_ptr<Transfer>& t) {
    auto it = transfers.find(t.get());
    if (it == transfers.end()) return;
    transfers.erase(it);
    if (t->in_multi) {
      curl_multi_remove_handle(multi, t->easy);
      t->in_multi = false;
    }
    if (t->idle_timer) t->idle_timer->cancel();
  }

  void close() {
    if (closed || !multi) return;
    std::vector<Transfer*> open;
    for (auto& [raw, t] : transfers) open.push_back(raw);
    for (auto* raw : open) finish(raw, CURLE_FAILED_INIT, false, true);
    closed = true;
    timer.cancel();
    curl_multi_cleanup(multi);  // closes pooled connections through on_close
    multi = nullptr;
    for (auto& [fd, entry] : sockets) {
      entry->dead = true;
      boost::system::error_code ec;
      entry->descriptor.cancel(ec);
      (void)entry->descriptor.release();
    }
    sockets.clear();
  }

  // ---- easy handle callbacks (strand) ----

  static size_t on_header(char* data, size_t size, size_t count, void* userp) {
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
        {
          std::lock_guard lock(t->mutex);
          t->locked.head_ready = true;
          t->locked.status = t->pending_status;
          t->locked.headers = std::move(t->pending_headers);
        }
        t->pending_headers.clear();
        t->wake();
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

  static size_t on_write(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    t->last_activity = Clock::now();
    {
      std::lock_guard lock(t->mutex);
      auto& l = t->locked;
      if (!l.buffer.empty() && l.buffer.size() + n > t->buffer_limit) {
        l.paused = true;
        t->curl_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      l.buffer.append(data, n);
    }
    t->wake();
    return n;
  }

  static size_t on_read(char* buffer, size_t size, size_t count, void* userp) {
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
        ssize_t r = ::pread(t->file.fd, buffer + got, want - got,
                            static_cast<off_t>(t->body.offset() + t->body_pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          std::lock_guard lock(t->mutex);
          t->locked.body_error =
              r == 0 ? "the body file ended before the range did"
                     : std::string("reading the body file failed: ") + std::strerror(errno);
          return CURL_READFUNC_ABORT;
        }
        got += static_cast<std::size_t>(r);
      }
    }
    t->body_pos += want;
    return want;
  }

  static int on_seek(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // ---- building a transfer (caller's thread; the handle is not shared yet) ----

  std::expected<std::shared_ptr<Transfer>, Failure> prepare(const Request& request) {
    // Validate the URL ourselves first: the scheme rule needs the host.
    CURLU* url = curl_url();
    CURLUcode uc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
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
        return std::unexpected(
            construction("Plain HTTP is only allowed to this computer's loopback address."));
      }
    } else if (s != "https") {
      return std::unexpected(construction("Only http and https URLs can be requested."));
    }
    if (!is_token(request.method)) {
      return std::unexpected(construction("The request method is not a valid token."));
    }

    auto t = std::make_shared<Transfer>();
    t->buffer_limit = std::max<std::size_t>(options.buffer_limit, 16 * 1024);
    t->idle = request.timeouts.idle;
    t->body = request.body;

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
        Failure f;
        f.failure_class = FailureClass::Body;
        f.message = std::string("The body file could not be opened: ") + std::strerror(errno);
        return std::unexpected(std::move(f));
      }
      struct stat st {};
      if (::fstat(t->file.fd, &st) != 0 ||
          static_cast<std::uint64_t>(st.st_size) < t->body.offset() + t->body.size()) {
        Failure f;
        f.failure_class = FailureClass::Body;
        f.message = "The body file is shorter than the range to send.";
        return std::unexpected(std::move(f));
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
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientImpl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientImpl::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientImpl::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientImpl::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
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
    bool sends_body = t->body.kind() != RequestBody::Kind::None || m == "PUT" || m == "POST" ||
                      m == "PATCH";
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &ClientImpl::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &ClientImpl::on_seek);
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
};

}  // namespace detail

namespace {

// Removes the transfer from curl when the awaiting coroutine leaves early (cancellation or a
// failed sink).
struct AbandonGuard {
  std::shared_ptr<detail::ClientImpl> impl;
  std::shared_ptr<detail::Transfer> transfer;
  bool done = false;
  ~AbandonGuard() {
    if (done) return;
    asio::post(impl->strand, [impl = impl, t = transfer] { impl->abandon(t); });
  }
};

Failure from_curl(CURLcode code, const detail::Transfer::Locked& l, const char* error_text,
                  std::chrono::milliseconds idle) {
  Failure f;
  f.curl_code = static_cast<int>(code);
  f.mid_body = l.head_ready;
  if (l.head_ready) {
    f.status = l.status;
    f.headers = l.headers;
  }
  std::string detail = error_text && *error_text ? error_text : curl_easy_strerror(code);
  if (l.client_closed) {
    f.failure_class = FailureClass::Dispatch;
    f.curl_code = 0;
    f.message = "The HTTP client was shut down.";
    return f;
  }
  if (!l.body_error.empty()) {
    f.failure_class = FailureClass::Body;
    f.message = l.body_error;
    return f;
  }
  if (l.idle_expired) {
    f.failure_class = FailureClass::Timeout;
    f.message = "No data moved for " + std::to_string(idle.count()) + " ms.";
    return f;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      f.failure_class = FailureClass::Timeout;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      f.failure_class = FailureClass::Construction;
      break;
    default:
      f.failure_class = l.head_ready ? FailureClass::Response : FailureClass::Dispatch;
      break;
  }
  f.message = std::move(detail);
  return f;
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<detail::ClientImpl>(std::move(executor), std::move(options))) {}

Client::~Client() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

std::size_t Client::connections_opened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

asio::awaitable<Result> Client::send(Request request) {
  std::shared_ptr<detail::ClientImpl> impl = impl_;
  std::optional<Result> out;
  auto prepared = impl->prepare(request);
  if (!prepared) {
    out.emplace(std::unexpected(std::move(prepared.error())));
  } else {
    std::shared_ptr<detail::Transfer> t = std::move(*prepared);
    AbandonGuard guard{impl, t};
    asio::post(impl->strand, [impl, t] { impl->start(t); });

    std::string chunk;
    std::string collected;
    std::uint64_t received = 0;
    std::optional<Failure> failure;
    for (;;) {
      bool finished = false;
      bool resume = false;
      int status = 0;
      chunk.clear();
      {
        std::lock_guard lock(t->mutex);
        auto& l = t->locked;
        chunk.swap(l.buffer);
        resume = l.paused;
        l.paused = false;
        finished = l.finished && chunk.empty();
        status = l.status;
      }
      if (resume) asio::post(impl->strand, [impl, t] { impl->resume(t); });
      if (finished) break;
      if (chunk.empty()) {
        co_await t->event->wait();
        continue;
      }
      received += chunk.size();
      bool success_status = status >= 200 && status <= 299;
      if (request.sink && (success_status || request.accept_any_status)) {
        std::expected<void, std::string> stored;
        auto bytes = std::as_bytes(std::span<const char>(chunk.data(), chunk.size()));
        stored = co_await request.sink(bytes);
        if (!stored) {
          Failure f;
          f.failure_class = FailureClass::Body;
          f.message = "The response body could not be stored: " + stored.error();
          failure = std::move(f);
          break;
        }
      } else if (success_status || request.accept_any_status) {
        if (collected.size() + chunk.size() > request.max_memory_body) {
          Failure f;
          f.failure_class = FailureClass::Body;
          f.message = "The response body is larger than allowed.";
          failure = std::move(f);
          break;
        }
        collected += chunk;
      } else if (collected.size() < kErrorBodyLimit) {
        collected.append(chunk, 0, std::min(chunk.size(), kErrorBodyLimit - collected.size()));
      }
    }

    detail::Transfer::Locked state;
    {
      std::lock_guard lock(t->mutex);
      state.finished = t->locked.finished;
      state.code = t->locked.code;
      state.head_ready = t->locked.head_ready;
      state.status = t->locked.status;
      state.headers = t->locked.headers;
      state.idle_expired = t->locked.idle_expired;
      state.client_closed = t->locked.client_closed;
      state.body_error = t->locked.body_error;
    }
    guard.done = state.finished;
    if (failure) {
      failure->mid_body = state.head_ready;
      failure->status = state.status;
      failure->headers = std::move(state.headers);
      failure->body_bytes = received;
      out.emplace(std::unexpected(std::move(*failure)));
    } else if (state.code != CURLE_OK || state.client_closed) {
      Failure f = from_curl(state.code, state, t->error_text, request.timeouts.idle);
      f.body_bytes = received;
      if (!(state.status >= 200 && state.status <= 299)) f.body = std::move(collected);
      out.emplace(std::unexpected(std::move(f)));
    } else if (!request.accept_any_status && !(state.status >= 200 && state.status <= 299)) {
      Failure f;
      f.failure_class = FailureClass::Status;
      f.message = "The server answered with status " + std::to_string(state.status) + ".";
      f.status = state.status;
      f.headers = std::move(state.headers);
      f.body = std::move(collected);
      f.body_bytes = received;
      out.emplace(std::unexpected(std::move(f)));
    } else {
      Response r;
      r.status = state.status;
      r.headers = std::move(state.headers);
      r.body = std::move(collected);
      r.body_bytes = received;
      out.emplace(std::move(r));
    }
  }
  co_return std::move(*out);
}

}  // namespace qv::http
