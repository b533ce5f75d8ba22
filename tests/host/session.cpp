/*
 * Carries calls and their results over one WebSocket. The read loop turns each text frame into an
 * InvokeCall for the handler; answers and channel messages come back from whatever thread produces
 * them, pass through queue_frame into a bounded outbox, and are written one at a time on the
 * connection's executor. Responders and channels hold the session weakly, so a command that
 * outlasts its client finds it gone and its result is dropped. A channel locks its own mutex
 * before the session's; code under the session's mutex must not call into a channel's send or
 * close.
 */
#include "tests/host/session.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "shell/commands/dispatcher.hpp"

namespace qv::test_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

class Session;

// Numbers the messages of one channel from 0, so the client can check their order. The session's
// registry owns it strongly while it points back weakly, which avoids an ownership cycle.
class SessionChannel final : public qv::desktop::Channel {
 public:
  SessionChannel(std::weak_ptr<Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
  bool send(std::string json_text) override;
  void close() override;
  std::uint64_t id() const override { return id_; }

 private:
  std::weak_ptr<Session> session_;
  const std::uint64_t id_;
  std::mutex mutex_;
  struct Guarded {
    std::uint64_t next_index = 0;
    bool closed = false;
  } guarded_;  // guarded by mutex_
};

// Must be owned by a shared_ptr, as its posted work and write handlers keep it alive through
// shared_from_this. The handler is held by reference and has to outlive the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(websocket::stream<beast::tcp_stream> ws, qv::desktop::InvokeHandler& handler, std::size_t max_queued_bytes)
      : ws_(std::move(ws)), handler_(handler), max_queued_bytes_(max_queued_bytes) {}

  // Queues one frame; false once the socket is gone. Thread-safe; frames go out in the order
  // of the calls. A client that lets more than max_queued_bytes pile up is dropped: its socket
  // is closed and every channel of the session reports "not delivered" from then on.
  bool queue_frame(std::string frame) {
    // The frame being written no longer counts, as write_next has taken it off. With a limit of
    // 4194304 and 4194000 bytes queued, a 400-byte frame makes 4194400 and drops the session; a
    // single frame above the limit does so even on an empty queue.
    std::lock_guard lock(mutex_);
    if (guarded_.gone) return false;
    if (guarded_.queued_bytes + frame.size() > max_queued_bytes_) {
      QV_WARN(kTarget, "closing a session whose client does not read its frames",
              {"queued_bytes", static_cast<std::uint64_t>(guarded_.queued_bytes)});
      drop_locked();
      // Posted because the caller may be on any thread, while the socket belongs to its executor.
      // Closing it makes the pending read in run() fail, which ends the loop.
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      return false;
    }
    guarded_.queued_bytes += frame.size();
    guarded_.outbox.push_back(std::move(frame));
    // The flag keeps a single chain of writes going, since a Beast stream allows one outstanding
    // async_write. A frame queued while the chain runs is picked up by it.
    if (!guarded_.writing) {
      guarded_.writing = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    try {
      for (;;) {
        buffer.clear();
        co_await ws_.async_read(buffer, asio::use_awaitable);
        handle_frame(beast::buffers_to_string(buffer.data()));
      }
    } catch (const std::exception&) {}
    // Reached when a read fails or the client closes; results that arrive later are then refused
    // by queue_frame.
    std::lock_guard lock(mutex_);
    drop_locked();
  }

  // A closed channel's registration goes, so a session's channels do not grow per listing.
  void forget_channel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    guarded_.channels.erase(id);
  }

 private:
  // The caller holds mutex_. The writing flag is left alone, as a write may still be under way;
  // its completion clears the flag.
  void drop_locked() {
    guarded_.gone = true;
    guarded_.outbox.clear();
    guarded_.queued_bytes = 0;
    guarded_.channels.clear();
  }

  void write_next() {
    std::string frame;
    {
      std::lock_guard lock(mutex_);
      if (guarded_.gone || guarded_.outbox.empty()) {
        // Cleared under the same lock that saw the empty outbox, so a frame queued just afterwards
        // starts a new chain instead of being stranded.
        guarded_.writing = false;
        return;
      }
      frame = std::move(guarded_.outbox.front());
      guarded_.outbox.pop_front();
      guarded_.queued_bytes -= frame.size();
    }
    // async_write does not copy the bytes, so the handler's capture holds the text until the write
    // completes.
    auto text = std::make_shared<std::string>(std::move(frame));
    ws_.text(true);
    ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mutex_);
        self->drop_locked();
        self->guarded_.writing = false;
        return;
      }
      self->write_next();
    });
  }

  qv::desktop::ChannelPtr channel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (guarded_.gone) return nullptr;
    // The same id yields the same channel until it is closed, so its numbering continues; opening
    // that id after a close starts again at 0.
    auto& slot = guarded_.channels[id];
    if (!slot) slot = std::make_shared<SessionChannel>(weak_from_this(), id);
    return slot;
  }

  void handle_frame(const std::string& text);

  websocket::stream<beast::tcp_stream> ws_;
  qv::desktop::InvokeHandler& handler_;
  const std::size_t max_queued_bytes_;
  std::mutex mutex_;
  struct Guarded {
    std::deque<std::string> outbox;
    std::size_t queued_bytes = 0;  // the bytes of the frames in outbox
    bool writing = false;
    bool gone = false;
    std::map<std::uint64_t, qv::desktop::ChannelPtr> channels;
  } guarded_;  // guarded by mutex_
};

