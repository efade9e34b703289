// The page routes, the generic error pages, static files and the Host check, against a
// real server on a loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/json_reply.h"
#include "service/app.h"
#include "service/page_tables.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::ScopedTempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The service over a resource directory of its own: templates/, static/ and a secret beside them.
class PageService {
 public:
  // extra_routes are registered after the service's own.
  explicit PageService(bool restrict_host = false,
                       const std::function<void(App&)>& extra_routes = nullptr)
      : app_(std::make_unique<App>()), server_(app_->router) {
    write_file(resources_ / "templates" / "index.html", "<!doctype html><title>index</title>");
    write_file(resources_ / "templates" / "licenses.html",
               "<!doctype html><title>licenses</title>");
    write_file(resources_ / "static" / "hello.txt", "hello from static");
    write_file(resources_ / "static" / "sub" / "nested.js", "nested();");
    write_file(resources_ / "secret.txt", "SECRET OUTSIDE STATIC");
    app_->template_folder = resources_ / "templates";
    app_->static_folder = resources_ / "static";
    register_routes(*app_);
    if (extra_routes) extra_routes(*app_);
    std::string error;
    port_ = server_.listen("127.0.0.1", 0, &error);
    if (port_ <= 0) throw std::runtime_error("cannot bind: " + error);
    if (restrict_host) set_access_rules(*app_, AccessRules{port_, std::nullopt});
    server_.start();
  }

  ~PageService() { server_.stop(); }

  int port() const { return port_; }
  const fs::path& resources() const { return resources_.path(); }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

  // Sends request text as is (no client-side normalising) and gives the whole reply.
  std::string raw(const std::string& request) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      throw std::runtime_error("cannot connect");
    }
    send(fd, request.data(), request.size(), 0);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
    close(fd);
    return reply;
  }

  std::string raw_get(const std::string& target, const std::string& host_line) const {
    return raw("GET " + target + " HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n");
  }

  std::string own_host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

 private:
  ScopedTempDir resources_;
  std::unique_ptr<App> app_;
  HttpServer server_;
  int port_ = 0;
};

int status_of(const std::string& raw_reply) {
  if (raw_reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(raw_reply.substr(9, 3));
}

TEST(PageRoutesTest, PagesAreTheTemplatesReadAtEachRequest) {
  PageService service;
  auto client = service.client();
  struct Case {
    std::string path;
    std::string file;
  };
  for (const Case& c : {Case{"/", "index.html"}, Case{"/licenses", "licenses.html"}}) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(res->body, testing::read_file(service.resources() / "templates" / c.file)) << c.path;

    write_file(service.resources() / "templates" / c.file, "<p>changed 変更</p>");
    res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->body, "<p>changed 変更</p>") << c.path;
  }
}

// The converter page carries the service's tables where its scripts read them.
TEST(PageRoutesTest, ConverterPageCarriesTheServiceTables) {
  testing::ServiceFixture service;
  auto res = service.client().Get("/");
  ASSERT_TRUE(res);
  const std::string open = R"(<script type="application/json" id="service-tables">)";
  const std::size_t start = res->body.find(open);
  ASSERT_NE(start, std::string::npos) << res->body;
  const std::size_t end = res->body.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  const std::string text = res->body.substr(start + open.size(), end - start - open.size());
  EXPECT_EQ(nlohmann::ordered_json::parse(text, nullptr, false), page_tables()) << text;
  EXPECT_EQ(res->body.find(PAGE_TABLES_MARK), std::string::npos);
}

TEST(PageRoutesTest, MissingTemplateGivesTheGenericErrorPage) {
  PageService service;
  fs::remove(service.resources() / "templates" / "licenses.html");
  auto res = service.client().Get("/licenses");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("Internal Server Error"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find(service.resources().string()), std::string::npos) << res->body;
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  // The service goes on.
  auto again = service.client().Get("/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(PageRoutesTest, FaviconIsNoContent) {
  PageService service;
  auto res = service.client().Get("/favicon.ico");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
}

TEST(PageRoutesTest, UnknownPathsAndWrongMethodsGetHtmlErrorPages) {
  PageService service;
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/nope", 404},
      {"GET", "/status/", 404},  // a parameter is one non-empty segment
      {"GET", "/status/a/b", 404},
      {"GET", "/favicon.ico/x", 404},
      {"GET", "/convert", 405},
      {"POST", "/", 405},
      {"POST", "/favicon.ico", 405},
      {"DELETE", "/licenses", 405},
      {"PUT", "/status/abc", 405},
      {"PATCH", "/download/clip.gif", 405},
      {"OPTIONS", "/open-folder", 405},
      {"HEAD", "/convert", 405},
      {"POST", "/static/hello.txt", 405},
  };
  for (const Case& c : cases) {
    std::string input = c.method + " " + c.path;
    std::string length = c.method == "GET" || c.method == "HEAD" ? "" : "Content-Length: 0\r\n";
    std::string reply = service.raw(c.method + " " + c.path + " HTTP/1.1\r\n" +
                                    service.own_host_line() + length + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(reply), c.status) << input << "\n" << reply;
    EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8"), std::string::npos)
        << input << "\n"
        << reply;
    if (c.method != "HEAD") {
      EXPECT_NE(reply.find("<!doctype html>"), std::string::npos) << input << "\n" << reply;
    }
    if (c.status == 405) {
      EXPECT_NE(reply.find("\r\nAllow: "), std::string::npos) << input << "\n" << reply;
    }
  }
}

// A request with neither Content-Length nor Transfer-Encoding has an empty body (as curl -X POST
// sends it): it gets its answer at once, not a 400 after the read times out.
TEST(PageRoutesTest, RequestWithoutABodyLengthHasAnEmptyBody) {
  for (bool restricted : {false, true}) {
    PageService service(restricted);
    struct Case {
      std::string request_line;
      std::string extra_headers;
      int status;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1", "", 405},
        {"PUT /licenses HTTP/1.1", "", 405},
        {"PATCH /favicon.ico HTTP/1.1", "", 405},
        {"POST /convert HTTP/1.1", "", 415},
        {"POST /convert HTTP/1.1", "Content-Type: application/json\r\n", 400},
    };
    for (const Case& c : cases) {
      std::string input = c.request_line + (restricted ? " (restricted)" : "");
      std::string reply = service.raw(c.request_line + "\r\n" + service.own_host_line() +
                                      c.extra_headers + "Connection: close\r\n\r\n");
      EXPECT_EQ(status_of(reply), c.status) << input << "\n" << reply;
      EXPECT_NE(reply.find("<!doctype html>"), std::string::npos) << input << "\n" << reply;
    }
  }
}

TEST(PageRoutesTest, RouteRepliesPassTheErrorPagesUntouched) {
  PageService service(false, [](App& app) {
    app.router.add("GET", "/test/json-404", RUN_INLINE,
                   [](const HttpRequest&) { return error_reply(404, "No such thing"); });
    app.router.add("GET", "/test/bare-400", RUN_INLINE,
                   [](const HttpRequest&) { return HttpReply::with_status(400); });
  });
  auto client = service.client();

  auto json = client.Get("/test/json-404");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 404);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json->body, R"({"error":"No such thing"})");

  auto bare = client.Get("/test/bare-400");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 400);
  EXPECT_EQ(bare->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(bare->body.find("Bad Request"), std::string::npos) << bare->body;
}

