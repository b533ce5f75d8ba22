#pragma once
// The desktop application: GTK main loop, the one window "main" with its web view, the page
// served from the embedded asset table under the asset scheme, the navigation guard, the IPC
// bridge with its caller check, run events and exit codes.
//
// Threads: everything here runs on the main thread (the thread that called App::build and
// App::run) unless a function says it is thread-safe.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/assets.hpp"
#include "platform/desktop/csp.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/desktop/uri_list.hpp"
#include "platform/desktop/url.hpp"

namespace qv::desktop {

// An exit request with this code is a restart: once the event loop has ended the program is
// started anew and the old process ends with code 0.
inline constexpr int kRestartExitCode = 2147483647;

// Starts the program anew in this process at once: the program's file as it was named when the
// first App was built (the installed update when one replaced it), with the same arguments,
// standard output and error flushed first. Ends the process with code 1 when that fails.
// Any thread.
[[noreturn]] void restart_process();

// Records the program's file and arguments for restart_process, once: later calls keep the
// first record. Building the first App does it; a process that restarts itself without an App
// calls it at its start, before an update can replace the file. Any thread.
void record_program_start();

struct WindowConfig {
  std::string label = "main";
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  std::string page = "index.html";  // path within the embedded assets
};

struct AppConfig {
  std::string identifier;    // reverse-domain application identifier
  std::string product_name;  // dialog titles
  std::string version;
  std::string asset_scheme;  // the page is served at <asset_scheme>://localhost/
  WindowConfig window;
  ContentSecurityPolicy csp;  // sent with every HTML asset, plus its script hashes
  AssetTable assets;
  bool developer_tools = false;
  // Where the web view keeps what its pages store (local storage and the like) and its caches,
  // in the folders "data" and "cache" below it, so that it outlives the process. None: nothing
  // of a session outlives the process.
  std::optional<std::string> web_storage_dir;
  // Development builds only: the origin of a development server on this machine
  // ("http://localhost:1420"). When set, the window loads the page from that server instead of
  // the asset table, the policy above is the web view's own default policy for it, and the
  // caller check takes that origin's pages as the application's own.
  std::optional<std::string> development_page_origin;
};

class App;

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  // ExitRequested: the requested code, absent for a request without one (the last window
  // closed, a signal). Exit: the code the process is about to end with.
  std::optional<int> code;

  // ExitRequested only: this exit does not happen; the event loop goes on.
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  bool* prevented_ = nullptr;
};
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

struct WindowEvent {
  // DragEntered: files are dragged into the window; DragLeft: the drag left it without a drop
  // (motion inside the window reports nothing); DragDropped: files were dropped.
  enum class Kind { CloseRequested, Destroyed, DragEntered, DragLeft, DragDropped };
  Kind kind;
  std::string_view label;

  // CloseRequested only: the window stays open (the handler may hide it instead).
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }
  bool* prevented_ = nullptr;
  // DragDropped only: the dropped local paths in the drop's order, and the count of dropped
  // items that were not local files.
  const UriListPaths* dropped = nullptr;
};
using WindowEventHandler = std::function<void(App& app, const WindowEvent& event)>;

// One location of a dialog's answer: a local path when the dialog gave one, otherwise the
// location's URI only.
struct DialogLocation {
  std::optional<std::string> path;
  std::string uri;
};
// None: the dialog was cancelled or could not open.
using DialogAnswer = std::optional<std::vector<DialogLocation>>;
using DialogCallback = std::function<void(DialogAnswer answer)>;

struct SetupError {
  std::string description;                  // written to standard error
  std::optional<std::string> user_message;  // shown in a message dialog before the exit
};
using SetupHandler = std::function<std::expected<void, SetupError>(App& app)>;

// The navigation rule: true admits a navigation of the window's web view.
using NavigationRule = std::function<bool(const Url& url)>;

