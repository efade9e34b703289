#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// What the LZW codes of an image's data give, decoded without keeping the pixels.
struct GifCodesCheck {
  std::string problem;           // "" when the codes are a valid stream giving exactly the pixels
  std::bitset<256> indices;      // the colour indices that the pixels use
};

// Checks image data (its sub-blocks and terminator, after the code size byte) for an image of
// pixels pixels: every code must be one a decoder can have at that point, and the pixels up to
// the end code (or the end of the data) must be exactly pixels many.
GifCodesCheck check_gif_codes(int min_code_size, std::string_view sub_blocks,
                              std::uint64_t pixels);

// The same data with each colour index i replaced by index_map[i], written in sub-blocks: a
// decoder builds its table from the codes alone, so the stream stays valid and as long. Nothing
// when a mapped index is negative or does not fit the code size. The data must have passed
// check_gif_codes.
std::optional<std::string> relabel_gif_codes(int min_code_size, std::string_view sub_blocks,
                                             const std::array<int, 256>& index_map);

}  // namespace kalvoro
