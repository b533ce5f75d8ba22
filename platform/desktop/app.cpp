/*
 * Runs a GTK window with one WebKit web view and connects its page to the program through hooks.
 * App::build prepares the web context, the asset scheme, the message handlers and the outbox;
 * App::run then creates the window, runs the setup hook from the main loop and blocks until finish
 * quits that loop. Page messages pass through receive_message to the invoke hook, and frames for
 * the page leave through the outbox and deliver. Exit requests and dialogs are posted to the main
 * loop. Impl holds the shared state, whose ending and setup_failed flags hold back events late in
 * a run.
 */
#include "platform/desktop/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "platform/desktop/bridge.hpp"

namespace qv::desktop {

namespace {

// Same-origin frames could reach the top frame anyway; this keeps the message handler out of
// every frame but the top one, so a call always comes from the main frame. The page's policy
// (frame-src 'none') and the navigation guard keep other frames out in the first place.
constexpr const char* kSubframeScript =
    "if (window !== window.top) {"
    "  try { Object.defineProperty(window, 'webkit', {value: undefined, configurable: false}); }"
    "  catch (e) {}"
    "}";

// Frames reach the page as data: the one page function gets each frame text as an argument.
constexpr const char* kDeliverBody =
    "const receive = window.__qvIpcReceive;"
    "if (typeof receive === 'function') { for (const f of batch.split('\\x1e')) receive(f); }";

// A function pointer as a signal handler (G_CALLBACK is a macro and cannot take lambdas).
template <typename F>
GCallback as_callback(F* function) {
  // The cast drops the function's type, so the compiler cannot compare it with the signal: its
  // parameters and return type must match what the signal passes.
  return reinterpret_cast<GCallback>(function);
}

// The kernel ends each argument with a null byte, so a program started with one option gives two
// entries, and an empty argument stays as an empty string. If the file cannot be read, the list is
// empty.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

// The program's file and arguments as they were at its start (record_program_start): an update
// renames a new file over the program, after which /proc/self/exe names the replaced (deleted)
// one.
struct ProgramStart {
  std::mutex mutex;
  // Set after the first reading even if the link could not be read; file is then empty and
  // exec_program reports it as unknown.
  bool known = false;
  std::string file;
  std::vector<std::string> args;
};

ProgramStart& program_start() {
  static ProgramStart start;
  return start;
}

// Starts the program anew in this process, with the same arguments, from the file at the
// program's path (the installed update when one replaced it). Returns only when that fails,
// with the reason written to standard error.
void exec_program(std::string file, std::vector<std::string> args) {
  // execv wants a null-terminated array of writable pointers. These point into args and file,
  // which are this function's own copies, so they hold until the call.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Programs expect a first argument, so the file's path takes its place when no arguments were
  // read.
  if (argv.empty()) argv.push_back(file.data());
  argv.push_back(nullptr);
  if (!file.empty()) {
    // Text still in the stdio buffers would be lost when exec replaces the process image.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(file.c_str(), argv.data());
  }
  std::fprintf(stderr, "could not start the program anew: %s\n",
               file.empty() ? "its file is unknown" : std::strerror(errno));
}

}  // namespace

// Only the first call reads anything; later calls keep that result, because after an update the
// link would name the replaced file.
void record_program_start() {
  ProgramStart& start = program_start();
  std::lock_guard guard(start.mutex);
  if (start.known) return;
  start.args = own_command_line();
  if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
    start.file = self;
    g_free(self);
  }
  start.known = true;
}

// Does not return: either the new program takes over this process, or it ends with status 1.
void restart_process() {
  // Does nothing when build has already recorded the start.
  record_program_start();
  std::string file;
  std::vector<std::string> args;
  {
    ProgramStart& start = program_start();
    std::lock_guard guard(start.mutex);
    file = start.file;
    args = start.args;
  }
  exec_program(std::move(file), std::move(args));
  // _Exit skips static destructors and atexit handlers, so the end of the process does not depend
  // on threads that are still running.
  std::_Exit(1);
}

