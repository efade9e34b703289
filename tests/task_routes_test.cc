// The status, cancel and task list routes: status replies by mode and state, the long poll
// (on a change, at the end, on timeout), POST /cancel for running, finished and unknown tasks,
// and GET /tasks.
#include "service/task_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_worker.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::write_file;
using testing::write_script;

// The keys in the order the object holds them. ordered_json keeps insertion order, so comparing
// this list checks the place of each key as well as its presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Dereferences the result, so the caller must first have checked that a reply came. A body that is
// not JSON gives a discarded value instead of an exception, and the comparison that follows fails.
ordered_json json_body(const httplib::Result& res) {
  return ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

TEST(StatusUrlTest, NamesTheStatusRouteOfTheTask) {
  EXPECT_EQ(status_url_for("0f3c"), "/status/0f3c");
}

class StatusRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(StatusRouteTest, UnknownOrEmptyOrNonObjectRecordIsNotFound) {
  service_.app().tasks_db.merge(ordered_json{{"empty", ordered_json::object()},
                                             {"text", "hand-edited"},
                                             {"nothing", nullptr}});
  const std::string cases[] = {"unknown-id", "empty", "text", "nothing", "EMPTY"};
  for (const std::string& c : cases) {
    auto res = service_.client().Get("/status/" + c);
    ASSERT_TRUE(res) << c;
    EXPECT_EQ(res->status, 404) << c;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c;
    EXPECT_EQ(json_body(res), (ordered_json{{"state", "NOT_FOUND"}})) << c << ": " << res->body;
  }
}

TEST_F(StatusRouteTest, ReplyKeysByModeAndState) {
  TaskTable& tasks = service_.app().tasks_db;
  tasks.insert("pending", "outputs/My Clip.gif");
  // Started with another path than it ends with: the check of output_path below thus shows that
  // the reply gives the path passed to finish_with_success, not the one from insert.
  tasks.insert("success", "outputs/tmp.gif");
  tasks.finish_with_success("success", "outputs/My Clip.gif");
  tasks.insert("failure", "outputs/My Clip.gif");
  tasks.finish_with_failure("failure", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。");

  struct Case {
    std::string input;  // task id
    bool desktop;
    std::vector<std::string> keys;
  };
  // Keys the route adds stand after those of the record. The failure record has three of its own
  // (state, output_path, error) and gets one more. download_url is there for a success in web mode
  // alone, progress and eta_seconds for an unfinished task in both modes.
  const Case cases[] = {
      {"success", true, {"state", "output_path", "is_desktop_app"}},
      {"failure", true, {"state", "output_path", "error", "is_desktop_app"}},
      {"pending", true, {"state", "output_path", "progress", "eta_seconds", "is_desktop_app"}},
      {"success", false, {"state", "output_path", "is_desktop_app", "download_url"}},
      {"failure", false, {"state", "output_path", "error", "is_desktop_app"}},
      {"pending", false, {"state", "output_path", "progress", "eta_seconds", "is_desktop_app"}},
  };
  for (const Case& c : cases) {
    // The route reads the mode at each request, so one running service can answer for both. The
    // client's calls block, so none of them is under way while the flag changes.
    service_.app().config.is_desktop_app = c.desktop;
    auto res = service_.client().Get("/status/" + c.input);
    ASSERT_TRUE(res) << c.input;
    EXPECT_EQ(res->status, 200) << c.input;
    ordered_json body = json_body(res);
    std::string mode = c.desktop ? " desktop" : " web";
    EXPECT_EQ(keys_of(body), c.keys) << c.input << mode << ": " << res->body;
    EXPECT_EQ(body["is_desktop_app"], c.desktop) << c.input << mode;
    EXPECT_EQ(body["output_path"], "outputs/My Clip.gif") << c.input << mode;
    if (body.contains("download_url")) {
      EXPECT_EQ(body["download_url"], "/download/My%20Clip.gif") << c.input << mode;
    }
  }
  // A task without a worker yet has done nothing; the added keys go into the reply only.
  auto pending = service_.client().Get("/status/pending");
  EXPECT_EQ(json_body(pending)["progress"], 0.0);
  EXPECT_TRUE(json_body(pending)["eta_seconds"].is_null());
  EXPECT_EQ(keys_of(*tasks.copy_one("success")), (std::vector<std::string>{"state", "output_path"}));
  EXPECT_EQ(keys_of(*tasks.copy_one("pending")), (std::vector<std::string>{"state", "output_path"}));
}

TEST_F(StatusRouteTest, RestoredRecordKeepsItsKeysAndOrder) {
  // The record already has an is_desktop_app of its own, a string. The route overwrites that value
  // where it stands, so the key stays fourth, and download_url, which is new, goes to the end.
  ordered_json restored = ordered_json::parse(R"({
    "note": "from an older run", "output_path": "/tmp/gifs/日本 語.gif", "state": "SUCCESS",
    "is_desktop_app": "stale"})");
  service_.app().tasks_db.merge(ordered_json{{"restored", restored}});
  auto res = service_.client().Get("/status/restored");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ordered_json body = json_body(res);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"note", "output_path", "state",
                                                     "is_desktop_app", "download_url"}));
  EXPECT_EQ(body["note"], "from an older run");
  EXPECT_EQ(body["is_desktop_app"], false);
  EXPECT_EQ(body["download_url"], "/download/%E6%97%A5%E6%9C%AC%20%E8%AA%9E.gif");
}

