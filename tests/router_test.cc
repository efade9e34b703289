// Where the router runs a route's handler: long work of one kind, however much of it comes,
// holds at most its bound of threads, and neither the quick routes nor another kind wait for it.
#include "http/router.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "support/raw_http.h"

namespace kalvoro {
namespace {

using namespace std::chrono_literals;

// Handlers that wait until the gate opens, counting how many wait at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_inside_ = std::max(most_inside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  bool wait_for_inside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ == count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_inside_ = 0;
  bool open_ = false;
};

int status_of(const std::string& reply) {
  return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

int this_thread_niceness() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(RouterTest, LongWorkOfOneKindTakesOnlyItsOwnThreads) {
  Gate slow;
  Gate other;
  Router router(2);
  router.add("POST", "/slow", run_long(3), [&slow](const HttpRequest&) {
    slow.pass();
    return HttpReply::with_status(204);
  });
  router.add("POST", "/other", run_long(1), [&other](const HttpRequest&) {
    other.pass();
    return HttpReply::with_status(204);
  });
  router.add("GET", "/quick", RUN_QUICK, [](const HttpRequest&) { return HttpReply::with_status(204); });
  router.add("GET", "/inline", RUN_INLINE, [](const HttpRequest&) { return HttpReply::with_status(204); });
  HttpServer server(router);
  const int port = server.listen("127.0.0.1", 0, nullptr);
  ASSERT_GT(port, 0);
  server.start();
  // However the test ends, the handlers are let go before the server stops.
  struct OpenAtEnd {
    Gate& a;
    Gate& b;
    ~OpenAtEnd() {
      a.open();
      b.open();
    }
  } open_at_end{slow, other};

  // Far more slow requests than their bound and than the quick pool's threads.
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(testing::open_and_read_some(port, testing::http_request("POST", "/slow"), 0));
  }
  ASSERT_TRUE(slow.wait_for_inside(3));
  const int other_request = testing::open_and_read_some(port, testing::http_request("POST", "/other"), 0);
  EXPECT_TRUE(other.wait_for_inside(1)) << "another kind waited for the slow one";
  for (const char* path : {"/quick", "/inline"}) {
    const std::string reply =
        testing::read_some_then_close(port, testing::http_request("GET", path), 12);
    EXPECT_EQ(status_of(reply), 204) << path << ": " << reply;
  }
  EXPECT_EQ(slow.most_inside(), 3);

  slow.open();
  other.open();
  for (int fd : waiting) {
    char head[12];
    EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 204");
    ::close(fd);
  }
  ::close(other_request);
  EXPECT_EQ(slow.most_inside(), 3) << "more slow requests ran at once than their bound";
}

// Long work yields the processor to the routes a user waits on: its handlers run at background
// priority, the others at the program's own.
TEST(RouterTest, OnlyLongWorkRunsAtBackgroundPriority) {
  Router router(1);
  std::mutex mutex;
  std::map<std::string, int> niceness;
  const auto record = [&](const HttpRequest& request) {
    std::lock_guard lock(mutex);
    niceness[request.target] = this_thread_niceness();
    return HttpReply::with_status(204);
  };
  router.add("GET", "/inline", RUN_INLINE, record);
  router.add("GET", "/quick", RUN_QUICK, record);
  router.add("GET", "/long", run_long(1), record);
  HttpServer server(router);
  const int port = server.listen("127.0.0.1", 0, nullptr);
  ASSERT_GT(port, 0);
  server.start();
  const int own = this_thread_niceness();
  const struct {
    std::string input;
    int niceness;
  } cases[] = {{"/inline", own}, {"/quick", own}, {"/long", std::min(19, own + 10)}};
  for (const auto& c : cases) {
    const std::string reply =
        testing::read_some_then_close(port, testing::http_request("GET", c.input), 12);
    ASSERT_EQ(status_of(reply), 204) << c.input << ": " << reply;
    std::lock_guard lock(mutex);
    EXPECT_EQ(niceness.at(c.input), c.niceness) << c.input;
  }
}

}  // namespace
}  // namespace kalvoro