void prepare_process_environment() {
  // Without overwriting: a user who sets it either way keeps that choice.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

// Compares scheme, host and effective port, and ignores path and query. An http URL without a port
// equals one with port 80, and https stands for 443. For other schemes a missing port matches only
// another missing port.
bool has_origin(const Url& url, std::string_view origin) {
  auto expected = parse_url(origin);
  if (!expected || !expected->host || !url.host) return false;
  auto port_of = [](const Url& u) -> std::optional<std::uint16_t> {
    if (u.port) return u.port;
    if (u.scheme == "http") return 80;
    if (u.scheme == "https") return 443;
    return std::nullopt;
  };
  return url.scheme == expected->scheme && *url.host == *expected->host && port_of(url) == port_of(*expected);
}

// Decides which pages may send commands and report a first frame, and also where the view may
// navigate when there is no allow_navigation hook. An address that does not parse is not an own
// page. The development origin counts only when it is configured.
bool is_own_page(std::string_view page_uri, std::string_view asset_scheme,
                 std::optional<std::string_view> development_page_origin) {
  auto url = parse_url(page_uri);
  if (!url) return false;
  if (url->scheme == asset_scheme && url->host && *url->host == "localhost") return true;
  return development_page_origin && has_origin(*url, *development_page_origin);
}

struct App::Impl {
  // Not owned; the App constructor sets it at the end of build. Hooks are handed *app, so none may
  // run before that.
  App* app = nullptr;
  AppConfig config;
  // Declared after config, whose asset table it reads.
  std::unique_ptr<AssetPrefetch> prefetch;
  AppHooks hooks;
  RunEventHandler on_run;

  // The loop, the context and the content manager are references owned here and released in the
  // destructor.
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // GTK owns the toplevel window, and the window owns the view. Both pointers are null before
  // create_window and again after the destroy handler, so code that runs later must check them.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageOutbox> outbox;
  // The loaded document has reported its first frame (reset by every committed load).
  bool first_frame_reported = false;
  // Message dialogs that are still open; the destroy handler of each takes it out.
  std::set<GtkWidget*> dialogs;
  // File dialogs still waiting for an answer. Erasing an entry claims the answer, so a response
  // for a dialog no longer listed here is ignored.
  std::set<GtkFileChooserNative*> native_dialogs;

  // The drag over the web view, from its first motion to the next one after it ended.
  struct Drag {
    bool inside = false;                // between a motion and the following leave
    bool has_files = false;             // it offers text/uri-list
    bool dropped = false;               // drag-drop came
    bool committed = false;             // DragDropped was reported
    std::optional<UriListPaths> items;  // from drag-data-received
  } drag;
  // Restart requests: taken (marked) until the end of the run decides whether the program
  // starts anew; refused once that decision is made. Any thread.
  std::mutex restart_mutex;
  bool restart_marked = false;  // guarded by restart_mutex
  bool restart_closed = false;  // guarded by restart_mutex

  int exit_code = 0;
  // Set when the setup hook returns an error. Window events stop from then on, and an exit request
  // ends with kStartupFailedExitCode whatever code it carries.
  bool setup_failed = false;
  // Set once by finish and not cleared: no new dialog opens after it, and closing windows triggers
  // no events or callbacks.
  bool ending = false;
  // GLib source ids for SIGTERM and SIGINT; 0 means that none was added.
  guint signal_sources[2] = {0, 0};
  // Work posted to the main loop holds a weak reference, so it is dropped if the App is gone.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  ~Impl();

  void post(std::function<void(Impl&)> work);
  void create_window();
  void run_setup();
  void handle_exit_request(std::optional<int> code);
  void finish(int code);
  void serve(WebKitURISchemeRequest* request);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void receive_message(WebKitJavascriptResult* result);
  void receive_first_frame();
  void deliver(std::vector<std::string> frames);
  void open_message(const std::string& title, const std::string& text, std::function<void()> on_closed);
  void open_file_dialog(const std::string& title, bool folder, DialogCallback on_answer);
  void emit_window_event(WindowEvent::Kind kind, const UriListPaths* dropped = nullptr);
  void drag_motion(GdkDragContext* context, guint time);
  void drag_leave();
  void drag_drop(GdkDragContext* context, guint time);
  void drag_data(GtkSelectionData* data);
  void commit_drop();
};

namespace {
GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }
// Atoms are interned, so equal names give equal pointers and a plain comparison is enough. The
// target list belongs to the drag context and is not freed here.
bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}
}  // namespace

// The event only borrows the dropped list, so a hook that needs the paths later has to copy them.
void App::Impl::emit_window_event(WindowEvent::Kind kind, const UriListPaths* dropped) {
  if (!hooks.on_window_event || setup_failed || ending) return;
  WindowEvent event{kind, config.window.label};
  event.dropped = dropped;
  hooks.on_window_event(*app, event);
}

