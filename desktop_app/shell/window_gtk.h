#pragma once

// The window toolkit on GTK 3 and WebKitGTK 4.1. GTK headers stay inside window_gtk.cc, so
// this header pulls in none of them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/toolkit.h"

namespace kalvoro {

// What the main window looks like and whether the page's developer tools are on.
struct WindowOptions {
  std::string title;
  int width = 0;   // default width in pixels
  int height = 0;  // default height in pixels
  bool resizable = true;
  bool debug = false;  // developer extras, and page console messages echoed on stdout
};

// Runs one named bridge operation on a worker thread and gives its JSON result; throwing
// std::invalid_argument (unknown name) or anything else rejects the page's Promise.
using BridgeCall = std::function<nlohmann::ordered_json(std::string_view operation)>;

// The closing-event guard (true lets the window close) and the closed-event handler.
using ClosingHandler = std::function<bool()>;
using ClosedHandler = std::function<void()>;

// One WebKit web view in one GTK window, with the page bridge `window.kalvoro` and the close
// path. Everything but the Toolkit methods must be called on the main thread.
class GtkToolkit : public Toolkit {
 public:
  GtkToolkit();
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  // Initialises GTK; false with the reason in *error when there is no usable display.
  bool init(std::string* error);

  // Makes the main window (after init). The bridge runs each page call on a thread of its own;
  // the guard runs on a thread of its own for each close request (one at a time); the closed
  // handler runs on the main thread once the window is gone, before run() returns.
  void create_window(const WindowOptions& options, BridgeCall bridge, ClosingHandler on_closing,
                     ClosedHandler on_closed);

  // Shows the window, loads url in it and runs the event loop until the window has been
  // destroyed and the closed handler has finished.
  void run(const std::string& url);

  // Toolkit. has_active_window answers on any thread; the dialogs run on the main loop and must
  // be asked for from other threads (std::logic_error on the main one), blocking only the caller.
  bool has_active_window() override;
  std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                            const std::string& filter_label,
                                            const std::string& filter_pattern) override;
  std::vector<std::string> folder_dialog(const std::string& initial_directory) override;
  bool confirm(const std::string& title, const std::string& message) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvoro
