/*
 * Checks how the task table outlives a run: it is merged into a JSON file on closing and read back
 * at the next start. Saving and add_to_history read the file, merge into it and write it again, so
 * records from other processes survive. Loading merges the file into the table and turns its
 * unfinished tasks into failures, since their conversions ended with the earlier run. on_closing
 * looks at the same table to decide whether the user must be asked first, which the fake toolkit
 * answers from a script. Most tests compare exact text, so the order of records and of their keys
 * counts too.
 */
#include "shell/history.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json_forms.h"
#include "support/fake_toolkit.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FakeToolkit;
using testing::LogCapture;
using testing::names_in;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// The dialog texts are repeated here in full, so a change to the wording of the close question
// must be made here as well.
constexpr const char* CLOSE_TITLE = "終了の確認";
constexpr const char* CLOSE_MESSAGE =
    "変換中のタスクがあります。終了すると実行中の変換は中止されます。本当にアプリケーションを終了しますか？";
constexpr const char* CLOSE_CONFIRM = "変換を中止して終了(_Q)";
constexpr const char* CLOSE_CANCEL = "キャンセル(_C)";
constexpr const char* INTERRUPTED = "変換が中断されました。";
constexpr const char* FFMPEG_ERROR = "変換エラー (FFmpeg)。詳細はログファイルを確認してください。";

// Googletest builds a new fixture for each test, so every test starts with its own table,
// directory, log capture and toolkit.
class HistoryTest : public ::testing::Test {
 protected:
  fs::path db_file() const { return dir_ / "tasks_db.json"; }

  LogCapture log_;
  ScopedTempDir dir_;
  TaskTable tasks_db_;
  FakeToolkit toolkit_;
};

TEST_F(HistoryTest, EmptyTableIsSavedAsBraces) {
  save_tasks_on_close(tasks_db_, db_file());
  EXPECT_EQ(read_file(db_file()), "{}");
  EXPECT_NE(log_.contents().find(" - root - INFO - Application closed. Saving task history.\n"),
            std::string::npos)
      << log_.contents();
}

TEST_F(HistoryTest, SaveWritesEveryRecordInTableOrder) {
  // merge puts in a record as it stands, the way a restored one arrives, while insert starts one
  // as PENDING. Finishing a task changes its record in place, so task-b stays ahead of task-a
  // although it was finished later.
  tasks_db_.merge({{"restored-1", {{"state", "SUCCESS"}, {"output_path", "outputs/old.gif"}}}});
  tasks_db_.insert("task-b", "outputs/b.gif");
  tasks_db_.insert("task-a", "D:\\gifs\\動画.gif");
  tasks_db_.insert("task-c", "outputs/c.gif");
  tasks_db_.finish_with_failure("task-b", FFMPEG_ERROR);
  tasks_db_.finish_with_success("task-c", "outputs/c.gif");
  save_tasks_on_close(tasks_db_, db_file());
  EXPECT_EQ(read_file(db_file()), R"({
  "restored-1": {
    "state": "SUCCESS",
    "output_path": "outputs/old.gif"
  },
  "task-b": {
    "state": "FAILURE",
    "output_path": "outputs/b.gif",
    "error": "変換エラー (FFmpeg)。詳細はログファイルを確認してください。"
  },
  "task-a": {
    "state": "PENDING",
    "output_path": "D:\\gifs\\動画.gif"
  },
  "task-c": {
    "state": "SUCCESS",
    "output_path": "outputs/c.gif"
  }
})");
  // The lock file stays for the next writer; nothing else is left.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"tasks_db.json", "tasks_db.json.lock"}));
}

TEST_F(HistoryTest, WriteFailureIsLoggedAfterTheClosingLine) {
  // With a plain file named "data", nothing can be created below that path, so the save fails
  // whatever the user's permissions are.
  write_file(dir_ / "data", "a plain file where the data directory should be");
  tasks_db_.insert("task-a", "outputs/a.gif");
  // The failure must end in the log and not in an exception, because closing goes on after it.
  EXPECT_NO_THROW(save_tasks_on_close(tasks_db_, dir_ / "data" / "tasks_db.json"));
  std::string log = log_.contents();
  auto closing = log.find(" - root - INFO - Application closed. Saving task history.\n");
  auto failure = log.find(" - root - ERROR - Failed to save task history on close: ");
  ASSERT_NE(closing, std::string::npos) << log;
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_LT(closing, failure) << log;
  // Searching from the position of the failure line makes sure that the reason and the trace
  // belong to it.
  EXPECT_NE(log.find("Not a directory", failure), std::string::npos) << log;
  EXPECT_NE(log.find("filesystem_error: ", failure), std::string::npos) << "no stack trace: " << log;
}

