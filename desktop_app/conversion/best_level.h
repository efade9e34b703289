#pragma once

namespace kalvoro {

// The best mode's level: 1 trades the most quality for size, 100 keeps the most.
constexpr int LOWEST_BEST_LEVEL = 1;
constexpr int HIGHEST_BEST_LEVEL = 100;
// The level a request that names none gets: on the quality bench's clips no lower level kept
// gifski's quality 90 SSIM on screen text and on a soft gradient (bench/quality_bench.sh).
constexpr int DEFAULT_BEST_LEVEL = HIGHEST_BEST_LEVEL;

// How a level draws and optimises the GIF.
struct BestLevelRecipe {
  int colours = 256;  // the palette's size, 2 to 256
  int lossy = 0;      // gifsicle's --lossy; 0: lossless
};

// The recipe of level, clamped to LOWEST_BEST_LEVEL..HIGHEST_BEST_LEVEL. Neither figure rises
// as the level falls, so a lower level never keeps more; HIGHEST_BEST_LEVEL is lossless with a
// whole palette, the pictures the mode drew before it had levels.
BestLevelRecipe best_level_recipe(int level);

// About the share of the highest level's bytes a GIF keeps at level (clamped as above), 1 at the
// highest and falling with the level: the most the bench's clips kept, so that a level chosen
// for a size is low enough on every kind of clip.
double best_level_size_share(int level);

}  // namespace kalvoro
