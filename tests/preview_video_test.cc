// GET /preview-video with the real ffprobe and ffmpeg: the file itself when the web view plays
// it, else a stand-in made while it is read, one per file at a time, gone at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/test_support.h"
#include "support/video_fixtures.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;

// Percent-encoding keeps spaces, "&" and Japanese characters in a path inside the one parameter.
// An empty path leaves "path=" with nothing after it, which the refusals rely on.
std::string query_for(const std::string& path) {
  return "/preview-video?path=" + httplib::detail::encode_query_param(path);
}

// The stand-in folders in folder (the test's own TMPDIR).
std::vector<fs::path> preview_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Matching the name's prefix leaves out the scratch files that the tests write into the same
    // folder, such as first.mp4.
    if (entry.path().filename().string().starts_with("kalvoro-preview-")) found.push_back(entry.path());
  }
  return found;
}

// Width, height and codec of the first video stream of the MP4 bytes.
std::string video_of(const std::string& bytes, const fs::path& scratch) {
  // ffprobe is given a file, so the bytes of the response go to disk first. A second call with the
  // same scratch path replaces what the first left there.
  testing::write_file(scratch, bytes);
  const ProcessResult probe =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,height,pix_fmt", "-of", "csv=p=0", scratch.string()});
  // The fields come as codec, width, height and pixel format, for example "h264,320,240,yuv420p".
  // Bytes that ffprobe rejects give "unreadable", so the caller's comparison fails with a readable
  // text.
  return probe.exit_status == 0 ? testing::lines_of(probe.std_out).at(0) : "unreadable";
}

class PreviewVideoTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir temp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  testing::LogCapture log_;
  testing::ScopedTempDir videos_;
  const testing::VideoFixtures files_{videos_.path()};
  // Optional so that a test can end the service early with reset() and look at what is left on
  // disk.
  std::optional<testing::ServiceFixture> service_{std::in_place};
};

TEST_F(PreviewVideoTest, PlayableFilesAreServedAsTheyAre) {
  const struct {
    std::string path;
    const char* type;
  } cases[] = {{files_.vp9_webm, "video/webm"}, {files_.sdr_mp4, "video/mp4"}};
  for (const auto& c : cases) {
    httplib::Result res = service_->client().Get(query_for(c.path));
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(res->has_header("ETag")) << c.path;
    EXPECT_TRUE(res->body == read_file(c.path)) << c.path;
    res = service_->client().Get(query_for(c.path), {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 206) << c.path;
    // Both ends of a byte range are included: 0-99 is 100 bytes, hence substr(0, 100).
    EXPECT_EQ(res->body, read_file(c.path).substr(0, 100)) << c.path;
  }
  EXPECT_TRUE(preview_folders(temp_.path()).empty()) << "a stand-in was made";
}

TEST_F(PreviewVideoTest, OthersGetAStandInMadeWhileItIsRead) {
  const struct {
    std::string path;
    const char* video;  // of the stand-in
  } cases[] = {
      {files_.hevc_mp4, "h264,320,240,yuv420p"},
      {files_.rotated_hevc_mov, "h264,240,320,yuv420p"},
      {files_.h264_mkv, "h264,320,240,yuv420p"},
      {files_.pq_mp4, "h264,320,240,yuv420p"},
  };
  for (const auto& c : cases) {
    httplib::Result first = service_->client().Get(query_for(c.path));
    ASSERT_TRUE(first) << c.path;
    EXPECT_EQ(first->status, 200) << c.path << ": " << first->body;
    EXPECT_EQ(first->get_header_value("Content-Type"), "video/mp4") << c.path;
    EXPECT_EQ(video_of(first->body, temp_ / "first.mp4"), c.video) << c.path;
    // Made: the same bytes as a stored file, with ranges.
    httplib::Result again = service_->client().Get(query_for(c.path), {{"Range", "bytes=10-"}});
    ASSERT_TRUE(again) << c.path;
    EXPECT_EQ(again->status, 206) << c.path;
    // "bytes=10-" has no end, so the body runs from offset 10 to the last byte. Equality with the
    // first body also shows that the video was not encoded differently for the second request.
    EXPECT_EQ(again->body, first->body.substr(10)) << c.path;
  }
  const std::vector<fs::path> folders = preview_folders(temp_.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(testing::mode_of(folders[0]), 0700u);
  // One folder serves the whole service and holds one entry per source: four cases, four names,
  // although each was asked for twice.
  EXPECT_EQ(testing::names_in(folders[0]).size(), 4u);
  // The end of the program takes the stand-ins with it.
  service_.reset();
  EXPECT_FALSE(fs::exists(folders[0]));
}

TEST_F(PreviewVideoTest, OneStandInPerFileAtATimeMadeAgainWhenTheFileChanges) {
  const fs::path source = videos_ / "changing.mov";
  fs::copy_file(files_.hevc_mp4, source);
  std::vector<std::future<httplib::Result>> readers;
  // std::async with launch::async starts each request on a thread of its own, so the three
  // overlap. If an assertion below returns early, the futures' destructors still wait for the
  // requests.
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      return service_->client().Get(query_for(source.string()));
    }));
  }
  std::vector<std::string> bodies;
  for (auto& reader : readers) {
    httplib::Result res = reader.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    bodies.push_back(res->body);
  }
  EXPECT_TRUE(bodies[0] == bodies[1] && bodies[1] == bodies[2]);
  const std::vector<fs::path> folders = preview_folders(temp_.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(testing::names_in(folders[0]).size(), 1u);

  // Another video at the same path: a stand-in of its own, and the old one goes.
  fs::remove(source);
  // copy_file refuses to overwrite by default, so the old file has to be removed first.
  fs::copy_file(files_.rotated_hevc_mov, source);
  httplib::Result res = service_->client().Get(query_for(source.string()));
  ASSERT_TRUE(res);
  // The frame size tells the two videos apart: the first source gives 320x240, this one 240x320.
  EXPECT_EQ(video_of(res->body, temp_ / "changed.mp4"), "h264,240,320,yuv420p");
  EXPECT_TRUE(testing::wait_until([&] { return testing::names_in(folders[0]).size() == 1; }))
      << testing::names_in(folders[0]).size();
}

// A file that exists but has no video stream to show gives 400. A path that is missing, empty or a
// folder gives 404.
TEST_F(PreviewVideoTest, RefusalsOfWhatIsNoVideo) {
  const struct {
    std::string path;
    int status;
    const char* error;
  } cases[] = {
      {files_.audio_only, 400, "動画の映像が見つかりません"},
      {files_.image, 400, "動画の映像が見つかりません"},
      {files_.broken, 400, "動画の映像が見つかりません"},
      {(videos_ / "gone.mov").string(), 404, "File not found"},
      {videos_.path().string(), 404, "File not found"},
      {"", 404, "File not found"},
  };
  for (const auto& c : cases) {
    httplib::Result res = service_->client().Get(query_for(c.path));
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // With exceptions off, a body that is not JSON parses to a discarded value. That differs from
    // the expected object, so the case fails and prints the body instead of throwing.
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false), ordered_json({{"error", c.error}}))
        << c.path << ": " << res->body;
  }
  EXPECT_TRUE(preview_folders(temp_.path()).empty());
}

}  // namespace
}  // namespace kalvoro