// Another program may have added records since the table was loaded: they stay, in their
// place, and the table's own replace theirs of the same id.
TEST_F(HistoryTest, SaveMergesTheTableIntoWhatTheFileHoldsNow) {
  // The leading blanks are valid JSON whitespace. They also make the old file far longer than the
  // new text, so any rest of the old content would show in the exact comparison below.
  write_file(db_file(), std::string(10000, ' ') +
                            R"({"other": {"state": "SUCCESS", "output_path": "/o.gif"},
                                "task-a": {"state": "PENDING", "output_path": "outputs/a.gif"},
                                "later": {"state": "FAILURE", "output_path": "/l.gif"}})");
  tasks_db_.insert("task-a", "outputs/a.gif");
  tasks_db_.finish_with_success("task-a", "outputs/a.gif");
  tasks_db_.insert("task-b", "outputs/b.gif");
  save_tasks_on_close(tasks_db_, db_file());
  // task-a is replaced where it stood, between the two foreign records, and task-b, new to the
  // file, goes to the end.
  EXPECT_EQ(read_file(db_file()), R"({
  "other": {
    "state": "SUCCESS",
    "output_path": "/o.gif"
  },
  "task-a": {
    "state": "SUCCESS",
    "output_path": "outputs/a.gif"
  },
  "later": {
    "state": "FAILURE",
    "output_path": "/l.gif"
  },
  "task-b": {
    "state": "PENDING",
    "output_path": "outputs/b.gif"
  }
})");
}

// Processes that add their records at once, as windows and kalvoro-convert runs do: each
// read-merge-write holds the lock, so no process writes over another's records.
TEST_F(HistoryTest, ProcessesAddingAtOnceLoseNoRecord) {
  // 6 processes with 30 records each must leave 180. The ids hold the process number, so no two
  // processes write the same key and a smaller total can only mean lost records.
  constexpr int PROCESSES = 6;
  constexpr int RECORDS_EACH = 30;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    // The child has a copy of the whole test program. It must leave through _exit, which runs no
    // destructors or exit handlers, and so does not tear down the fixture it shares with the
    // parent or go on to the tests that follow.
    if (child == 0) {
      for (int r = 0; r < RECORDS_EACH; ++r) {
        const std::string id = "p" + std::to_string(p) + "-" + std::to_string(r);
        add_to_history(db_file(), json{{id, {{"state", "SUCCESS"}, {"output_path", "/" + id}}}});
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // All children are waited for before the file is read, so the count below is taken after the
    // last write.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const json saved = json::parse(read_file(db_file()));
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(PROCESSES * RECORDS_EACH));
  // Each process's records stay in the order it added them.
  for (int p = 0; p < PROCESSES; ++p) {
    // next counts up from 0 within one process's records, so a gap or a swap shows as a wrong id.
    // The dash in the prefix keeps "p1-" from matching an id such as "p10-0".
    int next = 0;
    for (const auto& [id, record] : saved.items()) {
      if (id.starts_with("p" + std::to_string(p) + "-")) {
        EXPECT_EQ(id, "p" + std::to_string(p) + "-" + std::to_string(next++));
      }
    }
  }
}

// One table of tasks and what the close guard should do with it. answer is used only when asked is
// true, and closes is the result expected from on_closing.
struct GuardCase {
  const char* name;
  std::vector<const char*> states;  // nullptr: a record without `state`
  bool active_window;
  bool answer;  // scripted answer when asked
  bool asked;
  bool closes;
};

TEST_F(HistoryTest, CloseGuardAsksOnlyWhileATaskIsUnfinished) {
  // Only SUCCESS and FAILURE count as final: a missing or unknown state makes the guard ask, so it
  // errs towards keeping a running conversion. Without an active window there is nothing to ask
  // from, and closing goes ahead even with a pending task.
  const GuardCase cases[] = {
      {"no tasks", {}, true, false, false, true},
      {"all final", {"SUCCESS", "FAILURE", "SUCCESS"}, true, false, false, true},
      {"pending, refused", {"SUCCESS", "PENDING"}, true, false, true, false},
      {"pending, confirmed", {"PENDING"}, true, true, true, true},
      {"pending, no active window", {"PENDING"}, false, false, false, true},
      {"record without state", {"SUCCESS", nullptr}, true, false, true, false},
      {"unknown state", {"RUNNING"}, true, false, true, false},
  };
  for (const GuardCase& c : cases) {
    TaskTable tasks_db;
    // Begins as an empty object and not as the null of a default json, so the case without tasks
    // still merges an object.
    json records = json::object();
    int n = 0;
    for (const char* state : c.states) {
      json record = json::object();
      if (state != nullptr) record["state"] = state;
      record["output_path"] = "outputs/x.gif";
      records["task-" + std::to_string(n++)] = record;
    }
    tasks_db.merge(records);
    FakeToolkit toolkit;
    toolkit.set_active_window(c.active_window);
    if (c.asked) toolkit.answer_confirm(c.answer);
    EXPECT_EQ(on_closing(tasks_db, toolkit), c.closes) << c.name;
    auto asked = toolkit.calls_of("confirm");
    // A fatal check, because asked[0] is read next and must exist.
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(asked[0].args,
                (std::vector<std::string>{CLOSE_TITLE, CLOSE_MESSAGE, CLOSE_CONFIRM, CLOSE_CANCEL}))
          << c.name;
    }
  }
}

