#pragma once
// Inside the HTTP client (client.hpp): one Transfer per request and the ClientImpl that drives
// curl's multi handle from the client's strand. The pieces live in separate files:
// multi.cpp (the event glue between curl and Asio), easy.cpp (building a request's easy handle
// and its callbacks), failure_map.cpp (a finished transfer's outcome as a Failure) and
// client.cpp (the awaiting side: head step, sink, collected body).

#include "platform/http/client.hpp"
#include "platform/runtime/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv::http::detail {

using Clock = std::chrono::steady_clock;

struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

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
  // A streamed body wakes its coroutine once this many bytes wait (or the transfer pauses or
  // ends), so a large body is handed over in few large chunks; 0 wakes it on every write.
  std::size_t wake_bytes = 0;
  std::chrono::milliseconds idle{0};
  std::shared_ptr<rt::detail::Event> event = rt::detail::Event::create();

  // Request body (read by curl on the strand).
  RequestBody body;
  FileCloser file;
  std::uint64_t body_pos = 0;
  std::function<void(std::uint64_t)> on_body_read;  // Request::on_body_read

  // strand
  bool in_multi = false;
  int pending_status = 0;
  Headers pending_headers;
  bool head_seen = false;
  bool curl_paused = false;  // the write callback paused the transfer; cleared by resume
  Clock::time_point last_activity = Clock::now();
  std::optional<boost::asio::steady_timer> idle_timer;

  struct Locked {
    BodyChunk buffer;  // body bytes not yet taken by the coroutine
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
  ClientImpl(boost::asio::any_io_executor ex, ClientOptions opts);
  ~ClientImpl();

  struct SocketEntry {
    explicit SocketEntry(const boost::asio::strand<boost::asio::any_io_executor>& s) : descriptor(s) {}
    boost::asio::posix::stream_descriptor descriptor;
    int fd = -1;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool owned = false;  // opened by us (curl's connection) rather than curl's resolver
    bool dead = false;
  };

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  ClientOptions options;
  std::string ca_file;
  std::string ca_dir;
  std::string no_proxy_list;
  CURLM* multi = nullptr;
  bool closed = false;                                                 // strand
  std::unordered_map<int, std::shared_ptr<SocketEntry>> sockets;       // strand
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers;  // strand
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> in_flight{0};  // send() calls using this engine

  // Event glue (multi.cpp); everything below runs on the strand.
  static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* userp, curl_socket_t fd);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  void arm(const std::shared_ptr<SocketEntry>& entry);
  void action(curl_socket_t fd, int events);
  void collect_finished();
  // Takes the transfer out of curl and hands its outcome to the awaiting coroutine.
  void finish(Transfer* t, CURLcode code, bool idle_expired = false, bool client_closed = false);
  void start(const std::shared_ptr<Transfer>& t);
  void arm_idle(const std::shared_ptr<Transfer>& t, Clock::duration wait);
  void resume(const std::shared_ptr<Transfer>& t);
  void abandon(const std::shared_ptr<Transfer>& t);
  void close();

  // Builds the transfer of one request (easy.cpp). Runs on the caller's thread: the handle is
  // not shared yet.
  std::expected<std::shared_ptr<Transfer>, Failure> prepare(const Request& request);
};

// The Failure of a transfer that curl ended with `code` or that the client ended itself
// (failure_map.cpp).
Failure failure_from_transfer(CURLcode code, const Transfer::Locked& state, const char* error_text,
                              std::chrono::milliseconds idle);

}  // namespace qv::http::detail
