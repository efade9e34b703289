// The size estimate (its samples, the key frames they keep near, the route) and the size cap
// (the scale it picks, the steps down, a real capped conversion and one that cannot fit).
#include "conversion/size_estimate.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_worker.h"
#include "conversion/size_cap.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFixture;

TEST(EstimateSamples, ShortStretchesWholeLongOnesSpreadAndNearKeyFrames) {
  struct Case {
    std::string input;
    double start, length;
    std::vector<double> key_frames;
    std::vector<double> starts;  // of the samples, each 0.6 s long (whole stretch: one)
  };
  const Case cases[] = {
      {"short: the whole stretch", 2.0, 3.0, {}, {2.0}},
      {"no key frames known: evenly spread", 0.0, 10.0, {}, {0.95, 3.45, 5.95, 8.45}},
      {"a key frame every second: as spread", 0.0, 10.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0.95, 3.45, 5.95, 8.45}},
      // Key frames at 0 and 8.3 only: the second sample would be moved back to 1.5 s past the
      // first key frame, onto the first sample; the third goes on to the key frame at 8.3, and
      // the fourth would repeat it.
      {"few key frames", 0.0, 10.0, {0.0, 8.3}, {0.95, 8.3}},
      {"an offset stretch", 20.0, 8.0, {}, {20.7, 22.7, 24.7, 26.7}},
      // Every sample would lie far past the key frame at 0: each goes back to the stretch's
      // start, never before it, and one there is enough.
      {"a key frame long before the stretch", 5.0, 10.0, {0.0, 800.0}, {5.0}},
  };
  for (const Case& c : cases) {
    const std::vector<EstimateSample> samples =
        plan_estimate_samples(c.start, c.length, 15, c.key_frames);
    std::vector<double> starts;
    for (const EstimateSample& sample : samples) {
      starts.push_back(sample.start);
      EXPECT_GE(sample.start, c.start) << c.input;
      EXPECT_LE(sample.start + sample.seconds, c.start + c.length + 1e-9) << c.input;
      if (c.length > 3) {
        EXPECT_DOUBLE_EQ(sample.seconds, 0.6) << c.input;
      }
    }
    ASSERT_EQ(starts.size(), c.starts.size()) << c.input;
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-9) << c.input;
  }
  // At a low frame rate a sample still holds two frames.
  EXPECT_DOUBLE_EQ(plan_estimate_samples(0, 60, 1, {}).front().seconds, 2.0);
}

TEST(EstimateSamples, KeyFramesAreReadFromPacketLines) {
  EXPECT_EQ(key_frames_in_packet_lines("0.000000,K_\n0.033333,__\n1.066667,K_\r\nN/A,K_\n"
                                       "9.366667,K__\n3.0,K_\nrubbish\n"),
            (std::vector<double>{0.0, 1.066667, 9.366667}));
  EXPECT_TRUE(key_frames_in_packet_lines("").empty());
  EXPECT_EQ(frames_of_stretch(10, 15), 150);
  EXPECT_EQ(frames_of_stretch(0.01, 15), 1);
  EXPECT_EQ(frames_of_stretch(2.7, 10), 27);
}

TEST(SizeCap, PicksTheWidthFirstThenTheRate) {
  struct Case {
    std::string input;
    GifScale requested;
    std::uint64_t estimate, cap;
    GifScale picked;
  };
  const Case cases[] = {
      {"fits already", {640, 15}, 900, 1000, {640, 15}},
      {"a quarter of the size: about half the width", {640, 15}, 4000, 1000, {303, 15}},
      {"never below 16 px: then the rate", {640, 15}, 10000000, 1000, {16, 2}},
      {"never below 1 fps", {640, 15}, 1000000000, 1, {16, 1}},
  };
  for (const Case& c : cases) {
    const GifScale picked = fit_to_cap(c.requested, c.estimate, c.cap);
    EXPECT_EQ(picked.width, c.picked.width) << c.input;
    EXPECT_EQ(picked.fps, c.picked.fps) << c.input;
  }
  // Each step is smaller, down to the smallest width at the lowest rate, then none.
  GifScale scale{640, 15};
  int steps = 0;
  while (std::optional<GifScale> next = step_down(scale, 1001, 1000)) {
    EXPECT_TRUE(next->width < scale.width || next->fps < scale.fps);
    scale = *next;
    ASSERT_LT(++steps, 1000);
  }
  EXPECT_EQ(scale.width, SMALLEST_CAPPED_WIDTH);
  EXPECT_EQ(scale.fps, LOWEST_CAPPED_FPS);
}

class EstimateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sparse key frames, as cameras and encoders make them.
    ASSERT_EQ(testing::run_shell("ffmpeg -v error -y -f lavfi -i testsrc2=duration=6:size=320x240:rate=25 "
                                 "-pix_fmt yuv420p -g 125 '" + clip_.string() + "'"),
              0);
  }
  httplib::Result post(const std::string& route, const nlohmann::ordered_json& body) {
    return service_.client().Post(route, body.dump(), "application/json");
  }
  nlohmann::ordered_json finish(const httplib::Result& res) {
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
    const std::string id = nlohmann::ordered_json::parse(res->body)["task_id"];
    service_.app().conversions.wait_until_idle();
    return service_.app().tasks_db.copy_one(id).value();
  }

  testing::ScopedTempDir media_;
  // The samples' folders go to a temporary folder of this test's own.
  testing::ScopedEnv temp_{"TMPDIR", [this] {
                             fs::create_directories(media_ / "tmp");
                             return (media_ / "tmp").string();
                           }()};
  ServiceFixture service_;
  testing::LogCapture log_;
  const fs::path clip_ = media_ / "clip.mp4";
};

TEST_F(EstimateRouteTest, EstimateIsNearTheRealSizeAndLeavesNoFileBehind) {
  for (const std::string quality : {"standard", "high", "best"}) {
    SCOPED_TRACE(quality);
    const nlohmann::ordered_json body = {{"input_path", clip_.string()}, {"width", 200},
                                         {"fps", 10}, {"quality", quality}};
    auto estimated = post("/estimate", body);
    ASSERT_TRUE(estimated);
    ASSERT_EQ(estimated->status, 200) << estimated->body;
    const auto estimate = nlohmann::ordered_json::parse(estimated->body);
    EXPECT_EQ(estimate["width"], 200);
    EXPECT_EQ(estimate["height"], 150);
    EXPECT_EQ(estimate["frames"], 60);
    const nlohmann::ordered_json record = finish(post("/convert", body));
    ASSERT_EQ(record["state"], "SUCCESS") << record.dump();
    const double actual = static_cast<double>(fs::file_size(service_.work_dir() / record["output_path"]));
    const double ratio = estimate["estimated_bytes"].get<double>() / actual;
    EXPECT_GT(ratio, 0.75) << estimate.dump() << " for " << actual << " bytes";
    EXPECT_LT(ratio, 1.25) << estimate.dump() << " for " << actual << " bytes";
  }
  // Samples stay out of the work folders and are gone once answered.
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "uploads"));
  EXPECT_EQ(testing::names_in(service_.work_dir() / "outputs").size(), 3u);
  EXPECT_EQ(fs::temp_directory_path(), media_ / "tmp");
  for (const auto& entry : fs::directory_iterator(media_ / "tmp")) {
    EXPECT_EQ(entry.path().filename().string().rfind("kalvoro-estimate-", 0), std::string::npos)
        << entry.path();
  }
}

