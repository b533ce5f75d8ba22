// The test host: serves the page's assets over HTTP on 127.0.0.1 and carries the page–backend
// IPC protocol over a WebSocket guarded by a random token, driving the real command dispatcher
// and core service. Tests only; never installed. See README.md beside this file.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "core/app/app.hpp"
#include "core/instance/claim.hpp"
#include "core/legal/legal.hpp"
#include "core/redact/logging.hpp"
#include "core/settings/settings.hpp"
#include "platform/desktop/uri_list.hpp"
#include "shell/drag_drop/drag_drop.hpp"
#include "tests/support/picker/scripted_picker.hpp"
#include "platform/desktop/assets.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/config/app_config.hpp"
#include "shell/lib/data_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quorvane_test_host";


struct Options {
  unsigned short port = 0;
  int timeout_secs = 900;
  // Frames queued for a client that does not read are bounded; past this the session is closed.
  std::size_t max_queued_bytes = 4u << 20;
  std::optional<std::filesystem::path> assets_dir;
};

std::string random_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---- the page's files ------------------------------------------------------------------------

class AssetSource {
 public:
  explicit AssetSource(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  struct File {
    std::string body;
    std::string content_type;
    std::span<const std::string_view> script_hashes;
  };

  std::optional<File> get(std::string path) const {
    if (path == "/") path = "/index.html";
    if (dir_) {
      if (path.find("..") != std::string::npos) return std::nullopt;
      std::ifstream in(*dir_ / path.substr(1), std::ios::binary);
      if (!in) return std::nullopt;
      File f;
      f.body.assign(std::istreambuf_iterator<char>(in), {});
      f.content_type = std::string(qv::desktop::content_type_for_path(path));
      return f;
    }
    const qv::desktop::AssetTable table = qv::shell::embedded_assets();
    const qv::desktop::EmbeddedAsset* asset = table.find(path);
    if (asset == nullptr) return std::nullopt;
    auto body = qv::desktop::decompress(*asset);
    if (!body) return std::nullopt;
    return File{std::move(*body), std::string(asset->content_type), table.hashes_for(path)};
  }

 private:
  std::optional<std::filesystem::path> dir_;
};

// ---- one WebSocket session ---------------------------------------------------------------------

class Session;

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(websocket::stream<beast::tcp_stream> ws, qv::desktop::InvokeHandler& handler, std::size_t max_queued_bytes)
      : ws_(std::move(ws)), handler_(handler), max_queued_bytes_(max_queued_bytes) {}

  // Queues one frame; false once the socket is gone. Thread-safe; frames go out in the order
  // of the calls. A client that lets more than max_queued_bytes pile up is dropped: its socket
  // is closed and every channel of the session reports "not delivered" from then on.
  bool queue_frame(std::string frame) {
    std::lock_guard lock(mutex_);
    if (guarded_.gone) return false;
    if (guarded_.queued_bytes + frame.size() > max_queued_bytes_) {
      QV_WARN(kTarget, "closing a session whose client does not read its frames",
              {"queued_bytes", static_cast<std::uint64_t>(guarded_.queued_bytes)});
      drop_locked();
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      return false;
    }
    guarded_.queued_bytes += frame.size();
    guarded_.outbox.push_back(std::move(frame));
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
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    drop_locked();
  }

  // A closed channel's registration goes, so a session's channels do not grow per listing.
  void forget_channel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    guarded_.channels.erase(id);
  }

 private:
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
        guarded_.writing = false;
        return;
      }
      frame = std::move(guarded_.outbox.front());
      guarded_.outbox.pop_front();
      guarded_.queued_bytes -= frame.size();
    }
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
  std::lock_guard lock(mutex_);
  if (guarded_.closed) return false;
  std::string frame;
  qv::json::Writer w(frame);
  w.begin_object().member("type", "channel").member("channel", id_).member("index", guarded_.next_index);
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
    if (answered_.exchange(true)) return;
    auto session = session_.lock();
    if (!session) return;
    std::string frame;
    qv::json::Writer w(frame);
    w.begin_object().member("type", "answer").member("id", id_).member("ok", ok);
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
    call.raw_payload = bytes ? std::move(*bytes) : std::string();
  }
  call.responder = std::make_unique<SessionResponder>(weak_from_this(), *id);
  call.open_channel = [weak = weak_from_this()](std::uint64_t n) -> qv::desktop::ChannelPtr {
    auto self = weak.lock();
    return self ? self->channel(n) : nullptr;
  };
  if (!handler_(call)) call.responder->reject_text(qv::shell::not_found_text(call.command));
}

