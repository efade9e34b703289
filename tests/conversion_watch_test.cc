/*
 * Feeds conversion task records, as JSON, to a ConversionWatch and checks what reaches a fake
 * toolkit that logs its calls. One test follows keep_awake requests as several tasks start and
 * end, and another follows the conversion_ended call for a GIF on disk. In between, size_text and
 * notice_for are called directly with tables of inputs, so wording and size format are checked
 * without a watch.
 */
#include "shell/conversion_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "conversion/conversion_worker.h"
#include "support/fake_toolkit.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ordered_json = nlohmann::ordered_json;
using testing::FakeToolkit;

const std::string FAILED = "変換エラー (FFmpeg)。詳細はログファイルを確認してください。";

json pending(const std::string& path = "outputs/clip.gif") {
  return {{"state", "PENDING"}, {"output_path", path}};
}
json succeeded(const std::string& path = "outputs/clip.gif") {
  return {{"state", "SUCCESS"}, {"output_path", path}};
}
// Failure and cancellation share the state FAILURE; only the error text, CANCELLED_MESSAGE or
// something else, tells them apart.
json failed(const std::string& error, const std::string& path = "outputs/clip.gif") {
  return {{"state", "FAILURE"}, {"output_path", path}, {"error", error}};
}

// The list covers the toolkit's whole life, so an unchanged list after a step proves that the step
// made no new request.
std::vector<std::string> awake_requests(const FakeToolkit& toolkit) {
  std::vector<std::string> whys;
  for (const auto& call : toolkit.calls_of("keep_awake")) whys.push_back(call.args.at(0));
  return whys;
}

TEST(ConversionWatch, KeepsTheDesktopAwakeWhileAnyTaskIsUnfinished) {
  FakeToolkit toolkit;
  ConversionWatch watch(toolkit);
  const std::string AWAKE = "GIF を変換しています";
  struct Step {
    const char* task;
    json record;
    std::vector<std::string> requests;  // all keep_awake requests after this step
  };
  // The rows share one watch, so their order matters. In row five, a pending record for the
  // finished task a must not revive it: if it did, b's end would still leave a task unfinished and
  // the second request would not come.
  const Step steps[] = {
      {"a", pending(), {AWAKE}},
      {"b", pending(), {AWAKE}},
      {"a", pending("outputs/clip (2).gif"), {AWAKE}},  // numbered again: still the one task
      {"a", succeeded(), {AWAKE}},                       // b still runs
      {"a", pending(), {AWAKE}},                         // late news of a finished task
      {"b", failed(CANCELLED_MESSAGE), {AWAKE, ""}},
      {"c", failed(FAILED), {AWAKE, ""}},  // refused before it ever ran
      {"d", pending(), {AWAKE, "", AWAKE}},
      {"d", succeeded(), {AWAKE, "", AWAKE, ""}},
  };
  int number = 0;
  for (const Step& step : steps) {
    ++number;
    watch.record_changed(step.task, step.record);
    EXPECT_EQ(awake_requests(toolkit), step.requests) << "step " << number << ": " << step.task
                                                      << " " << step.record.dump();
  }
}

// The same table as the page's list of recent GIFs reads.
TEST(ConversionWatch, SizesAreShownAsThePagesListShowsThem) {
  const ordered_json table =
      ordered_json::parse(testing::read_file(KALVORO_TEST_SOURCE_DIR "/cases/short_sizes.json"));
  // With an empty table the loop below would compare nothing and the test would pass.
  ASSERT_FALSE(table["cases"].empty());
  for (const ordered_json& c : table["cases"]) {
    EXPECT_EQ(size_text(c["bytes"].get<std::uintmax_t>()), c["text"].get<std::string>())
        << c.dump();
  }
}

TEST(ConversionWatch, EachEndIsToldButACancelledOne) {
  struct Case {
    const char* why;
    json record;
    std::string gif;
    std::optional<std::uintmax_t> size;
    std::optional<std::vector<std::string>> notice;  // title, body, GIF, action; none: nothing
  };
  // 1536 bytes is 1.5 × 1024, hence "1.5 KB"; without a size the body is the file name alone. A
  // failure puts the error in the title, or a general text if the record has none, and leaves the
  // path and action empty.
  const Case cases[] = {
      {"made", succeeded("outputs/夏の思い出.gif"), "/home/u/outputs/夏の思い出.gif", 1536,
       std::vector<std::string>{"GIF を作成しました", "夏の思い出.gif（1.5 KB）",
                                "/home/u/outputs/夏の思い出.gif", "フォルダを開く"}},
      {"made, size unknown", succeeded(), "/home/u/outputs/clip.gif", std::nullopt,
       std::vector<std::string>{"GIF を作成しました", "clip.gif", "/home/u/outputs/clip.gif",
                                "フォルダを開く"}},
      {"failed", failed(FAILED), "/home/u/outputs/clip.gif", std::nullopt,
       std::vector<std::string>{FAILED, "clip.gif", "", ""}},
      {"failed without a message", json{{"state", "FAILURE"}, {"output_path", "x/b.gif"}},
       "/x/b.gif", std::nullopt,
       std::vector<std::string>{"GIF を作成できませんでした", "b.gif", "", ""}},
      {"cancelled", failed(CANCELLED_MESSAGE), "/home/u/outputs/clip.gif", std::nullopt,
       std::nullopt},
      {"unfinished", pending(), "/home/u/outputs/clip.gif", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ConversionNotice> notice = notice_for(c.record, c.gif, c.size);
    // Stops on a mismatch, so *c.notice is read below only when both sides hold a notice.
    ASSERT_EQ(notice.has_value(), c.notice.has_value()) << c.why;
    if (!notice) continue;
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((std::vector<std::string>{notice->title, notice->body, notice->gif_path,
                                        notice->folder_action}),
              *c.notice)
        << c.why;
  }
}

TEST(ConversionWatch, TellsTheToolkitOfTheGifAsItIsOnDisk) {
  testing::ScopedTempDir dir;
  // The records carry relative paths, so the working directory must be the one that holds outputs.
  // Being declared after dir, this object is destroyed before it.
  testing::ScopedCurrentDir here(dir.path());
  testing::write_file(dir / "outputs" / "clip.gif", std::string(2048, 'G'));
  FakeToolkit toolkit;
  ConversionWatch watch(toolkit);
  watch.record_changed("a", pending());
  // A roundabout spelling of the file written above; the notice must still carry the plain
  // absolute path.
  watch.record_changed("a", succeeded("./outputs/../outputs/clip.gif"));
  watch.record_changed("b", pending("outputs/gone.gif"));
  // The cancelled task must add no conversion_ended call, which is why exactly one is expected.
  watch.record_changed("b", failed(CANCELLED_MESSAGE, "outputs/gone.gif"));
  const auto ended = toolkit.calls_of("conversion_ended");
  ASSERT_EQ(ended.size(), 1u);
  // Built from current_path() rather than dir, because the two can differ in spelling if the
  // temporary directory is reached through a symbolic link.
  const std::string gif = (fs::current_path() / "outputs" / "clip.gif").string();
  EXPECT_EQ(ended[0].args,
            (std::vector<std::string>{"GIF を作成しました", "clip.gif（2.0 KB）", gif,
                                      "フォルダを開く"}));
}

}  // namespace
}  // namespace kalvoro
