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
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/folder_opener.h"
#include "platform/log.h"
#include "shell/input_method.h"
#include "shell/navigation.h"

namespace kalvoro {

namespace {

constexpr const char* BRIDGE_NAME = "kalvoro";
constexpr const char* OPEN_FILE_TITLE = "動画ファイルを選択";
constexpr const char* FOLDER_TITLE = "保存先フォルダを選択";
constexpr const char* URI_LIST = "text/uri-list";

// Each operation resolves to the Promise that postMessage gives back; one with an argument posts
// {operation, argument}.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  const post = (message) => window.webkit.messageHandlers.kalvoro.postMessage(message);
  const call = (name) => post(name);
  window.kalvoro = Object.freeze({
    select_file: () => call("select_file"),
    select_folder: () => call("select_folder"),
    get_last_output_dir: () => call("get_last_output_dir"),
    open_log_folder: () => call("open_log_folder"),
    kept_page_settings: () => call("kept_page_settings"),
    keep_page_settings: (settings) => call({ operation: "keep_page_settings", argument: settings }),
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
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_quit_signal(gpointer data);

  // Hands paths to the input handler on a worker thread and its event to the page.
  void take_input(std::vector<std::string> paths);
  void show_file_chooser(GtkFileChooserAction action, const char* title,
                         const char* accept_label, const std::string& initial_directory,
                         const std::string& filter_label, const std::string& filter_extension,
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

gboolean GtkToolkit::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The close is always decided by the guard, off the main loop so that its question can show.
  if (!impl->guard_running) {
    impl->guard_running = true;
    std::thread([impl] {
      const bool close = closing_allowed(impl->handlers.on_closing);
      post_to_main([impl, close] {
        impl->guard_running = false;
        if (close && impl->window != nullptr) gtk_widget_destroy(impl->window);
      });
    }).detach();
  }
  return TRUE;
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
    const std::string& initial_directory, const std::string& filter_label,
    const std::string& filter_extension,
    std::shared_ptr<Answer<std::vector<std::string>>> answer) {
  if (window == nullptr) {
    answer->give({});
    return;
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(window), action, accept_label, "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Without a folder GTK opens on "Recent" once it has history, where a typed folder is refused.
  gtk_file_chooser_set_current_folder(
      chooser, initial_directory.empty() ? g_get_home_dir() : initial_directory.c_str());
  if (!filter_extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_label.c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(filter_extension).c_str());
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
  // Arguments are not handed to GTK: the program reads its own.
  if (gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &failure)) {
    gdk_set_program_class(KALVORO_APP_ID);
    gtk_window_set_default_icon_name(KALVORO_APP_ID);
    keep_xim_away();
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

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl.window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(impl.window), options.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.web_view));
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::on_delete_event), &impl);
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
                                                      const std::string& filter_label,
                                                      const std::string& filter_extension) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, OPEN_FILE_TITLE, "_Open",
                            initial_directory, filter_label, filter_extension,
                            std::move(answer));
  });
}

std::vector<std::string> GtkToolkit::folder_dialog(const std::string& initial_directory) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, FOLDER_TITLE, "_Select",
                            initial_directory, "", "", std::move(answer));
  });
}

bool GtkToolkit::confirm(const std::string& title, const std::string& message,
                         const std::string& confirm_label, const std::string& cancel_label) {
  Impl* impl = impl_.get();
  return ask_on_main<bool>([=](auto answer) {
    impl->show_confirmation(title, message, confirm_label, cancel_label, std::move(answer));
  });
}

}  // namespace kalvoro
