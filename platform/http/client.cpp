// The awaiting side of a request: starts the transfer on the client's strand, runs the head
// step once the response head is known, then hands body bytes to the sink (or collects them)
// as they arrive, and turns the finished transfer into a Response or a Failure.
#include "platform/http/client.hpp"

#include "platform/http/client_impl.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace qv::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kErrorBodyLimit = 1u << 20;

bool is_success(int status) { return status >= 200 && status <= 299; }

// Removes the transfer from curl when the awaiting coroutine leaves early (cancellation, a
// refused head or a failed sink).
struct AbandonGuard {
  std::shared_ptr<detail::ClientImpl> impl;
  std::shared_ptr<detail::Transfer> transfer;
  bool done = false;
  ~AbandonGuard() {
    if (done) return;
    asio::post(impl->strand, [impl = impl, t = transfer] { impl->abandon(t); });
  }
};

// Counts a send() against its engine for as long as it runs.
struct InFlight {
  std::shared_ptr<detail::ClientImpl> impl;
  ~InFlight() { impl->in_flight.fetch_sub(1, std::memory_order_relaxed); }
};

Failure failure(FailureClass c, std::string message) {
  Failure f;
  f.failure_class = c;
  f.message = std::move(message);
  return f;
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options) {
  const unsigned count = options.max_connections_per_host > 0 ? 1u : std::max(1u, options.engines);
  engines_.reserve(count);
  for (unsigned i = 0; i < count; ++i) engines_.push_back(std::make_shared<detail::ClientImpl>(executor, options));
}

Client::~Client() {
  for (const auto& engine : engines_) asio::post(engine->strand, [impl = engine] { impl->close(); });
}

std::size_t Client::connections_opened() const {
  std::size_t n = 0;
  for (const auto& engine : engines_) n += engine->opened.load(std::memory_order_relaxed);
  return n;
}

asio::awaitable<Result> Client::send(Request request) {
  std::shared_ptr<detail::ClientImpl> impl = engines_.front();
  for (const auto& engine : engines_) {
    if (engine->in_flight.load(std::memory_order_relaxed) < impl->in_flight.load(std::memory_order_relaxed)) {
      impl = engine;
    }
  }
  impl->in_flight.fetch_add(1, std::memory_order_relaxed);
  const InFlight counted{impl};
  auto prepared = impl->prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  std::shared_ptr<detail::Transfer> t = std::move(*prepared);
  AbandonGuard guard{impl, t};
  asio::post(impl->strand, [impl, t] { impl->start(t); });

  BodyChunk chunk;
  std::string collected;
  std::uint64_t received = 0;
  bool head_checked = false;
  std::optional<Failure> failure_out;
  for (;;) {
    bool finished = false;
    bool resume = false;
    bool head_ready = false;
    int status = 0;
    Headers head;
    chunk.clear();
    // A streamed body fills a buffer reserved up front: curl's pieces are copied in once and the
    // buffer goes to the sink whole, never regrown on the way.
    if (request.sink && chunk.capacity() < t->buffer_limit) chunk.reserve(t->buffer_limit);
    {
      std::lock_guard lock(t->mutex);
      auto& l = t->locked;
      // A streamed body is taken in pieces of at least the wake size (the end of the body, or
      // a paused transfer's full buffer, whatever it holds): coming back from the sink, the
      // few bytes that arrived meanwhile wait for more instead of becoming a chunk of their own.
      if (l.finished || l.paused || l.buffer.size() >= t->wake_bytes) chunk.swap(l.buffer);
      resume = l.paused;
      l.paused = false;
      finished = l.finished && chunk.empty();
      head_ready = l.head_ready;
      status = l.status;
      if (head_ready && !head_checked && request.on_headers) head = l.headers;
    }
    // The head step runs before anything of the body is handled; body bytes that arrived
    // with the head wait in `chunk` (at most the buffer limit) until it has passed.
    if (head_ready && !head_checked) {
      head_checked = true;
      if (request.on_headers) {
        auto accepted = request.on_headers(status, head);
        if (!accepted) {
          Failure f = failure(FailureClass::Refused, accepted.error());
          f.headers = std::move(head);
          failure_out = std::move(f);
          break;
        }
      }
    }
    if (resume) asio::post(impl->strand, [impl, t] { impl->resume(t); });
    if (finished) break;
    if (chunk.empty()) {
      co_await t->event->wait();
      continue;
    }
    received += chunk.size();
    const bool wanted = is_success(status) || request.accept_any_status;
    if (request.sink && wanted) {
      std::expected<void, std::string> stored;
      auto sinking = request.sink(std::exchange(chunk, BodyChunk()));
      stored = co_await std::move(sinking);
      if (!stored) {
        failure_out = failure(FailureClass::Body, "The response body could not be stored: " + stored.error());
        break;
      }
    } else if (wanted) {
      if (collected.size() + chunk.size() > request.max_memory_body) {
        failure_out = failure(FailureClass::Body, "The response body is larger than allowed.");
        break;
      }
      collected.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    } else if (collected.size() < kErrorBodyLimit) {
      collected.append(reinterpret_cast<const char*>(chunk.data()),
                       std::min(chunk.size(), kErrorBodyLimit - collected.size()));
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
  if (failure_out) {
    failure_out->mid_body = state.head_ready;
    failure_out->status = state.status;
    failure_out->headers = std::move(state.headers);
    failure_out->body_bytes = received;
    co_return std::unexpected(std::move(*failure_out));
  }
  if (state.code != CURLE_OK || state.client_closed) {
    Failure f = detail::failure_from_transfer(state.code, state, t->error_text, request.timeouts.idle);
    f.body_bytes = received;
    if (!is_success(state.status)) f.body = std::move(collected);
    co_return std::unexpected(std::move(f));
  }
  if (!request.accept_any_status && !is_success(state.status)) {
    Failure f = failure(FailureClass::Status, "The server answered with status " + std::to_string(state.status) + ".");
    f.status = state.status;
    f.headers = std::move(state.headers);
    f.body = std::move(collected);
    f.body_bytes = received;
    co_return std::unexpected(std::move(f));
  }
  Response r;
  r.status = state.status;
  r.headers = std::move(state.headers);
  r.body = std::move(collected);
  r.body_bytes = received;
  co_return r;
}

}  // namespace qv::http
