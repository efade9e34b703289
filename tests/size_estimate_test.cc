// The size estimate: the stretch's size told from its samples' blocks, estimates of real
// stretches against their conversions in every mode, the samples kept to the user, and the
// route's refusals.
#include "conversion/size_estimate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/best_quality.h"
#include "conversion/gif_layout.h"
#include "support/conversion_route_test.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Builds a layout by hand, with no GIF behind it. The height is half the width, so the samples of
// width 64 below must come back as 64 x 32.
GifLayout layout(int width, std::size_t header, std::vector<std::size_t> frames) {
  GifLayout layout;
  layout.width = width;
  layout.height = width / 2;
  layout.header_bytes = header;
  layout.frame_bytes = std::move(frames);
  return layout;
}

TEST(SizeFromSamples, OneHeaderAndFirstFrameTheLaterFramesByTheirMeanAndTheTrailer) {
  // whole says that the single sample covers the entire stretch, frames is the stretch's frame
  // count as the caller gives it, and frames_told is the count the estimate must report.
  struct Case {
    std::string input;
    std::vector<GifLayout> samples;
    bool whole;
    long long frames;
    std::uint64_t bytes;
    long long frames_told;
  };
  // With whole set, the 999 passed in is ignored and the sample's own three frames are told. The
  // single partial sample gives 100 + 50 + 99 x 15 + 1 = 1636, the one-frame samples 100 + 50 + 3
  // x 50 + 1 = 301. For a stretch of one frame the sample's second frame adds nothing: 100 + 50 +
  // 1 = 151.
  const Case cases[] = {
      // 100 + 50 + 10 + 20 + the trailer; the stretch's own frame count.
      {"the whole stretch", {layout(64, 100, {50, 10, 20})}, true, 999, 181, 3},
      // Headers (100, 120) and first frames (50, 70) by their means, 9 later frames at the
      // mean of 10, 20 and 30, then the trailer: 110 + 60 + 180 + 1.
      {"two samples", {layout(64, 100, {50, 10, 20}), layout(64, 120, {70, 30})}, false, 10, 351,
       10},
      {"one sample that is not the stretch", {layout(64, 100, {50, 10, 20})}, false, 100, 1636,
       100},
      // Without a later frame the later ones are taken at the first frames' mean.
      {"samples of one frame each", {layout(64, 100, {40}), layout(64, 100, {60})}, false, 4, 301,
       4},
      {"a stretch of one frame", {layout(64, 100, {50, 10})}, false, 1, 151, 1},
  };
  for (const Case& c : cases) {
    const SizeEstimate estimate = size_from_samples(c.samples, c.whole, c.frames);
    EXPECT_EQ(estimate.bytes, c.bytes) << c.input;
    EXPECT_EQ(estimate.frames, c.frames_told) << c.input;
    EXPECT_EQ(estimate.width, 64) << c.input;
    EXPECT_EQ(estimate.height, 32) << c.input;
  }
}

// Counts the images by reading the layout past the first one, with one entry in frame_bytes for
// each. A layout problem marks the test as failed but does not stop it, so a count is returned
// even then.
std::size_t frames_of_gif(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const GifLayout layout = read_gif_layout(in, /*first_image_only=*/false);
  EXPECT_EQ(layout.problem, "") << path;
  return layout.frame_bytes.size();
}

using EstimateRouteTest = testing::ConversionRouteTest;

