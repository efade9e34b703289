#include "shell/window_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>
// After the others: Xlib's macros (Success, None) would break their declarations.
#include <gdk/gdkx.h>

#include <clocale>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/folder_opener.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "shell/input_method.h"
#include "shell/navigation.h"

namespace kalvoro {

namespace {

constexpr const char* BRIDGE_NAME = "kalvoro";
constexpr const char* OPEN_FILE_TITLE = "動画ファイルを選択";
constexpr const char* FOLDER_TITLE = "保存先フォルダを選択";
constexpr const char* URI_LIST = "text/uri-list";
constexpr const char* COPIED_FILES = "x-special/gnome-copied-files";
constexpr const char* NETSCAPE_URL = "_NETSCAPE_URL";
constexpr const char* HTML_TYPE = "text/html";
constexpr const char* GIF_TYPE = "image/gif";
// What a recent-files entry says would open the GIF again: the launcher entry's command.
constexpr const char* RECENT_EXEC = "kalvoro %f";
constexpr const char* NOTIFICATIONS_SERVICE = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr int NOTIFICATIONS_TIMEOUT_MS = 5000;
// The dialogs' buttons, in Japanese whatever the locale (GTK's own words follow the locale); the
// letter in brackets is the mnemonic, as the closing question has it.
constexpr const char* CANCEL_LABEL = "キャンセル(_C)";
constexpr const char* OPEN_LABEL = "開く(_O)";
constexpr const char* SELECT_LABEL = "選択(_S)";

// What each clipboard target gives.
enum ClipboardTarget : guint { CLIP_URI_LIST = 1, CLIP_COPIED_FILES, CLIP_GIF };

// Each operation resolves to the Promise that postMessage gives back; one with an argument posts
// {operation, argument}.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  const post = (message) => window.webkit.messageHandlers.kalvoro.postMessage(message);
  const call = (operation, argument) =>
    post(argument === undefined ? operation : { operation, argument });
  window.kalvoro = Object.freeze({
    select_file: () => call("select_file"),
    select_folder: () => call("select_folder"),
    get_last_output_dir: () => call("get_last_output_dir"),
    open_log_folder: () => call("open_log_folder"),
    kept_page_settings: () => call("kept_page_settings"),
    keep_page_settings: (settings) => call("keep_page_settings", settings),
    copy_file_to_clipboard: (path) => call("copy_file_to_clipboard", path),
    open_file: (path) => call("open_file", path),
    keep_task_settings: (taskId, settings) =>
      call("keep_task_settings", { task_id: taskId, settings }),
    kept_task_settings: (taskIds) => call("kept_task_settings", taskIds),
  });
})();
)JS";

// An ephemeral session keeps WebKit from echoing page console messages itself, so in debug
// runs the page's console is forwarded here and written to stdout.
constexpr const char* CONSOLE_NAME = "kalvoroConsole";
constexpr const char* CONSOLE_SCRIPT = R"JS(
(() => {
  const text = (value) => {
    if (typeof value === "object" && value !== null && !(value instanceof Error)) {
      try { return JSON.stringify(value); } catch (e) { /* cyclic: fall through */ }
    }
    return String(value);
  };
  const send = (level, args) => {
    try {
      window.webkit.messageHandlers.kalvoroConsole.postMessage(
          level + " " + Array.from(args, text).join(" "));
    } catch (e) { /* the handler is gone while the page unloads */ }
  };
  for (const [name, level] of [["log", "LOG"], ["info", "INFO"], ["warn", "WARN"],
                               ["error", "ERROR"], ["debug", "DEBUG"]]) {
    const original = console[name].bind(console);
    console[name] = (...args) => { send(level, args); original(...args); };
  }
  window.addEventListener("error", (event) =>
      send("ERROR", [event.message + " (" + event.filename + ":" + event.lineno + ")"]));
  window.addEventListener("unhandledrejection", (event) =>
      send("ERROR", ["Unhandled rejection: " + text(event.reason)]));
})();
)JS";

void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::fprintf(stdout, "CONSOLE %s\n", text);
  std::fflush(stdout);
  g_free(text);
}

