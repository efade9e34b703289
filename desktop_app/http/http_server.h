#pragma once

// A small asynchronous HTTP/1.1 server. The wire library stays inside the server's own .cc files
// (it is slow to compile); what the service sees are the types of http_message.h.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.h"

namespace kalvoro {

// What the server asks of the service.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // Called once a request's header has been read, before its body. A reply given here is sent
  // at once with "Connection: close", the body is never read, and the connection closes.
  virtual std::optional<HttpReply> screen(const HttpRequest& head) = 0;
  // Called with the whole request; send is called exactly once, on any thread.
  virtual void handle(HttpRequest request, std::function<void(HttpReply)> send) = 0;
};

struct HttpServerOptions {
  std::size_t io_threads = 2;
  std::size_t header_limit_bytes = 16 * 1024;  // 431, then close
  std::size_t target_limit_bytes = 8 * 1024;   // 414, then close
  std::size_t body_limit_bytes = 1024 * 1024;  // 413, then close
  // Before a request's first byte (a new connection, or between kept-alive requests).
  std::chrono::milliseconds idle_timeout{5000};
  // From a request's first byte to the end of its header.
  std::chrono::milliseconds header_timeout{10000};
  // For the body once the header is in.
  std::chrono::milliseconds body_timeout{30000};
  // For each write that the client does not take.
  std::chrono::milliseconds write_timeout{30000};
};

// Serves one HttpService on one listening socket with a few I/O threads. Neither slow nor idle
// clients hold a thread; file bodies are read off the I/O threads. Every reply is dated.
class HttpServer {
 public:
  explicit HttpServer(HttpService& service, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: the system chooses) and listens with the system's largest backlog.
  // Gives the port, or 0 with the reason in *error.
  int listen(const std::string& host, int port, std::string* error);
  // Starts serving on the I/O threads; returns at once.
  void start();
  // Closes the listener and every connection at once, idle ones included, and joins the
  // threads. Also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lets this process hold as many connections as the system allows it (the soft limit on open
// files is raised to the hard one).
void allow_many_connections();

// A send to a connection that the peer has closed fails with an error instead of ending this
// process with SIGPIPE (sendfile takes no flag that would say so). Call before any thread
// starts; children get the default disposition back when they are started.
void ignore_broken_pipes();

}  // namespace kalvoro
