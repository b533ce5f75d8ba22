#pragma once
// Transport-independent shapes of one IPC call from the page (see IPC.md beside this file).
// The program's WebKitGTK bridge and the test host's WebSocket both produce InvokeCall values
// and hand them to one InvokeHandler; answers and channel messages go back as JSON text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::desktop {

// A per-call event channel created by the page. Thread-safe: send and close may be called from
// any thread; messages reach the page in the order of the send calls, indexed 0, 1, 2, ...
class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message (JSON text, sent as is). Returns false, and delivers nothing, once the
  // page that created the channel is gone (reload, navigation, closed window or socket) or the
  // channel was closed.
  virtual bool send(std::string json_text) = 0;
  // Sends the end marker; later sends return false. Idempotent.
  virtual void close() = 0;
  // The number the page gave the channel.
  virtual std::uint64_t id() const = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Answers one call exactly once. Thread-safe; a second answer is ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  // Successful answer: a JSON value as text.
  virtual void resolve(std::string json_text) = 0;
  // Rejection: a CoreError object in its IPC form, as JSON text.
  virtual void reject_json(std::string json_text) = 0;
  // Rejection with the framework's plain text (not found, not allowed, bad arguments...).
  virtual void reject_text(std::string text) = 0;
};

struct InvokeCall {
  std::string command;
  // The JSON text of the arguments object; absent when the call carried a raw byte payload.
  std::optional<std::string> args_json;
  // Present instead of args_json for a raw byte payload.
  std::optional<std::string> raw_payload;
  std::unique_ptr<Responder> responder;
  // Resolves the channel the page named {"$channel": N} in its arguments. Returns null when
  // the page that made the call is already gone.
  std::function<ChannelPtr(std::uint64_t channel_id)> open_channel;
};

// Called on the main thread for every call that passed the caller check. Returns true when it
// took the call (moved the call's members into a task); false for an unknown command, after
// which the transport answers "not found" through call.responder itself.
using InvokeHandler = std::function<bool(InvokeCall& call)>;

}  // namespace qv::desktop
