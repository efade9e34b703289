#pragma once

// What the window runs for the page and the user, and how their failures are met. Free of GTK,
// so that a test can give the window's own decisions a throwing handler.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoro {

// Runs one named bridge operation with the page's argument (null for none) on a worker thread
// and gives its JSON result; throwing std::invalid_argument (unknown name, unusable argument) or
// anything else rejects the page's Promise.
using BridgeCall = std::function<nlohmann::ordered_json(std::string_view operation,
                                                        const nlohmann::ordered_json& argument)>;

// Takes the files dropped on the window or named on the command line, as local paths ("" for an
// item that is not a local file), on a worker thread; gives the detail of the page's
// "kalvoro-input" event.
using InputHandler = std::function<nlohmann::ordered_json(const std::vector<std::string>& paths)>;

// The closing-event guard (true lets the window close) and the closed-event handler.
using ClosingHandler = std::function<bool()>;
using ClosedHandler = std::function<void()>;

// Given what the page put in a drag out of the window (its address of a picture, as a URI list,
// a URL, text or HTML), the file: URI of the file that other programs are to get instead, or ""
// to leave the page's. On the main thread, while a drop waits: quick, never throws.
using DraggedFile = std::function<std::string(const std::string& page_data)>;

struct WindowHandlers {
  BridgeCall bridge;
  InputHandler on_input;
  ClosingHandler on_closing;
  ClosedHandler on_closed;
  DraggedFile dragged_file;  // none: the page's drags keep what the page gave
};

// A handler's result on its way to the page: the JSON text, or why there is none.
struct HandlerOutcome {
  bool ok = false;
  std::string json;   // when ok
  std::string error;  // otherwise
};

// Runs the bridge operation; a throw, an unknown name included, is logged at ERROR with its
// stack trace and becomes the outcome's error.
HandlerOutcome run_bridge_call(const BridgeCall& bridge, std::string_view operation,
                               const nlohmann::ordered_json& argument = nullptr);

// Runs the input handler, its failures met as run_bridge_call meets them.
HandlerOutcome run_input_handler(const InputHandler& on_input,
                                 const std::vector<std::string>& paths);

// Runs the closing guard and gives its answer. A guard that throws is logged at ERROR and lets
// the window close: it would throw again at every attempt and trap the window.
bool closing_allowed(const ClosingHandler& on_closing);

}  // namespace kalvoro