void add_document_start_script(WebKitUserContentManager* manager, const char* source) {
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Runs fn on the main loop, whichever thread posts it.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A dialog's answer, given once: a dialog can end by its response and again by its destroy.
template <typename T>
class Answer {
 public:
  void give(T value) {
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(value));
  }
  std::future<T> future() { return promise_.get_future(); }

 private:
  bool given_ = false;  // main thread only
  std::promise<T> promise_;
};

// Shows a dialog on the main loop and blocks the calling worker until it is answered. The
// main thread must never wait here: its loop is what runs the dialog.
template <typename T>
T ask_on_main(std::function<void(std::shared_ptr<Answer<T>>)> show) {
  if (g_main_context_is_owner(g_main_context_default())) {
    throw std::logic_error("a dialog was requested on the GTK thread");
  }
  auto answer = std::make_shared<Answer<T>>();
  std::future<T> result = answer->future();
  post_to_main([show = std::move(show), answer] { show(answer); });
  return result.get();
}

struct BridgeReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  HandlerOutcome outcome;
};

gboolean deliver_bridge_reply(gpointer data) {
  std::unique_ptr<BridgeReply> answer(static_cast<BridgeReply*>(data));
  const HandlerOutcome& outcome = answer->outcome;
  if (outcome.ok) {
    JSCValue* value = jsc_value_new_from_json(answer->context, outcome.json.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(answer->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(answer->reply,
                                                       "the result could not be read as JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(answer->reply, outcome.error.c_str());
  }
  webkit_script_message_reply_unref(answer->reply);
  g_object_unref(answer->context);
  return G_SOURCE_REMOVE;
}

// A GTK file pattern that matches names ending in extension in any letter case: ".mp4" gives
// "*.[mM][pP]4". GTK 3 has no case-blind suffix filter, and a pattern also reaches a portal.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += {'[', lower, upper, ']'};
    }
  }
  return pattern;
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  return TRUE;  // handled: no menu shows
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string(URI_LIST);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

// The local paths of a drop's URIs; "" for one that names no local file.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    paths.emplace_back(path != nullptr ? path : "");
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

// The clipboard's answer to a program that pastes: the file as a URI list, as a copied file for
// file managers, or its bytes; a GIF that has gone since gives nothing.
void give_clipboard_target(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto* file = static_cast<const ClipboardFile*>(user);
  const GdkAtom target = gtk_selection_data_get_target(data);
  auto give = [&](const std::string& bytes) {
    gtk_selection_data_set(data, target, 8, reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  };
  switch (info) {
    case CLIP_URI_LIST:
      give(file->uri + "\r\n");
      break;
    case CLIP_COPIED_FILES:
      give("copy\n" + file->uri);
      break;
    case CLIP_GIF: {
      gchar* bytes = nullptr;
      gsize length = 0;
      GError* error = nullptr;
      if (g_file_get_contents(file->path.c_str(), &bytes, &length, &error)) {
        give(std::string(bytes, length));
        g_free(bytes);
      } else {
        root_logger().warning("The GIF on the clipboard could not be read for a paste: " +
                              log_value(error->message));
        g_error_free(error);
      }
      break;
    }
  }
}

void forget_clipboard_file(GtkClipboard*, gpointer user) {
  delete static_cast<ClipboardFile*>(user);
}

// Logs text at WARNING the first time only: a desktop that lacks something lacks it all run.
void warn_once(bool* warned, const std::string& text) {
  if (*warned) return;
  *warned = true;
  root_logger().warning(text);
}

// Keeps GTK from giving the web view the XIM module, before any widget has asked for a module.
// A GTK_IM_MODULE of the user's is rewritten in the process (the user named the list); else the
// choice goes into GTK's settings, which children started later do not inherit.
void keep_xim_away() {
  GtkSettings* settings = gtk_settings_get_default();
  InputMethodSetup setup;
  setup.x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  if (const char* env = g_getenv("GTK_IM_MODULE")) setup.env_module = env;
  gchar* setting = nullptr;
  g_object_get(settings, "gtk-im-module", &setting, nullptr);
  setup.setting_module = setting != nullptr ? setting : "";
  g_free(setting);
  const char* xmodifiers = g_getenv("XMODIFIERS");
  setup.xmodifiers = xmodifiers != nullptr ? xmodifiers : "";
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  setup.ctype_locale = locale != nullptr ? locale : "";

  const std::optional<std::string> modules = input_module_instead_of_xim(setup);
  if (!modules) return;
  if (setup.env_module && !setup.env_module->empty()) {
    g_setenv("GTK_IM_MODULE", modules->c_str(), TRUE);
  } else {
    g_object_set(settings, "gtk-im-module", modules->c_str(), nullptr);
  }
  root_logger().info("Input method modules: " + *modules +
                     " (the first one installed; not XIM, which the web view does not paint with)");
}

}  // namespace

struct GtkToolkit::Impl {
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  bool guard_running = false;
  std::string endpoint;                    // the URL run() was given
  std::vector<std::string> startup_input;  // for the page once it has first loaded
  GdkDragContext* file_drag = nullptr;     // the drag of files from elsewhere, taken from WebKit
  GtkApplication* application = nullptr;   // none when it could not be registered
  guint awake_cookie = 0;                  // while the desktop is asked to stay awake
  std::set<std::string> announced_gifs;    // the GIFs a notification may open the folder of
  bool warned_clipboard = false;
  bool warned_awake = false;
  bool warned_notifications = false;

  // A notice waiting for the notification service's answer.
  struct PendingNotice {
    Impl* impl;
    ConversionNotice notice;
  };

  // Read by worker threads; false before the window exists and once it is destroyed.
  std::atomic<bool> window_alive{false};

  WindowHandlers handlers;

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                               guint time, gpointer data);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time,
                                    gpointer data);
  static void on_page_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                    guint, gpointer user);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data);
  static void on_open_folder_action(GSimpleAction*, GVariant* parameter, gpointer data);
  static void on_raise_action(GSimpleAction*, GVariant*, gpointer data);
  static void on_notifications_answered(GObject* bus, GAsyncResult* result, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_quit_signal(gpointer data);

  // Hands paths to the input handler on a worker thread and its event to the page.
  void take_input(std::vector<std::string> paths);
  // What the close button does: the guard decides, off the main loop.
  void request_close();
  void register_application();
  bool put_on_clipboard(const ClipboardFile& file);
  void keep_awake(const std::string& why);
  void announce(const ConversionNotice& notice);
  void add_to_recent_files(const std::string& path);
  void notify(const ConversionNotice& notice);
  void send_notification(const ConversionNotice& notice);
  void raise();
  void show_file_chooser(GtkFileChooserAction action, const char* title,
                         const char* accept_label, const std::string& initial_directory,
                         const std::vector<FileFilter>& filters,
                         std::shared_ptr<Answer<std::vector<std::string>>> answer);
  void show_confirmation(const std::string& title, const std::string& message,
                         const std::string& confirm_label, const std::string& cancel_label,
                         std::shared_ptr<Answer<bool>> answer);
};

