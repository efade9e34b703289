/*
 * Keeps a table of routes and carries each request from its path to a handler's reply. add()
 * splits a pattern once, match() tries the routes in the order they were added, and handle()
 * answers a miss itself or runs the handler on the calling thread or a pool. Each handler goes
 * through run(), which turns an exception into a reply. Routes must all be added before requests
 * arrive, since queued work refers into the table and growing it would move the entries.
 */
#include "http/router.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "http/json_reply.h"
#include "http/url_text.h"
#include "platform/failure.h"
#include "platform/log.h"

namespace kalvoro {
namespace {

// The segments are views into path. "/" gives one empty segment and "/a/" gives "a" and an empty
// one, so a trailing slash counts; "*" gives none and so matches no pattern that begins with "/".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_parameter(std::string_view segment) {
  // "<>" is too short to be a parameter and compares as a literal.
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

bool is_rest_parameter(std::string_view segment) {
  return is_parameter(segment) && segment.ends_with("...>");
}

// The parameters of path for pattern, or nothing when it does not match.
std::optional<std::vector<std::string>> match_segments(const std::vector<std::string>& pattern,
                                                       std::string_view path) {
  const std::vector<std::string_view> given = split_path(path);
  std::vector<std::string> params;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_rest_parameter(pattern[i])) {
      // The rest must begin with a non-empty segment: "/files/<name...>" matches "/files/a/" but
      // not "/files/".
      if (at >= given.size() || given[at].empty()) return std::nullopt;
      // The segment's view points into path, so the pointer difference is its offset: for
      // "/files/a/b%20c" it is 7, and the rest is "a/b%20c".
      const std::string_view rest = path.substr(
          static_cast<std::size_t>(given[at].data() - path.data()));
      params.emplace_back(rest);
      return params;
    }
    if (at >= given.size()) return std::nullopt;
    const std::string decoded = percent_decode(given[at]);
    if (is_parameter(pattern[i])) {
      if (decoded.empty()) return std::nullopt;
      params.push_back(decoded);
    } else if (decoded != pattern[i]) {
      return std::nullopt;
    }
    ++at;
  }
  // Segments left over mean the path is longer than the pattern, as "/a/b" is for "/a".
  if (at != given.size()) return std::nullopt;
  return params;
}

}  // namespace

Router::Router(std::size_t quick_threads) : quick_pool_(quick_threads) {}

void Router::add(std::string method, std::string pattern, Execution execution,
                 RouteHandler handler, ReplyForm form) {
  std::vector<std::string> segments;
  // Copied into strings, since the views point into pattern, which is moved away below.
  for (std::string_view segment : split_path(pattern)) segments.emplace_back(segment);
  std::unique_ptr<WorkPool> long_pool;
  if (execution.kind == Execution::Kind::Long) {
    // An at_once of 0, the default, still gets a pool of one.
    long_pool = std::make_unique<WorkPool>(std::max<std::size_t>(1, execution.at_once),
                                           PoolPriority::Background);
  }
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), execution,
                          std::move(handler), form, std::move(long_pool)});
}

// The first route that fits both path and method wins, so a literal such as "/files/new" must be
// added before "/files/<name>" of the same method. A route that fits only the path is noted for
// Allow and the search goes on.
RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  std::vector<std::string> allowed;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    std::optional<std::vector<std::string>> params = match_segments(route.segments, path);
    if (!params) continue;
    // A GET route added earlier takes HEAD even from a later HEAD route.
    if (route.method == method || (route.method == "GET" && method == "HEAD")) {
      result.kind = RouteMatch::Kind::Found;
      result.route = i;
      result.params = std::move(*params);
      return result;
    }
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
      allowed.push_back(route.method);
    }
  }
  if (allowed.empty()) return result;
  result.kind = RouteMatch::Kind::MethodNotAllowed;
  for (const std::string& name : allowed) {
    // Routes for GET and POST give "GET, HEAD, POST".
    result.allow += (result.allow.empty() ? "" : ", ") + name;
    if (name == "GET") result.allow += ", HEAD";
  }
  return result;
}

std::optional<HttpReply> Router::screen(const HttpRequest& head) {
  if (!screen_) return std::nullopt;
  std::optional<HttpReply> refusal = screen_(head);
  if (refusal) fill_error_page(*refusal);
  return refusal;
}

// Failures of the handler are caught here so that the caller still has a reply to send.
HttpReply Router::run(const Route& route, const HttpRequest& request) const {
  HttpReply reply;
  try {
    reply = route.handler(request);
  } catch (...) {
    const Failure failure = current_failure();
    try {
      app_logger().error("Unhandled error in " + log_value(request.method) + " " + route.pattern +
                             ": " + failure.kind + ": " + log_value(failure.description),
                         failure);
    } catch (...) {
      // The reply goes out even when the log cannot be written.
    }
    // The failure's text stays in the log.
    reply = route.form == ReplyForm::Json ? error_reply(500, UNHANDLED_FAILURE_MESSAGE)
                                          : HttpReply::with_status(500);
  }
  fill_error_page(reply);
  return reply;
}

void Router::handle(HttpRequest request, std::function<void(HttpReply)> send) {
  RouteMatch found = match(request.method, request.path());
  if (found.kind != RouteMatch::Kind::Found) {
    HttpReply reply = HttpReply::with_status(found.kind == RouteMatch::Kind::NotFound ? 404 : 405);
    if (found.kind == RouteMatch::Kind::MethodNotAllowed) reply.headers.set("Allow", found.allow);
    fill_error_page(reply);
    send(std::move(reply));
    return;
  }
  // A reference, not a copy: the route owns its pool through a unique_ptr.
  const Route& route = routes_[found.route];
  // The parameters are strings of their own, so they stay valid when the request moves into the
  // pool's task.
  request.path_params = std::move(found.params);
  if (route.execution.kind == Execution::Kind::Inline) {
    send(run(route, request));
    return;
  }
  WorkPool& pool = route.long_pool ? *route.long_pool : quick_pool_;
  // The task owns the request and send, but only points to the router and route, which must
  // outlive it. send then runs on the pool's thread.
  pool.post([this, &route, request = std::move(request), send = std::move(send)] {
    send(run(route, request));
  });
}

}  // namespace kalvoro
