#include "shell/window_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kalvoro {

namespace {

constexpr const char* BRIDGE_NAME = "kalvoro";
constexpr const char* OPEN_FILE_TITLE = "動画ファイルを選択";
constexpr const char* FOLDER_TITLE = "保存先フォルダを選択";

// Each operation resolves to the Promise that postMessage gives back.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(() => {
  const call = (name) => window.webkit.messageHandlers.kalvoro.postMessage(name);
  window.kalvoro = Object.freeze({
    select_file: () => call("select_file"),
    select_folder: () => call("select_folder"),
    get_last_output_dir: () => call("get_last_output_dir"),
    open_log_folder: () => call("open_log_folder"),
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

struct BridgeOutcome {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool ok = false;
  std::string json;   // when ok
  std::string error;  // otherwise
};

gboolean deliver_bridge_outcome(gpointer data) {
  std::unique_ptr<BridgeOutcome> outcome(static_cast<BridgeOutcome*>(data));
  if (outcome->ok) {
    JSCValue* value = jsc_value_new_from_json(outcome->context, outcome->json.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(outcome->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(outcome->reply,
                                                       "the result could not be read as JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(outcome->reply, outcome->error.c_str());
  }
  webkit_script_message_reply_unref(outcome->reply);
  g_object_unref(outcome->context);
  return G_SOURCE_REMOVE;
}

}  // namespace

struct GtkToolkit::Impl {
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  bool guard_running = false;

  // Read by worker threads; false before the window exists and once it is destroyed.
  std::atomic<bool> window_alive{false};

  BridgeCall bridge;
  ClosingHandler on_closing;
  ClosedHandler on_closed;

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_quit_signal(gpointer data);

  void show_file_chooser(GtkFileChooserAction action, const char* title,
                         const char* accept_label, const std::string& initial_directory,
                         const std::string& filter_label, const std::string& filter_pattern,
                         std::shared_ptr<Answer<std::vector<std::string>>> answer);
  void show_confirmation(const std::string& title, const std::string& message,
                         std::shared_ptr<Answer<bool>> answer);
};

gboolean GtkToolkit::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "expected an operation name");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string operation(text);
  g_free(text);

  // Answered later from the main loop; both refs are dropped there.
  auto* outcome = new BridgeOutcome;
  outcome->reply = webkit_script_message_reply_ref(reply);
  outcome->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // A thread per call: a dialog holds its call open while others (get_last_output_dir) answer.
  std::thread([impl, operation, outcome] {
    try {
      outcome->json = impl->bridge(operation).dump();
      outcome->ok = true;
    } catch (const std::exception& e) {
      outcome->error = e.what();
    } catch (...) {
      outcome->error = "the operation failed";
    }
    g_idle_add(deliver_bridge_outcome, outcome);
  }).detach();
  return TRUE;
}

gboolean GtkToolkit::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The close is always decided by the guard, off the main loop so that its question can show.
  if (!impl->guard_running) {
    impl->guard_running = true;
    std::thread([impl] {
      bool close = false;
      try {
        close = impl->on_closing();
      } catch (...) {
        close = false;  // a guard that fails keeps the window: nothing is lost by staying open
      }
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
  if (impl->on_closed) impl->on_closed();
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
    const std::string& filter_pattern, std::shared_ptr<Answer<std::vector<std::string>>> answer) {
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
  if (!filter_pattern.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_label.c_str());
    gtk_file_filter_add_pattern(filter, filter_pattern.c_str());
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
                                         std::shared_ptr<Answer<bool>> answer) {
  if (window == nullptr) {
    answer->give(false);
    return;
  }
  // Yes/No buttons carry the alt+y / alt+n mnemonics; focus starts on No.
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());

  using Holder = std::shared_ptr<Answer<bool>>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        (*static_cast<Holder*>(data))->give(response == GTK_RESPONSE_YES);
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

void GtkToolkit::create_window(const WindowOptions& options, BridgeCall bridge,
                               ClosingHandler on_closing, ClosedHandler on_closed) {
  Impl& impl = *impl_;
  impl.bridge = std::move(bridge);
  impl.on_closing = std::move(on_closing);
  impl.on_closed = std::move(on_closed);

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
  if (options.debug) {
    WebKitSettings* settings = webkit_web_view_get_settings(impl.web_view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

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

void GtkToolkit::run(const std::string& url) {
  Impl& impl = *impl_;
  if (impl.window == nullptr) throw std::logic_error("run() needs a window");
  webkit_web_view_load_uri(impl.web_view, url.c_str());
  gtk_widget_show_all(impl.window);
  gtk_widget_grab_focus(GTK_WIDGET(impl.web_view));
  gtk_main();
}

bool GtkToolkit::has_active_window() { return impl_->window_alive; }

std::vector<std::string> GtkToolkit::open_file_dialog(const std::string& initial_directory,
                                                      const std::string& filter_label,
                                                      const std::string& filter_pattern) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, OPEN_FILE_TITLE, "_Open",
                            initial_directory, filter_label, filter_pattern, std::move(answer));
  });
}

std::vector<std::string> GtkToolkit::folder_dialog(const std::string& initial_directory) {
  Impl* impl = impl_.get();
  return ask_on_main<std::vector<std::string>>([=](auto answer) {
    impl->show_file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, FOLDER_TITLE, "_Select",
                            initial_directory, "", "", std::move(answer));
  });
}

bool GtkToolkit::confirm(const std::string& title, const std::string& message) {
  Impl* impl = impl_.get();
  return ask_on_main<bool>(
      [=](auto answer) { impl->show_confirmation(title, message, std::move(answer)); });
}

}  // namespace kalvoro
