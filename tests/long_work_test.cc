// The service's long work yields the processor to the routes a user waits on: the children that
// a conversion and an estimate start run at background priority.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::ServiceFixture;
using testing::write_script;

TEST(LongWorkTest, ChildrenOfConversionsAndEstimatesRunAtBackgroundPriority) {
  ServiceFixture service;
  testing::ScopedTempDir tools;
  const std::string seen = (tools / "niceness").string();
  // Each tool notes its name and its nice value (field 19 of its stat line).
  const std::string note = "echo \"$(basename \"$0\") $(cut -d' ' -f19 /proc/$$/stat)\" >> '" + seen + "'\n";
  write_script(tools / "ffprobe", note + "echo 10\n");
  write_script(tools / "ffmpeg", note + "for last; do :; done\n" + testing::WRITE_TINY_GIF_TO_LAST);
  service.app().tools.ffprobe = (tools / "ffprobe").string();
  service.app().tools.ffmpeg = (tools / "ffmpeg").string();
  testing::write_file(tools / "clip.mp4", "not really a video");
  const std::string body = R"({"input_path": ")" + (tools / "clip.mp4").string() + R"("})";

  auto started = service.client().Post("/convert", body, "application/json");
  ASSERT_TRUE(started && started->status == 202) << (started ? started->body : "no reply");
  const std::string task_id = nlohmann::json::parse(started->body)["task_id"];
  ASSERT_TRUE(testing::wait_until([&] {
    auto status = service.client().Get("/status/" + task_id);
    return status && nlohmann::json::parse(status->body)["state"] != "PENDING";
  }));
  // The estimate's answer does not matter here, only where its children ran.
  ASSERT_TRUE(service.client().Post("/estimate", body, "application/json"));

  const int background = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 10);
  std::vector<std::string> lines = testing::lines_of(testing::read_file(seen));
  // The conversion's probe and ffmpeg, then at least the estimate's probe.
  ASSERT_GE(lines.size(), 3u) << testing::read_file(seen);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line == "ffprobe " + std::to_string(background) ||
                line == "ffmpeg " + std::to_string(background))
        << line;
  }
}

}  // namespace
}  // namespace kalvoro