gboolean GtkToolkit::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string operation;
  nlohmann::ordered_json argument;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    operation = text;
    g_free(text);
  } else if (jsc_value_is_object(value)) {
    char* text = jsc_value_to_json(value, 0);
    nlohmann::ordered_json message = nlohmann::ordered_json::parse(
        text != nullptr ? text : "", nullptr, /*allow_exceptions=*/false);
    g_free(text);
    if (message.is_object() && message.contains("operation") &&
        message["operation"].is_string()) {
      operation = message["operation"].get<std::string>();
      argument = message.value("argument", nlohmann::ordered_json());
    }
  }
  if (operation.empty()) {
    webkit_script_message_reply_return_error_message(reply, "expected an operation name");
    return TRUE;
  }

  // Answered later from the main loop; both refs are dropped there.
  auto* answer = new BridgeReply;
  answer->reply = webkit_script_message_reply_ref(reply);
  answer->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // A thread per call: a dialog holds its call open while others (get_last_output_dir) answer.
  std::thread([impl, operation, argument = std::move(argument), answer] {
    answer->outcome = run_bridge_call(impl->handlers.bridge, operation, argument);
    g_idle_add(deliver_bridge_reply, answer);
  }).detach();
  return TRUE;
}

gboolean GtkToolkit::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
  // What to do with a reply (show it, download it) stays WebKit's choice.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* impl = static_cast<Impl*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A script clicking a link for itself is no user's choice.
  const bool by_user = webkit_navigation_action_is_user_gesture(action) &&
                       (new_window || webkit_navigation_action_get_navigation_type(action) ==
                                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  switch (decide_navigation(target, impl->endpoint, new_window, by_user)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenInBrowser:
      webkit_policy_decision_ignore(decision);
      // The opener may wait for the browser it starts.
      std::thread([target] {
        if (std::optional<Failure> failure = open_url_in_browser(target)) {
          root_logger().error("Failed to open " + log_value(target) + " in the browser: " +
                                  log_value(failure->description),
                              *failure);
        }
      }).detach();
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      root_logger().warning("Refused to leave the app's pages for " + log_value(target));
      break;
  }
  return TRUE;
}