// Posts the same body to /estimate and then to /convert, and holds the estimate against the GIF
// that comes out, for each stretch in each of the three modes.
TEST_F(EstimateRouteTest, EstimatesOfStretchesAreNearTheirConversionsInEveryMode) {
  // A zoom whose detail grows as it goes, with one key frame only, and the same with key frames
  // forced at the starts of the stretches below.
  const fs::path zoom = media_ / "zoom.mp4";
  const fs::path keyed = media_ / "keyed.mp4";
  // 12 s at 25 fps are 300 frames, fewer than the 1000 of -g, and -sc_threshold 0 turns off key
  // frames at scene cuts, so only the first frame is a key frame. Decoding any later stretch of
  // the zoom has to begin there.
  const std::string source = "ffmpeg -v error -y -f lavfi -i mandelbrot=size=320x240:rate=25 -t 12 "
                             "-pix_fmt yuv420p -g 1000 -sc_threshold 0 ";
  ASSERT_EQ(testing::run_shell(source + "'" + zoom.string() + "'"), 0);
  ASSERT_EQ(testing::run_shell(source + "-force_key_frames 2,7,9.5 '" + keyed.string() + "'"), 0);
  struct Case {
    std::string input;
    fs::path clip;
    double start;
    std::optional<double> end;  // none: to the end of the clip
  };
  const Case cases[] = {
      {"pattern, 0 to the end", clip_, 0, std::nullopt},
      {"pattern, 1.5 to 5.5", clip_, 1.5, 5.5},
      {"zoom, 0 to 6", zoom, 0, 6},
      {"zoom, 2 to 10", zoom, 2, 10},
      {"zoom, 7 to 11.5", zoom, 7, 11.5},
      {"zoom, 4 to 6 (whole)", zoom, 4, 6},
      {"zoom, 9.5 to the end (whole)", zoom, 9.5, std::nullopt},
      {"keyed zoom, 2 to 10", keyed, 2, 10},
      {"keyed zoom, 7 to 11.5", keyed, 7, 11.5},
      {"keyed zoom, 9.5 to the end (whole)", keyed, 9.5, std::nullopt},
  };
  std::size_t converted = 0;
  for (const Case& c : cases) {
    for (const std::string quality : {"standard", "high", "best"}) {
      const std::string input = c.input + ", " + quality;
      nlohmann::ordered_json body = {{"input_path", c.clip.string()}, {"width", 160},
                                     {"fps", 10}, {"quality", quality},
                                     {"start_time", c.start}};
      // The end goes as text, 5.5 as "5.500000", while the start goes as a number. Leaving the key
      // out means the end of the clip.
      if (c.end) body["end_time"] = std::to_string(*c.end);
      auto estimated = post("/estimate", body);
      ASSERT_TRUE(estimated) << input;
      ASSERT_EQ(estimated->status, 200) << input << ": " << estimated->body;
      const auto estimate = nlohmann::ordered_json::parse(estimated->body);
      // finish returns only when no conversion runs any more, so the GIF's size and frames are
      // read from a finished file.
      const nlohmann::ordered_json record = finish(post("/convert", body));
      ASSERT_EQ(record["state"], "SUCCESS") << input << ": " << record.dump();
      ++converted;
      const fs::path gif = output_of(record);
      EXPECT_EQ(estimate["width"], 160) << input;
      EXPECT_EQ(estimate["height"], 120) << input;
      // The frame count has to match exactly; only the bytes have a tolerance, of less than a
      // quarter either way.
      EXPECT_EQ(estimate["frames"], frames_of_gif(gif)) << input;
      const auto actual = fs::file_size(gif);
      const double ratio = estimate["estimated_bytes"].get<double>() / static_cast<double>(actual);
      EXPECT_GT(ratio, 0.75) << input << ": " << estimate.dump() << " for " << actual << " bytes";
      EXPECT_LT(ratio, 1.25) << input << ": " << estimate.dump() << " for " << actual << " bytes";
      // A short stretch is drawn whole, as the standard mode's conversion draws it.
      if (c.input.find("(whole)") != std::string::npos && quality == "standard") {
        EXPECT_EQ(estimate["estimated_bytes"], actual) << input;
      }
    }
  }
  // Samples stay out of the work folders and are gone once answered.
  EXPECT_TRUE(fs::is_empty(service_.work_dir() / "uploads"));
  // One file for each successful conversion: a sample left here would make the count too high, and
  // two conversions sharing an output name would make it too low.
  EXPECT_EQ(testing::names_in(service_.work_dir() / "outputs").size(), converted);
  // Makes sure that the folder searched below is the one temporary files really go to; otherwise
  // the loop could pass by looking in the wrong place.
  EXPECT_EQ(fs::temp_directory_path(), media_ / "tmp");
  for (const auto& entry : fs::directory_iterator(media_ / "tmp")) {
    // rfind with position 0 matches at the start of the name only, so this tests for the prefix.
    EXPECT_EQ(entry.path().filename().string().rfind("kalvoro-estimate-", 0), std::string::npos)
        << entry.path();
  }
}

