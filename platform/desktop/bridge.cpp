/*
 * Parses the page's calls, formats the frames that go back, and carries those frames from any
 * thread to the main loop. Responders and channels keep a weak reference to the PageOutbox and the
 * generation they were made for. Their frames go through push, which refuses a stale generation
 * and otherwise queues the frame and makes sure one idle callback is pending. That callback runs
 * drain, which empties the queue under the lock and delivers the batch after releasing it.
 */
#include "platform/desktop/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv::desktop {

// ---- frames ---------------------------------------------------------------------------------

std::string json_string(std::string_view text) {
  // The default error handler of dump throws on invalid UTF-8, so arbitrary text needs the
  // replacing one.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<CallFrame, FrameError> parse_call_frame(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which the next test refuses
  // together with arrays and plain values.
  nlohmann::json frame = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (frame.is_discarded() || !frame.is_object()) {
    return std::unexpected(FrameError{std::nullopt, "a call frame must be a JSON object"});
  }
  CallFrame out;
  auto id = frame.find("id");
  // Accepts 7 but not 0, -7, 7.0 or "7". Errors up to here carry no id because there is no call to
  // answer; the later ones carry it, so that call can be rejected.
  if (id == frame.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
    return std::unexpected(FrameError{std::nullopt, "a call frame needs a positive integer id"});
  }
  out.id = id->get<std::uint64_t>();
  auto type = frame.find("type");
  auto cmd = frame.find("cmd");
  if (cmd == frame.end() || !cmd->is_string()) {
    return std::unexpected(FrameError{out.id, "a call frame needs a string cmd"});
  }
  out.command = cmd->get<std::string>();
  if (type != frame.end() && *type == "invoke") {
    auto args = frame.find("args");
    if (args == frame.end() || !args->is_string()) {
      return std::unexpected(
          FrameError{out.id, fmt::format("invalid args for command {}: expected JSON text", out.command)});
    }
    // The text is handed on unparsed; only its being a string is checked here.
    out.args_json = args->get<std::string>();
    return out;
  }
  if (type != frame.end() && *type == "raw") {
    auto bytes = frame.find("bytes");
    if (bytes == frame.end() || !bytes->is_string()) {
      return std::unexpected(FrameError{out.id, fmt::format("invalid raw payload for command {}", out.command)});
    }
    const std::string encoded = bytes->get<std::string>();
    gsize size = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &size);
    // The length comes from size rather than a terminator, so zero bytes in the payload survive.
    // The copy has to be made before the buffer is freed.
    out.raw_payload = std::string(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    return out;
  }
  return std::unexpected(FrameError{out.id, "unknown call frame type"});
}

std::string answer_value_frame(std::uint64_t id, std::string_view value_json) {
  // Doubled braces are literal ones to fmt: id 7 with the value true gives
  // {"type":"answer","id":7,"ok":true,"value":true}.
  return fmt::format(R"({{"type":"answer","id":{},"ok":true,"value":{}}})", id, value_json);
}

std::string answer_error_frame(std::uint64_t id, std::string_view error_json) {
  return fmt::format(R"({{"type":"answer","id":{},"ok":false,"error":{}}})", id, error_json);
}

std::string answer_text_error_frame(std::uint64_t id, std::string_view text) {
  return answer_error_frame(id, json_string(text));
}

std::string channel_message_frame(std::uint64_t channel, std::uint64_t index, std::string_view message_json) {
  return fmt::format(R"({{"type":"channel","channel":{},"index":{},"message":{}}})", channel, index, message_json);
}

std::string channel_end_frame(std::uint64_t channel, std::uint64_t index) {
  return fmt::format(R"({{"type":"channel","channel":{},"index":{},"end":true}})", channel, index);
}

// ---- responder and channel ------------------------------------------------------------------

namespace {

// Settles one call: the first of resolve, the two rejections and the destructor sends its frame,
// and the others do nothing. The weak reference keeps a long-running call from holding the outbox
// alive.
class OutboxResponder final : public Responder {
 public:
  OutboxResponder(std::weak_ptr<PageOutbox> outbox, std::uint64_t id, std::uint64_t generation)
      : outbox_(std::move(outbox)), id_(id), generation_(generation) {}

  // A call whose task ended without answering still settles the page's promise.
  ~OutboxResponder() override {
    if (!answered_.load()) answer(answer_text_error_frame(id_, "the command ended without an answer"));
  }

  void resolve(std::string json_text) override { answer(answer_value_frame(id_, json_text)); }
  void reject_json(std::string json_text) override { answer(answer_error_frame(id_, json_text)); }
  void reject_text(std::string text) override { answer(answer_text_error_frame(id_, text)); }

 private:
  void answer(std::string frame) {
    // Reads and sets the flag in one step, so of two threads answering at once only one goes on.
    // The flag stays set even if the outbox is gone or refuses the frame.
    if (answered_.exchange(true)) return;
    if (auto outbox = outbox_.lock()) outbox->push(generation_, std::move(frame));
  }

  std::weak_ptr<PageOutbox> outbox_;
  std::uint64_t id_;
  std::uint64_t generation_;
  std::atomic<bool> answered_{false};
};

class OutboxChannel final : public Channel {
 public:
  OutboxChannel(std::weak_ptr<PageOutbox> outbox, std::uint64_t id, std::uint64_t generation)
      : outbox_(std::move(outbox)), id_(id), generation_(generation) {}