void GtkToolkit::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || impl->startup_input.empty()) return;
  // The page's listener exists once its scripts have run, that is when the load has finished.
  impl->take_input(std::move(impl->startup_input));
  impl->startup_input.clear();
}

// Files dragged in from another program are ours: WebKit would replace the page with the file.
// Drags that start in the page itself stay WebKit's.
gboolean GtkToolkit::Impl::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint,
                                          guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) {
    impl->file_drag = nullptr;
    return FALSE;
  }
  impl->file_drag = context;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;  // handled: WebKit's own handler does not see the drag
}

gboolean GtkToolkit::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                        guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (context != impl->file_drag) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(URI_LIST), time);
  return TRUE;
}

void GtkToolkit::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint,
                                             gint, GtkSelectionData* selection, guint,
                                             guint time, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (context != impl->file_drag) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  impl->file_drag = nullptr;
  std::vector<std::string> paths = dropped_paths(selection);
  gtk_drag_finish(context, TRUE, FALSE, time);
  impl->take_input(std::move(paths));
}

void GtkToolkit::Impl::take_input(std::vector<std::string> paths) {
  std::thread([this, paths = std::move(paths)] {
    HandlerOutcome outcome = run_input_handler(handlers.on_input, paths);
    if (!outcome.ok) return;  // logged; the page has nothing to show for it
    post_to_main([this, detail = std::move(outcome.json)] {
      if (web_view == nullptr) return;
      // Kept in a list as well, so that an input handed over before the page's scripts listen
      // is taken when they start.
      const std::string script = "(window.kalvoroInputs = window.kalvoroInputs || []).push(" +
                                 detail + "); window.dispatchEvent(new Event('kalvoro-input'));";
      webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }).detach();
}

// The page's drag of a GIF hands other programs the file itself, in each form they may ask for,
// never the page's own address of it (which only this window may load). Runs after WebKit has
// answered with what the page gave the drag.
void GtkToolkit::Impl::on_page_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data,
                                             guint, guint, gpointer user) {
  auto* impl = static_cast<Impl*>(user);
  const guchar* given = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  if (!impl->handlers.dragged_file || given == nullptr || length <= 0) return;
  const std::string uri = impl->handlers.dragged_file(
      std::string(reinterpret_cast<const char*>(given), static_cast<std::size_t>(length)));
  if (uri.empty()) return;
  GdkAtom target = gtk_selection_data_get_target(data);
  auto give = [&](const std::string& bytes) {
    gtk_selection_data_set(data, target, 8, reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  };
  if (target == gdk_atom_intern_static_string(URI_LIST)) {
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  } else if (target == gdk_atom_intern_static_string(NETSCAPE_URL)) {
    give(uri);
  } else if (target == gdk_atom_intern_static_string(HTML_TYPE)) {
    give("<img src=\"" + uri + "\">");  // the URI's quotes and brackets are escaped
  } else if (gtk_targets_include_text(&target, 1)) {
    gtk_selection_data_set_text(data, uri.c_str(), -1);
  }
}

void GtkToolkit::Impl::request_close() {
  // The close is always decided by the guard, off the main loop so that its question can show.
  if (guard_running) return;
  guard_running = true;
  std::thread([this] {
    const bool close = closing_allowed(handlers.on_closing);
    post_to_main([this, close] {
      guard_running = false;
      if (close && window != nullptr) gtk_widget_destroy(window);
    });
  }).detach();
}

gboolean GtkToolkit::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->request_close();
  return TRUE;
}

gboolean GtkToolkit::Impl::on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                        gpointer data) {
  static_cast<Impl*>(data)->request_close();
  return TRUE;
}