// Files reach the program through the web view's own drag-and-drop signals (the page's drop
// event carries no paths). The handlers return FALSE so WebKit still sees the drag.
void App::Impl::drag_motion(GdkDragContext* context, guint time) {
  // Motion signals repeat while the pointer moves; only the first one after a leave starts a new
  // drag. The state is reset here and not at the leave, because a drop that follows the leave
  // still needs it.
  if (drag.inside) return;
  drag = Drag{};
  drag.inside = true;
  drag.has_files = offers_files(context);
  if (!drag.has_files) return;
  // Asks for the paths already on entry. They arrive later in drag_data, before or after the drop.
  gtk_drag_get_data(GTK_WIDGET(view), context, uri_list_atom(), time);
  emit_window_event(WindowEvent::Kind::DragEntered);
}

void App::Impl::drag_leave() {
  if (!drag.inside) return;
  drag.inside = false;
  if (!drag.has_files) return;
  // GTK reports a leave just before a drop too: decide once the drop had its chance.
  post([](Impl& impl) {
    // A drop in between has set dropped, and a return to the view has set inside; either one
    // cancels the report. Clearing has_files makes paths that arrive late be ignored.
    if (!impl.drag.inside && !impl.drag.dropped && impl.drag.has_files) {
      impl.drag.has_files = false;
      impl.emit_window_event(WindowEvent::Kind::DragLeft);
    }
  });
}

void App::Impl::drag_drop(GdkDragContext* context, guint time) {
  drag.inside = false;
  if (!drag.has_files) return;
  drag.dropped = true;
  // The request made on entry may have been answered by now. If not, the data is asked for again,
  // and drag_data commits when it arrives.
  if (drag.items) return commit_drop();
  gtk_drag_get_data(GTK_WIDGET(view), context, uri_list_atom(), time);
}

void App::Impl::drag_data(GtkSelectionData* data) {
  // A drag can ask for its data twice, on entry and on the drop, so an answer that comes after the
  // commit is ignored.
  if (!drag.has_files || drag.committed) return;
  if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  // GTK gives a negative length when the transfer failed, so a failed transfer is parsed like an
  // empty one.
  drag.items = parse_uri_list(bytes && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length)
                                                  : std::string_view{});
  if (drag.dropped) commit_drop();
}

void App::Impl::commit_drop() {
  // Both halves must be there, the drop and its paths, whichever comes last. The committed flag
  // keeps one drag from being reported twice.
  if (drag.committed || !drag.items) return;
  drag.committed = true;
  // A copy, so the pointer in the event stays good even if a new drag resets the state while the
  // hook runs.
  const UriListPaths items = *drag.items;
  emit_window_event(WindowEvent::Kind::DragDropped, &items);
}

void App::Impl::open_file_dialog(const std::string& title, bool folder, DialogCallback on_answer) {
  // Once the run is ending, on_answer is dropped without being called.
  if (ending) return;
  GtkWindow* owner = window ? GTK_WINDOW(window) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), owner, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), folder ? FALSE : TRUE);
  // Remote files may be chosen too. Such a location can have a URI but no local path, and path is
  // then left as it was constructed.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
  native_dialogs.insert(dialog);
  // Belongs to the signal connection: the destroy function passed at the end deletes it when the
  // handler is disconnected, at the latest when the dialog is finalised.
  struct Pending {
    Impl* impl;
    DialogCallback on_answer;
  };
  g_signal_connect_data(
      dialog, "response", as_callback(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        auto* native = GTK_FILE_CHOOSER_NATIVE(d);
        // At the end of a run the dialog is erased before it is destroyed, so a response from
        // there stops here and the callback stays unrun.
        if (!pending->impl->native_dialogs.erase(native)) return;
        // Cancelling, like every response but ACCEPT, hands on the default-constructed answer.
        DialogAnswer answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          std::vector<DialogLocation> locations;
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) {
            GFile* file = G_FILE(f->data);
            DialogLocation location;
            if (gchar* path = g_file_get_path(file)) {
              location.path = path;
              g_free(path);
            }
            gchar* uri = g_file_get_uri(file);
            location.uri = uri ? uri : "";
            g_free(uri);
            locations.push_back(std::move(location));
          }
          // GTK gives the caller both the list and a reference to each file in it.
          g_slist_free_full(files, g_object_unref);
          answer = std::move(locations);
        }
        // Moved to a local, so the callback outlives pending should the dialog be released while
        // it runs, for example from a nested main loop.
        DialogCallback callback = std::move(pending->on_answer);
        pending->on_answer = nullptr;
        // The dialog is released after the signal has returned.
        g_idle_add(
            +[](gpointer obj) -> gboolean {
              g_object_unref(obj);
              return G_SOURCE_REMOVE;
            },
            d);
        if (callback) callback(std::move(answer));
      }),
      new Pending{this, std::move(on_answer)}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

