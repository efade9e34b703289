// The framework's own connection loop for the status benchmark: the service's server options
// (TCP_NODELAY, long keep-alive, 96 request threads, a listen backlog for bursts) answering a
// fixed body at "/status/<id>" with no work, so that the benchmark shows what the service's own
// connection loop gains and what its routes cost.
// usage: serve_bench_framework_loop BODY_FILE; prints the port, then serves until killed.
#include <httplib.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <sstream>

struct CeilingServer : httplib::Server {
  bool allow_connection_bursts() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serve_bench_framework_loop BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string reply = body.str();

  CeilingServer server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(5);
  server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  server.Get("/status/([^/]+)", [&reply](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || !server.allow_connection_bursts()) return 3;
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 3;
}
