#include "http/http_server.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "http/server_wire.h"
#include "http/session.h"

namespace kalvoro {

namespace net = wire::net;
using wire::tcp;

namespace {

constexpr std::size_t BODY_THREADS = 4;

}  // namespace

struct HttpServer::Impl {
  Impl(HttpService& service, HttpServerOptions options)
      : core(service, options, BODY_THREADS), loops(make_loops(options.io_threads)),
        acceptor(loops.front()->io) {}

  // One event loop per I/O thread, each running its own connections: a connection's handlers
  // never race, so they need no strand, and the threads share no scheduler lock.
  struct Loop {
    net::io_context io{1};
    // Keeps the thread running while no operation is pending (between a close and the posts
    // that follow it, when stopping).
    net::executor_work_guard<net::io_context::executor_type> keep_running{io.get_executor()};
  };
  static std::vector<std::unique_ptr<Loop>> make_loops(std::size_t count) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
      loops.push_back(std::make_unique<Loop>());
    }
    return loops;
  }
  // The loop for the next accepted connection, in turn.
  net::io_context& next_loop() { return loops[next_loop_index++ % loops.size()]->io; }

  void accept();
  // Closes every connection registered now.
  void close_sessions();

  wire::ServerCore core;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop_index = 0;  // used by the accepting loop only
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
};

void HttpServer::Impl::accept() {
  net::io_context& loop = next_loop();
  auto socket = std::make_shared<wire::Socket>(loop.get_executor());
  acceptor.async_accept(*socket, [this, &loop, socket](wire::beast::error_code ec) {
    if (stopping) return;
    if (!ec) {
      auto session = std::make_shared<wire::Session>(core, loop, std::move(*socket));
      net::post(loop, [session] { session->start(); });
      accept();
      return;
    }
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([this, timer](wire::beast::error_code) {
      if (!stopping) accept();
    });
  });
}

void HttpServer::Impl::close_sessions() {
  std::vector<std::shared_ptr<wire::Session>> open;
  {
    std::lock_guard lock(core.mutex);
    for (const auto& weak : core.sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->close();
}

HttpServer::HttpServer(HttpService& service, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(service, options)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::listen(const std::string& host, int port, std::string* error) {
  wire::beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->acceptor.get_executor());
    auto found = resolver.resolve(host, "", ec);
    if (!ec && !found.empty()) address = found.begin()->endpoint().address();
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server take its port back from connections in TIME_WAIT; a port that
  // another server listens on still fails to bind.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The system's largest backlog: a page loading its resources at once, or a benchmark's
  // connections, would otherwise have handshakes dropped and retried a second later.
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error != nullptr) *error = ec.message();
    wire::beast::error_code ignored;
    acceptor.close(ignored);
    return 0;
  }
  return acceptor.local_endpoint().port();
}

void HttpServer::start() {
  impl_->accept();
  for (const auto& loop : impl_->loops) {
    impl_->threads.emplace_back([&io = loop->io] { io.run(); });
  }
}

void HttpServer::stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  net::post(impl.acceptor.get_executor(), [&impl] {
    wire::beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  impl.close_sessions();
  // Requests being handled end first, so that no reply is posted to a stopped server. A
  // connection accepted just as the listener closed is closed by the next round.
  while (!impl.threads.empty()) {
    {
      std::unique_lock lock(impl.core.mutex);
      if (impl.core.drained.wait_for(lock, std::chrono::milliseconds(50),
                                     [&impl] { return impl.core.live_sessions == 0; })) {
        break;
      }
    }
    impl.close_sessions();
  }
  for (const auto& loop : impl.loops) {
    loop->keep_running.reset();
    loop->io.stop();
  }
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.core.body_pool.join();
}

void allow_many_connections() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

void ignore_broken_pipes() {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace kalvoro