App::Impl::~Impl() {
  // The order matters. The signal sources hold a plain pointer to this object, so they go first.
  // Destroying the window runs its destroy handler, which still uses the outbox and the hooks, so
  // those must be intact. The content manager and context follow the view that was built on them.
  for (guint id : signal_sources) {
    if (id) g_source_remove(id);
  }
  if (outbox) outbox->shut();
  if (window) gtk_widget_destroy(window);
  if (content) g_object_unref(content);
  if (context) g_object_unref(context);
  if (loop) g_main_loop_unref(loop);
}

void App::Impl::post(std::function<void(Impl&)> work) {
  struct Posted {
    std::weak_ptr<Impl*> alive;
    std::function<void(Impl&)> work;
  };
  // GLib locks the context when a source is attached, so other threads may call this. The work
  // runs in a later turn of the main loop and not inside this call, even when the caller is on the
  // main thread.
  auto* posted = new Posted{alive, std::move(work)};
  GSource* source = g_idle_source_new();
  // Idle sources have a low priority by default, behind GTK's redrawing; at the default priority a
  // busy window does not hold posted work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        if (auto impl = p->alive.lock()) p->work(**impl);
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context keeps its own reference until the callback returns G_SOURCE_REMOVE. The source
  // then goes and its destroy function deletes posted.
  g_source_unref(source);
}

// ---- the page ---------------------------------------------------------------------------------

