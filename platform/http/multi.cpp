// The event glue between curl's multi-socket interface and Asio: curl asks for readiness of
// its sockets and for a timer; Asio waits for them on the client's strand and tells curl.
#include "platform/http/client_impl.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace qv::http::detail {

namespace asio = boost::asio;

namespace {

void global_init() {
  // The once flag is shared by the whole process, so clients constructed on several threads run
  // the global set-up a single time, before their first multi handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ClientImpl::ClientImpl(asio::any_io_executor ex, ClientOptions opts)
    : strand(asio::make_strand(ex)), timer(strand), options(std::move(opts)) {
  global_init();
  // An explicit ca_file option switches off both environment variables, the directory one
  // included.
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
  // curl keeps this raw pointer for its callbacks, so the multi handle must be cleaned up before
  // the object is gone; close() does that from the destructor.
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientImpl::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
  if (options.max_connections_per_host > 0) {
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_connections_per_host);
  }
}

ClientImpl::~ClientImpl() { close(); }

// Creates the socket for curl and registers it with Asio under the same descriptor number.
// CURL_SOCKET_BAD makes curl fail the connection attempt.
curl_socket_t ClientImpl::on_open(void* userp, curlsocktype purpose, curl_sockaddr* address) {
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
  // Marks a socket that stays in the map until on_close, even while curl is not polling it.
  entry->owned = true;
  self->sockets[fd] = entry;
  self->opened.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

// Both curl and the Asio descriptor refer to this number, but it may be closed just once. The
// descriptor therefore releases it first; otherwise its destructor could later close a number the
// system has already given to another socket.
int ClientImpl::on_close(void* userp, curl_socket_t fd) {
  auto* self = static_cast<ClientImpl*>(userp);
  auto it = self->sockets.find(fd);
  if (it != self->sockets.end()) {
    auto entry = it->second;
    self->sockets.erase(it);
    // Wait handlers hold the entry through a shared_ptr and can still run after this; the flag
    // makes them return before they use the descriptor.
    entry->dead = true;
    boost::system::error_code ec;
    entry->descriptor.cancel(ec);
    (void)entry->descriptor.release();
  }
  return ::close(fd);
}

int ClientImpl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<ClientImpl*>(userp);
  auto it = self->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets.end()) return 0;
    auto entry = it->second;
    // An owned socket only loses its interest bits here, since curl may keep the connection in its
    // pool and ask for readiness again later.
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
    // A descriptor that did not come through on_open is watched with `owned` unset, so removal
    // drops the entry without closing the descriptor.
    entry = std::make_shared<SocketEntry>(self->strand);
    boost::system::error_code ec;
    entry->descriptor.assign(fd, ec);
    if (ec) return -1;
    entry->fd = fd;
    self->sockets[fd] = entry;
  } else {
    entry = it->second;
  }
  // curl passes the full set of directions each time, so the old value is replaced, not merged.
  // CURL_POLL_INOUT is the IN and OUT bits together, which lets arm() test each bit alone.
  entry->want = what;
  self->arm(entry);
  return 0;
}

int ClientImpl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<ClientImpl*>(userp);
  // A negative time-out is curl's request to delete the timer.
  if (timeout_ms < 0) {
    self->timer.cancel();
    return 0;
  }
  // Never act from inside the callback: curl forbids re-entering socket_action here.
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  // Setting a new expiry aborts the previous wait, so only the latest timer acts. The weak pointer
  // keeps a pending timer from prolonging the client's life.
  std::weak_ptr<ClientImpl> weak = self->weak_from_this();
  self->timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

// Waits for readiness in each direction curl asked for; one pending wait per direction.
void ClientImpl::arm(const std::shared_ptr<SocketEntry>& entry) {
  if (entry->dead) return;
  auto self = shared_from_this();
  if ((entry->want & CURL_POLL_IN) && !entry->reading) {
    entry->reading = true;
    entry->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self, entry](boost::system::error_code ec) {
                                   // Cleared before action(), because curl may call on_socket from
                                   // within it and that must be able to start a new wait.
                                   entry->reading = false;
                                   if (entry->dead) return;
                                   if (!ec && (entry->want & CURL_POLL_IN)) self->action(entry->fd, CURL_CSELECT_IN);
                                   // A wait reports readiness once, so it is started again as long
                                   // as curl still wants this direction.
                                   self->arm(entry);
                                 });
  }
  if ((entry->want & CURL_POLL_OUT) && !entry->writing) {
    entry->writing = true;
    entry->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write, [self, entry](boost::system::error_code ec) {
          entry->writing = false;
          if (entry->dead) return;
          // Uploads: while the socket still takes data, let curl go on writing instead of
          // waiting for the reactor's next edge (which costs a round trip per buffer).
          for (int round = 0; !ec && round < 32 && !entry->dead && (entry->want & CURL_POLL_OUT); ++round) {
            self->action(entry->fd, CURL_CSELECT_OUT);
            if (entry->dead || !(entry->want & CURL_POLL_OUT)) break;
            pollfd p{entry->fd, POLLOUT, 0};
            // A zero time-out makes this a query that never blocks the strand.
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) break;
          }
          if (entry->dead) return;
          self->arm(entry);
        });
  }
}

