// The videos users have besides plain MP4, through the service with the real ffprobe and
// ffmpeg: MOV, WebM and MKV, a phone clip shown turned, frames at uneven times, HDR, and files
// with no moving picture at all, in every mode and in the estimate.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/test_support.h"
#include "support/video_fixtures.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

struct GifFacts {
  long long width = 0;
  long long height = 0;
  long long frames = 0;
  double seconds = 0;
};

GifFacts facts_of(const fs::path& gif) {
  const ProcessResult probe = run_process(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,nb_read_frames:format=duration", "-of", "json", gif.string()});
  EXPECT_EQ(probe.exit_status, 0) << gif << ": " << probe.std_err;
  const ordered_json info = ordered_json::parse(probe.std_out, nullptr, false);
  GifFacts facts;
  if (!info.is_object() || !info.contains("streams") || info["streams"].empty()) return facts;
  const ordered_json& stream = info["streams"][0];
  facts.width = stream.value("width", 0);
  facts.height = stream.value("height", 0);
  facts.frames = std::stoll(stream.value("nb_read_frames", "0"));
  facts.seconds = std::stod(info["format"].value("duration", "0"));
  return facts;
}

// The mean of the GIF's grey levels over all its frames, 0 to 255.
double mean_brightness(const fs::path& gif) {
  const ProcessResult grey = run_process({"ffmpeg", "-v", "error", "-i", gif.string(), "-vf",
                                          "format=gray,scale=16:12:flags=area", "-f",
                                          "rawvideo", "-"});
  EXPECT_EQ(grey.exit_status, 0) << gif << ": " << grey.std_err;
  EXPECT_EQ(grey.std_out_dropped, 0u) << gif;
  double sum = 0;
  for (const char byte : grey.std_out) sum += static_cast<unsigned char>(byte);
  return grey.std_out.empty() ? 0 : sum / static_cast<double>(grey.std_out.size());
}

class AwkwardVideosTest : public ::testing::Test {
 protected:
  httplib::Result post(const char* route, const std::string& video, ordered_json fields) {
    fields["input_path"] = video;
    return service_.client().Post(route, fields.dump(), "application/json");
  }

  // The GIF of an accepted conversion once its task has succeeded; "" when it did not.
  fs::path convert(const std::string& video, const ordered_json& fields) {
    httplib::Result res = post("/convert", video, fields);
    if (!res || res->status != 202) {
      ADD_FAILURE() << video << " " << fields.dump() << ": " << (res ? res->body : "no reply");
      return {};
    }
    const std::string task_id = ordered_json::parse(res->body).at("task_id");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const ordered_json record = service_.app().tasks_db.copy_one(task_id).value();
      if (record.value("state", "") == "SUCCESS") {
        return service_.work_dir() / record.value("output_path", "");
      }
      if (record.value("state", "") == "FAILURE") {
        ADD_FAILURE() << video << " " << fields.dump() << ": " << record.dump() << "\n"
                      << log_.contents();
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << video << " " << fields.dump() << ": never finished";
    return {};
  }

  testing::LogCapture log_;
  testing::ScopedTempDir videos_;
  const testing::VideoFixtures files_{videos_.path()};
  testing::ServiceFixture service_;
};

const char* const MODES[] = {"standard", "high", "best"};

// Every kind of file in every mode: the GIF is as the video is shown, at the rate asked, over
// the stretch asked, which starts past the beginning.
TEST_F(AwkwardVideosTest, EachKindConvertsUprightOverTheStretchInEveryMode) {
  const struct {
    std::string video;
    long long height;  // at width 120
  } cases[] = {
      {files_.rotated_hevc_mov, 160},
      {files_.vp9_webm, 90},
      {files_.h264_mkv, 90},
      {files_.vfr_mp4, 90},
  };
  for (const auto& c : cases) {
    for (const char* mode : MODES) {
      const ordered_json fields = {{"start_time", 0.4}, {"end_time", "1.6"}, {"fps", 10},
                                   {"width", 120}, {"quality", mode},
                                   {"output_filename", std::string(mode) + "-" +
                                                           fs::path(c.video).filename().string() +
                                                           ".gif"}};
      const fs::path gif = convert(c.video, fields);
      if (gif.empty()) continue;
      const GifFacts facts = facts_of(gif);
      const std::string what = c.video + " " + mode;
      EXPECT_EQ(facts.width, 120) << what;
      EXPECT_EQ(facts.height, c.height) << what;
      // 1.2 s at 10 fps: 12 frames over 1.2 s, within a frame.
      EXPECT_NEAR(static_cast<double>(facts.frames), 12, 1) << what;
      EXPECT_NEAR(facts.seconds, 1.2, 0.1) << what;
    }
  }
}

// The estimate sees the clip as shown too.
TEST_F(AwkwardVideosTest, TheEstimateOfATurnedClipIsTurned) {
  httplib::Result res =
      post("/estimate", files_.rotated_hevc_mov, {{"start_time", 0.5}, {"fps", 10}, {"width", 120}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const ordered_json estimate = ordered_json::parse(res->body);
  EXPECT_EQ(estimate.value("width", 0), 120);
  EXPECT_EQ(estimate.value("height", 0), 160) << res->body;
}

// HDR is tone-mapped: the GIF of the PQ grade is about as bright as that of the SDR clip it was
// made from, in every mode; without the tone map it came out 12% darker.
TEST_F(AwkwardVideosTest, HdrLooksAsBrightAsItsSdrGrade) {
  for (const char* mode : MODES) {
    const auto fields = [mode](const std::string& name) {
      return ordered_json{{"start_time", 0.2}, {"fps", 10}, {"width", 160}, {"quality", mode},
                          {"output_filename", std::string(mode) + "-" + name + ".gif"}};
    };
    const fs::path sdr = convert(files_.sdr_mp4, fields("sdr"));
    const fs::path pq = convert(files_.pq_mp4, fields("pq"));
    if (sdr.empty() || pq.empty()) continue;
    const double sdr_mean = mean_brightness(sdr);
    EXPECT_GT(sdr_mean, 50) << mode;
    EXPECT_NEAR(mean_brightness(pq), sdr_mean, sdr_mean * 0.10) << mode;
  }
}

// A file with no moving picture is refused by both routes before anything is copied.
TEST_F(AwkwardVideosTest, FilesWithoutAMovingPictureAreRefused) {
  for (const std::string& file : {files_.audio_only, files_.image, files_.broken}) {
    for (const char* route : {"/convert", "/estimate"}) {
      httplib::Result res = post(route, file, ordered_json::object());
      ASSERT_TRUE(res) << file << " " << route;
      EXPECT_EQ(res->status, 400) << file << " " << route;
      EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
                ordered_json({{"error", "動画の映像が見つかりません"}}))
          << file << " " << route << ": " << res->body;
    }
  }
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "uploads"));
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "outputs"));
  EXPECT_EQ(service_.app().tasks_db.copy_all(), ordered_json::object());
}

}  // namespace
}  // namespace kalvoro