void App::Impl::serve(WebKitURISchemeRequest* request) {
  auto fail = [request](int status, const char* text) {
    // The stream frees its text with g_free, so it needs a copy allocated by GLib; -1 means the
    // text ends at its null byte.
    GInputStream* body = g_memory_input_stream_new_from_data(g_strdup(text), -1, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
  };

  auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  if (!url || !url->host || *url->host != "localhost") return fail(404, "not found");
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare root stands for the start page: "/" becomes "/index.html" when that is the configured
  // page. It is replaced before the lookup, so the hashes for the policy are found under the same
  // path.
  if (path.empty() || path == "/") path = "/" + config.window.page;
  const EmbeddedAsset* asset = config.assets.find(path);
  if (!asset) return fail(404, "not found");
  // The prefetch may have nothing to hand over for this asset; it is then decompressed here, on
  // the main thread.
  std::optional<std::string> bytes = prefetch ? prefetch->take(*asset) : std::nullopt;
  if (!bytes) bytes = decompress(*asset);
  if (!bytes) return fail(500, "the asset could not be read");

  const std::string content_type(asset->content_type);
  // The stream reads the decompressed bytes where they are: the buffer moves into the GBytes,
  // which frees it once the response is sent.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* body = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Once a response carries headers of its own, WebKit takes the content type only from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The policy goes with HTML alone and is built for this page, with the hashes that the asset
  // table holds for its path.
  if (content_type.starts_with("text/html")) {
    const std::string policy = config.csp.header_value(config.assets.hashes_for(path));
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  // The response takes over the headers, so they are not freed with the objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
  g_bytes_unref(data);
}

// Returning true tells WebKit that the decision was made here. False leaves it to WebKit's default
// handling, which is what response decisions get.
bool App::Impl::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links and scripts that ask for a new window get none, whatever address they name.
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto url = parse_url(uri ? uri : "");
  bool allowed = false;
  if (url) {
    // The hook replaces the own-page rule and is not an addition to it, so a hook has to allow the
    // application's own pages itself. An address that does not parse is refused without asking it.
    allowed = hooks.allow_navigation ? hooks.allow_navigation(*url)
                                     : is_own_page(uri, config.asset_scheme, config.development_page_origin);
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return true;
}

// ---- IPC ----------------------------------------------------------------------------------------

void App::Impl::receive_message(WebKitJavascriptResult* result) {
  // The view is null once the window is destroyed; a message that arrives after that has no page
  // to answer.
  if (!view || !outbox) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* raw_text = jsc_value_to_string(value);
  const std::string text = raw_text ? raw_text : "";
  g_free(raw_text);

  // Taken before the command starts, so the answer belongs to the document that is loaded now,
  // even if another load is committed while the command runs.
  const std::uint64_t generation = outbox->generation();
  auto frame = parse_call_frame(text);
  if (!frame) {
    // A malformed frame whose id could still be read is rejected, so its caller does not wait for
    // nothing. Without an id there is no call to answer, and the message is dropped.
    if (frame.error().id) outbox->responder(*frame.error().id, generation)->reject_text(frame.error().reason);
    return;
  }

  InvokeCall call;
  call.command = std::move(frame->command);
  call.args_json = std::move(frame->args_json);
  call.raw_payload = std::move(frame->raw_payload);
  call.responder = outbox->responder(frame->id, generation);

  // The caller check: the message arrived through the content manager of the window "main"
  // (it serves no other web view); the view shows the application's own page; the handler
  // exists in its top frame only.
  const char* page_uri = webkit_web_view_get_uri(view);
  // Checked for each message and not once per load, because the view may have moved to a page that
  // the navigation hook allows but that is not the application's own.
  if (!page_uri || !is_own_page(page_uri, config.asset_scheme, config.development_page_origin)) {
    call.responder->reject_text(fmt::format("command {} not allowed", call.command));
    return;
  }

  // Weak, so a command that keeps open_channel does not keep the outbox alive. Once the outbox is
  // gone, opening a channel gives null.
  std::weak_ptr<PageOutbox> weak_outbox = outbox;
  call.open_channel = [weak_outbox, generation](std::uint64_t channel_id) -> ChannelPtr {
    auto box = weak_outbox.lock();
    return box ? box->channel(channel_id, generation) : nullptr;
  };
  // Copied beforehand for the message below, as the hook is given the call itself and may move its
  // fields out.
  const std::string command = call.command;
  const bool taken = hooks.invoke && hooks.invoke(call);
  // With no hook, or one that does not know the command, the page still gets a rejection. If the
  // responder has been moved out of the call, there is nothing left to answer with here.
  if (!taken && call.responder) {
    call.responder->reject_text(fmt::format("command {} not found", command));
  }
}

void App::Impl::receive_first_frame() {
  // Reports at most once for each committed load, and not at all after a failed setup or while the
  // run is ending.
  if (!view || first_frame_reported || setup_failed || ending) return;
  const char* page_uri = webkit_web_view_get_uri(view);
  if (!page_uri || !is_own_page(page_uri, config.asset_scheme, config.development_page_origin)) return;
  // Set before the hook runs, so a further message that arrives meanwhile is not reported again.
  first_frame_reported = true;
  if (hooks.on_first_frame) hooks.on_first_frame(*app);
}

void App::Impl::deliver(std::vector<std::string> frames) {
  // Frames for a window that is gone are dropped.
  if (!view) return;
  // One string argument per batch: frames joined by U+001E, which JSON text never holds
  // unescaped. (The call takes no array arguments.)
  std::string batch;
  for (const std::string& f : frames) {
    // Two frames A and B travel as A, U+001E, B; kDeliverBody splits them again and calls the page
    // function once for each.
    if (!batch.empty()) batch.push_back('\x1e');
    batch += f;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // The key is the variable name under which kDeliverBody sees the text, so the two must be
  // changed together.
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, kDeliverBody, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GError* error = nullptr;
        // The result itself is of no use, but finish has to be called to collect the value or the
        // error, and either one is then owned here.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);  // the page went away meanwhile
      },
      nullptr);
}

// ---- window ------------------------------------------------------------------------------------

void App::Impl::create_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(config.window.width),
                              static_cast<gint>(config.window.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
  if (config.window.min_width > 0 || config.window.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.window.min_width);
    hints.min_height = static_cast<gint>(config.window.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.developer_tools);
  // The page needs no GPU (see prepare_process_environment): painted on the processor, it
  // starts sooner and keeps about 100 MiB less resident than with a software GL compositor.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  // A development server sends no policy of its own: the view applies this one to its pages.
  const std::string development_policy = config.development_page_origin ? config.csp.header_value() : std::string();
  // The context and the content manager can be set only at construction, which is why the view is
  // made through g_object_new. The policy is null for asset pages, whose HTML gets its header in
  // serve.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, "default-content-security-policy",
                                      config.development_page_origin ? development_policy.c_str() : nullptr, nullptr));
  // The view holds its own reference to the settings.
  g_object_unref(settings);

  g_signal_connect(
      view, "decide-policy",
      as_callback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) -> gboolean { return static_cast<Impl*>(data)->decide(decision, type); }),
      this);
  g_signal_connect(view, "create", as_callback(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no second window, ever
                   }),
                   nullptr);
  g_signal_connect(view, "permission-request",
                   as_callback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     // Requests such as location or notifications are refused without asking the
                     // user; TRUE tells WebKit that the request was dealt with.
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", as_callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A committed load replaces the document: the old page is gone.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* impl = static_cast<Impl*>(data);
                     // Responders and channels carry the generation of their call, so those made
                     // for the old document can be told from those of the new one.
                     impl->outbox->next_generation();
                     impl->first_frame_reported = false;
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated",
                   as_callback(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     // A web process that dies commits no load, so the generation moves on here as
                     // well.
                     static_cast<Impl*>(data)->outbox->next_generation();
                   }),
                   this);

  g_signal_connect(view, "drag-motion",
                   as_callback(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->drag_motion(ctx, time);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "drag-leave", as_callback(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                     static_cast<Impl*>(data)->drag_leave();
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   as_callback(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->drag_drop(ctx, time);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   as_callback(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* sel, guint, guint,
                                   gpointer data) { static_cast<Impl*>(data)->drag_data(sel); }),
                   this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // The hook can write true through the pointer in the event. TRUE then keeps
                     // GTK from destroying the window; FALSE lets the close go on to the destroy
                     // handler. After a failed setup the hook is not asked and the window closes.
                     bool prevented = false;
                     if (impl->hooks.on_window_event && !impl->setup_failed) {
                       WindowEvent event{WindowEvent::Kind::CloseRequested, impl->config.window.label, &prevented};
                       impl->hooks.on_window_event(*impl->app, event);
                     }
                     return prevented ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", as_callback(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // Cleared before the hook is called, so has_main_window already answers false
                     // inside it.
                     impl->window = nullptr;
                     impl->view = nullptr;
                     impl->outbox->shut();
                     // run destroys a window that is still open after finish has set ending; that
                     // close is no event, and an exit is already under way.
                     if (impl->ending) return;
                     if (impl->hooks.on_window_event && !impl->setup_failed) {
                       WindowEvent event{WindowEvent::Kind::Destroyed, impl->config.window.label};
                       impl->hooks.on_window_event(*impl->app, event);
                     }
                     // The last window is gone: an exit request without a code.
                     impl->app->request_exit(std::nullopt);
                   }),
                   this);

  // The asset form uses the host "localhost", which both serve and is_own_page insist on.
  const std::string start = config.development_page_origin
                                ? fmt::format("{}/{}", *config.development_page_origin, config.window.page)
                                : fmt::format("{}://localhost/{}", config.asset_scheme, config.window.page);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// Runs as the first work posted by run, with the window made and the loop running. On an error the
