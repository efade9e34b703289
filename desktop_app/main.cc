// The desktop shell: sets up the service, the data directory, the log, the bridge and the
// history, then runs the window until it has closed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "conversion/media.h"
#include "http/http_server.h"
#include "platform/log.h"
#include "platform/random_id.h"
#include "service/app.h"
#include "shell/api.h"
#include "shell/app_paths.h"
#include "shell/conversion_watch.h"
#include "shell/dragged_gif.h"
#include "shell/endpoint_file.h"
#include "shell/history.h"
#include "shell/window_gtk.h"

namespace {

constexpr const char* APP_NAME = "Kalvoro";
constexpr int WINDOW_WIDTH = 640;
constexpr int WINDOW_HEIGHT = 960;
// The window could not be made or run (no display, no local endpoint).
constexpr int EXIT_WINDOW_FAILED = 3;

// Any other argument, such as the file a launcher passes, is ignored.
bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// The videos named on the command line (`kalvoro %f` from a desktop entry): every argument that
// is not an option, made absolute so that its folder can be remembered.
std::vector<std::string> named_inputs(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::error_code ignored;  // without a current directory the name stays as given
    std::filesystem::path absolute = std::filesystem::absolute(argv[i], ignored);
    inputs.push_back(absolute.empty() ? argv[i] : absolute.lexically_normal().string());
  }
  return inputs;
}

// Conversion threads and open connections must neither delay nor crash the end, so the process
// leaves without running destructors; every log entry is already flushed.
[[noreturn]] void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

[[noreturn]] void fail_window(const std::string& description) {
  std::cerr << "CRITICAL: Could not start the window: " << description << std::endl;
  end_process(EXIT_WINDOW_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that it answers without a display and without FFmpeg.
  if (has_flag(argc, argv, "--version")) {
    std::cout << "kalvoro " << KALVORO_VERSION << std::endl;
    return 0;
  }
  // A client that stops reading a reply must not end the window and its conversions.
  kalvoro::ignore_broken_pipes();
  std::unique_ptr<kalvoro::App> app = kalvoro::setup_service();  // exits 1 on a missing tool
  const kalvoro::AppPaths paths = kalvoro::settle_app_paths();
  const bool debug = has_flag(argc, argv, "--debug");
  kalvoro::setup_logging(debug, paths.log_file);
  kalvoro::keep_leftover_record(*app, paths.data_dir);
  app->config.is_desktop_app = true;

  try {
    kalvoro::GtkToolkit toolkit;
    std::error_code no_folder;  // without a working folder the dialog starts where GTK chooses
    const std::filesystem::path outputs =
        std::filesystem::absolute(app->config.output_folder, no_folder);
    kalvoro::Api api(toolkit, paths.data_dir, paths.config_file,
                     no_folder ? "" : outputs.lexically_normal().string());
    kalvoro::load_tasks_on_startup(app->tasks_db, paths.db_file);
    kalvoro::ConversionWatch watch(toolkit);
    app->tasks_db.observe([&watch](const std::string& task_id, const nlohmann::ordered_json& record) {
      watch.record_changed(task_id, record);
    });

    std::string error;
    if (!toolkit.init(&error)) fail_window(error);
    kalvoro::App& service = *app;
    std::string origin;  // the endpoint's, once it listens; before that the page shows no GIF
    toolkit.create_window(
        kalvoro::WindowOptions{APP_NAME, WINDOW_WIDTH, WINDOW_HEIGHT, /*resizable=*/true, debug},
        kalvoro::WindowHandlers{
            [&api](std::string_view operation, const nlohmann::ordered_json& argument) {
              return api.call(operation, argument);
            },
            [&api](const std::vector<std::string>& inputs) { return api.choose_input(inputs); },
            [&service, &toolkit] { return kalvoro::on_closing(service.tasks_db, toolkit); },
            [&service, &paths] {
              kalvoro::save_tasks_on_close(service.tasks_db, paths.db_file);
            },
            [&service, &origin](const std::string& page_data) {
              return kalvoro::dragged_gif_uri(page_data, origin, service.tasks_db);
            }});

    kalvoro::allow_many_connections();
    // Never destroyed: the process ends with _exit while connections may be open.
    auto* server = new kalvoro::HttpServer(service.router, kalvoro::service_server_options());
    std::string listen_error;
    const int port = server->listen("127.0.0.1", 0, &listen_error);
    if (port <= 0) fail_window("no local port could be bound on 127.0.0.1: " + listen_error);
    // Only this user gets in: the Host check against DNS rebinding, then a key of this run.
    const std::string key = kalvoro::random_hex_key(kalvoro::ACCESS_KEY_BYTES);
    kalvoro::set_access_rules(service, kalvoro::AccessRules{port, key});
    server->start();
    origin = "http://127.0.0.1:" + std::to_string(port);
    const std::string url = origin + "/";
    kalvoro::root_logger().info("Local endpoint: " + url);
    kalvoro::write_endpoint_file(paths.endpoint_file, url, key);

    // Returns once the window is gone and the history is saved. The window's first request
    // trades the key for a cookie, so that it leaves the address bar.
    toolkit.run(url + "?key=" + key, named_inputs(argc, argv));
    kalvoro::remove_endpoint_file(paths.endpoint_file);
    // Still inside this scope: worker threads may hold the toolkit and the bridge to the end.
    service.conversions.abandon();
    end_process(0);
  } catch (const std::exception& e) {
    fail_window(e.what());
  }
}