  bool send(std::string json_text) override {
    // The index is taken and the frame queued under one lock, so concurrent senders cannot
    // reorder messages between numbering and queueing.
    std::lock_guard lock(mutex_);
    if (synced_.closed) return false;
    auto outbox = outbox_.lock();
    // A refusal is final, since an outbox never returns to an older generation. Closing here lets
    // later sends stop before they build a frame.
    if (!outbox || !outbox->push(generation_, channel_message_frame(id_, synced_.next_index, json_text))) {
      synced_.closed = true;
      return false;
    }
    ++synced_.next_index;
    return true;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    if (synced_.closed) return;
    synced_.closed = true;
    if (auto outbox = outbox_.lock()) {
      // The end marker takes the next free index: after messages 0, 1 and 2 it carries 3.
      outbox->push(generation_, channel_end_frame(id_, synced_.next_index));
    }
  }

  std::uint64_t id() const override { return id_; }

 private:
  std::weak_ptr<PageOutbox> outbox_;
  std::uint64_t id_;
  std::uint64_t generation_;
  struct Synced {
    std::uint64_t next_index = 0;
    bool closed = false;
  };
  // Held while push takes the outbox's mutex, so the lock order is channel first, then outbox.
  // Code that holds the outbox's mutex must not call send or close.
  std::mutex mutex_;
  Synced synced_;
};

}  // namespace

// ---- outbox ---------------------------------------------------------------------------------

std::shared_ptr<PageOutbox> PageOutbox::create(GMainContext* context, Deliver deliver) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // responders, channels and the idle callback all rely on weak_from_this.
  return std::shared_ptr<PageOutbox>(new PageOutbox(context, std::move(deliver)));
}

PageOutbox::PageOutbox(GMainContext* context, Deliver deliver) : context_(context), deliver_(std::move(deliver)) {}

PageOutbox::~PageOutbox() = default;

// Readable without the mutex. The page may change right after the read, which is why push compares
// again under the lock.
std::uint64_t PageOutbox::generation() const { return generation_.load(); }

void PageOutbox::next_generation() {
  std::lock_guard lock(mutex_);
  // Shares the lock with the comparison and append in push, so no old frame can enter the queue
  // after it is cleared.
  generation_.fetch_add(1);
  synced_.queue.clear();
  // Lets the next page use the same channel numbers for new objects. Old channels stay with their
  // holders and learn of the change at their next send.
  synced_.channels.clear();
}

void PageOutbox::shut() {
  std::lock_guard lock(mutex_);
  synced_.shut = true;
  // Makes existing responders and channels stale; the shut flag also turns away a caller that
  // reads the new number.
  generation_.fetch_add(1);
  synced_.queue.clear();
  synced_.channels.clear();
}

bool PageOutbox::push(std::uint64_t generation, std::string frame) {
  std::lock_guard lock(mutex_);
  if (synced_.shut || generation != generation_.load()) return false;
  synced_.queue.push_back(Queued{generation, std::move(frame)});
  schedule_locked();
  return true;
}

void PageOutbox::schedule_locked() {
  // Three pushes before the callback runs attach one source and arrive as one batch of three.
  if (synced_.scheduled) return;
  synced_.scheduled = true;
  // An idle source on the main context runs after the current dispatch, never inside the
  // caller, so a frame queued from a main-loop callback is not delivered re-entrantly.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where other busy sources could hold frames back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The callback does nothing if the outbox is gone by then. The destroy function frees this heap
  // copy whether or not the callback ever ran.
  auto* self = new std::weak_ptr<PageOutbox>(weak_from_this());
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto outbox = static_cast<std::weak_ptr<PageOutbox>*>(data)->lock()) outbox->drain();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::weak_ptr<PageOutbox>*>(data); });
  g_source_attach(source, context_);
  // The context holds its own reference after attaching; this drops the one from creation.
  g_source_unref(source);
}

void PageOutbox::drain() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mutex_);
    // Reset under the same lock that empties the queue, so a frame pushed during delivery attaches
    // a new source instead of being stranded.
    synced_.scheduled = false;
    const std::uint64_t current = generation_.load();
    batch.reserve(synced_.queue.size());
    for (Queued& q : synced_.queue) {
      if (q.generation == current) batch.push_back(std::move(q.frame));
    }
    synced_.queue.clear();
  }
  // Called without the mutex, which is not recursive: deliver_ may lead to another push on this
  // thread.
  if (!batch.empty() && deliver_) deliver_(std::move(batch));
}

std::unique_ptr<Responder> PageOutbox::responder(std::uint64_t call_id, std::uint64_t generation) {
  return std::make_unique<OutboxResponder>(weak_from_this(), call_id, generation);
}

ChannelPtr PageOutbox::channel(std::uint64_t channel_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (synced_.shut || generation != generation_.load()) return nullptr;
  // The map holds weak references, so finished channels leave entries behind. They are swept once
  // 256 have gathered; live channels stay, so this is not a limit on their number.
  if (synced_.channels.size() >= 256) {
    std::erase_if(synced_.channels, [](const auto& entry) { return entry.second.expired(); });
  }
  auto& slot = synced_.channels[channel_id];
  // A new number and one whose channel has been dropped both give an empty pointer here and lead
  // to a new channel.
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<OutboxChannel>(weak_from_this(), channel_id, generation);
  slot = created;
  return created;
}

}  // namespace qv::desktop