// A refusal leaves nothing behind in the guard: the next attempt looks at the table again. By then
// the task is finished, so closing is allowed without a second question and the count stays at 1.
TEST_F(HistoryTest, GuardAsksAgainAtTheNextAttempt) {
  tasks_db_.insert("task-a", "outputs/a.gif");
  toolkit_.answer_confirm(false);
  EXPECT_FALSE(on_closing(tasks_db_, toolkit_));
  tasks_db_.finish_with_success("task-a", "outputs/a.gif");
  EXPECT_TRUE(on_closing(tasks_db_, toolkit_));
  EXPECT_EQ(toolkit_.calls_of("confirm").size(), 1u);
}

TEST_F(HistoryTest, LoadMergesInFileOrderReplacingKnownRecords) {
  // id-b is known before the load, so it keeps its place at the front, yet its record is replaced
  // whole by the one from the file, with that record's key order and its unknown "extra" member.
  tasks_db_.merge({{"id-b", {{"state", "SUCCESS"}, {"output_path", "outputs/mine.gif"}}}});
  write_file(db_file(), R"({
  "id-a": {"state": "SUCCESS", "output_path": "outputs/a.gif"},
  "id-b": {"output_path": "outputs/b.gif", "state": "FAILURE", "error": "変換エラー (FFmpeg)。詳細はログファイルを確認してください。", "extra": [1, {"k": null}]},
  "id-c": {"state": "FAILURE", "output_path": "outputs/c.gif", "error": "x"}
})");
  load_tasks_on_startup(tasks_db_, db_file());
  // The table is rendered with history_file_text, so the comparison covers the order of keys and
  // nested values as well as their content.
  EXPECT_EQ(history_file_text(tasks_db_.copy_all()), R"({
  "id-b": {
    "output_path": "outputs/b.gif",
    "state": "FAILURE",
    "error": "変換エラー (FFmpeg)。詳細はログファイルを確認してください。",
    "extra": [
      1,
      {
        "k": null
      }
    ]
  },
  "id-a": {
    "state": "SUCCESS",
    "output_path": "outputs/a.gif"
  },
  "id-c": {
    "state": "FAILURE",
    "output_path": "outputs/c.gif",
    "error": "x"
  }
})");
  // All three restored records are final, so nothing may be reported as interrupted.
  EXPECT_EQ(log_.contents().find("interrupted"), std::string::npos) << log_.contents();
}