void GtkToolkit::Impl::register_application() {
  // Not unique on the bus: a second start is a window of its own, as it always was.
  application = gtk_application_new(KALVORO_APP_ID, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    root_logger().warning(
        "The application could not be registered (" +
        log_value(error != nullptr ? error->message : "no reason given") +
        "): conversions end without a desktop notification, and the desktop is not asked to "
        "stay awake during them.");
    if (error != nullptr) g_error_free(error);
    g_object_unref(application);
    application = nullptr;
    warned_awake = warned_notifications = true;
    return;
  }
  const GActionEntry actions[] = {
      {"open-folder", on_open_folder_action, "s", nullptr, nullptr, {}},
      {"raise", on_raise_action, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), actions, G_N_ELEMENTS(actions),
                                  this);
  if (g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr) {
    root_logger().warning(
        "No session bus: conversions end without a desktop notification, and the desktop is not "
        "asked to stay awake during them.");
    warned_awake = warned_notifications = true;
  }
}

bool GtkToolkit::Impl::put_on_clipboard(const ClipboardFile& file) {
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  std::vector<GtkTargetEntry> targets = {
      {const_cast<gchar*>(URI_LIST), 0, CLIP_URI_LIST},
      {const_cast<gchar*>(COPIED_FILES), 0, CLIP_COPIED_FILES},
  };
  // Chat programs paste a GIF picture as its first frame only: the file comes first.
  if (file.is_gif) targets.push_back({const_cast<gchar*>(GIF_TYPE), 0, CLIP_GIF});
  auto* held = new ClipboardFile(file);
  if (!gtk_clipboard_set_with_data(clipboard, targets.data(), static_cast<guint>(targets.size()),
                                   give_clipboard_target, forget_clipboard_file, held)) {
    delete held;
    warn_once(&warned_clipboard, "The clipboard could not be taken to copy " +
                                     log_value(file.path) + ": nothing is copied.");
    return false;
  }
  // A clipboard manager keeps the file's name, not its bytes, once the program has ended.
  gtk_clipboard_set_can_store(clipboard, targets.data(), 2);
  return true;
}

void GtkToolkit::Impl::keep_awake(const std::string& why) {
  if (why.empty()) {
    if (awake_cookie != 0 && application != nullptr) {
      gtk_application_uninhibit(application, awake_cookie);
    }
    awake_cookie = 0;
    return;
  }
  if (awake_cookie != 0 || window == nullptr) return;
  if (application != nullptr) {
    awake_cookie = gtk_application_inhibit(
        application, GTK_WINDOW(window),
        GtkApplicationInhibitFlags(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE),
        why.c_str());
  }
  if (awake_cookie == 0) {
    warn_once(&warned_awake,
              "The desktop could not be asked to stay awake during conversions (no session "
              "manager answered): it may suspend or go idle while one runs.");
  }
}

void GtkToolkit::Impl::announce(const ConversionNotice& notice) {
  if (!notice.gif_path.empty()) {
    add_to_recent_files(notice.gif_path);
    announced_gifs.insert(notice.gif_path);
  }
  if (window == nullptr || gtk_window_is_active(GTK_WINDOW(window))) return;
  notify(notice);
}

void GtkToolkit::Impl::add_to_recent_files(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  GtkRecentData data{};
  data.mime_type = const_cast<gchar*>(GIF_TYPE);
  data.app_name = const_cast<gchar*>(g_get_application_name());
  data.app_exec = const_cast<gchar*>(RECENT_EXEC);
  // Written out by GTK a moment later, and at the latest when its loop ends.
  gtk_recent_manager_add_full(gtk_recent_manager_get_default(), uri, &data);
  g_free(uri);
}

