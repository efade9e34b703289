#pragma once

#include <string>
#include <string_view>

namespace kalvoro {

// Letter case and classes of ASCII bytes; every other byte (UTF-8 included) is left alone.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string to_lower_ascii(std::string_view text);
// a and b equal byte by byte but for ASCII letter case.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);
// text without spaces and tabs at either end (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace kalvoro