TEST_F(HistoryTest, RestoredUnfinishedTasksBecomeInterruptedFailures) {
  // Five of these seven are unfinished, whether by a PENDING, an unknown or a missing state.
  // Values that exist are overwritten in place and missing keys are added at the end: "stale
  // error" keeps its error before output_path, while "odd order" gets its error after note.
  write_file(db_file(), R"({
  "pending": {"state": "PENDING", "output_path": "outputs/p.gif"},
  "done": {"state": "SUCCESS", "output_path": "outputs/d.gif"},
  "odd order": {"output_path": "outputs/o.gif", "state": "RUNNING", "note": 1},
  "stateless": {"output_path": "outputs/s.gif"},
  "empty": {},
  "stale error": {"state": "PENDING", "error": "old", "output_path": "outputs/e.gif"},
  "failed": {"state": "FAILURE", "output_path": "outputs/f.gif", "error": "keep me"}
})");
  load_tasks_on_startup(tasks_db_, db_file());

  // A missing id gives "null" here, so it shows up as a failed comparison instead of an access to
  // an empty optional.
  auto record = [&](const std::string& id) { return tasks_db_.copy_one(id).value_or(json()).dump(); };
  const std::string interrupted = json(INTERRUPTED).dump();
  EXPECT_EQ(record("pending"),
            R"({"state":"FAILURE","output_path":"outputs/p.gif","error":)" + interrupted + "}");
  EXPECT_EQ(record("done"), R"({"state":"SUCCESS","output_path":"outputs/d.gif"})");
  EXPECT_EQ(record("odd order"), R"({"output_path":"outputs/o.gif","state":"FAILURE","note":1,)"
                                 R"("error":)" + interrupted + "}");
  EXPECT_EQ(record("stateless"),
            R"({"output_path":"outputs/s.gif","state":"FAILURE","error":)" + interrupted + "}");
  EXPECT_EQ(record("empty"), R"({"state":"FAILURE","error":)" + interrupted + "}");
  EXPECT_EQ(record("stale error"),
            R"({"state":"FAILURE","error":)" + interrupted + R"(,"output_path":"outputs/e.gif"})");
  EXPECT_EQ(record("failed"), R"({"state":"FAILURE","output_path":"outputs/f.gif","error":"keep me"})");

  // Marking leaves no restored task unfinished, so the guard lets the window close without a
  // single toolkit call.
  EXPECT_TRUE(on_closing(tasks_db_, toolkit_));
  EXPECT_TRUE(toolkit_.calls().empty());
  std::string log = log_.contents();
  EXPECT_NE(log.find(" - root - INFO - Marked 5 interrupted task(s) from the previous run as "
                     "failed.\n"),
            std::string::npos)
      << log;
}

// Only records that come from the file are marked. A task already in the table and absent from the
// file may really be running, so it has to stay PENDING.
TEST_F(HistoryTest, TasksOfThisRunAreNotMarkedInterrupted) {
  tasks_db_.insert("running-now", "outputs/r.gif");
  write_file(db_file(), R"({"old": {"state": "SUCCESS", "output_path": "outputs/o.gif"}})");
  load_tasks_on_startup(tasks_db_, db_file());
  EXPECT_EQ(tasks_db_.copy_one("running-now").value_or(json())["state"], "PENDING");
}

// A record must be an object. Members of another type are dropped one by one, without making the
// whole file unusable.
TEST_F(HistoryTest, MembersThatAreNotRecordsAreLeftOut) {
  write_file(db_file(), R"({"text": "x", "list": [1], "number": 3, "nothing": null,
                           "real": {"state": "SUCCESS", "output_path": "outputs/r.gif"}})");
  load_tasks_on_startup(tasks_db_, db_file());
  EXPECT_EQ(tasks_db_.copy_all().dump(),
            R"({"real":{"state":"SUCCESS","output_path":"outputs/r.gif"}})");
}

struct UnusableCase {
  const char* name;
  std::string content;
};