// ---- the HTTP side -----------------------------------------------------------------------------

struct Server {
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::string token;
  unsigned short port = 0;
  AssetSource assets;
  qv::desktop::InvokeHandler handler;
  std::size_t max_queued_bytes;

  bool host_allowed(std::string_view host) const {
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  std::string policy(std::span<const std::string_view> hashes) const {
    qv::desktop::ContentSecurityPolicy csp = qv::shell::release_policy();
    for (auto& [name, sources] : csp.directives) {
      if (name == "connect-src") sources = fmt::format("ws://127.0.0.1:{}", port);
    }
    return csp.header_value(hashes);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> req;
        stream.expires_after(std::chrono::seconds(60));
        co_await http::async_read(stream, buffer, req, asio::use_awaitable);
        stream.expires_never();
        const std::string target(req.target());
        if (!host_allowed(req[http::field::host])) {
          co_await respond(stream, req, http::status::forbidden, "text/plain", "wrong host\n");
          co_return;
        }
        if (websocket::is_upgrade(req)) {
          const auto q = target.find('?');
          const std::string path = target.substr(0, q);
          const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
          const std::string given = query.starts_with("token=") ? query.substr(6) : "";
          if (path != "/ipc" || !same_secret(given, token)) {
            co_await respond(stream, req, http::status::forbidden, "text/plain", "bad token\n");
            co_return;
          }
          websocket::stream<beast::tcp_stream> ws(std::move(stream));
          co_await ws.async_accept(req, asio::use_awaitable);
          auto session = std::make_shared<Session>(std::move(ws), handler, max_queued_bytes);
          co_await session->run();
          co_return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
          co_await respond(stream, req, http::status::method_not_allowed, "text/plain", "GET only\n");
          continue;
        }
        std::string path = target.substr(0, target.find('?'));
        auto file = assets.get(path);
        if (!file) {
          co_await respond(stream, req, http::status::not_found, "text/plain", "not found\n");
          continue;
        }
        std::string csp;
        if (file->content_type.starts_with("text/html")) csp = policy(file->script_hashes);
        co_await respond(stream, req, http::status::ok, file->content_type, std::move(file->body), csp);
        if (!req.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
    }
  }

  static asio::awaitable<void> respond(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                       http::status status, std::string type, std::string body,
                                       std::string csp = {}) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    if (!csp.empty()) res.set("Content-Security-Policy", csp);
    res.keep_alive(req.keep_alive());
    res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io), asio::use_awaitable);
      asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

