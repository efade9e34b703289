// Where the size estimate looks: the whole of a short stretch, samples spread over a long one
// and kept near key frames, the key frames read from ffprobe's lines, the stretch's frames.
#include "conversion/estimate_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro {
namespace {

TEST(EstimateSamples, ShortStretchesWholeLongOnesSpreadAndNearKeyFrames) {
  struct Case {
    std::string input;
    double start, length;
    std::vector<double> key_frames;
    bool whole;
    std::vector<double> starts;  // of the samples, each 0.6 s long (whole stretch: one)
  };
  const Case cases[] = {
      {"short: the whole stretch", 2.0, 3.0, {}, true, {2.0}},
      {"short, far past its key frame: still whole", 20.0, 2.5, {0.0}, true, {20.0}},
      {"no key frames known: evenly spread", 0.0, 10.0, {}, false, {0.95, 3.45, 5.95, 8.45}},
      {"a key frame every second: as spread", 0.0, 10.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false,
       {0.95, 3.45, 5.95, 8.45}},
      // Key frames at 0 and 8.3 only: the second sample would be moved back to 1.5 s past the
      // first key frame, onto the first sample; the third goes on to the key frame at 8.3, and
      // the fourth would repeat it.
      {"few key frames", 0.0, 10.0, {0.0, 8.3}, false, {0.95, 8.3}},
      {"an offset stretch", 20.0, 8.0, {}, false, {20.7, 22.7, 24.7, 26.7}},
      {"an offset stretch with a key frame near each sample", 20.0, 8.0, {20.5, 22.5, 24.5, 26.5},
       false, {20.7, 22.7, 24.7, 26.7}},
      // Every sample would lie far past the key frame before the stretch: each goes back to the
      // stretch's start, never before it. The one sample left is not the stretch.
      {"a key frame long before the stretch", 5.0, 10.0, {0.0, 800.0}, false, {5.0}},
      {"mid-video past the only key frame", 2.0, 8.0, {0.0}, false, {2.0}},
      {"near the end, a key frame at its start", 26.0, 3.5, {0.0, 26.0}, false, {26.1375, 27.0125}},
  };
  for (const Case& c : cases) {
    const EstimatePlan plan = plan_estimate_samples(c.start, c.length, 15, c.key_frames);
    EXPECT_EQ(plan.whole, c.whole) << c.input;
    std::vector<double> starts;
    for (const EstimateSample& sample : plan.samples) {
      starts.push_back(sample.start);
      EXPECT_GE(sample.start, c.start) << c.input;
      EXPECT_LE(sample.start + sample.seconds, c.start + c.length + 1e-9) << c.input;
      EXPECT_DOUBLE_EQ(sample.seconds, c.whole ? c.length : 0.6) << c.input;
    }
    ASSERT_EQ(starts.size(), c.starts.size()) << c.input;
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-9) << c.input;
  }
  // At a low frame rate a sample still holds two frames.
  EXPECT_DOUBLE_EQ(plan_estimate_samples(0, 60, 1, {}).samples.front().seconds, 2.0);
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

}  // namespace
}  // namespace kalvoro
