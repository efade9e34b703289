/*
 * Checks the table of conversion tasks, which keeps one JSON record for each id in order of
 * insertion. insert makes a PENDING record, and the first finish with success or failure makes it
 * final; merge brings in whole records as they are, so records of odd shape can be in the table.
 * Reads give copies, which a caller may change without touching the table. An observer is told of
 * inserts and finishes that take place, not of merges. The last test runs writers and readers at
 * the same time to show that a record changes in one step.
 */
#include "conversion/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kalvoro {
namespace {

const std::string FAILED = "変換エラー (FFmpeg)。詳細はログファイルを確認してください。";

std::vector<std::string> ids_in_order(const ordered_json& all) {
  std::vector<std::string> ids;
  for (const auto& [id, record] : all.items()) ids.push_back(id);
  return ids;
}

TEST(TaskTable, RecordsKeepTheirKeysInOrderThroughTheirLife) {
  TaskTable tasks_db;
  tasks_db.insert("ok", "outputs/a.gif");
  tasks_db.insert("bad", "outputs/b.gif");
  EXPECT_EQ(tasks_db.copy_one("ok")->dump(),
            R"({"state":"PENDING","output_path":"outputs/a.gif"})");

  tasks_db.finish_with_success("ok", "outputs/a.gif");
  tasks_db.finish_with_failure("bad", FAILED);
  EXPECT_EQ(tasks_db.copy_one("ok")->dump(),
            R"({"state":"SUCCESS","output_path":"outputs/a.gif"})");
  EXPECT_EQ(
      *tasks_db.copy_one("bad"),
      (ordered_json{{"state", "FAILURE"}, {"output_path", "outputs/b.gif"}, {"error", FAILED}}));
  EXPECT_EQ(ids_in_order(tasks_db.copy_one("bad").value()),
            (std::vector<std::string>{"state", "output_path", "error"}));
}

// The observer hears each change that takes place, with the record as it then stands, and may
// read the table itself: it runs after the lock is released.
TEST(TaskTable, ObserverHearsEachChangeThatTakesPlace) {
  TaskTable tasks_db;
  tasks_db.merge(ordered_json::parse(R"({"old": {"state": "SUCCESS"}})"));
  std::vector<std::string> heard;
  tasks_db.observe([&](const std::string& task_id, const ordered_json& record) {
    EXPECT_EQ(tasks_db.copy_one(task_id), record) << task_id;
    heard.push_back(task_id + " " + record.dump());
  });
  tasks_db.insert("a", "outputs/a.gif");
  tasks_db.insert("b", "outputs/b.gif");
  tasks_db.finish_with_success("a", "outputs/a (2).gif");
  tasks_db.finish_with_failure("b", FAILED);
  // Changes that do not take place are not heard of.
  tasks_db.finish_with_failure("a", FAILED);
  // The first finish wins: b is already FAILURE and stays so. Finishing an unknown id is not
  // reported either, nor is a merge, even of a new id.
  tasks_db.finish_with_success("b", "outputs/b.gif");
  tasks_db.finish_with_success("unknown", "outputs/c.gif");
  tasks_db.finish_with_failure("old", FAILED);
  tasks_db.merge(ordered_json::parse(R"({"restored": {"state": "PENDING"}})"));
  EXPECT_EQ(heard, (std::vector<std::string>{
                       R"(a {"state":"PENDING","output_path":"outputs/a.gif"})",
                       R"(b {"state":"PENDING","output_path":"outputs/b.gif"})",
                       R"(a {"state":"SUCCESS","output_path":"outputs/a (2).gif"})",
                       "b " + ordered_json{{"state", "FAILURE"},
                                           {"output_path", "outputs/b.gif"},
                                           {"error", FAILED}}.dump(),
                   }));
}

TEST(TaskTable, CopyOneGivesACopyOrNothing) {
  TaskTable tasks_db;
  tasks_db.insert("a", "outputs/a.gif");
  EXPECT_FALSE(tasks_db.copy_one("b"));
  EXPECT_FALSE(tasks_db.copy_one("A"));  // ids compare exactly
  ordered_json copy = tasks_db.copy_one("a").value();
  copy["is_desktop_app"] = true;
  copy["state"] = "SUCCESS";
  EXPECT_EQ(*tasks_db.copy_one("a"),
            (ordered_json{{"state", "PENDING"}, {"output_path", "outputs/a.gif"}}));
}

TEST(TaskTable, MergeAppendsNewIdsAndReplacesKnownOnesInPlace) {
  TaskTable tasks_db;
  tasks_db.merge(ordered_json::parse(
      R"({"h2": {"state": "SUCCESS", "output_path": "x.gif"}, "h1": {"state": "PENDING"}})"));
  tasks_db.insert("run1", "outputs/1.gif");
  tasks_db.insert("run2", "outputs/2.gif");
  tasks_db.finish_with_success("run1", "outputs/1.gif");  // finishing does not move an entry
  // run3 is new and goes to the end, while h2 and run1 are replaced where they stand. The 7 shows
  // that merge takes a value that is no record.
  tasks_db.merge(ordered_json::parse(R"({"run3": {}, "h2": {"note": "replaced"}, "run1": 7})"));

  const ordered_json all = tasks_db.copy_all();
  EXPECT_EQ(ids_in_order(all), (std::vector<std::string>{"h2", "h1", "run1", "run2", "run3"}));
  EXPECT_EQ(all["h2"], (ordered_json{{"note", "replaced"}}));  // whole record, not a patch
  EXPECT_EQ(all["h1"], (ordered_json{{"state", "PENDING"}}));
  EXPECT_EQ(all["run1"], 7);
  EXPECT_EQ(all["run3"], ordered_json::object());
}

TEST(TaskTable, CopyAllOfAnEmptyTableIsAnEmptyObject) {
  TaskTable tasks_db;
  EXPECT_EQ(tasks_db.copy_all().dump(), "{}");
}

TEST(TaskTable, AnyUnfinishedCountsEveryRecordThatIsNotFinal) {
  // A record is final only with a state of exactly SUCCESS or FAILURE. Everything else counts as
  // unfinished, down to lower case, null and values that are no object, while an empty table has
  // nothing unfinished.
  const struct {
    std::string input;  // records merged into an empty table
    bool unfinished;
  } cases[] = {
      {R"({})", false},
      {R"({"a": {"state": "SUCCESS"}, "b": {"state": "FAILURE", "error": "x"}})", false},
      {R"({"a": {"state": "SUCCESS"}, "b": {"state": "PENDING"}})", true},
      {R"({"a": {"output_path": "x.gif"}})", true},
      {R"({"a": {}})", true},
      {R"({"a": {"state": "success"}})", true},
      {R"({"a": {"state": null}})", true},
      {R"({"a": {"state": 1}})", true},
      {R"({"a": "SUCCESS"})", true},
      {R"({"a": []})", true},
  };
  for (const auto& c : cases) {
    TaskTable tasks_db;
    tasks_db.merge(ordered_json::parse(c.input));
    EXPECT_EQ(tasks_db.any_unfinished(), c.unfinished) << c.input;
  }
  TaskTable tasks_db;
  tasks_db.insert("a", "outputs/a.gif");
  EXPECT_TRUE(tasks_db.any_unfinished());
  tasks_db.finish_with_failure("a", FAILED);
  EXPECT_FALSE(tasks_db.any_unfinished());
}

// A record that a reader may meet at any moment.
bool is_whole(const ordered_json& record, std::string* why) {
  // Two shapes are whole: state and output_path for PENDING and SUCCESS, and the same with error
  // for FAILURE. A FAILURE without its error, or an error beside PENDING, would be a change caught
  // halfway.
  const std::string state = record.value("state", "");
  const std::vector<std::string> keys = ids_in_order(record);
  if ((state == "PENDING" || state == "SUCCESS") &&
      keys == std::vector<std::string>{"state", "output_path"}) {
    return true;
  }
  if (state == "FAILURE" && keys == std::vector<std::string>{"state", "output_path", "error"} &&
      record["error"] == FAILED) {
    return true;
  }
  *why = record.dump();
  return false;
}

TEST(TaskTable, ReadersOnManyThreadsNeverSeeAHalfMadeRecord) {
  constexpr int WRITERS = 8;
  constexpr int READERS = 8;
  constexpr int TASKS_PER_WRITER = 400;
  TaskTable tasks_db;
  std::atomic<int> writers_done{0};
  std::atomic<int> bad_reads{0};
  std::string first_bad;  // written only by the reader that sees the first one
  auto note = [&](const std::string& why) {
    // The atomic increment gives 0 to one caller alone, so first_bad has a single writer and needs
    // no lock. It is read after the threads are joined.
    if (bad_reads++ == 0) first_bad = why;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    // w is copied, since the loop changes it while the thread runs. The rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < TASKS_PER_WRITER; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        tasks_db.insert(id, "outputs/" + id + ".gif");
        // Even numbers succeed and odd ones fail, so w3-8 ends as SUCCESS and w3-7 as FAILURE, as
        // checked at the end.
        if (i % 2 == 0) {
          tasks_db.finish_with_success(id, "outputs/" + id + ".gif");
        } else {
          tasks_db.finish_with_failure(id, FAILED);
        }
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < READERS; ++r) {
    threads.emplace_back([&, r] {
      while (writers_done < WRITERS) {
        const ordered_json all = tasks_db.copy_all();
        // Each writer's tasks appear in the order it inserted them.
        std::vector<int> next(WRITERS, 0);
        for (const auto& [id, record] : all.items()) {
          std::string why;
          if (!is_whole(record, &why)) note(id + ": " + why);
          // stoi stops at the hyphen: w3-7 without its w is 3-7, which gives 3.
          const int writer = std::stoi(id.substr(1));
          // next holds the number expected from each writer. A copy shows the table at one moment,
          // so a writer's ids must run 0, 1, 2 without a gap, however the entries of the writers
          // are mixed.
          if (id != "w" + std::to_string(writer) + "-" + std::to_string(next[writer]++)) {
            note("out of order: " + id);
          }
        }
        // Asks for a task about halfway through what writer r had inserted: with next[r] at 100 it
        // is number 50. r serves as a writer's number here, so there must not be more readers than
        // writers. Before the first insert the id may be unknown, and then nothing is checked.
        const std::string id = "w" + std::to_string(r) + "-" + std::to_string(next[r] / 2);
        if (const auto record = tasks_db.copy_one(id)) {
          std::string why;
          if (!is_whole(*record, &why)) note(id + ": " + why);
        }
        tasks_db.any_unfinished();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(bad_reads.load(), 0) << first_bad;
  const ordered_json all = tasks_db.copy_all();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(WRITERS * TASKS_PER_WRITER));
  EXPECT_FALSE(tasks_db.any_unfinished());
  EXPECT_EQ(all["w3-7"]["state"], "FAILURE");
  EXPECT_EQ(all["w3-8"]["state"], "SUCCESS");
}

}  // namespace
}  // namespace kalvoro
