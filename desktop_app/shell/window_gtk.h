#pragma once

// The window toolkit on GTK 3 and WebKitGTK 4.1. GTK headers stay inside window_gtk.cc, so
// this header pulls in none of them.

#include <memory>
#include <string>
#include <vector>

#include "shell/toolkit.h"
#include "shell/window_handlers.h"

namespace kalvoro {

// What the main window looks like and whether the page's developer tools are on.
struct WindowOptions {
  std::string title;
  int width = 0;   // default width in pixels
  int height = 0;  // default height in pixels
  bool resizable = true;
  // Developer extras, the web view's context menu, and page console messages echoed on stdout.
  bool debug = false;
};

// One WebKit web view in one GTK window of a GtkApplication (the application id, not unique:
// every start is a window of its own), with the page bridge `window.kalvoro`, the close path
// (the close button, Ctrl+Q, Ctrl+W), dropped videos, files dragged out of the page, the
// clipboard, notifications, staying awake and the recent files, and navigation kept to the
// endpoint's own pages (links elsewhere open in the system browser). Everything but the Toolkit
// methods must be called on the main thread.
class GtkToolkit : public Toolkit {
 public:
  GtkToolkit();
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  // Initialises GTK and registers the application; false with the reason in *error when there
  // is no usable display. Without a session bus the application still runs, without
  // notifications (one WARNING).
  bool init(std::string* error);

  // Makes the main window (after init). The bridge runs each page call on a thread of its own,
  // and the input handler each drop; the guard runs on a thread of its own for each close
  // request (one at a time); the closed handler runs on the main thread once the window is gone,
  // before run() returns.
  void create_window(const WindowOptions& options, WindowHandlers handlers);

  // Loads url (the endpoint) in the window, shows it and runs the event loop until the window
  // has been destroyed and the closed handler has finished. Non-empty startup_input goes through
  // the input handler to the page once the page has first loaded.
  void run(const std::string& url, const std::vector<std::string>& startup_input);

  // Toolkit. has_active_window answers on any thread; the dialogs run on the main loop and must
  // be asked for from other threads (std::logic_error on the main one), blocking only the caller.
  bool has_active_window() override;
  std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                            const std::vector<FileFilter>& filters) override;
  std::vector<std::string> folder_dialog(const std::string& initial_directory) override;
  bool confirm(const std::string& title, const std::string& message,
               const std::string& confirm_label, const std::string& cancel_label) override;
  bool copy_file_to_clipboard(const ClipboardFile& file) override;
  void keep_awake(const std::string& why) override;
  void conversion_ended(const ConversionNotice& notice) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvoro
