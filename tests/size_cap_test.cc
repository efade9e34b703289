// The size cap: the scale it picks from an estimate, the steps down after a miss, and a real
// capped conversion that fits, and one that cannot.
#include "conversion/size_cap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conversion/conversion_worker.h"
#include "support/conversion_route_test.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string input;
  GifScale requested;
  std::uint64_t estimate, cap;
  GifScale picked;
};

TEST(SizeCap, PicksTheWidthFirstThenTheRate) {
  const Case cases[] = {
      {"fits already", {640, 15, std::nullopt}, 900, 1000, {640, 15, std::nullopt}},
      {"a quarter of the size: about half the width", {640, 15, std::nullopt}, 4000, 1000,
       {303, 15, std::nullopt}},
      {"never below 16 px: then the rate", {640, 15, std::nullopt}, 10000000, 1000,
       {16, 2, std::nullopt}},
      {"never below 1 fps", {640, 15, std::nullopt}, 1000000000, 1, {16, 1, std::nullopt}},
  };
  for (const Case& c : cases) {
    const GifScale picked = fit_to_cap(c.requested, c.estimate, c.cap);
    EXPECT_EQ(picked.width, c.picked.width) << c.input;
    EXPECT_EQ(picked.fps, c.picked.fps) << c.input;
    EXPECT_EQ(picked.level, std::nullopt) << c.input;
  }
  // Each step is smaller, down to the smallest width at the lowest rate, then none.
  GifScale scale{640, 15, std::nullopt};
  int steps = 0;
  while (std::optional<GifScale> next = step_down(scale, 1001, 1000)) {
    EXPECT_TRUE(next->width < scale.width || next->fps < scale.fps);
    scale = *next;
    ASSERT_LT(++steps, 1000);
  }
  EXPECT_EQ(scale.width, SMALLEST_CAPPED_WIDTH);
  EXPECT_EQ(scale.fps, LOWEST_CAPPED_FPS);
}

TEST(SizeCap, LowersTheBestModesLevelBeforeTheWidth) {
  const Case cases[] = {
      {"fits already", {640, 15, 80}, 900, 1000, {640, 15, 80}},
      // 0.9 x 1000 / 1100 of level 80's bytes: a level whose share is at most 0.777, the width
      // kept.
      {"a little over: a lower level alone", {640, 15, 80}, 1100, 1000, {640, 15, 41}},
      // The lowest capped level keeps 0.758 of level 80's bytes: the width takes the rest.
      {"far over: the lowest capped level, then the width", {640, 15, 80}, 4000, 1000,
       {348, 15, LOWEST_CAPPED_LEVEL}},
      {"already below the lowest capped level: the width alone", {640, 15, 20}, 4000, 1000,
       {303, 15, 20}},
  };
  for (const Case& c : cases) {
    const GifScale picked = fit_to_cap(c.requested, c.estimate, c.cap);
    EXPECT_EQ(picked.width, c.picked.width) << c.input;
    EXPECT_EQ(picked.fps, c.picked.fps) << c.input;
    EXPECT_EQ(picked.level, c.picked.level) << c.input;
  }
  // Each step is smaller: the level first, then the width and the rate, then none.
  GifScale scale{640, 15, 90};
  int steps = 0;
  while (std::optional<GifScale> next = step_down(scale, 1001, 1000)) {
    if (*scale.level > LOWEST_CAPPED_LEVEL) {
      EXPECT_LT(*next->level, *scale.level);
      if (*next->level > LOWEST_CAPPED_LEVEL) {
        EXPECT_EQ(next->width, scale.width);
      }
    } else {
      EXPECT_EQ(next->level, scale.level);
      EXPECT_TRUE(next->width < scale.width || next->fps < scale.fps);
    }
    scale = *next;
    ASSERT_LT(++steps, 1000);
  }
  EXPECT_EQ(scale.level, LOWEST_CAPPED_LEVEL);
  EXPECT_EQ(scale.width, SMALLEST_CAPPED_WIDTH);
  EXPECT_EQ(scale.fps, LOWEST_CAPPED_FPS);
}

using CappedConversionTest = testing::ConversionRouteTest;

TEST_F(CappedConversionTest, FitsOrFailsWithItsMessage) {
  const nlohmann::ordered_json plain = {{"input_path", clip_.string()}, {"width", 320}};
  const nlohmann::ordered_json uncapped = finish(post("/convert", plain));
  ASSERT_EQ(uncapped["state"], "SUCCESS");
  const auto size = fs::file_size(output_of(uncapped));

  nlohmann::ordered_json capped_body = plain;
  capped_body["max_bytes"] = size / 3;
  const nlohmann::ordered_json capped = finish(post("/convert", capped_body));
  ASSERT_EQ(capped["state"], "SUCCESS") << capped.dump();
  const auto capped_size = fs::file_size(output_of(capped));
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
