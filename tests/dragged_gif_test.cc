/*
 * Checks how dragged text leads to a GIF on disk: result_task_in finds a task's id in text that
 * holds a result address of the given origin, and dragged_gif_uri, given such text and a
 * TaskTable, answers with a file URI, or with an empty string when there is no finished GIF to
 * give. The first test works on strings alone, the second on task records and one file in a
 * temporary working directory.
 */
#include "shell/dragged_gif.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/file_uri.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

constexpr const char* ORIGIN = "http://127.0.0.1:4000";
// 36 characters: cutting to 35 or appending a "0" in the cases below makes an id of the wrong
// length.
constexpr const char* ID = "0b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f";

TEST(DraggedGif, FindsThePagesAddressOfAGifInWhateverFormTheDragHolds) {
  const std::string address = std::string(ORIGIN) + "/result/" + ID;
  struct Case {
    std::string text;
    std::optional<std::string> task;
  };
  // ORIGIN is itself a prefix of the address with port 40000, so comparing beginnings is not
  // enough: the path must follow the port at once.
  const Case cases[] = {
      {address, ID},
      {address + "\r\n", ID},                                     // a URI list
      {address + "\n" + ID, ID},                                  // _NETSCAPE_URL: URL, title
      {"<img src=\"" + address + "\" alt=\"\">", ID},             // HTML
      {"<a href='" + address + "'>x</a>", ID},
      {address + "?v=1", ID},
      {"http://127.0.0.1:40000/result/" + std::string(ID), std::nullopt},  // another port
      {"http://127.0.0.1:400/result/" + std::string(ID), std::nullopt},
      {"http://localhost:4000/result/" + std::string(ID), std::nullopt},
      {std::string(ORIGIN) + "/download/" + ID, std::nullopt},
      {std::string(ORIGIN) + "/result/" + std::string(ID).substr(0, 35), std::nullopt},
      {address + "0", std::nullopt},                              // a longer id
      {address + "/x", std::nullopt},
      {std::string(ORIGIN) + "/result/0B4B7A52-5D1E-4C4F-9D53-1A2B3C4D5E6F", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(result_task_in(c.text, ORIGIN), c.task) << c.text;
}

TEST(DraggedGif, GivesTheFileOfAFinishedTaskThatIsStillThere) {
  testing::ScopedTempDir dir;
  // The records hold relative paths, so the working directory decides which file they mean.
  // Declared after dir, this object is destroyed before it.
  testing::ScopedCurrentDir here(dir.path());
  testing::write_file(dir / "outputs" / "夏 2.gif", "GIF89a");
  TaskTable tasks_db;
  const std::string gone = "1b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f";
  const std::string running = "2b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f";
  const std::string failed = "3b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f";
  tasks_db.insert(ID, "outputs/夏 2.gif");
  tasks_db.finish_with_success(ID, "outputs/夏 2.gif");
  tasks_db.insert(gone, "outputs/gone.gif");
  tasks_db.finish_with_success(gone, "outputs/gone.gif");
  // Names the GIF that does exist, as the failed task does, so only the task's state can make the
  // answer empty.
  tasks_db.insert(running, "outputs/夏 2.gif");
  tasks_db.insert(failed, "outputs/夏 2.gif");
  tasks_db.finish_with_failure(failed, "変換エラー (FFmpeg)。");
  tasks_db.merge(ordered_json::parse(R"({"4b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f": {"state": "SUCCESS",
    "output_path": 7}})"));

  const auto dragged = [&](const std::string& id) {
    return dragged_gif_uri(std::string(ORIGIN) + "/result/" + id, ORIGIN, tasks_db);
  };
  EXPECT_EQ(dragged(ID), file_uri((fs::current_path() / "outputs" / "夏 2.gif").string()));
  EXPECT_EQ(dragged(gone), "") << "a GIF removed since";
  EXPECT_EQ(dragged(running), "") << "a task still running";
  EXPECT_EQ(dragged(failed), "") << "a failed task";
  EXPECT_EQ(dragged("4b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f"), "") << "a hand-edited record";
  EXPECT_EQ(dragged("5b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f"), "") << "an unknown task";
  EXPECT_EQ(dragged_gif_uri("a picture from elsewhere", ORIGIN, tasks_db), "");
}

}  // namespace
}  // namespace kalvoro