// An unusable history loads nothing, but is kept aside: the next close must not destroy it.
TEST_F(HistoryTest, UnusableHistoryFileLoadsNothingAndIsKeptAside) {
  // The contents fail in different ways: broken syntax, a top level that is no object, a byte that
  // is invalid in UTF-8, a byte-order mark before an otherwise valid {}, and no text at all.
  const UnusableCase cases[] = {
      {"invalid JSON", R"({"id-a": {"state": "SUCCESS")"},
      {"truncated", R"({"id-a": {"state": "SUCCESS", "output_path": "outputs/a.g)"},
      {"array", R"([{"state": "PENDING"}])"},
      {"not UTF-8", "{\"id-a\": {\"state\": \"SUCCESS\", \"output_path\": \"caf\xE9.gif\"}}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty file", ""},
  };
  tasks_db_.insert("task-now", "outputs/now.gif");
  const std::string before = tasks_db_.copy_all().dump();
  // Each unusable history is kept under a name of its own: an earlier one is never replaced.
  const fs::path first_aside = db_file().string() + ".corrupt";
  write_file(first_aside, "an older corrupt history");
  // Occupies a number in the middle of the sequence, so the search for a free name has to step
  // over it.
  write_file(db_file().string() + ".corrupt.3", "one kept by hand");
  std::vector<fs::path> kept = {first_aside};
  // ".corrupt" and ".corrupt.3" are taken, so the six cases are kept as 2, 4, 5, 6, 7 and 8.
  int number = 2;
  for (const UnusableCase& c : cases) {
    if (number == 3) ++number;  // taken
    const fs::path aside = db_file().string() + ".corrupt." + std::to_string(number++);
    write_file(db_file(), c.content);
    load_tasks_on_startup(tasks_db_, db_file());
    EXPECT_EQ(tasks_db_.copy_all().dump(), before) << c.name;
    EXPECT_EQ(read_file(aside), c.content) << c.name << ": not kept aside as " << aside;
    // The file is moved and not copied, so a later save cannot merge into the unusable content or
    // overwrite it.
    EXPECT_FALSE(fs::exists(db_file())) << c.name;
    EXPECT_NE(log_.contents().find("); it is kept as " + aside.string() + ".\n"),
              std::string::npos)
        << c.name << ": " << log_.contents();
    // The next close writes a new history beside the kept one.
    save_tasks_on_close(tasks_db_, db_file());
    EXPECT_EQ(read_file(aside), c.content) << c.name;
    kept.push_back(aside);
  }
  EXPECT_EQ(read_file(first_aside), "an older corrupt history");
  EXPECT_EQ(read_file(db_file().string() + ".corrupt.3"), "one kept by hand");
  const std::string log = log_.contents();
  EXPECT_NE(log.find(" - root - WARNING - Could not read " + db_file().string() + " ("),
            std::string::npos)
      << log;

  // A missing file is nothing to keep: no warning.
  load_tasks_on_startup(tasks_db_, dir_ / "missing.json");
  // The log must equal the copy taken before this load, so a missing file adds no line of any
  // kind.
  EXPECT_EQ(log_.contents(), log);
  EXPECT_FALSE(fs::exists(dir_ / "missing.json.corrupt"));
}