// window is hidden and the run ends with kStartupFailedExitCode: at once, or after the user has
// closed the message if there is one.
void App::Impl::run_setup() {
  if (!hooks.setup) return;
  auto result = hooks.setup(*app);
  if (result) return;
  std::fprintf(stderr, "Failed to setup app: %s\n", result.error().description.c_str());
  std::fflush(stderr);
  // Set before the message opens, because the loop keeps running while it is shown: window events
  // are held back, and an exit request in that time still gives the failure code.
  setup_failed = true;
  if (window) gtk_widget_hide(window);
  if (result.error().user_message) {
    open_message(config.product_name, *result.error().user_message, [this] { finish(kStartupFailedExitCode); });
  } else {
    finish(kStartupFailedExitCode);
  }
}

// The code is absent when the last window closed or a signal arrived, and the run then ends with
// 0. The run handler may veto through the pointer in the event, which leaves the loop running.
// After a failed setup it is not asked.
void App::Impl::handle_exit_request(std::optional<int> code) {
  if (ending) return;
  if (setup_failed) return finish(kStartupFailedExitCode);
  bool prevented = false;
  if (on_run) {
    RunEvent event{RunEvent::Kind::ExitRequested, code, &prevented};
    on_run(*app, event);
  }
  if (prevented) return;
  finish(code.value_or(0));
}

void App::Impl::finish(int code) {
  // The first call decides the exit code; later ones change nothing.
  if (ending) return;
  ending = true;
  exit_code = code;
  if (loop) g_main_loop_quit(loop);
}