// The samples show the user's video: under Debian's umask, whatever the real tools make of
// them (run behind wrappers that look once each is done), no other user may open them.
TEST_F(EstimateRouteTest, SamplesAreTheOwnersAloneWhateverTheUmask) {
  const fs::path modes = media_ / "modes";
  for (const char* tool : {"ffmpeg", "gifsicle"}) {
    testing::write_script(media_ / tool,
                          std::string(tool) + " \"$@\"\nstatus=$?\nfor last; do :; done\n"
                              "stat -c '%a %n' \"$last\" \"$(dirname \"$last\")\" >> '" +
                              modes.string() + "'\nexit $status\n");
  }
  service_.app().ffmpeg_path = (media_ / "ffmpeg").string();
  service_.app().gifsicle_path = (media_ / "gifsicle").string();
  const mode_t previous = ::umask(022);
  auto estimated = post("/estimate", {{"input_path", clip_.string()}, {"quality", "best"}});
  ::umask(previous);
  ASSERT_TRUE(estimated && estimated->status == 200) << (estimated ? estimated->body : "no reply");
  const std::vector<std::string> seen = testing::lines_of(testing::read_file(modes));
  ASSERT_GE(seen.size(), 4u) << "a sample drawn and optimised";
  const std::regex sample("600 " + (media_ / "tmp").string() + R"(/kalvoro-estimate-[^/]+/sample-\d+\.gif)");
  const std::regex folder("700 " + (media_ / "tmp").string() + R"(/kalvoro-estimate-[^/]+)");
  for (std::size_t i = 0; i + 1 < seen.size(); i += 2) {
    EXPECT_TRUE(std::regex_match(seen[i], sample)) << seen[i];
    EXPECT_TRUE(std::regex_match(seen[i + 1], folder)) << seen[i + 1];
  }
}

TEST_F(EstimateRouteTest, RefusalsAreThoseOfTheConversion) {
  struct Case {
    nlohmann::ordered_json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {nlohmann::ordered_json::object(), 400, "Invalid JSON request"},
      {{{"input_path", (media_ / "missing.mp4").string()}}, 400,
       "Input file not found or path not provided"},
      {{{"input_path", clip_.string()}, {"fps", "x"}}, 400, "Invalid parameter type"},
      {{{"input_path", clip_.string()}, {"quality", "ultra"}}, 400, "Invalid parameter type"},
      {{{"input_path", clip_.string()}, {"start_time", 7}}, 400,
       "Conversion duration must be positive."},
  };
  for (const Case& c : cases) {
    auto res = post("/estimate", c.body);
    ASSERT_TRUE(res) << c.body.dump();
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_EQ(nlohmann::ordered_json::parse(res->body), (nlohmann::ordered_json{{"error", c.error}}))
        << c.body.dump();
  }
}

TEST_F(EstimateRouteTest, CappedConversionFitsOrFailsWithItsMessage) {
  const nlohmann::ordered_json plain = {{"input_path", clip_.string()}, {"width", 320}};
  const nlohmann::ordered_json uncapped = finish(post("/convert", plain));
  ASSERT_EQ(uncapped["state"], "SUCCESS");
  const auto size = fs::file_size(service_.work_dir() / uncapped["output_path"]);

  nlohmann::ordered_json capped_body = plain;
  capped_body["max_bytes"] = size / 3;
  const nlohmann::ordered_json capped = finish(post("/convert", capped_body));
  ASSERT_EQ(capped["state"], "SUCCESS") << capped.dump();
  const auto capped_size = fs::file_size(service_.work_dir() / capped["output_path"]);
  EXPECT_LE(capped_size, size / 3);
  EXPECT_GT(capped_size, size / 12) << "far smaller than it needs to be";
  EXPECT_NE(log_.contents().find(" bytes at width "), std::string::npos);

  nlohmann::ordered_json impossible = plain;
  impossible["max_bytes"] = 100;  // not even 16 px at 1 fps
  impossible["output_filename"] = "impossible.gif";
  const nlohmann::ordered_json failed = finish(post("/convert", impossible));
  EXPECT_EQ(failed["state"], "FAILURE");
  EXPECT_EQ(failed["error"], TOO_LARGE_MESSAGE);
  EXPECT_FALSE(fs::exists(service_.work_dir() / "outputs" / "impossible.gif"));

  for (const nlohmann::ordered_json& cap : {nlohmann::ordered_json(0), nlohmann::ordered_json(-5),
                                           nlohmann::ordered_json("1000"),
                                           nlohmann::ordered_json(1.5)}) {
    nlohmann::ordered_json refused = plain;
    refused["max_bytes"] = cap;
    auto res = post("/convert", refused);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << cap.dump();
  }
}

}  // namespace
}  // namespace kalvoro
