#pragma once

// httplib first: X11 headers elsewhere define Success, which breaks httplib's enums.
#include <httplib.h>

#include <string>
#include <string_view>
#include <vector>

namespace kalvoro {

struct App;

// The framework's server with a connection loop of its own around the framework's request
// handling: a reply leaves in one send, and each request of a kept-alive connection costs one
// wait, one receive and one send (the framework's loop makes four polls, two sends, a receive
// and two address look-ups).
class HttpServer : public httplib::Server {
 public:
  // listen_after_bind(), with room for bursts of new connections (see allow_connection_bursts).
  bool serve();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Server options of the service: no framework logging, TCP_NODELAY, many requests per
// connection with a short idle timeout, a pool of request threads, a request without a body
// length taken as bodiless, generic error pages for the framework's own replies, exceptions
// turned into a plain 500, a Date on every reply.
void configure_server(App& app);

// Desktop endpoint: refuses (403 {"error": "Forbidden host"}) any request whose Host header is
// not 127.0.0.1:<port> or localhost:<port>.
void restrict_to_local_host(App& app, int port);

// A path pattern and one method it is routed for.
struct KnownRoute {
  const char* method;
  const char* pattern;
};

// Registers handler for method on pattern: GET (which also answers HEAD), POST, PUT, PATCH,
// DELETE or OPTIONS; any other method is ignored.
void add_handler(httplib::Server& server, std::string_view method, const std::string& pattern,
                 httplib::Server::Handler handler);

// Each pattern of routes answers the methods it is not routed for with 405 and an Allow header
// naming those it is (HEAD with GET), where the framework would answer 404.
void register_method_not_allowed(httplib::Server& server, const std::vector<KnownRoute>& routes);

}  // namespace kalvoro