// The samples show the user's video: under Debian's umask, whatever the real tools make of
// them (run behind wrappers that look once each is done), no other user may open them.
TEST(EstimateGifSize, FollowsTheBestModesLevel) {
  testing::ScopedTempDir dir;
  const fs::path clip = dir / "zoom.mp4";
  ASSERT_EQ(testing::run_shell("ffmpeg -v error -y -f lavfi -i mandelbrot=size=320x240:rate=25 "
                               "-t 10 -pix_fmt yuv420p '" + clip.string() + "'"),
            0);
  std::uint64_t higher_level_estimate = 0;
  // The levels must run from high to low, since each estimate is compared with the one of the
  // level before it.
  for (const int level : {HIGHEST_BEST_LEVEL, 40, LOWEST_BEST_LEVEL}) {
    SCOPED_TRACE("level " + std::to_string(level));
    NoControl control;
    const EstimateJob job{"ffmpeg", "ffprobe", clip.string(), 2.0, 6.0, whole_number(10),
                          whole_number(160), GifQuality::Best, "gifsicle", (dir / "samples").string(),
                          std::nullopt, level};
    const std::variant<SizeEstimate, EstimateFailure> estimated = estimate_gif_size(job, control);
    ASSERT_TRUE(std::holds_alternative<SizeEstimate>(estimated));
    const std::uint64_t estimate = std::get<SizeEstimate>(estimated).bytes;
    // The same clip, rate, width and level as in the estimate's job, so that the ratio compares
    // like with like. Each level writes to the same out.gif, whose size is therefore read before
    // the next round.
    const BestQualityJob best{"ffmpeg", "gifsicle", clip.string(), 2.0, 8.0, 6.0, whole_number(10),
                              whole_number(160), (dir / "out.gif").string(), (dir / "work").string(), 4,
                              std::nullopt, level};
    ASSERT_EQ(run_best_plan(build_best_plan(best), control).kind, BestRunOutcome::Kind::Done);
    const double ratio =
        static_cast<double>(estimate) / static_cast<double>(fs::file_size(dir / "out.gif"));
    EXPECT_GT(ratio, 0.75) << estimate;
    EXPECT_LT(ratio, 1.25) << estimate;
    // The first level has no earlier estimate to be smaller than; higher_level_estimate is still 0
    // there.
    if (level != HIGHEST_BEST_LEVEL) {
      EXPECT_LT(estimate, higher_level_estimate);
    }
    higher_level_estimate = estimate;
  }
}

TEST_F(EstimateRouteTest, SamplesAreTheOwnersAloneWhateverTheUmask) {
  const fs::path modes = media_ / "modes";
  for (const char* tool : {"ffmpeg", "gifsicle"}) {
    // The wrapper runs the real tool by its bare name and keeps its exit status, which stat would
    // otherwise replace. The empty loop leaves the last argument, the file written, in last. stat
    // then appends two lines, the mode and path of that file and those of its folder.
    testing::write_script(media_ / tool,
                          std::string(tool) + " \"$@\"\nstatus=$?\nfor last; do :; done\n"
                              "stat -c '%a %n' \"$last\" \"$(dirname \"$last\")\" >> '" +
                              modes.string() + "'\nexit $status\n");
  }
  service_.app().tools.ffmpeg = (media_ / "ffmpeg").string();
  service_.app().tools.gifsicle = (media_ / "gifsicle").string();
  // Under 022 a file created with the usual 0666 would end as 644 and a folder as 755, so 600 and
  // 700 can only come from deliberate modes. The umask belongs to the whole process, service
  // included, and is put back before an assertion can leave the test.
  const mode_t previous = ::umask(022);
  auto estimated = post("/estimate", {{"input_path", clip_.string()}, {"quality", "best"}});
  ::umask(previous);
  ASSERT_TRUE(estimated && estimated->status == 200) << (estimated ? estimated->body : "no reply");
  const std::vector<std::string> seen = testing::lines_of(testing::read_file(modes));
  // Each tool run adds two lines, so four lines mean at least two runs. It also keeps the loop
  // below from passing on an empty list.
  ASSERT_GE(seen.size(), 4u) << "a sample drawn and optimised";
  const std::regex sample("600 " + (media_ / "tmp").string() + R"(/kalvoro-estimate-[^/]+/sample-\d+\.gif)");
  const std::regex folder("700 " + (media_ / "tmp").string() + R"(/kalvoro-estimate-[^/]+)");
  // The lines come in pairs, the file first and its folder second, hence the step of two.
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
  // The last case starts at 7 s in a clip of 6 s, so the stretch up to the clip's end would have a
  // negative length.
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
    // The whole reply is compared, so a key beside error fails too.
    EXPECT_EQ(nlohmann::ordered_json::parse(res->body), (nlohmann::ordered_json{{"error", c.error}}))
        << c.body.dump();
  }
}

}  // namespace
}  // namespace kalvoro
