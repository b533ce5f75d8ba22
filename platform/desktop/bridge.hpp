#pragma once
// The backend half of the page IPC (IPC.md): reading the page's call frames, writing answer and
// channel frames, and the outbox that hands frames to one page on the main loop.
//
// Every frame for the page goes through one PageOutbox. Responders and channels may be used from
// any thread; they queue frames under the outbox's lock and wake the main loop once per batch.
// The main loop then hands the whole batch to the page in one call, in queue order. A page
// generation number tells pages apart: it changes whenever the page that made the calls is gone
// (a new document committed, the web process ended, the window closed), and frames of an older
// generation are dropped instead of reaching the next page.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/ipc.hpp"

namespace qv::desktop {

// ---- frames ---------------------------------------------------------------------------------

struct CallFrame {
  std::uint64_t id = 0;
  std::string command;
  std::optional<std::string> args_json;    // "invoke"
  std::optional<std::string> raw_payload;  // "raw", decoded from base64
};

struct FrameError {
  std::optional<std::uint64_t> id;  // present when the frame named a usable call id
  std::string reason;
};

// Reads one page frame. Refuses anything but an object of type "invoke" (with a string "args"
// holding a JSON object's text) or "raw" (with base64 "bytes"), a positive integer "id" and a
// string "cmd".
std::expected<CallFrame, FrameError> parse_call_frame(std::string_view text);

// The JSON texts passed in are inserted as they are and must be valid JSON.
std::string answer_value_frame(std::uint64_t id, std::string_view value_json);
std::string answer_error_frame(std::uint64_t id, std::string_view error_json);
std::string answer_text_error_frame(std::uint64_t id, std::string_view text);
std::string channel_message_frame(std::uint64_t channel, std::uint64_t index, std::string_view message_json);
std::string channel_end_frame(std::uint64_t channel, std::uint64_t index);

// A JSON string literal for any text (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// ---- outbox ---------------------------------------------------------------------------------

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  // Called on the main loop with the frames of one batch, oldest first; all of the current
  // generation.
  using Deliver = std::function<void(std::vector<std::string> frames)>;

  // `context` is the main loop's context (not owned; must outlive the outbox's scheduled work,
  // which holds only a weak reference to the outbox).
  static std::shared_ptr<PageOutbox> create(GMainContext* context, Deliver deliver);
  ~PageOutbox();

  // The current page generation. Thread-safe.
  std::uint64_t generation() const;
  // The page is gone: later frames of the older generation are refused, queued ones dropped,
  // its channels report "not delivered". Thread-safe.
  void next_generation();
  // No page will come again (window closed): like next_generation, and every later push fails.
  void shut();

  // Queues one frame for the page of `generation`. False, queueing nothing, when that page is
  // gone. Thread-safe.
  bool push(std::uint64_t generation, std::string frame);

  // A responder for call `call_id` made by the page of `generation`.
  std::unique_ptr<Responder> responder(std::uint64_t call_id, std::uint64_t generation);
  // The channel `channel_id` of the page of `generation`; the same object for repeated
  // requests. Null when that page is gone.
  ChannelPtr channel(std::uint64_t channel_id, std::uint64_t generation);

 private:
  PageOutbox(GMainContext* context, Deliver deliver);
  void schedule_locked();
  void drain();

  GMainContext* context_;
  Deliver deliver_;
  std::atomic<std::uint64_t> generation_{1};

  struct Queued {
    std::uint64_t generation;
    std::string frame;
  };
  struct Synced {
    std::deque<Queued> queue;
    bool scheduled = false;
    bool shut = false;
    std::map<std::uint64_t, std::weak_ptr<Channel>> channels;  // of the current generation
  };
  mutable std::mutex mutex_;
  Synced synced_;
};

}  // namespace qv::desktop
