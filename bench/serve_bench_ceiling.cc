// The framework's own ceiling for the status benchmark: the same server options as the
// service (TCP_NODELAY, long keep-alive) answering a fixed body at "/status/<id>" with no work.
// usage: serve_bench_ceiling BODY_FILE; prints the port, then serves until killed.
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: serve_bench_ceiling BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string reply = body.str();

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(2);
  server.Get("/status/([^/]+)", [&reply](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 3;
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 3;
}