void GtkToolkit::Impl::notify(const ConversionNotice& notice) {
  GDBusConnection* bus = application != nullptr
                             ? g_application_get_dbus_connection(G_APPLICATION(application))
                             : nullptr;
  if (bus == nullptr) return;  // said once at the start
  const char* backend = g_getenv("GNOTIFICATION_BACKEND");
  if (backend == nullptr || std::string(backend) != "freedesktop") {
    send_notification(notice);
    return;
  }
  // Asked first: without a service GLib would only complain on standard error, each time.
  g_dbus_connection_call(bus, NOTIFICATIONS_SERVICE, NOTIFICATIONS_PATH, NOTIFICATIONS_SERVICE,
                         "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                         G_DBUS_CALL_FLAGS_NONE, NOTIFICATIONS_TIMEOUT_MS, nullptr,
                         on_notifications_answered, new PendingNotice{this, notice});
}

void GtkToolkit::Impl::on_notifications_answered(GObject* bus, GAsyncResult* result,
                                                 gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    warn_once(&pending->impl->warned_notifications,
              "No notification service answered on the session bus (" +
                  log_value(error->message) + "): conversions end without a notification.");
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  pending->impl->send_notification(pending->notice);
}

void GtkToolkit::Impl::send_notification(const ConversionNotice& notice) {
  GNotification* notification = g_notification_new(notice.title.c_str());
  g_notification_set_body(notification, notice.body.c_str());
  GIcon* icon = g_themed_icon_new(KALVORO_APP_ID);
  g_notification_set_icon(notification, icon);
  g_object_unref(icon);
  if (!notice.gif_path.empty() && !notice.folder_action.empty()) {
    g_notification_add_button_with_target_value(notification, notice.folder_action.c_str(),
                                                "app.open-folder",
                                                g_variant_new_string(notice.gif_path.c_str()));
  }
  g_notification_set_default_action(notification, "app.raise");
  g_application_send_notification(G_APPLICATION(application), nullptr, notification);
  g_object_unref(notification);
}

void GtkToolkit::Impl::on_open_folder_action(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const std::string gif = g_variant_get_string(parameter, nullptr);
  // The actions can be asked for by anyone on the session bus: only a GIF of ours is shown.
  if (impl->announced_gifs.count(gif) == 0) {
    root_logger().warning("Refused to open the folder of " + log_value(gif) +
                          ", which this run did not make");
    return;
  }
  const std::string folder = parent_path(gif);
  // The opener may wait for the file browser it starts.
  std::thread([folder] {
    if (std::optional<Failure> failure = open_folder_in_file_browser(folder)) {
      root_logger().error("Failed to open folder '" + log_value(folder) + "': " +
                              log_value(failure->description),
                          *failure);
    }
  }).detach();
}

void GtkToolkit::Impl::on_raise_action(GSimpleAction*, GVariant*, gpointer data) {
  static_cast<Impl*>(data)->raise();
}

void GtkToolkit::Impl::raise() {
  if (window == nullptr) return;
  // The X server's time of now: a window manager refuses the focus to a request without one.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
  gtk_window_present_with_time(GTK_WINDOW(window), time);
}

void GtkToolkit::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window_alive = false;
  impl->window = nullptr;
  impl->web_view = nullptr;
  if (impl->handlers.on_closed) impl->handlers.on_closed();
  gtk_main_quit();
}

gboolean GtkToolkit::Impl::on_quit_signal(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The system, not the user, ends the program (a logout, a kill): nobody is there to answer
  // the question, so close at once; the closed event still saves the history.
  if (impl->window != nullptr) gtk_widget_destroy(impl->window);
  return G_SOURCE_CONTINUE;
}