void App::Impl::open_message(const std::string& title, const std::string& text, std::function<void()> on_closed) {
  if (ending) return;
  // The text is passed as an argument to "%s", so a percent sign in it is not taken for a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  dialogs.insert(dialog);
  struct Closing {
    Impl* impl;
    std::function<void()> on_closed;
  };
  // Whatever the response, it only destroys the dialog. The destroy handler below is the one place
  // that calls on_closed, so it runs at most once however the dialog goes away.
  g_signal_connect(dialog, "response",
                   as_callback(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }), nullptr);
  g_signal_connect_data(
      dialog, "destroy", as_callback(+[](GtkWidget* d, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        closing->impl->dialogs.erase(d);
        // Dialogs that run destroys at the end find ending set, and their callbacks are skipped.
        if (!closing->impl->ending && closing->on_closed) closing->on_closed();
      }),
      new Closing{this, std::move(on_closed)}, [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- App ----------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }
// Defined here because Impl must be a complete type where its unique_ptr is destroyed.
App::~App() = default;

// Prepares everything but the window, which run creates. The only error it returns is a display
// that cannot be opened; GTK has to be initialised before the WebKit calls that follow.
std::expected<std::unique_ptr<App>, std::string> App::build(AppConfig config, AppHooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("could not open a display"));
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // The page's files are decoded while the web context and the web process start.
  impl->prefetch = std::make_unique<AssetPrefetch>(impl->config.assets);
  impl->hooks = std::move(hooks);
  // Done this early so that the path is read before an update during the run can replace the file.
  record_program_start();
  impl->loop = g_main_loop_new(nullptr, FALSE);

  if (impl->config.web_storage_dir) {
    // What the page stores (its theme, for one) is kept in the program's own folder.
    const std::string data = *impl->config.web_storage_dir + "/data";
    const std::string cache = *impl->config.web_storage_dir + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    // Nothing of a session outlives the process: no cookies, caches or storage on disk.
    impl->context = webkit_web_context_new_ephemeral();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // As a secure scheme the pages are treated like https ones, for instance in mixed-content
  // checks. CORS-enabled lets scripts send cross-origin requests to the scheme under the usual
  // CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.asset_scheme.c_str());
  // The C callbacks get a plain pointer to Impl. It stays good when App takes over the unique_ptr,
  // since only the pointer moves and Impl stays where it is.
  webkit_web_context_register_uri_scheme(
      impl->context, impl->config.asset_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, impl.get(),
      nullptr);

  impl->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(impl->content, "qv");
  // The part after "::" must repeat the name registered above, or the handler receives nothing.
  g_signal_connect(impl->content, "script-message-received::qv",
                   as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     static_cast<Impl*>(data)->receive_message(result);
                   }),
                   impl.get());
  const std::string first_frame_handler(kFirstFrameHandler);
  webkit_user_content_manager_register_script_message_handler(impl->content, first_frame_handler.c_str());
  g_signal_connect(impl->content, ("script-message-received::" + first_frame_handler).c_str(),
                   as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                     static_cast<Impl*>(data)->receive_first_frame();
                   }),
                   impl.get());
  // Injected at the start of each document, before the page's own scripts could reach the handler.
  // It goes into all frames, and the script itself leaves the top one alone.
  WebKitUserScript* script = webkit_user_script_new(kSubframeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);

  Impl* raw = impl.get();
  // The callback holds a plain pointer to Impl, so the outbox has to be shut before Impl goes;
  // run, the destroy handler and the destructor each do that.
  impl->outbox = PageOutbox::create(g_main_context_default(),
                                    [raw](std::vector<std::string> frames) { raw->deliver(std::move(frames)); });
  return std::unique_ptr<App>(new App(std::move(impl)));
}