TEST_F(StatusRouteTest, DownloadUrlLeadsToTheFileWhateverItsName) {
  // The second name holds a literal %20 and characters with a meaning in a URL (+ & = #). The file
  // is found only if the name is encoded and decoded equally often on its way.
  const std::string names[] = {"My Clip.gif", "a+b &c=d%20#.gif", "日本語 (1).gif"};
  for (const std::string& name : names) {
    testing::write_file(service_.work_dir() / "outputs" / name, "GIF89a " + name);
    // Ids come from the length in bytes: 11, 16 and 17 here (日本語 takes nine). A further name needs
    // a length of its own, or two cases would share one task.
    const std::string id = "task-" + std::to_string(name.size());
    service_.app().tasks_db.insert(id, "outputs/" + name);
    service_.app().tasks_db.finish_with_success(id, "outputs/" + name);
    auto status = service_.client().Get(status_url_for(id));
    ASSERT_TRUE(status) << name;
    ordered_json body = json_body(status);
    ASSERT_TRUE(body.contains("download_url")) << name << ": " << status->body;
    auto download = service_.client().Get(body["download_url"].get<std::string>());
    ASSERT_TRUE(download) << name;
    EXPECT_EQ(download->status, 200) << name;
    EXPECT_EQ(download->body, "GIF89a " + name) << name;
  }
}

TEST_F(StatusRouteTest, DownloadUrlOfAGifOutsideTheOutputFolderIsNotFound) {
  testing::write_file(service_.work_dir() / "elsewhere" / "clip.gif", "GIF89a");
  std::string path = (service_.work_dir() / "elsewhere" / "clip.gif").string();
  service_.app().tasks_db.insert("t", path);
  service_.app().tasks_db.finish_with_success("t", path);
  auto status = service_.client().Get("/status/t");
  ASSERT_TRUE(status);
  ordered_json body = json_body(status);
  // The URL carries the file name without its folder. Following it gives 404 although the GIF
  // exists, as the last check shows: a record's output path does not make a file outside the
  // output folder downloadable.
  ASSERT_EQ(body["download_url"], "/download/clip.gif");
  auto download = service_.client().Get("/download/clip.gif");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404);
  EXPECT_TRUE(std::filesystem::exists(path));
}

class TasksRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(TasksRouteTest, NewestFirstWithWhetherEachGifIsStillThere) {
  testing::write_file(service_.work_dir() / "outputs" / "kept.gif", "GIF89a");
  // The list turns the order of the table round: old is merged first and comes last. The record
  // that is a string is left out of the list yet stays in the table, which is why five entries are
  // listed while the count at the end of the test is six.
  service_.app().tasks_db.merge(ordered_json::parse(R"({
    "old": {"state": "SUCCESS", "output_path": "outputs/kept.gif"},
    "hand-edited": "not a record",
    "gone": {"state": "SUCCESS", "output_path": "outputs/removed.gif"},
    "failed": {"state": "FAILURE", "output_path": "outputs/f.gif", "error": "変換エラー (FFmpeg)。"},
    "odd": {"note": "no state"}
  })"));
  service_.app().tasks_db.insert("running", "outputs/kept.gif");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The limit takes from the newest end, so limit=2 gives running and odd. The last query is the
  // number 5 with an encoded space on either side, which is accepted.
  const Case cases[] = {
      {"", {"running", "odd", "failed", "gone", "old"}},
      {"?limit=2", {"running", "odd"}},
      {"?limit=500", {"running", "odd", "failed", "gone", "old"}},
      {"?limit=%205%20", {"running", "odd", "failed", "gone", "old"}},
  };
  for (const Case& c : cases) {
    auto res = service_.client().Get("/tasks" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, 200) << c.query;
    const ordered_json body = json_body(res);
    std::vector<std::string> ids;
    for (const auto& entry : body["tasks"]) ids.push_back(entry["task_id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  namespace fs = std::filesystem;
  // A GIF that is there says how large it is and when it was made.
  const fs::path kept = service_.work_dir() / "outputs" / "kept.gif";
  const auto made = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  fs::last_write_time(kept, std::chrono::file_clock::from_sys(made));
  const ordered_json tasks = json_body(service_.client().Get("/tasks"))["tasks"];
  // exists speaks of the file, not of the task: running is still PENDING, but its path names
  // kept.gif, which is there. The size is the six bytes of GIF89a.
  EXPECT_EQ(tasks[0], (ordered_json{{"task_id", "running"}, {"state", "PENDING"},
                                    {"output_path", "outputs/kept.gif"}, {"exists", true},
                                    {"size", 6}, {"modified", 1700000000}}));
  EXPECT_EQ(tasks[1], (ordered_json{{"task_id", "odd"}, {"state", nullptr},
                                    {"output_path", nullptr}, {"exists", false}}));
  EXPECT_EQ(tasks[2], (ordered_json{{"task_id", "failed"}, {"state", "FAILURE"},
                                    {"output_path", "outputs/f.gif"},
                                    {"error", "変換エラー (FFmpeg)。"}, {"exists", false}}));
  EXPECT_EQ(tasks[3]["exists"], false);
  EXPECT_EQ(tasks[4]["exists"], true);
  // Nothing is taken out of the history.
  EXPECT_EQ(service_.app().tasks_db.copy_all().size(), 6u);
}

TEST_F(TasksRouteTest, LimitsOutsideOneTo500AreRefused) {
  // 0 and 501 lie just outside the range, and the last number is too large for 64 bits. Unlike the
  // wait of a long poll, a limit that is too large is refused, not cut.
  for (const std::string query : {"?limit=0", "?limit=501", "?limit=-1", "?limit=abc",
                                  "?limit=1.5", "?limit=", "?limit=99999999999999999999"}) {
    auto res = service_.client().Get("/tasks" + query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(json_body(res), (ordered_json{{"error", "Invalid parameter type"}})) << query;
  }
  auto empty = service_.client().Get("/tasks");
  EXPECT_EQ(json_body(empty), (ordered_json{{"tasks", ordered_json::array()}}));
}

ordered_json json_of(const httplib::Result& res) {
  return res ? ordered_json::parse(res->body, nullptr, false) : ordered_json();
}

class FollowTest : public ::testing::Test {
 protected:
  FollowTest() {
    // ffprobe says 4 s; ffmpeg prints one progress line, then waits for "go" before the next
    // line and its GIF.
    write_script(tools_ / "ffprobe", "echo 4.0\n");
    // The for loop leaves the script's last argument in $last. Progress goes to stderr, and of the
    // 4 s that ffprobe tells, time=00:00:01.00 makes 1/4 = 0.25 and 00:00:03.00 makes 0.75. The
    // first gate is the file go, the second go2: a test decides with them when the progress moves
    // and when the conversion ends.
    write_script(tools_ / "ffmpeg",
                 "for last; do :; done\n"
                 "printf 'frame=1 fps=0 q=0 size=1kB time=00:00:01.00 bitrate=1 speed=1x \\r' >&2\n"
                 "while [ ! -e '" + go_.string() + "' ]; do sleep 0.01; done\n"
                 "printf 'frame=2 fps=0 q=0 size=1kB time=00:00:03.00 bitrate=1 speed=1x \\r' >&2\n"
                 "while [ ! -e '" + go_.string() + "2' ]; do sleep 0.01; done\n" +
                 testing::WRITE_TINY_GIF_TO_LAST);
    service_.app().tools.ffprobe = (tools_ / "ffprobe").string();
    service_.app().tools.ffmpeg = (tools_ / "ffmpeg").string();
    write_file(source_, "video");
  }

  // Starts a conversion and gives its task id.
  std::string start() {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value. 202 says that the task is
    // accepted, not that it has ended.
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
    // Up to 2000 looks with 5 ms between them, so it gives up after 10 s or somewhat more. A reply
    // without progress, as a final one is, counts as -1 and so lies below the fraction asked for.
    for (int i = 0; i < 2000; ++i) {
      if (status(id).value("progress", -1.0) >= fraction) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ServiceFixture service_;
  testing::LogCapture log_;
  testing::ScopedTempDir tools_;
  // Built from tools_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  const fs::path go_ = tools_ / "go";
  const fs::path source_ = tools_ / "clip.mp4";
};

TEST_F(FollowTest, LongPollAnswersOnAChangeAtTheEndAndOnTimeout) {
  const std::string id = start();
  // Without this the first progress line could arrive during the poll below and end it early, as a
  // change from 0 to 0.25.
  ASSERT_TRUE(progress_reaches(id, 0.25));

  // Nothing changes: the reply comes when the wait is over. One progress tells no time left.
  auto [waited, same] = long_poll(id, 500);
  EXPECT_GE(waited, 490ms);
  EXPECT_EQ(same["state"], "PENDING");
  EXPECT_EQ(same["progress"], 0.25);
  EXPECT_TRUE(same["eta_seconds"].is_null()) << same.dump();

  // The progress moves: the reply comes at once, long before the wait is over.
  auto moved = std::async(std::launch::async, [&] { return long_poll(id, 20000); });
  // Gives the poll time to reach the service and start waiting. Were go made first, the poll could
  // begin at 0.75, see no further change and run into the 5 s limit below.
  std::this_thread::sleep_for(100ms);
  write_file(go_, "");
  auto [moved_after, moved_reply] = moved.get();
  EXPECT_LT(moved_after, 5s);
  EXPECT_EQ(moved_reply["progress"], 0.75);
  // Half the work in over half a second: the time left is told.
  ASSERT_TRUE(moved_reply["eta_seconds"].is_number()) << moved_reply.dump();
  EXPECT_GT(moved_reply["eta_seconds"].get<double>(), 0.0);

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
  // wait=0 is valid. The last number is too large for 64 bits and still refused like -5, because
  // it is negative; numbers too large on the positive side are cut to the longest wait instead, as
  // LongPollTest shows.
  const Case cases[] = {{"?wait=0", 200},   {"?wait=abc", 400}, {"?wait=-5", 400},
                        {"?wait=1.5", 400},  {"?wait=", 400},
                        {"?wait=-99999999999999999999", 400}};
  for (const Case& c : cases) {
    auto res = service_.client().Get("/status/" + id + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query << ": " << res->body;
  }
  // An unknown task answers at once, however long the wait asked.
  auto res = service_.client().Get("/status/unknown?wait=99999999999");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // Opens both gates, so that the script can run to its end instead of looping for files that
  // nobody will make.
  write_file(go_, "");
  write_file(fs::path(go_.string() + "2"), "");
}

TEST_F(FollowTest, CancelRepliesForRunningFinishedAndUnknownTasks) {
  const std::string id = start();
  // Makes sure that ffmpeg is running when the cancel comes. Neither gate is opened in this test,
  // so the conversion cannot finish by itself.
  ASSERT_TRUE(progress_reaches(id, 0.25));
  auto cancelled = service_.client().Post("/cancel/" + id, "", "text/plain");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200) << cancelled->body;
  // The reply to the cancel already holds the final state, and both folders are empty by then:
  // stopping the conversion and clearing its files is over before the route answers.
  const ordered_json reply = json_of(cancelled);
  EXPECT_EQ(reply["state"], "FAILURE");
  EXPECT_EQ(reply["error"], CANCELLED_MESSAGE);
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / UPLOAD_FOLDER));
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / OUTPUT_FOLDER));

  auto finished = service_.client().Post("/cancel/" + id, "", "text/plain");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 409);
  EXPECT_EQ(json_of(finished), (ordered_json{{"error", "Task already finished"}}));

  // A task of an earlier run is in the table alone: the queue never knew it.
  service_.app().tasks_db.merge(
      ordered_json{{"earlier", {{"state", "SUCCESS"}, {"output_path", "/gone/earlier.gif"}}}});
  auto earlier = service_.client().Post("/cancel/earlier", "", "text/plain");
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->status, 409);
  EXPECT_EQ(json_of(earlier), (ordered_json{{"error", "Task already finished"}}));