// A failure no route step answers gives a 500 in the route's own form, wherever the route runs:
// JSON for the JSON routes, the plain page for pages; its text stays in the log.
TEST(PageRoutesTest, ExceptionsBecomeA500OfTheRoutesFormWithoutTheirText) {
  testing::LogCapture log;
  PageService service(false, [](App& app) {
    app.router.add("GET", "/test/throw", RUN_INLINE, [](const HttpRequest&) -> HttpReply {
      throw std::runtime_error("secret detail /home/user/private");
    });
    app.router.add("GET", "/test/throw-int", RUN_QUICK,
                   [](const HttpRequest&) -> HttpReply { throw 42; });
    app.router.add(
        "POST", "/test/throw-long", run_long(1),
        [](const HttpRequest&) -> HttpReply { throw std::runtime_error("secret long"); });
    app.router.add(
        "GET", "/test/throw-page", RUN_QUICK,
        [](const HttpRequest&) -> HttpReply { throw std::runtime_error("secret page"); },
        ReplyForm::Page);
  });
  auto client = service.client();
  struct Case {
    std::string input;  // the route's path
    bool post;
    bool page;
  };
  const Case cases[] = {
      {"/test/throw", false, false},
      {"/test/throw-int", false, false},
      {"/test/throw-long", true, false},
      {"/test/throw-page", false, true},
  };
  for (const Case& c : cases) {
    auto res = c.post ? client.Post(c.input, "", "text/plain") : client.Get(c.input);
    ASSERT_TRUE(res) << c.input;
    EXPECT_EQ(res->status, 500) << c.input;
    if (c.page) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.input;
      EXPECT_NE(res->body.find("Internal Server Error"), std::string::npos) << c.input;
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.input;
      EXPECT_EQ(res->body, R"({"error":"Internal server error. See logs for details."})")
          << c.input;
    }
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.input << ": " << res->body;
    for (const auto& [name, value] : res->headers) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << c.input << ": " << name;
    }
  }
  // The failure is in the log, with the route and a stack trace.
  const std::string logged = log.contents();
  EXPECT_NE(logged.find(" - app - ERROR - Unhandled error in GET /test/throw: runtime_error: "
                        "secret detail /home/user/private\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" - app - ERROR - Unhandled error in GET /test/throw-int: "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" - app - ERROR - Unhandled error in POST /test/throw-long: "),
            std::string::npos)
      << logged;
}

TEST(PageRoutesTest, StaticFilesAreServedAndNothingOutside) {
  PageService service;
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body for 200
  };
  const Case cases[] = {
      {"/static/hello.txt", 200, "hello from static"},
      {"/static/sub/nested.js", 200, "nested();"},
      {"/static/sub/../hello.txt", 200, "hello from static"},
      {"/static/missing.txt", 404, ""},
      {"/statichello.txt", 404, ""},
      {"/static/../secret.txt", 404, ""},
      {"/static/%2e%2e/secret.txt", 404, ""},
      {"/static/%2E%2E%2Fsecret.txt", 404, ""},
      {"/static/..%2fsecret.txt", 404, ""},
      {"/static/sub/../../secret.txt", 404, ""},
      {"/static/sub/%2e%2e/%2e%2e/secret.txt", 404, ""},
      {"/static/..", 404, ""},
      {"/static/" + service.resources().string() + "/secret.txt", 404, ""},
  };
  for (const Case& c : cases) {
    std::string reply = service.raw_get(c.target, service.own_host_line());
    EXPECT_EQ(status_of(reply), c.status) << c.target << "\n" << reply;
    EXPECT_EQ(reply.find("SECRET OUTSIDE STATIC"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.target << "\n" << reply;
    }
  }
}

TEST(PageRoutesTest, HostCheckRefusesForeignHostsWhenRestricted) {
  PageService restricted(/*restrict_host=*/true);
  PageService open;
  std::string port = std::to_string(restricted.port());
  std::string other_port = std::to_string(restricted.port() == 65535 ? 1 : restricted.port() + 1);
  struct Case {
    std::string host_line;
    bool allowed;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: LocalHost:" + port + "\r\n", true},
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: localhost.evil.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + other_port + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: localhost\r\n", false},
      {"Host: 127.0.0.1:" + port + "0\r\n", false},
      {"Host: :" + port + "\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"/favicon.ico", "/static/hello.txt", "/nope"}) {
      std::string input = c.host_line + " " + target;
      std::string reply = restricted.raw_get(target, c.host_line);
      if (c.allowed) {
        EXPECT_NE(status_of(reply), 403) << input << "\n" << reply;
      } else {
        EXPECT_EQ(status_of(reply), 403) << input << "\n" << reply;
        EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << input;
        EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"Forbidden host\"}")) << input << reply;
        EXPECT_EQ(reply.find("hello from static"), std::string::npos) << input;
      }
      // Without the restriction every Host is served.
      EXPECT_NE(status_of(open.raw_get(target, c.host_line)), 403) << "open: " << input;
    }
  }
}

}  // namespace

TEST(PageRoutesTest, EveryReplyIsDated) {
  PageService service;
  httplib::Client client = service.client();
  for (const char* target : {"/", "/favicon.ico", "/status/unknown", "/load-video", "/no-such"}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res) << target;
    EXPECT_TRUE(res->get_header_value("Date").ends_with(" GMT")) << target;
  }
}

}  // namespace kalvoro
