/*
 * Checks over HTTP what the service tells about its conversion tasks: the state of one task, the
 * GIF it made, the download link and the history. No conversion runs here: the tests put records
 * straight into tasks_db and write short text files in place of GIFs, then send requests and
 * compare the replies. Records come from insert and the finish calls where a normal task is meant,
 * and from merge where the shape is one those calls do not make. The desktop or web mode is
 * switched in the running service's config, so the routes have to read it at each request.
 */
#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/routes.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::ServiceFixture;

// Returns the keys in their stored order. ordered_json keeps insertion order, so comparing the
// result with a list checks the order of a reply's keys as well as their presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A body that is not JSON gives a discarded value instead of an exception, so a comparison with it
// fails and can print the body. res must hold a reply, since it is dereferenced unchecked.
ordered_json json_body(const httplib::Result& res) {
  return ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

TEST(DownloadUrlTest, EncodesTheNameAsOnePathSegment) {
  struct Case {
    std::string input;
    std::string url;
  };
  // Letters, digits and - . _ ~ stay as they are; other characters become the uppercase hex of
  // their UTF-8 bytes, as 日 becomes %E6%97%A5. A slash has to be escaped or it would split the
  // name into two segments, and a percent sign or it would be read as the start of an escape.
  const Case cases[] = {
      {"clip.gif", "/download/clip.gif"},
      {"My Clip.gif", "/download/My%20Clip.gif"},
      {"a/b\\c.gif", "/download/a%2Fb%5Cc.gif"},
      {"100%+1&x=y?#.gif", "/download/100%25%2B1%26x%3Dy%3F%23.gif"},
      {"keep-._~AZaz09", "/download/keep-._~AZaz09"},
      {"日本.gif", "/download/%E6%97%A5%E6%9C%AC.gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_url_for(c.input), c.url) << c.input;
  EXPECT_EQ(status_url_for("0f3c"), "/status/0f3c");
}

// GoogleTest builds a new fixture object for each test, so each starts with its own service and
// sees no records of another test.
class StatusRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(StatusRouteTest, UnknownOrEmptyOrNonObjectRecordIsNotFound) {
  // merge puts in records that are present but hold no task: an empty object, a string and a null.
  // Each must get the same reply as an id that was never stored.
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
  // The path given at the start differs from the one given at the end, so the reply shows that
  // finish_with_success replaces it.
  tasks.insert("success", "outputs/tmp.gif");
  tasks.finish_with_success("success", "outputs/My Clip.gif");
  tasks.insert("failure", "outputs/My Clip.gif");
  tasks.finish_with_failure("failure", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。");

  struct Case {
    std::string input;  // task id
    bool desktop;
    std::vector<std::string> keys;
  };
  // progress and eta_seconds appear only while a task is pending, error only after a failure, and
  // download_url only for a success in web mode, where it comes last.
  const Case cases[] = {
      {"success", true, {"state", "output_path", "is_desktop_app"}},
      {"failure", true, {"state", "output_path", "error", "is_desktop_app"}},
      {"pending", true, {"state", "output_path", "progress", "eta_seconds", "is_desktop_app"}},
      {"success", false, {"state", "output_path", "is_desktop_app", "download_url"}},
      {"failure", false, {"state", "output_path", "error", "is_desktop_app"}},
      {"pending", false, {"state", "output_path", "progress", "eta_seconds", "is_desktop_app"}},
  };
  for (const Case& c : cases) {
    service_.app().config.is_desktop_app = c.desktop;
    auto res = service_.client().Get("/status/" + c.input);
    ASSERT_TRUE(res) << c.input;
    EXPECT_EQ(res->status, 200) << c.input;
    // Not const on purpose of the lookups below: operator[] on a missing key then adds a null,
    // which fails the comparison, whereas on a const object it would be undefined behaviour. The
    // keys are compared before any such lookup can add one.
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
  // The record already has an is_desktop_app of the wrong type, and its path comes before its
  // state. The reply must overwrite the stale value where it stands and add download_url at the
  // end.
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
  // Only the last part of the path goes into the link. The GIF was never written, so the status
  // reply does not depend on the file being there.
  EXPECT_EQ(body["download_url"], "/download/%E6%97%A5%E6%9C%AC%20%E8%AA%9E.gif");
}

TEST_F(StatusRouteTest, DownloadUrlLeadsToTheFileWhateverItsName) {
  // The second name contains a literal %20, which must survive as those three characters: decoding
  // it twice, or not escaping its percent sign, would ask for a different file.
  const std::string names[] = {"My Clip.gif", "a+b &c=d%20#.gif", "日本語 (1).gif"};
  for (const std::string& name : names) {
    // The content includes the name, so the downloaded body proves that the right file was served.
    testing::write_file(service_.work_dir() / "outputs" / name, "GIF89a " + name);
    // The ids come from the names' lengths in bytes, here 11, 16 and 17. A name added with a
    // length already used would share its task's id.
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

// The link is made from the file name alone, while the download route looks in the output folder,
// so the GIF is not found there although it exists. The status reply still carries the link.
TEST_F(StatusRouteTest, DownloadUrlOfAGifOutsideTheOutputFolderIsNotFound) {
  testing::write_file(service_.work_dir() / "elsewhere" / "clip.gif", "GIF89a");
  std::string path = (service_.work_dir() / "elsewhere" / "clip.gif").string();
  service_.app().tasks_db.insert("t", path);
  service_.app().tasks_db.finish_with_success("t", path);
  auto status = service_.client().Get("/status/t");
  ASSERT_TRUE(status);
  ordered_json body = json_body(status);
  ASSERT_EQ(body["download_url"], "/download/clip.gif");
  auto download = service_.client().Get("/download/clip.gif");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404);
  EXPECT_TRUE(std::filesystem::exists(path));
}

class ResultRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(ResultRouteTest, SuccessfulTaskGetsItsGifInBothModesAndKeepsIt) {
  TaskTable& tasks = service_.app().tasks_db;
  // The record of this GIF holds a path relative to the work folder, the other one an absolute
  // path; /result has to serve both.
  const auto inside = service_.work_dir() / "outputs" / "clip.gif";
  const auto outside = service_.work_dir() / "chosen" / "other.gif";
  testing::write_file(inside, "GIF89a inside");
  testing::write_file(outside, "GIF89a outside");
  tasks.insert("inside", "outputs/clip.gif");
  tasks.finish_with_success("inside", "outputs/clip.gif");
  tasks.insert("outside", outside.string());
  tasks.finish_with_success("outside", outside.string());

  for (bool desktop : {false, true}) {
    service_.app().config.is_desktop_app = desktop;
    // std::pair deduces both members as const char*, so the two entries have one type in spite of
    // their different lengths, as the braced list requires.
    for (const auto& [id, content] : {std::pair{"inside", "GIF89a inside"},
                                      std::pair{"outside", "GIF89a outside"}}) {
      // The second round shows that serving the GIF removed neither the file nor its record.
      for (int round = 0; round < 2; ++round) {
        auto res = service_.client().Get(std::string("/result/") + id);
        ASSERT_TRUE(res) << id;
        EXPECT_EQ(res->status, 200) << id << " desktop=" << desktop;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/gif") << id;
        EXPECT_EQ(res->body, content) << id;
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(inside));
  EXPECT_TRUE(std::filesystem::exists(outside));

  // Both ends of a byte range are included, so 0-5 asks for six bytes, exactly "GIF89a".
  auto ranged = service_.client().Get("/result/inside", {{"Range", "bytes=0-5"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "GIF89a");
}

TEST_F(ResultRouteTest, AnythingButAnExistingSuccessfulGifIsNotFound) {
  TaskTable& tasks = service_.app().tasks_db;
  // The pending and the failed task have a file at their path, so their 404 must come from the
  // state and not from a missing file.
  testing::write_file(service_.work_dir() / "outputs" / "pending.gif", "GIF89a");
  testing::write_file(service_.work_dir() / "outputs" / "failed.gif", "GIF89a");
  // A folder at the path passes a plain existence check, so the route has to ask for a regular
  // file.
  std::filesystem::create_directory(service_.work_dir() / "outputs" / "folder.gif");
  tasks.insert("pending", "outputs/pending.gif");
  tasks.insert("failure", "outputs/failed.gif");
  tasks.finish_with_failure("failure", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。");
  tasks.insert("gone", "outputs/gone.gif");
  tasks.finish_with_success("gone", "outputs/gone.gif");
  tasks.insert("folder", "outputs/folder.gif");
  tasks.finish_with_success("folder", "outputs/folder.gif");
  // Records without a usable path: an empty one, a success with no path, one whose path is a
  // number, and a bare string. Each must end in the 404 reply and not in a type error.
  tasks.merge(ordered_json::parse(R"({"empty": {}, "no_path": {"state": "SUCCESS"},
      "number_path": {"state": "SUCCESS", "output_path": 7}, "text": "SUCCESS"})"));

  const std::string cases[] = {"pending", "failure", "gone",        "folder", "unknown",
                               "empty",   "no_path", "number_path", "text"};
  for (const std::string& c : cases) {
    auto res = service_.client().Get("/result/" + c);
    ASSERT_TRUE(res) << c;
    EXPECT_EQ(res->status, 404) << c;
    EXPECT_EQ(json_body(res), (ordered_json{{"error", "Result not found"}})) << c << ": " << res->body;
  }
}

}  // namespace
}  // namespace kalvoro

namespace kalvoro {
namespace {

class TasksRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(TasksRouteTest, NewestFirstWithWhetherEachGifIsStillThere) {
  testing::write_file(service_.work_dir() / "outputs" / "kept.gif", "GIF89a");
  // The order here matters: the records are listed in reverse, so "old" comes last. "hand-edited"
  // is a string and is left out of the list, while "odd", an object without a state, stays in.
  service_.app().tasks_db.merge(ordered_json::parse(R"({
    "old": {"state": "SUCCESS", "output_path": "outputs/kept.gif"},
    "hand-edited": "not a record",
    "gone": {"state": "SUCCESS", "output_path": "outputs/removed.gif"},
    "failed": {"state": "FAILURE", "output_path": "outputs/f.gif", "error": "変換エラー (FFmpeg)。"},
    "odd": {"note": "no state"}
  })"));
  // Inserted last, so it is listed first. It shares kept.gif with "old", so both report the file
  // as there.
  service_.app().tasks_db.insert("running", "outputs/kept.gif");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Without a limit, all five fit. A limit of 2 keeps the two newest, 500 is the largest accepted,
  // and %205%20 decodes to a 5 between spaces, which are ignored.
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
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is set; the reply must give it back in Unix seconds.
  const auto made = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  fs::last_write_time(kept, std::chrono::file_clock::from_sys(made));
  const ordered_json tasks = json_body(service_.client().Get("/tasks"))["tasks"];
  // The size of 6 is the length of "GIF89a". size and modified appear only where the file exists,
  // so the next two entries lack them.
  EXPECT_EQ(tasks[0], (ordered_json{{"task_id", "running"}, {"state", "PENDING"},
                                    {"output_path", "outputs/kept.gif"}, {"exists", true},
                                    {"size", 6}, {"modified", 1700000000}}));
  // A missing state or path is given as null, and the record's own note is not passed on.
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
  // A limit out of range is refused, not moved to the nearest bound. An empty value is refused as
  // well, unlike a missing one, and the last number is too large for 64 bits.
  for (const std::string query : {"?limit=0", "?limit=501", "?limit=-1", "?limit=abc",
                                  "?limit=1.5", "?limit=", "?limit=99999999999999999999"}) {
    auto res = service_.client().Get("/tasks" + query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 400) << query;
    EXPECT_EQ(json_body(res), (ordered_json{{"error", "Invalid parameter type"}})) << query;
  }
  // With no tasks the reply still has its key, holding an empty array.
  auto empty = service_.client().Get("/tasks");
  EXPECT_EQ(json_body(empty), (ordered_json{{"tasks", ordered_json::array()}}));
}

}  // namespace
}  // namespace kalvoro