  auto unknown = service_.client().Post("/cancel/unknown", "", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json_of(unknown), (ordered_json{{"state", "NOT_FOUND"}}));
  EXPECT_EQ(service_.client().Get("/cancel/" + id)->status, 405);
}

// The server's slot for a deferred reply, standing still: what the route sends through it and
// the waits it asks for, with no clock running.
class HeldReply : public ReplyLater {
 public:
  void send(HttpReply reply) override {
    if (!sent) sent = std::move(reply);
  }
  // Notes the delay and drops the callback. The timeout never comes, so a reply in sent can only
  // stem from a change that was noticed.
  void after(std::chrono::milliseconds delay, std::function<void()>) override {
    delays.push_back(delay);
  }

  std::optional<HttpReply> sent;
  std::vector<std::chrono::milliseconds> delays;
};

// The status route called directly, for a task "t" that waits in the table.
class LongPollTest : public ::testing::Test {
 protected:
  LongPollTest() { tasks_db_.insert("t", "outputs/t.gif"); }

  // The deferred part of a long poll's reply for query, run against a held slot.
  std::shared_ptr<HeldReply> poll(const std::string& query,
                                  const std::function<void()>& before_subscribing = {}) {
    HttpRequest req;
    req.method = "GET";
    req.target = "/status/t" + query;
    req.path_params = {"t"};
    HttpReply reply = get_task_status(context_, req);
    auto held = std::make_shared<HeldReply>();
    // A reply without a deferred part was complete at once, which fails the test. The empty slot
    // is still returned, so callers can dereference it without a check.
    if (!reply.deferred) {
      ADD_FAILURE() << query << ": answered at once: " << reply.body;
      return held;
    }
    if (before_subscribing) before_subscribing();
    reply.deferred(held);
    return held;
  }

