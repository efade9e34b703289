// kalvoro-server: the conversion service alone, in web mode, for a browser or a script.
#include "service/app.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/http_server.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/random_id.h"
#include "service/access.h"
#include "shell/app_paths.h"

namespace {

constexpr const char* USAGE =
    "usage: kalvoro-server [--host HOST] [--port PORT] [--key-file FILE | --no-key]\n"
    "                      [--debug] [--version] [--help]\n"
    "\n"
    "Serves the Kalvoro conversion service in web mode.\n"
    "  --host HOST      address to listen on (default 127.0.0.1)\n"
    "  --port PORT      port to listen on, 0 for one the system chooses (default 8765)\n"
    "  --key-file FILE  read the access key every request must carry from FILE (64 hex\n"
    "                   digits; default a new random key each run)\n"
    "  --no-key         let every request in, without a key\n"
    "  --debug          log DEBUG messages too\n"
    "  --version        show the version and exit\n"
    "  --help           show this help and exit\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8765;
  bool debug = false;
  std::optional<std::string> key;  // read from --key-file
  bool no_key = false;
};

bool is_loopback(std::string_view host) {
  return host.starts_with("127.") || host == "::1" ||
         kalvoro::equals_ignoring_case(host, "localhost");
}

bool parse_port(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "kalvoro-server: " << why << "\n" << USAGE;
  std::exit(2);
}

// The key in the file, with the line end an editor leaves after it.
std::string read_key_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!in || !std::getline(in, text, '\0')) usage_error("cannot read the key file " + std::string(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!kalvoro::is_access_key_text(text)) {
    usage_error("the key file " + std::string(path) + " must hold 64 lower-case hex digits");
  }
  return text;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") {
      std::cout << USAGE << std::flush;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "kalvoro-server " << KALVORO_VERSION << std::endl;
      std::exit(0);
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (arg == "--no-key") {
      options.no_key = true;
    } else if (arg == "--key-file") {
      // A file, not the key itself: a command line is visible to every user of the machine.
      if (i + 1 >= argc) usage_error("--key-file needs a value");
      options.key = read_key_file(argv[++i]);
    } else if (arg == "--host" || arg == "--port") {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      std::string_view value = argv[++i];
      if (arg == "--host") {
        if (value.empty()) usage_error("--host needs a value");
        options.host = value;
      } else if (!parse_port(value, options.port)) {
        usage_error("invalid port: " + std::string(value));
      }
    } else {
      usage_error("unknown argument: " + std::string(arg));
    }
  }
  if (options.key && options.no_key) usage_error("--key-file and --no-key exclude each other");
  return options;
}

// The service whose conversions a signal must stop; set once it exists.
std::atomic<kalvoro::App*> running_app{nullptr};

// Stops the children of running conversions and removes their copies and partial GIFs, then
// ends the process at once: the listener and every connection end with it.
[[noreturn]] void end_now() {
  if (kalvoro::App* app = running_app.load()) app->conversions.abandon();
  std::fflush(nullptr);
  _exit(0);
}

// Ends the process on SIGINT/SIGTERM (a console close on Windows).
#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD) { end_now(); }

void end_on_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
void end_on_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any other thread exists, so only the waiting thread receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    end_now();
  }).detach();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // A client that stops reading a reply must not end the service and its conversions.
  kalvoro::ignore_broken_pipes();
  end_on_signals();

  std::unique_ptr<kalvoro::App> app = kalvoro::setup_service();
  running_app = app.get();
  kalvoro::AppPaths paths = kalvoro::settle_app_paths();
  kalvoro::setup_logging(options.debug, paths.log_file);
  kalvoro::keep_leftover_record(*app, paths.data_dir);

  kalvoro::allow_many_connections();
  kalvoro::HttpServer server(app->router, kalvoro::service_server_options());
  std::string listen_error;
  const int port = server.listen(options.host, options.port, &listen_error);
  if (port <= 0) {
    std::cerr << "CRITICAL: Could not listen on " << options.host << ":" << options.port << ": "
              << listen_error << std::endl;
    return 3;
  }

  std::optional<std::string> key;
  if (!options.no_key) key = options.key ? *options.key : kalvoro::random_hex_key(kalvoro::ACCESS_KEY_BYTES);
  kalvoro::set_access_rules(*app, kalvoro::AccessRules{std::nullopt, key});
  server.start();
  const std::string shown_host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  const std::string url = "http://" + shown_host + ":" + std::to_string(port) + "/";
  if (!key && !is_loopback(options.host)) {
    std::cerr << "WARNING: no access key; anyone who can reach " << shown_host << ":" << port
              << " can read and write files as this user" << std::endl;
  }
  // The key goes to standard output for the one who started the service, never to the log.
  std::cout << "Kalvoro service listening on " << url << (key ? "?key=" + *key : "") << std::endl;
  kalvoro::app_logger().info("Service listening on " + kalvoro::log_value(url));
  // The signal thread ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