// A record nested too deep to be read whole (100,000 nested arrays in one record made every
// start crash) is left out, not the whole history with it.
TEST_F(HistoryTest, RecordNestedTooDeepIsLeftOutAndTheRestLoads) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The edge of the limit: the outer object and the record make 2 levels, and 63 arrays bring them
  // to 65, one more than the 64 allowed.
  const std::string just_too_deep = std::string(63, '[') + std::string(63, ']');
  write_file(db_file(), "{\"first\": {\"state\": \"SUCCESS\", \"output_path\": \"outputs/1.gif\"},\n"
                        " \"deep\\u001b[2J\": {\"state\": \"SUCCESS\", \"x\": " + deep + "},\n"
                        " \"last\": {\"state\": \"PENDING\", \"x\": {\"y\": 1}},\n"
                        " \"edge\": {\"x\": " + just_too_deep + "}}");
  load_tasks_on_startup(tasks_db_, db_file());
  const json table = tasks_db_.copy_all();
  // "first" and "last" remain. The records on both sides of the deep one load, so reading goes on
  // after a record that is skipped.
  ASSERT_EQ(table.size(), 2u) << table.dump();
  EXPECT_EQ(table["first"]["output_path"], "outputs/1.gif");
  EXPECT_EQ(table["last"]["state"], "FAILURE") << "still marked as interrupted";
  EXPECT_EQ(table["last"]["x"], json({{"y", 1}}));
  const std::string log = log_.contents();
  EXPECT_NE(log.find(" - root - WARNING - Left out of " + db_file().string() +
                     " what nests deeper than 64 levels: \"deep\\x1b[2J\", \"edge\"; the rest is read.\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(db_file())) << "a readable history stays where it is";
  EXPECT_FALSE(fs::exists(db_file().string() + ".corrupt"));
}

TEST_F(HistoryTest, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
  // Only the first name is a leftover of a save. The other two are near misses, one with a longer
  // suffix and one without the leading dot, and must survive the clean-up.
  write_file(dir_ / ".tasks_db.json.tmp-abc123", "half a save");
  write_file(dir_ / ".tasks_db.json.tmp-longer-name", "not ours");
  write_file(dir_ / "tasks_db.json.tmp-abc123", "not ours either");
  write_file(db_file(), R"({"done": {"state": "SUCCESS", "output_path": "outputs/d.gif"}})");
  load_tasks_on_startup(tasks_db_, db_file());
  EXPECT_FALSE(fs::exists(dir_ / ".tasks_db.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(dir_ / ".tasks_db.json.tmp-longer-name"));
  EXPECT_TRUE(fs::exists(dir_ / "tasks_db.json.tmp-abc123"));
  EXPECT_EQ(tasks_db_.copy_all().size(), 1u);
}

// Loaded into the service's own table, restored tasks answer the status route as tasks of this
// run do; the interrupted one answers as the failure it has become.
TEST_F(HistoryTest, StatusRouteAnswersRestoredTasks) {
  testing::ServiceFixture service;
  // The answers add this setting to the stored record as is_desktop_app, so it is set to a known
  // value for the bodies below.
  service.app().config.is_desktop_app = true;
  write_file(db_file(), R"({
  "done": {"state": "SUCCESS", "output_path": "outputs/d.gif"},
  "cut-off": {"state": "PENDING", "output_path": "outputs/p.gif"}
})");
  // Loads into the table that the service answers from, not the fixture's tasks_db_.
  load_tasks_on_startup(service.app().tasks_db, db_file());
  struct StatusCase {
    const char* id;
    const char* body;
  };
  const StatusCase cases[] = {
      {"done", R"({"state":"SUCCESS","output_path":"outputs/d.gif","is_desktop_app":true})"},
      {"cut-off", R"({"state":"FAILURE","output_path":"outputs/p.gif",)"
                  R"("error":"変換が中断されました。","is_desktop_app":true})"},
  };
  for (const StatusCase& c : cases) {
    auto res = service.client().Get(std::string("/status/") + c.id);
    // Without a response there is nothing to dereference, so the test ends here.
    ASSERT_TRUE(res) << c.id;
    EXPECT_EQ(res->status, 200) << c.id;
    // Parsing and dumping again evens out whitespace, while ordered_json keeps the key order, so
    // the order is still compared.
    EXPECT_EQ(json::parse(res->body).dump(), c.body) << c.id;
  }
}

TEST_F(HistoryTest, SavedHistoryLoadsBackAsItWas) {
  // The tab, the quotes and the Japanese text have to survive being escaped and read back.
  tasks_db_.insert("task-a", "outputs/クリップ\t\"1\".gif");
  tasks_db_.insert("task-b", "outputs/b.gif");
  // Both tasks are finished before saving: a pending one would come back as an interrupted failure
  // and the tables would differ.
  tasks_db_.finish_with_failure("task-a", FFMPEG_ERROR);
  tasks_db_.finish_with_success("task-b", "outputs/b.gif");
  save_tasks_on_close(tasks_db_, db_file());

  TaskTable next_run;
  load_tasks_on_startup(next_run, db_file());
  EXPECT_EQ(next_run.copy_all().dump(), tasks_db_.copy_all().dump());
}

}  // namespace
}  // namespace kalvoro