  static ordered_json body_of(const HttpReply& reply) { return ordered_json::parse(reply.body); }

  ServiceConfig config_;
  TaskTable tasks_db_;
  TaskEvents task_events_;
  Leftovers leftovers_;
  // Made from the three members above it and itself passed to context_, so the order of these
  // declarations matters.
  ConversionQueue conversions_{tasks_db_, task_events_, leftovers_, 1};
  const TaskRouteContext context_{tasks_db_, task_events_, conversions_, config_};
};

TEST_F(LongPollTest, TheWaitIsCutToTheLongestTheServiceHolds) {
  struct Case {
    std::string query;
    std::chrono::milliseconds wait;
  };
  // 30000 and 30001 stand at the edge of the limit. The last number is more than 64 bits can hold
  // and is cut to the limit like the others instead of being refused. A poll asks for exactly one
  // timer, hence the list with one delay.
  const Case cases[] = {
      {"?wait=1", std::chrono::milliseconds(1)},
      {"?wait=5000", std::chrono::milliseconds(5000)},
      {"?wait=30000", LONGEST_STATUS_WAIT},
      {"?wait=30001", LONGEST_STATUS_WAIT},
      {"?wait=99999", LONGEST_STATUS_WAIT},
      {"?wait=99999999999", LONGEST_STATUS_WAIT},
      {"?wait=99999999999999999999999", LONGEST_STATUS_WAIT},
  };
  EXPECT_EQ(LONGEST_STATUS_WAIT, std::chrono::milliseconds(30000));
  for (const Case& c : cases) {
    const std::shared_ptr<HeldReply> held = poll(c.query);
    EXPECT_EQ(held->delays, std::vector<std::chrono::milliseconds>{c.wait}) << c.query;
    EXPECT_FALSE(held->sent) << c.query << ": nothing changed";
  }
}

TEST_F(LongPollTest, AChangeBeforeTheSubscriptionIsAnsweredAtOnce) {
  // The record ends between the route's first look and the deferred part, with no event
  // published to a subscriber (there was none yet).
  const std::shared_ptr<HeldReply> missed =
      poll("?wait=20000", [&] { tasks_db_.finish_with_failure("t", "stopped"); });
  // Nobody was subscribed when the task ended, and the slot runs no timer, so this reply shows
  // that the deferred part looks at the table again. Without that look the poll would wait its
  // full 20 s for a change that was already over.
  ASSERT_TRUE(missed->sent);
  EXPECT_EQ(body_of(*missed->sent)["state"], "FAILURE");
  EXPECT_EQ(body_of(*missed->sent)["error"], "stopped");
}

}  // namespace
}  // namespace kalvoro