int usage() {
  std::fprintf(stderr, "usage: qv_test_host [--port N] [--timeout SECONDS] [--assets DIR] [--max-queued-bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoul(value));
    } else if (arg == "--timeout") {
      options.timeout_secs = std::stoi(value);
    } else if (arg == "--max-queued-bytes") {
      options.max_queued_bytes = std::stoul(value);
    } else if (arg == "--assets") {
      options.assets_dir = value;
    } else {
      return usage();
    }
  }

  // The program's own set-up: QV_LOG, NO_COLOR, and every record through the redaction.
  qv::core::init_logging();

  auto data_dir = qv::shell::resolve_data_dir(qv::shell::kIdentifier);
  if (!data_dir) {
    std::fprintf(stderr, "qv_test_host: no data directory: %s\n", data_dir.error().c_str());
    return 1;
  }
  auto claim = qv::core::instance::claim_data_directory(*data_dir);
  if (!claim && claim.error().already_running()) {
    std::fprintf(stderr, "qv_test_host: %s\n", std::string(claim.error().description()).c_str());
    return 3;
  }

  qv::rt::Runtime runtime;
  qv::core::CoreOptions core_options;
  core_options.version = std::string(qv::shell::kVersion);
  core_options.account_options.data_dir = *data_dir;
  core_options.browser = std::make_shared<qv::core::XdgBrowserOpener>();
  std::shared_ptr<qv::core::Core> core = qv::core::app::new_app_core(std::move(core_options), runtime);
  core->settings = qv::core::settings::load_settings(*data_dir);
  auto built = runtime.block_on(qv::core::build_core(core));
  if (!built) {
    std::fprintf(stderr, "qv_test_host: %s\n", qv::core::display_text(built.error()).c_str());
    return 101;
  }
  // Dialogs are scripted: every pick takes the next answer given by "host_pick".
  auto picker = std::make_shared<qv::testing::ScriptedPicker>();
  core->local_files->set_picker(picker);
  auto slot = std::make_shared<qv::shell::CoreSlot>();
  slot->set(core);
  core->start_sync_scheduler();
  qv::shell::DropRelay drops(runtime);

  // The host's own diagnostic commands, answered before the dispatcher:
  // "host_sleep" ({"ms": N}, at most 10000): answers null after N milliseconds on the runtime,
  // so a test can hold one call open while others run.
  // "host_pick" ({"paths": [...]}): the answer of the next file dialog; answers null.
  // "host_drag" ({"event": "enter" | "leave" | "drop", "uris": text/uri-list}): a drag over the
  // window as the window reports it, through the shell's drop relay; answers null.
  qv::desktop::InvokeHandler dispatcher = qv::shell::invoke_handler(runtime, slot);
  qv::desktop::InvokeHandler handler = [&runtime, dispatcher, picker, core, &drops](qv::desktop::InvokeCall& call) {
    if (call.command == "host_pick" || call.command == "host_drag") {
      std::optional<qv::json::Value> doc;
      if (call.args_json) {
        if (auto parsed = qv::json::parse(*call.args_json)) doc = std::move(*parsed);
      }
      auto obj = doc ? qv::json::ObjectReader::open(*doc) : std::unexpected(qv::json::Error{});
      if (!obj) {
        call.responder->reject_text("host command without an arguments object");
        return true;
      }
      if (call.command == "host_pick") {
        std::vector<std::filesystem::path> paths;
        if (auto list = obj->array("paths")) {
          for (const auto& v : *list) {
            if (auto p = qv::json::get_string(v)) paths.emplace_back(*p);
          }
        }
        picker->push(std::move(paths));
      } else {
        const std::string event = obj->string("event").value_or("");
        const auto hub = core->local_files->drops();
        if (event == "enter") {
          drops.hover(hub);
        } else if (event == "leave") {
          drops.cancelled(hub);
        } else {
          auto items = qv::desktop::parse_uri_list(obj->string("uris").value_or(""));
          drops.dropped(hub, std::move(items.paths), items.rejected);
        }
      }
      call.responder->resolve("null");
      return true;
    }
    if (call.command != "host_sleep") return dispatcher(call);
    std::uint64_t ms = 0;
    if (call.args_json) {
      if (auto doc = qv::json::parse(*call.args_json)) {
        if (auto obj = qv::json::ObjectReader::open(*doc)) ms = obj->u64("ms").value_or(0);
      }
    }
    ms = std::min<std::uint64_t>(ms, 10000);
    std::shared_ptr<qv::desktop::Responder> responder = std::move(call.responder);
    auto sleeper = [](std::shared_ptr<qv::desktop::Responder> r, std::uint64_t wait) -> asio::awaitable<void> {
      co_await qv::rt::sleep_for(std::chrono::milliseconds(wait));
      r->resolve("null");
    };
    runtime.spawn(sleeper(std::move(responder), ms));
    return true;
  };

  asio::io_context io;
  Server server{io, tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port)),
                random_token(), 0, AssetSource(options.assets_dir), handler, options.max_queued_bytes};
  server.port = server.acceptor.local_endpoint().port();

  const std::string ws_url = fmt::format("ws://127.0.0.1:{}/ipc?token={}", server.port, server.token);
  std::string encoded;
  for (char c : ws_url) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  std::cout << fmt::format("QV_TEST_HOST port={} token={} ws={} page=http://127.0.0.1:{}/index.html?ipc={}",
                           server.port, server.token, ws_url, server.port, encoded)
            << std::endl;

  asio::co_spawn(io, server.accept_loop(), asio::detached);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::steady_timer deadline(io, std::chrono::seconds(options.timeout_secs));
  deadline.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      QV_WARN(kTarget, "stopping at the time bound", {"secs", options.timeout_secs});
      io.stop();
    }
  });
  std::thread stdin_watch([&io] {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  });
  stdin_watch.detach();

  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  core->shutdown();
  runtime.shutdown();
  std::_Exit(0);  // the stdin watcher may still block in read()
}
