// Following a task over HTTP with a fake ffmpeg: the long poll (on a change, at the end, on
// timeout), POST /cancel for running, waiting, finished and unknown tasks, and GET /cwd.
#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversion/conversion_worker.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::write_file;
using testing::write_script;

ordered_json json_of(const httplib::Result& res) {
  return res ? ordered_json::parse(res->body, nullptr, false) : ordered_json();
}

class FollowTest : public ::testing::Test {
 protected:
  FollowTest() {
    // ffprobe says 4 s; ffmpeg prints one progress line, then waits for "go" before the next
    // line and its GIF.
    write_script(tools_ / "ffprobe", "echo 4.0\n");
    write_script(tools_ / "ffmpeg",
                 "for last; do :; done\n"
                 "printf 'frame=1 fps=0 q=0 size=1kB time=00:00:01.00 bitrate=1 speed=1x \\r' >&2\n"
                 "while [ ! -e '" + go_.string() + "' ]; do sleep 0.01; done\n"
                 "printf 'frame=2 fps=0 q=0 size=1kB time=00:00:03.00 bitrate=1 speed=1x \\r' >&2\n"
                 "while [ ! -e '" + go_.string() + "2' ]; do sleep 0.01; done\n" +
                 testing::WRITE_TINY_GIF_TO_LAST);
    service_.app().ffprobe_path = (tools_ / "ffprobe").string();
    service_.app().ffmpeg_path = (tools_ / "ffmpeg").string();
    write_file(source_, "video");
  }

  // Starts a conversion and gives its task id.
  std::string start() {
    auto res = service_.client().Post("/convert", R"({"input_path": ")" + source_.string() + "\"}",
                                      "application/json");
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
    return json_of(res).value("task_id", "");
  }
  ordered_json status(const std::string& id, const std::string& query = "") {
    return json_of(service_.client().Get("/status/" + id + query));
  }
  // The time a long poll took and its reply.
  std::pair<std::chrono::milliseconds, ordered_json> long_poll(const std::string& id, int wait_ms) {
    const auto before = std::chrono::steady_clock::now();
    ordered_json reply = status(id, "?wait=" + std::to_string(wait_ms));
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  before),
            reply};
  }
  bool progress_reaches(const std::string& id, double fraction) {
    for (int i = 0; i < 2000; ++i) {
      if (status(id).value("progress", -1.0) >= fraction) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ServiceFixture service_;
  testing::LogCapture log_;
  testing::ScopedTempDir tools_;
  const fs::path go_ = tools_ / "go";
  const fs::path source_ = tools_ / "clip.mp4";
};

TEST_F(FollowTest, LongPollAnswersOnAChangeAtTheEndAndOnTimeout) {
  const std::string id = start();
  ASSERT_TRUE(progress_reaches(id, 0.25));

  // Nothing changes: the reply comes when the wait is over.
  auto [waited, same] = long_poll(id, 300);
  EXPECT_GE(waited, 290ms);
  EXPECT_EQ(same["state"], "PENDING");
  EXPECT_EQ(same["progress"], 0.25);

  // The progress moves: the reply comes at once, long before the wait is over.
  auto moved = std::async(std::launch::async, [&] { return long_poll(id, 20000); });
  std::this_thread::sleep_for(100ms);
  write_file(go_, "");
  auto [moved_after, moved_reply] = moved.get();
  EXPECT_LT(moved_after, 5s);
  EXPECT_EQ(moved_reply["progress"], 0.75);

  // The end: the final reply, without progress keys.
  auto ended = std::async(std::launch::async, [&] { return long_poll(id, 20000); });
  std::this_thread::sleep_for(100ms);
  write_file(fs::path(go_.string() + "2"), "");
  auto [ended_after, final_reply] = ended.get();
  EXPECT_LT(ended_after, 5s);
  EXPECT_EQ(final_reply["state"], "SUCCESS") << final_reply.dump();
  EXPECT_FALSE(final_reply.contains("progress"));

  // A final state answers at once, however long the wait asked.
  auto [at_once, again] = long_poll(id, 20000);
  EXPECT_LT(at_once, 1s);
  EXPECT_EQ(again["state"], "SUCCESS");
}

TEST_F(FollowTest, WaitValues) {
  const std::string id = start();
  struct Case {
    std::string query;
    int status;
  };
  const Case cases[] = {{"?wait=0", 200},  {"?wait=abc", 400}, {"?wait=-5", 400},
                        {"?wait=1.5", 400}, {"?wait=", 400}};
  for (const Case& c : cases) {
    auto res = service_.client().Get("/status/" + id + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query << ": " << res->body;
  }
  // Far more than 30 s is cut to 30 s; the unknown task answers at once.
  auto res = service_.client().Get("/status/unknown?wait=99999999999");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  write_file(go_, "");
  write_file(fs::path(go_.string() + "2"), "");
}

TEST_F(FollowTest, CancelRepliesForRunningFinishedAndUnknownTasks) {
  const std::string id = start();
  ASSERT_TRUE(progress_reaches(id, 0.25));
  auto cancelled = service_.client().Post("/cancel/" + id, "", "text/plain");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200) << cancelled->body;
  const ordered_json reply = json_of(cancelled);
  EXPECT_EQ(reply["state"], "FAILURE");
  EXPECT_EQ(reply["error"], CANCELLED_MESSAGE);
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER));
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / OUTPUT_FOLDER));

  auto finished = service_.client().Post("/cancel/" + id, "", "text/plain");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 409);
  EXPECT_EQ(json_of(finished), (ordered_json{{"error", "Task already finished"}}));

  auto unknown = service_.client().Post("/cancel/unknown", "", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json_of(unknown), (ordered_json{{"state", "NOT_FOUND"}}));
  EXPECT_EQ(service_.client().Get("/cancel/" + id)->status, 405);
}

TEST_F(FollowTest, WorkingFolderIsAbsolute) {
  const ordered_json reply = json_of(service_.client().Get("/cwd"));
  EXPECT_EQ(fs::path(reply.value("cwd", "")), fs::current_path());
  EXPECT_EQ(fs::path(reply.value("output_folder", "")), fs::current_path() / OUTPUT_FOLDER);
}

}  // namespace
}  // namespace kalvoro
