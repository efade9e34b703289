#include "service/http_server.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>

#include "platform/sockets.h"
#include "service/app.h"
#include "service/file_reply.h"
#include "service/request_values.h"
#include "service/text_case.h"

namespace kalvoro {
namespace {

constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 100000;
// An idle keep-alive connection holds a pool thread. The framework applies the same wait to a
// new connection's first request, so too short a time drops requests on a busy machine.
constexpr time_t KEEP_ALIVE_TIMEOUT_SECONDS = 5;
constexpr std::size_t REQUEST_THREADS = 96;

const char* status_title(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

const char* status_explanation(int status) {
  switch (status) {
    case 400: return "The request could not be understood.";
    case 404: return "The requested URL was not found on this server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 415: return "The request body is not in a supported format.";
    case 500: return "The server met an internal error and could not complete the request.";
    default: return "The request could not be completed.";
  }
}

std::string error_page(int status) {
  std::string title = std::to_string(status) + " " + status_title(status);
  return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body>\n<h1>" + status_title(status) + "</h1>\n<p>" +
         status_explanation(status) + "</p>\n</body>\n</html>\n";
}

constexpr const char* METHODS[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// A request with neither Content-Length nor Transfer-Encoding has no body, but the framework
// would wait for one until its read timeout and then answer 400 instead of routing it.
void assume_empty_body_without_length(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
  // The server owns the request; the pre-routing handler only gets a const view of it.
  const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
}

}  // namespace

bool HttpServer::serve() {
  return svr_sock_ != INVALID_SOCKET && allow_connection_bursts(svr_sock_) && listen_after_bind();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  auto limit = [](time_t whole_seconds, time_t microseconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(whole_seconds) + std::chrono::microseconds(microseconds));
  };
  SocketStream stream(sock, {limit(read_timeout_sec_, read_timeout_usec_),
                             limit(write_timeout_sec_, write_timeout_usec_),
                             limit(keep_alive_timeout_sec_, 0)});
  bool ok = false;
  // As in the framework's loop: request after request until the client closes or stays idle,
  // the connection's request count is used up, or the server stops listening.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.wait_for_request()) break;
    bool connection_closed = false;
    ok = process_request(stream, left == 1, connection_closed, nullptr);
    ok = stream.flush() && ok;
    if (!ok || connection_closed) break;
  }
  return ok;
}

void add_handler(httplib::Server& server, std::string_view method, const std::string& pattern,
                 httplib::Server::Handler handler) {
  if (method == "GET") {
    server.Get(pattern, std::move(handler));  // also answers HEAD
  } else if (method == "POST") {
    server.Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    server.Put(pattern, std::move(handler));
  } else if (method == "PATCH") {
    server.Patch(pattern, std::move(handler));
  } else if (method == "DELETE") {
    server.Delete(pattern, std::move(handler));
  } else if (method == "OPTIONS") {
    server.Options(pattern, std::move(handler));
  }
}

// The framework answers 404 for a known path asked with another method; every known path
// answers the methods it lacks with 405 instead.
void register_method_not_allowed(httplib::Server& server, const std::vector<KnownRoute>& routes) {
  std::vector<std::string> patterns;
  for (const KnownRoute& route : routes) {
    if (std::find(patterns.begin(), patterns.end(), route.pattern) == patterns.end()) {
      patterns.emplace_back(route.pattern);
    }
  }
  for (const std::string& pattern : patterns) {
    std::vector<std::string> allowed;
    for (const KnownRoute& route : routes) {
      if (route.pattern == pattern) allowed.emplace_back(route.method);
    }
    std::string allow;
    for (const std::string& method : allowed) {
      allow += (allow.empty() ? "" : ", ") + method;
      if (method == "GET") allow += ", HEAD";
    }
    for (const char* method : METHODS) {
      if (std::find(allowed.begin(), allowed.end(), method) != allowed.end()) continue;
      add_handler(server, method, pattern,
                  [allow](const httplib::Request&, httplib::Response& res) {
                    res.status = 405;
                    res.set_header("Allow", allow);
                  });
    }
  }
}

void configure_server(App& app) {
  httplib::Server& server = app.server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
  server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_SECONDS);
  // Each keep-alive connection holds a pool thread while idle, so a small pool lets a few open
  // connections (a player, a polling page, a second window) starve every other request.
  server.new_task_queue = [] { return new httplib::ThreadPool(REQUEST_THREADS); };
  // httplib's default also sets SO_REUSEPORT, which lets a second server share a port in use
  // and split the requests with it; binding must fail instead.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    assume_empty_body_without_length(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The framework would put the exception's text into a header; the client gets a plain 500.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.headers.clear();
        res.body.clear();
        // Drop a half-set streamed reply too (these members are public in httplib 0.11).
        res.content_provider_ = nullptr;
        res.content_length_ = 0;
        res.is_chunked_content_provider_ = false;
      });

  // The framework's own replies get a small page; a route's own error body passes untouched.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content(error_page(res.status), "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // An origin server with a clock dates every reply, the framework's own pages included.
  date_every_reply(server);
}

void restrict_to_local_host(App& app, int port) {
  std::string suffix = ":" + std::to_string(port);
  // Takes the place of configure_server's pre-routing handler, so it does that one's work too.
  app.server.set_pre_routing_handler([suffix](const httplib::Request& req, httplib::Response& res) {
    assume_empty_body_without_length(req);
    std::string host = req.get_header_value("Host");
    bool local = host.size() > suffix.size() && host.ends_with(suffix) &&
                 (equals_ignoring_case(host.substr(0, host.size() - suffix.size()), "127.0.0.1") ||
                  equals_ignoring_case(host.substr(0, host.size() - suffix.size()), "localhost"));
    if (local && req.get_header_value_count("Host") == 1) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    reply_error(res, 403, "Forbidden host");
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace kalvoro