void GtkToolkit::Impl::show_file_chooser(
    GtkFileChooserAction action, const char* title, const char* accept_label,
    const std::string& initial_directory, const std::vector<FileFilter>& filters,
    std::shared_ptr<Answer<std::vector<std::string>>> answer) {
  if (window == nullptr) {
    answer->give({});
    return;
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(window), action, accept_label, CANCEL_LABEL);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Without a folder GTK opens on "Recent" once it has history, where a typed folder is refused.
  gtk_file_chooser_set_current_folder(
      chooser, initial_directory.empty() ? g_get_home_dir() : initial_directory.c_str());
  // The first filter added is the one GTK shows chosen.
  for (const FileFilter& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.label.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }

  using Holder = std::shared_ptr<Answer<std::vector<std::string>>>;
  g_signal_connect_data(
      native, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* item = files; item != nullptr; item = item->next) {
            paths.emplace_back(static_cast<char*>(item->data));
            g_free(item->data);
          }
          g_slist_free(files);
        }
        (*static_cast<Holder*>(data))->give(std::move(paths));
        g_object_unref(dialog);
      }),
      new Holder(std::move(answer)),
      [](gpointer data, GClosure*) {
        // The last ref going away without a response (should not happen) still answers.
        Holder* holder = static_cast<Holder*>(data);
        (*holder)->give({});
        delete holder;
      },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkToolkit::Impl::show_confirmation(const std::string& title, const std::string& message,
                                         const std::string& confirm_label,
                                         const std::string& cancel_label,
                                         std::shared_ptr<Answer<bool>> answer) {
  if (window == nullptr) {
    answer->give(false);
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Added buttons take their mnemonics from "_"; focus and the default start on cancelling, so
  // Return keeps the window, and Escape answers as cancelling does.
  GtkWidget* cancel =
      gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_focus(GTK_WINDOW(dialog), cancel);

  using Holder = std::shared_ptr<Answer<bool>>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        (*static_cast<Holder*>(data))->give(response == GTK_RESPONSE_ACCEPT);
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new Holder(answer),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  // Destroyed without an answer (its parent went away): the caller must not wait forever.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        (*static_cast<Holder*>(data))->give(false);
      }),
      new Holder(std::move(answer)),
      [](gpointer data, GClosure*) { delete static_cast<Holder*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

GtkToolkit::GtkToolkit() : impl_(std::make_unique<Impl>()) {}

GtkToolkit::~GtkToolkit() = default;

bool GtkToolkit::init(std::string* error) {
  GError* failure = nullptr;
  // The window's WM_CLASS and icon carry the application id, which matches them to the launcher
  // entry and the installed icon of that name. GTK capitalises the class it takes from the
  // program name while it starts, so the class is set again afterwards.
  g_set_prgname(KALVORO_APP_ID);
  // GLib's other backends reach an application through its unique bus name, which a program
  // that is not unique does not own; the freedesktop one brings clicks back on our connection.
  g_setenv("GNOTIFICATION_BACKEND", "freedesktop", FALSE);
  // Arguments are not handed to GTK: the program reads its own.
  if (gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &failure)) {
    gdk_set_program_class(KALVORO_APP_ID);
    gtk_window_set_default_icon_name(KALVORO_APP_ID);
    keep_xim_away();
    impl_->register_application();
    return true;
  }
  if (error != nullptr) {
    *error = failure != nullptr && failure->message != nullptr && *failure->message != '\0'
                 ? failure->message
                 : "cannot open the display";
  }
  if (failure != nullptr) g_error_free(failure);
  return false;
}

