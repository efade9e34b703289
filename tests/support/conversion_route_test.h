#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kalvoro::testing {

// A service on a free port with a media folder of the test's own holding a clip, where
// conversions and estimates are posted as JSON and a conversion is followed to its end.
// Temporary folders (the estimate's samples) go to media_ / "tmp".
class ConversionRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test pattern with sparse key frames, as cameras and encoders make them.
    ASSERT_EQ(run_shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=6:size=320x240:rate=25 "
                        "-pix_fmt yuv420p -g 125 '" + clip_.string() + "'"),
              0);
  }
  httplib::Result post(const std::string& route, const nlohmann::ordered_json& body) {
    return service_.client().Post(route, body.dump(), "application/json");
  }
  // The record of the task that res accepted, once nothing runs any more.
  nlohmann::ordered_json finish(const httplib::Result& res) {
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
    if (!res || res->status != 202) return {};
    const std::string id = nlohmann::ordered_json::parse(res->body)["task_id"];
    service_.app().conversions.wait_until_idle();
    return service_.app().tasks_db.copy_one(id).value();
  }
  // The GIF a finished record names.
  std::filesystem::path output_of(const nlohmann::ordered_json& record) {
    return service_.work_dir() / record["output_path"].get<std::string>();
  }

  ScopedTempDir media_;
  ScopedEnv temp_{"TMPDIR", [this] {
                    std::filesystem::create_directories(media_ / "tmp");
                    return (media_ / "tmp").string();
                  }()};
  ServiceFixture service_;
  LogCapture log_;
  const std::filesystem::path clip_ = media_ / "clip.mp4";  // 6 s, 320x240, 25 fps
};

}  // namespace kalvoro::testing