// Socket and timer events all enter curl here, so finished transfers are collected after each one.
// Handlers that run after close() stop at the first check, as the multi handle is gone by then.
void ClientImpl::action(curl_socket_t fd, int events) {
  if (closed) return;
  int running = 0;
  curl_multi_socket_action(multi, fd, events, &running);
  collect_finished();
}

void ClientImpl::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    // Copied before finish(), which removes the easy handle and thereby invalidates `msg`.
    CURLcode code = msg->data.result;
    if (raw) finish(raw, code);
  }
}

// Ends a transfer at most once: the map entry is the token, and a second call finds none and
// returns. Completion, idle expiry, shutdown and a failed start all come through here.
void ClientImpl::finish(Transfer* t, CURLcode code, bool idle_expired, bool client_closed) {
  auto it = transfers.find(t);
  if (it == transfers.end()) return;
  // The map may hold the last reference, and `t` is used until the end of the method.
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
    // A head that was seen but not yet published is handed over now, so failure_from_transfer can
    // report its status and choose Response instead of Dispatch.
    if (!l.head_ready && t->head_seen) {
      l.head_ready = true;
      l.status = t->pending_status;
      l.headers = std::move(t->pending_headers);
    }
  }
  t->wake();
}

void ClientImpl::start(const std::shared_ptr<Transfer>& t) {
  if (closed) {
    // finish() ignores transfers that are not in the map, so even one that is refused at once must
    // be entered first.
    transfers.emplace(t.get(), t);
    finish(t.get(), CURLE_FAILED_INIT, false, true);
    return;
  }
  transfers.emplace(t.get(), t);
  t->last_activity = Clock::now();
  // Adding the handle moves no data yet; curl asks for a short time-out through on_timer, and that
  // event starts the transfer.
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

// Activity only updates a timestamp, and the timer re-arms for what remains. With a 60 s limit and
// the last byte at 40 s, the check at 60 s finds 20 s of silence and waits 40 s more, so expiry
// comes at 100 s.
void ClientImpl::arm_idle(const std::shared_ptr<Transfer>& t, Clock::duration wait) {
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

void ClientImpl::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->in_multi) return;
  t->last_activity = Clock::now();
  // Cleared before the call below, because curl may deliver held data during it and the transfer
  // may be paused again; clearing afterwards would erase that.
  t->curl_paused = false;
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

// Drops a transfer without storing a result or waking anyone, unlike finish().
void ClientImpl::abandon(const std::shared_ptr<Transfer>& t) {
  auto it = transfers.find(t.get());
  if (it == transfers.end()) return;
  transfers.erase(it);
  if (t->in_multi) {
    curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
  }
  if (t->idle_timer) t->idle_timer->cancel();
}

void ClientImpl::close() {
  if (closed || !multi) return;
  std::vector<Transfer*> open;
  // finish() erases from `transfers`, so the pointers are copied out before the loop that calls
  // it.
  for (auto& [raw, t] : transfers) open.push_back(raw);
  for (auto* raw : open) finish(raw, CURLE_FAILED_INIT, false, true);
  // Set after the transfers are finished but before the cleanup, so no event can drive the multi
  // handle from here on.
  closed = true;
  timer.cancel();
  curl_multi_cleanup(multi);  // closes pooled connections through on_close
  multi = nullptr;
  // The map must stay filled until the cleanup is over, since on_close looks its sockets up there.
  // Entries left now are just unwatched; their descriptors are not closed.
  for (auto& [fd, entry] : sockets) {
    entry->dead = true;
    boost::system::error_code ec;
    entry->descriptor.cancel(ec);
    (void)entry->descriptor.release();
  }
  sockets.clear();
}

}  // namespace qv::http::detail