void GtkToolkit::create_window(const WindowOptions& options, WindowHandlers handlers) {
  Impl& impl = *impl_;
  impl.handlers = std::move(handlers);

  impl.web_context = webkit_web_context_new_ephemeral();
  impl.content_manager = webkit_user_content_manager_new();
  // The handler must be connected before the name is registered.
  g_signal_connect(impl.content_manager,
                   (std::string("script-message-with-reply-received::") + BRIDGE_NAME).c_str(),
                   G_CALLBACK(Impl::on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content_manager,
                                                                          BRIDGE_NAME, nullptr);
  add_document_start_script(impl.content_manager, BRIDGE_SCRIPT);
  if (options.debug) {
    g_signal_connect(impl.content_manager,
                     (std::string("script-message-received::") + CONSOLE_NAME).c_str(),
                     G_CALLBACK(on_console_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(impl.content_manager,
                                                                CONSOLE_NAME);
    add_document_start_script(impl.content_manager, CONSOLE_SCRIPT);
  }

  impl.web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                               impl.web_context, "user-content-manager",
                                               impl.content_manager, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl.web_view);
  // No accelerated compositing: where there is no GPU, setting up its GL context (and, on a
  // fresh cache, compiling llvmpipe's shaders) held the first paint back by 0.7 s to 1.5 s,
  // while a form with one small preview draws as fast in software (bench/first_paint_bench.sh).
  // The other settings tried (cache model, page cache, showing before loading) changed nothing.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options.debug) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  } else {
    // Back, Forward and Reload belong to a browser; the page has nothing to offer there.
    g_signal_connect(impl.web_view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  }
  g_signal_connect(impl.web_view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &impl);
  g_signal_connect(impl.web_view, "load-changed", G_CALLBACK(Impl::on_load_changed), &impl);
  // Before WebKit's own drag handlers, which run after the connected ones.
  g_signal_connect(impl.web_view, "drag-motion", G_CALLBACK(Impl::on_drag_motion), &impl);
  g_signal_connect(impl.web_view, "drag-drop", G_CALLBACK(Impl::on_drag_drop), &impl);
  g_signal_connect(impl.web_view, "drag-data-received", G_CALLBACK(Impl::on_drag_data_received),
                   &impl);
  // After WebKit's own handler: it fills in what the page gave, which this one reads.
  g_signal_connect_after(impl.web_view, "drag-data-get", G_CALLBACK(Impl::on_page_drag_data_get),
                         &impl);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (impl.application != nullptr) {
    gtk_window_set_application(GTK_WINDOW(impl.window), impl.application);
  }
  // Desktops name the program after it in the recent files and notifications.
  g_set_application_name(options.title.c_str());
  gtk_window_set_title(GTK_WINDOW(impl.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(impl.window), options.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.web_view));
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::on_delete_event), &impl);
  // Before the page sees the keys: the window's accelerators come first.
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  for (guint key : {GDK_KEY_q, GDK_KEY_w}) {
    gtk_accel_group_connect(accelerators, key, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(Impl::on_close_key), &impl, nullptr));
  }
  gtk_window_add_accel_group(GTK_WINDOW(impl.window), accelerators);
  g_object_unref(accelerators);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(Impl::on_destroy), &impl);
  g_unix_signal_add(SIGTERM, Impl::on_quit_signal, &impl);
  g_unix_signal_add(SIGINT, Impl::on_quit_signal, &impl);
  impl.window_alive = true;
}

void GtkToolkit::run(const std::string& url, const std::vector<std::string>& startup_input) {
  Impl& impl = *impl_;
  if (impl.window == nullptr) throw std::logic_error("run() needs a window");
  impl.endpoint = url;
  impl.startup_input = startup_input;
  webkit_web_view_load_uri(impl.web_view, url.c_str());
  gtk_widget_show_all(impl.window);
  gtk_widget_grab_focus(GTK_WIDGET(impl.web_view));
  gtk_main();
}

bool GtkToolkit::has_active_window() { return impl_->window_alive; }

std::vector<std::string> GtkToolkit::open_file_dialog(const std::string& initial_directory,
                                                      const std::vector<FileFilter>& filters) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, OPEN_FILE_TITLE, OPEN_LABEL,
                            initial_directory, filters, std::move(answer));
  });
}

std::vector<std::string> GtkToolkit::folder_dialog(const std::string& initial_directory) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, FOLDER_TITLE, SELECT_LABEL,
                            initial_directory, {}, std::move(answer));
  });
}

bool GtkToolkit::confirm(const std::string& title, const std::string& message,
                         const std::string& confirm_label, const std::string& cancel_label) {
  Impl* impl = impl_.get();
  return ask_on_main<bool>([=](auto answer) {
    impl->show_confirmation(title, message, confirm_label, cancel_label, std::move(answer));
  });
}

bool GtkToolkit::copy_file_to_clipboard(const ClipboardFile& file) {
  Impl* impl = impl_.get();
  return ask_on_main<bool>([=](auto answer) { answer->give(impl->put_on_clipboard(file)); });
}

void GtkToolkit::keep_awake(const std::string& why) {
  Impl* impl = impl_.get();
  post_to_main([impl, why] { impl->keep_awake(why); });
}

void GtkToolkit::conversion_ended(const ConversionNotice& notice) {
  Impl* impl = impl_.get();
  post_to_main([impl, notice] { impl->announce(notice); });
}

}  // namespace kalvoro