// The page of the window "main" says that it has drawn its first frame with content. It says
// so through the script message handler named by kFirstFrameHandler, beside the command channel
// and not through it: it is no command. Called on the main thread, only for the application's
// own page, at most once per loaded document.
using FirstFrameHandler = std::function<void(App& app)>;
inline constexpr std::string_view kFirstFrameHandler = "qvFirstFrame";

struct AppHooks {
  NavigationRule allow_navigation;  // none: only the asset scheme on localhost
  WindowEventHandler on_window_event;
  SetupHandler setup;
  InvokeHandler invoke;
  FirstFrameHandler on_first_frame;
};

// Exit code when start-up is abandoned because the window could not be created or set-up
// failed.
inline constexpr int kStartupFailedExitCode = 101;

class App {
 public:
  // Opens the display and prepares the web context. Fails when GTK cannot start (no display).
  static std::expected<std::unique_ptr<App>, std::string> build(AppConfig config, AppHooks hooks);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Creates the window "main", loads its page, calls the set-up once the loop is running, and
  // runs the event loop until an exit goes ahead. Returns the process's exit code; the caller
  // ends the process with it. SIGTERM and SIGINT request an exit without a code.
  int run(RunEventHandler on_run_event);

  // Asks for an exit with `code` (none: a request without a code). The request arrives as a
  // RunEvent on the main loop, where it may be prevented. Thread-safe.
  void request_exit(std::optional<int> code);
  // Marks the program to be started anew when the run ends and asks for an exit with
  // kRestartExitCode. True when the request was taken; false once the run has ended (or is
  // past the point where it starts the program anew): then nothing was asked, and the caller
  // restarts the process itself (restart_process). Thread-safe.
  bool restart();

  // Runs `work` on the main thread, from the main loop (never inside the caller). Dropped if
  // the App is gone first. Thread-safe.
  void post_to_main(std::function<void()> work);

  // Shows a message with one button; `on_closed` runs on the main thread when the user closes
  // it (by its button or otherwise). Does not block: the main loop keeps running, and no nested
  // loop is entered. Open messages are closed when the event loop ends. Thread-safe.
  void show_message(std::string title, std::string text, std::function<void()> on_closed = {});

  // Native file dialogs (the desktop portal where there is one), with that title, owned by the
  // window "main" when it exists, with no filter or start folder. Thread-safe: the dialog is
  // started on the main loop and never runs a nested loop. `on_answer` runs once on the main
  // thread; when the event loop ends first, open dialogs are closed and their callbacks are
  // destroyed without running.
  void choose_files(std::string title, DialogCallback on_answer);
  void choose_folder(std::string title, DialogCallback on_answer);
  // The number of native dialogs open now. Main thread.
  std::size_t open_dialog_count() const;

  // The window "main": whether it exists, and showing (with focus) and hiding it.
  bool has_main_window() const;
  bool show_main_window();
  bool hide_main_window();

  const AppConfig& config() const;

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets up, for this process and the WebKit processes it starts, what the window relies on: its
// page is painted on the processor (App turns compositing and WebGL off; the page needs
// neither), so WebKit's DMA-BUF renderer, whose set-up opens a GL display in this process before
// the window can be shown, is turned off as well, unless WEBKIT_DISABLE_DMABUF_RENDERER is set
// already. Call once, before App::build and before any other thread starts: it changes the
// environment.
void prepare_process_environment();

// The caller check of the IPC bridge: true when `page_uri` (the web view's current address) is
// the application's own page, <asset_scheme>://localhost/..., or, when a development page
// origin is given, a page of exactly that origin (scheme, host and port).
bool is_own_page(std::string_view page_uri, std::string_view asset_scheme,
                 std::optional<std::string_view> development_page_origin = std::nullopt);

// True when `url` has exactly the origin `origin` ("http://localhost:1420"): the same scheme,
// host and port, any path.
bool has_origin(const Url& url, std::string_view origin);

}  // namespace qv::desktop
