/*
 * Compares text without regard to letter case; the suffix test cuts off the tail and hands it to
 * the equality test.
 */
#include "service/text_case.h"

#include <algorithm>
#include <cctype>

namespace kalvoro {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must match first, since std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Without the size test the unsigned subtraction would wrap.
  return text.size() >= suffix.size() &&
         equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace kalvoro
