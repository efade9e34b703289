#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.h"
#include "http/http_server.h"
#include "platform/work_pool.h"

namespace kalvoro {

// Where a route's handler runs.
enum class Execution {
  Inline,    // on the I/O thread: memory only (the task table), never a file or a child
  Blocking,  // on the router's work pool: files, child programs, the folder opener
};

using RouteHandler = std::function<HttpReply(const HttpRequest&)>;
using RequestScreen = std::function<std::optional<HttpReply>(const HttpRequest&)>;

struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  std::size_t route = 0;            // Found: index in the order of add()
  std::vector<std::string> params;  // Found: one per "<name>", percent-decoded; raw for "<name...>"
  std::string allow;                // MethodNotAllowed: the methods the path has, e.g. "GET, HEAD"
};

// Routes by method and path. A pattern is "/" or "/"-separated segments: a literal, "<name>"
// (one non-empty segment) or, last, "<name...>" (the rest of the path, one or more segments,
// left encoded). Literal segments compare with the decoded segment, so "%2F" never splits one.
// A GET route answers HEAD too. A known path asked with another method gets 405 with Allow;
// an unknown path 404. A handler that throws gives a plain 500, logged at ERROR with the route
// and the failure. 4xx and 5xx replies without a body of their own get a small error page.
class Router : public HttpService {
 public:
  explicit Router(std::size_t blocking_threads);

  void add(std::string method, std::string pattern, Execution execution, RouteHandler handler);
  // Screens every request before its body is read (see HttpService::screen).
  void set_screen(RequestScreen screen) { screen_ = std::move(screen); }

  RouteMatch match(std::string_view method, std::string_view path) const;

  std::optional<HttpReply> screen(const HttpRequest& head) override;
  void handle(HttpRequest request, std::function<void(HttpReply)> send) override;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Execution execution;
    RouteHandler handler;
  };
  HttpReply run(const Route& route, const HttpRequest& request) const;

  std::vector<Route> routes_;
  RequestScreen screen_;
  WorkPool pool_;
};

}  // namespace kalvoro
