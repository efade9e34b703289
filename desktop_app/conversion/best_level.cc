#include "conversion/best_level.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace kalvoro {
namespace {

// gifsicle's --lossy at the lowest level; it falls in a straight line to none at the highest.
constexpr double MOST_LOSSY = 160;
// The palette keeps all its colours down to this level, then shrinks in a straight line to
// FEWEST_COLOURS at the lowest.
constexpr int WHOLE_PALETTE_FROM = 50;
constexpr int FEWEST_COLOURS = 64;

// best_level_size_share's points, levels from the highest down, linear between them.
struct SharePoint {
  int level;
  double share;
};
constexpr SharePoint SIZE_SHARES[] = {{100, 1.0},  {90, 0.97}, {80, 0.95}, {70, 0.91},
                                      {50, 0.82},  {30, 0.72}, {10, 0.59}, {1, 0.52}};

}  // namespace

double best_level_size_share(int level) {
  level = std::clamp(level, LOWEST_BEST_LEVEL, HIGHEST_BEST_LEVEL);
  for (std::size_t i = 1; i < std::size(SIZE_SHARES); ++i) {
    const SharePoint& above = SIZE_SHARES[i - 1];
    const SharePoint& below = SIZE_SHARES[i];
    if (level >= below.level) {
      return below.share + (above.share - below.share) * (level - below.level) /
                               static_cast<double>(above.level - below.level);
    }
  }
  return SIZE_SHARES[std::size(SIZE_SHARES) - 1].share;
}

BestLevelRecipe best_level_recipe(int level) {
  level = std::clamp(level, LOWEST_BEST_LEVEL, HIGHEST_BEST_LEVEL);
  BestLevelRecipe recipe;
  const double below_top = static_cast<double>(HIGHEST_BEST_LEVEL - level) /
                           (HIGHEST_BEST_LEVEL - LOWEST_BEST_LEVEL);
  recipe.lossy = static_cast<int>(std::lround(MOST_LOSSY * below_top));
  if (level < WHOLE_PALETTE_FROM) {
    const double part = static_cast<double>(level - LOWEST_BEST_LEVEL) /
                        (WHOLE_PALETTE_FROM - LOWEST_BEST_LEVEL);
    recipe.colours = FEWEST_COLOURS + static_cast<int>(std::lround((256 - FEWEST_COLOURS) * part));
  }
  return recipe;
}

}  // namespace kalvoro