bool SessionChannel::send(std::string json_text) {
  auto session = session_.lock();
  if (!session) return false;
  // Held until the frame is queued, so that concurrent senders cannot queue index 1 ahead of index
  // 0. The index advances only for a frame that was accepted.
  std::lock_guard lock(mutex_);
  if (guarded_.closed) return false;
  std::string frame;
  qv::json::Writer w(frame);
  w.begin_object().member("type", "channel").member("channel", id_).member("index", guarded_.next_index);
  // Inserted unquoted, so json_text must already be valid JSON.
  w.key("message").raw(json_text);
  w.end_object();
  if (!session->queue_frame(std::move(frame))) return false;
  ++guarded_.next_index;
  return true;
}

void SessionChannel::close() {
  auto session = session_.lock();
  std::lock_guard lock(mutex_);
  if (guarded_.closed) return;
  // Set even when the session is gone, so later sends fail. The end frame carries the next unused
  // index: after messages 0, 1 and 2 it says 3, which tells the client how many to expect.
  guarded_.closed = true;
  if (!session) return;
  std::string frame;
  qv::json::Writer w(frame);
  w.begin_object().member("type", "channel").member("channel", id_).member("index", guarded_.next_index);
  w.member("end", true).end_object();
  session->queue_frame(std::move(frame));
  session->forget_channel(id_);
}

class SessionResponder final : public qv::desktop::Responder {
 public:
  SessionResponder(std::weak_ptr<Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}
  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject_json(std::string json_text) override { answer(false, std::move(json_text)); }
  void reject_text(std::string text) override { answer(false, qv::json::to_quoted(text)); }

 private:
  void answer(bool ok, std::string json_value) {
    // The first answer wins, even between threads; later ones are dropped without an error.
    if (answered_.exchange(true)) return;
    auto session = session_.lock();
    if (!session) return;
    std::string frame;
    qv::json::Writer w(frame);
    w.begin_object().member("type", "answer").member("id", id_).member("ok", ok);
    // For call 7, resolve("null") gives ok true and the value null. The text goes in as it stands,
    // which is why reject_text quotes its message first.
    w.key(ok ? "value" : "error").raw(json_value);
    w.end_object();
    session->queue_frame(std::move(frame));
  }
  std::weak_ptr<Session> session_;
  const std::uint64_t id_;
  std::atomic<bool> answered_{false};
};

void Session::handle_frame(const std::string& text) {
  auto doc = qv::json::parse(text);
  if (!doc) {
    QV_WARN(kTarget, "ignored a frame that is not JSON", {"err", doc.error()});
    return;
  }
  auto obj = qv::json::ObjectReader::open(*doc, "an IPC frame");
  // A document that is not an object puts its error into all three results, so the one test below
  // covers it as well as missing fields.
  auto type = obj ? obj->string("type") : std::expected<std::string, qv::json::Error>(std::unexpected(obj.error()));
  auto id = obj ? obj->u64("id") : std::expected<std::uint64_t, qv::json::Error>(std::unexpected(obj.error()));
  auto cmd = obj ? obj->string("cmd") : std::expected<std::string, qv::json::Error>(std::unexpected(obj.error()));
  if (!type || !id || !cmd || *id == 0 || (*type != "invoke" && *type != "raw")) {
    QV_WARN(kTarget, "ignored a frame that is not a call", {"frame", text.substr(0, 200)});
    return;
  }
  qv::desktop::InvokeCall call;
  call.command = *cmd;
  if (*type == "invoke") {
    auto args = obj->string("args");
    if (!args) {
      QV_WARN(kTarget, "ignored a call without its argument text", {"err", args.error()});
      return;
    }
    call.args_json = std::move(*args);
  } else {
    auto bytes = obj->string("bytes");
    // A raw call without bytes still runs, with an empty payload, unlike an invoke without args.
    call.raw_payload = bytes ? std::move(*bytes) : std::string();
  }
  call.responder = std::make_unique<SessionResponder>(weak_from_this(), *id);
  call.open_channel = [weak = weak_from_this()](std::uint64_t n) -> qv::desktop::ChannelPtr {
    auto self = weak.lock();
    return self ? self->channel(n) : nullptr;
  };
  // A handler that returns false must leave the responder in the call, because it is used here;
  // one that moves it out to answer later has to return true.
  if (!handler_(call)) call.responder->reject_text(qv::shell::not_found_text(call.command));
}

}  // namespace

asio::awaitable<void> serve_session(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req,
                                    qv::desktop::InvokeHandler& handler, std::size_t max_queued_bytes) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // The HTTP side has already read the upgrade request from the stream, so it is passed in rather
  // than awaited again.
  co_await ws.async_accept(req, asio::use_awaitable);
  auto session = std::make_shared<Session>(std::move(ws), handler, max_queued_bytes);
  co_await session->run();
}

}  // namespace qv::test_host
