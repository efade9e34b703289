/*
 * Checks a store that keeps the settings of conversions under their task ids and writes them to a
 * JSON file. keep checks the id and the settings, puts the entry at the newest end, drops the
 * oldest one above the limit and saves; find gives back the known ones in the order asked. A
 * second object on the same file plays the next run of the program. Each test works in its own
 * temporary folder, so none sees another's file.
 */
#include "shell/task_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::mode_of;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// A task id of the service's form, numbered.
std::string task_id(int n) {
  // 24 characters of prefix and 12 digits make 36, and the last place is for the closing null.
  // Task 1 is 00000000-0000-4000-8000-000000000001.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

const json BODY = json::parse(R"({"input_path": "/videos/夏.mp4", "start_time": 1.5,
  "end_time": "4", "fps": 12, "width": 320, "quality": "best", "max_bytes": 10485760,
  "output_filename": "夏/の:思い出?.gif", "output_dir": ""})");

class TaskSettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "task_settings.json"; }

  LogCapture log_;
  ScopedTempDir dir_;
};

TEST_F(TaskSettingsTest, KeptSettingsAreFoundByTaskIdInTheNextRunToo) {
  {
    // The block ends this object before next_run is made, so what next_run finds can only come
    // from the file.
    TaskSettings settings(file());
    settings.keep(task_id(1), BODY);
    settings.keep(task_id(2), {{"fps", 5}});
    // Asked order, unknown ids left out.
    EXPECT_EQ(settings.find(json::array({task_id(2), task_id(9), task_id(1)})),
              (json{{task_id(2), {{"fps", 5}}}, {task_id(1), BODY}}));
  }
  EXPECT_EQ(mode_of(file()), 0600u);
  // Readable as the history is: Japanese as it is.
  EXPECT_NE(read_file(file()).find("夏/の:思い出?.gif"), std::string::npos) << read_file(file());
  TaskSettings next_run(file());
  EXPECT_EQ(next_run.find(json::array({task_id(1)})), (json{{task_id(1), BODY}}));
  EXPECT_EQ(next_run.find(json::array()), json::object());
}

TEST_F(TaskSettingsTest, OnlyTheNewestAreKept) {
  TaskSettings settings(file());
  for (int n = 1; n <= static_cast<int>(MOST_KEPT_TASK_SETTINGS); ++n) {
    settings.keep(task_id(n), {{"n", n}});
  }
  // Kept again, the first is the newest and stays; the second is now the oldest.
  settings.keep(task_id(1), {{"n", "again"}});
  // Id 1000 is one entry too many. After task 1 is kept again the order is 2, 3, ..., 1, so 2 goes
  // and 1 stays. The limit must be under 1000, or this id would be in the store already.
  settings.keep(task_id(1000), {{"n", 1000}});
  const json found = settings.find(json::array({task_id(1), task_id(2), task_id(3), task_id(1000)}));
  EXPECT_EQ(found, (json{{task_id(1), {{"n", "again"}}},
                         {task_id(3), {{"n", 3}}},
                         {task_id(1000), {{"n", 1000}}}}));
  EXPECT_EQ(json::parse(read_file(file())).size(), MOST_KEPT_TASK_SETTINGS);
}

TEST_F(TaskSettingsTest, RefusesWhatIsNoTaskOrNoSettings) {
  TaskSettings settings(file());
  // In turn: empty, no id at all, one character short, a capital A, an x where a hyphen belongs,
  // and a path.
  const std::string refused_ids[] = {"", "not-a-task", task_id(1).substr(1),
                                     "00000000-0000-4000-8000-00000000000A",
                                     "00000000x0000-4000-8000-000000000001", "../../etc/passwd"};
  for (const std::string& id : refused_ids) {
    EXPECT_THROW(settings.keep(id, BODY), std::invalid_argument) << id;
  }
  const json refused_settings[] = {nullptr, "fps", json::array({1}),
                                   {{"note", std::string(TASK_SETTINGS_LIMIT, 'x')}}};
  for (const json& value : refused_settings) {
    EXPECT_THROW(settings.keep(task_id(1), value), std::invalid_argument) << value.dump(0).substr(0, 40);
  }
  EXPECT_FALSE(fs::exists(file()));
  // The limit counts the entries of the list, not distinct ids: the last case is the same id once
  // too often.
  const json refused_lookups[] = {nullptr, task_id(1), json::array({1}),
                                  json(std::vector<std::string>(MOST_TASK_IDS_LOOKED_UP + 1,
                                                                task_id(1)))};
  for (const json& ids : refused_lookups) {
    EXPECT_THROW(settings.find(ids), std::invalid_argument) << ids.dump().substr(0, 40);
  }
  // The largest settings that fit are kept.
  json largest = {{"note", ""}};
  // The object with an empty note takes 11 characters as text, so the limit less 11 fills it up to
  // exactly the limit.
  largest["note"] = std::string(TASK_SETTINGS_LIMIT - largest.dump().size(), 'x');
  EXPECT_NO_THROW(settings.keep(task_id(1), largest));
}

TEST_F(TaskSettingsTest, AnUnusableFileIsKeptAsideAndWhatIsNoObjectIsLeftOut) {
  write_file(file(), "{\"" + task_id(1) + "\": ");
  TaskSettings unusable(file());
  EXPECT_EQ(unusable.find(json::array({task_id(1)})), json::object());
  EXPECT_TRUE(fs::exists(file().string() + ".corrupt"));

  write_file(file(), json{{task_id(1), "odd"}, {task_id(2), BODY}}.dump());
  TaskSettings mixed(file());
  EXPECT_EQ(mixed.find(json::array({task_id(1), task_id(2)})), (json{{task_id(2), BODY}}));
}

TEST_F(TaskSettingsTest, ASaveThatFailsIsLoggedAndTheSettingsStayForTheRun) {
  // With a plain file where the folder belongs, no file can be made below it, so the save fails
  // for any user.
  write_file(dir_ / "blocker", "a file where the folder should be");
  TaskSettings settings(dir_ / "blocker" / "task_settings.json");
  EXPECT_NO_THROW(settings.keep(task_id(1), BODY));
  EXPECT_EQ(settings.find(json::array({task_id(1)})), (json{{task_id(1), BODY}}));
  EXPECT_NE(log_.contents().find(" - root - ERROR - Error saving task settings: "),
            std::string::npos)
      << log_.contents();
}

}  // namespace
}  // namespace kalvoro
