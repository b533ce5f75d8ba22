#pragma once
// Requests, responses and failures of the HTTP client (client.hpp). Nothing here depends on
// libcurl; callers build a Request, send it, and get a Response or a Failure.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::http {

// Header fields in the order they were sent or received; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (compared without regard to ASCII case), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The body of a request: none, bytes in memory, or a byte range of a file. A body is a
// description, not a stream: copying it is cheap and every send (or resend inside the client,
// e.g. on a reused connection that turned out dead) starts it over from its first byte.
class RequestBody {
 public:
  enum class Kind { None, Memory, File };

  RequestBody() = default;
  static RequestBody from_memory(std::string bytes);
  // Bytes someone else holds as well (a pooled part buffer): the body keeps them alive, unchanged,
  // for as long as any copy of it (or a request sending it) lives.
  static RequestBody from_shared(std::shared_ptr<const std::string> bytes);
  // `length` bytes from `offset`. The file is opened when the request is sent; a file shorter
  // than the range fails the request (FailureClass::Body).
  static RequestBody from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  const std::string& memory() const;  // Kind::Memory only
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t offset() const { return offset_; }

 private:
  Kind kind_ = Kind::None;
  std::shared_ptr<const std::string> memory_;
  std::filesystem::path path_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

// A piece of a response body as the client received it. The sink owns it: it may move the
// buffer on (into a file write, say) instead of copying the bytes; the client fills a buffer of
// its own meanwhile.
using BodyChunk = std::vector<std::byte>;

// Receives a response body chunk by chunk, in order. While the sink's coroutine runs, the
// transfer buffers at most ClientOptions::buffer_limit further bytes and is then paused, so a
// slow sink slows the download instead of filling memory. An error text ends the request with
// FailureClass::Body.
using BodySink = std::function<boost::asio::awaitable<std::expected<void, std::string>>(BodyChunk)>;

// The head step: called once the final response's status and headers are known, before the
// first body byte is handed on or collected, whatever the status. An error text refuses the
// response: the request ends with FailureClass::Refused and nothing of the body is read further
// (the connection is closed, not reused).
using HeadersStep = std::function<std::expected<void, std::string>(int status, const Headers& headers)>;

struct Timeouts {
  // Establishing the connection (TCP and TLS). 0: no limit.
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole attempt, from start to last body byte. 0: no limit.
  std::chrono::milliseconds attempt{0};
  // Longest time in which no byte moves in either direction once connected; the time a slow
  // sink keeps the transfer paused does not count. 0: no limit.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

struct Request {
  std::string method = "GET";
  // Absolute http(s) URL, already percent-encoded, query included. The path is sent exactly
  // as written ("x/../y" is not folded). Plain http is refused except to loopback hosts.
  std::string url;
  // Sent as given. The client adds Host, Content-Length and (when set in ClientOptions)
  // User-Agent; it sends no Accept and no Expect unless they are listed here. A header with
  // an empty value is sent empty.
  Headers headers;
  RequestBody body;
  // When set, the body of a 2xx response goes here (every response's body when
  // accept_any_status is set); otherwise the body is collected into Response::body.
  BodySink sink;
  // When set, runs as soon as the response head has arrived (HeadersStep).
  HeadersStep on_headers;
  // When set, called each time the connection takes request body bytes, with how many bytes
  // of the body it has taken so far in this send (lower again when a resend starts the body
  // over). Runs inside the connection's read, on the client's strand: keep it short and never
  // block.
  std::function<void(std::uint64_t)> on_body_read;
  Timeouts timeouts;
  // False: a response outside 200-299 is a Failure of class Status carrying status, headers
  // and (up to 1 MiB of) body. True: every complete response is a Response.
  bool accept_any_status = false;
  // Largest body collected into memory; a longer one fails the request (class Body).
  std::size_t max_memory_body = 64u << 20;
  // A request the server acts on each time it is received (it makes something new): sent on a
  // connection of its own. A kept connection that the server closes after acting but before
  // answering would otherwise have the request sent again on a new one, unseen by the caller,
  // which then knows of one request where the server received two.
  bool fresh_connection = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;              // empty when the body went to a sink
  std::uint64_t body_bytes = 0;  // body bytes received (whether collected or sunk)

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class FailureClass {
  Construction,  // the request could not be built (bad URL, refused scheme, bad header)
  Timeout,       // connect, attempt or idle time-out
  Dispatch,      // no response: connect, TLS, send or receive failed before the status line
  Response,      // a response arrived but broke off or was unreadable (mid_body tells where)
  Status,        // a complete response with a status outside 200-299
  Body,          // the local body source (file) or the sink failed
  Refused,       // the request's head step refused the response (status, headers are set)
};

std::string_view failure_class_name(FailureClass c);

// Why a request failed. Every field the error classifier may need is here: the class, curl's
// code and text, and what arrived of the response.
struct Failure {
  FailureClass failure_class = FailureClass::Dispatch;
  std::string message;
  int curl_code = 0;      // CURLcode, 0 when the failure was not curl's
  bool mid_body = false;  // the response head had arrived (and maybe part of the body)
  int status = 0;         // 0 when no response head arrived
  Headers headers;
  std::string body;
  std::uint64_t body_bytes = 0;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // curl_code in the "curl" error category (empty when 0).
  std::error_code error_code() const;
};

const std::error_category& curl_category();

using Result = std::expected<Response, Failure>;

}  // namespace qv::http
