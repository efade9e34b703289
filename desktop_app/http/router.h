#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.h"
#include "http/http_server.h"
#include "platform/work_pool.h"

namespace kalvoro {

// Where a route's handler runs.
struct Execution {
  enum class Kind {
    Inline,  // on the I/O thread: memory only (the task table), never a file or a child
    Quick,   // on the quick pool, which long work never takes: a few file calls, never a child
    Long,    // on a pool of the route's own: children, copies of files, the folder opener
  };
  Kind kind = Kind::Inline;
  // Long: how many of the route's requests run at once. The others wait their turn holding no
  // thread, so that one kind of long work starves neither the quick routes nor other kinds. The
  // pool runs at background priority, and so do the threads and children its work starts (the
  // conversions' included, whose threads POST "/convert" starts).
  std::size_t at_once = 0;
};
inline constexpr Execution RUN_INLINE{Execution::Kind::Inline};
inline constexpr Execution RUN_QUICK{Execution::Kind::Quick};
constexpr Execution run_long(std::size_t at_once) { return {Execution::Kind::Long, at_once}; }

// What a route answers with; its generic failure reply takes the same form.
enum class ReplyForm {
  Json,  // {"error": UNHANDLED_FAILURE_MESSAGE}
  Page,  // the plain error page
};

// The error of a JSON route's failure that the route did not answer itself.
constexpr const char* UNHANDLED_FAILURE_MESSAGE = "Internal server error. See logs for details.";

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
// an unknown path 404. A handler that throws gives a 500 in the route's reply form (its text
// never reaches the client), logged at ERROR with the route and the failure. 4xx and 5xx replies
// without a body of their own get a small error page.
class Router : public HttpService {
 public:
  // quick_threads: the quick pool's.
  explicit Router(std::size_t quick_threads);

  void add(std::string method, std::string pattern, Execution execution, RouteHandler handler,
           ReplyForm form = ReplyForm::Json);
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
    ReplyForm form;
    std::unique_ptr<WorkPool> long_pool;  // Long only
  };
  HttpReply run(const Route& route, const HttpRequest& request) const;

  std::vector<Route> routes_;
  RequestScreen screen_;
  WorkPool quick_pool_;
};

}  // namespace kalvoro