// Blocks until finish quits the loop, closes what is still open and returns the exit code. When a
// restart was asked for, it does not return. Meant for one call per App, as it leaves the outbox
// shut and further restarts refused.
int App::run(RunEventHandler on_run_event) {
  Impl& impl = *impl_;
  impl.on_run = std::move(on_run_event);
  impl.create_window();

  // Signals end the program through the ordinary quit path. (No SIGUSR1: the JavaScript engine
  // uses it to suspend its threads.)
  auto on_signal = +[](gpointer data) -> gboolean {
    // GLib calls this from the main loop and not in signal context, so ordinary code is allowed.
    // The source stays installed, so a second signal can ask again after the handler vetoed the
    // first request.
    static_cast<Impl*>(data)->app->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  };
  impl.signal_sources[0] = g_unix_signal_add(SIGTERM, on_signal, &impl);
  impl.signal_sources[1] = g_unix_signal_add(SIGINT, on_signal, &impl);

  // Posted and not called directly, because a quit that comes before the loop runs would have no
  // effect, and a failing setup may call finish at once.
  impl.post([](Impl& i) { i.run_setup(); });
  g_main_loop_run(impl.loop);

  if (!impl.setup_failed && impl.on_run) {
    // The restart code is internal: the handler sees 0 in its place. After a failed setup no Exit
    // event is sent.
    RunEvent event{RunEvent::Kind::Exit, impl.exit_code == kRestartExitCode ? 0 : impl.exit_code};
    impl.on_run(*this, event);
  }
  // Close what is still open without running its callbacks; the loop does not run again.
  for (GtkWidget* dialog : std::set<GtkWidget*>(impl.dialogs)) gtk_widget_destroy(dialog);
  // The destroy handler takes each dialog out of the set, which is why the loop above walks a
  // copy.
  impl.dialogs.clear();
  // Open file dialogs are closed; their callbacks are dropped unrun (their waiters see none).
  for (GtkFileChooserNative* dialog : std::set<GtkFileChooserNative*>(impl.native_dialogs)) {
    impl.native_dialogs.erase(dialog);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    // Releases the reference from creating the dialog; the response handler, which normally does
    // so, did not get that far.
    g_object_unref(dialog);
  }
  if (impl.window) gtk_widget_destroy(impl.window);
  impl.outbox->shut();

  bool restart = false;
  {
    // Closing and reading under one lock makes the decision final: a restart() call either set its
    // mark before this and counts, or finds the door closed and returns false.
    std::lock_guard guard(impl.restart_mutex);
    impl.restart_closed = true;
    restart = impl.restart_marked || impl.exit_code == kRestartExitCode;
  }
  if (restart) {
    // Nothing runs after a successful exec; the instance lock was released by the exit
    // handling (or goes with its descriptor, which the exec closes). The relaunch command that
    // asked for this keeps its thread for good; ending here on a failure keeps the runtime's
    // shutdown from waiting for it.
    restart_process();
  }
  return impl.exit_code;
}

// The request is handled in a later turn of the main loop, so a hook may call this and still
// finish its own work first.
void App::request_exit(std::optional<int> code) {
  impl_->post([code](Impl& impl) { impl.handle_exit_request(code); });
}

// True means the mark was set in time, so the program starts anew when this run ends, even if the
// run handler vetoes this exit request and the end comes later. False means the run had already
// decided.
bool App::restart() {
  {
    std::lock_guard guard(impl_->restart_mutex);
    if (impl_->restart_closed) return false;
    impl_->restart_marked = true;
  }
  request_exit(kRestartExitCode);
  return true;
}

// If the App is gone before its turn comes, the work is dropped unrun, so a caller that waits for
// it must allow for that.
void App::post_to_main(std::function<void()> work) {
  impl_->post([work = std::move(work)](Impl&) { work(); });
}

void App::show_message(std::string title, std::string text, std::function<void()> on_closed) {
  // The lambda is mutable so that the callback can be moved out of it; posted work runs only once.
  impl_->post([title = std::move(title), text = std::move(text), on_closed = std::move(on_closed)](Impl& impl) mutable {
    impl.open_message(title, text, std::move(on_closed));
  });
}

void App::choose_files(std::string title, DialogCallback on_answer) {
  impl_->post([title = std::move(title), on_answer = std::move(on_answer)](Impl& impl) mutable {
    impl.open_file_dialog(title, false, std::move(on_answer));
  });
}

void App::choose_folder(std::string title, DialogCallback on_answer) {
  impl_->post([title = std::move(title), on_answer = std::move(on_answer)](Impl& impl) mutable {
    impl.open_file_dialog(title, true, std::move(on_answer));
  });
}

// Counts file dialogs and not messages. It reads the set without a lock, so it belongs on the main
// thread, like the window functions below.
std::size_t App::open_dialog_count() const { return impl_->native_dialogs.size(); }

bool App::has_main_window() const { return impl_->window != nullptr; }

bool App::show_main_window() {
  // A destroyed window is not made again, so false is final once the window has been closed.
  if (!impl_->window) return false;
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  return true;
}

bool App::hide_main_window() {
  if (!impl_->window) return false;
  // Hiding destroys nothing: the page stays loaded, and no exit request follows.
  gtk_widget_hide(impl_->window);
  return true;
}

// The reference is good for as long as the App lives.
const AppConfig& App::config() const { return impl_->config; }

}  // namespace qv::desktop
