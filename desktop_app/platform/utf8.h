#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// Offset of the first byte of text that starts no well-formed UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF are ill-formed), or nothing when text is valid UTF-8.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// text with each maximal ill-formed UTF-8 subsequence left out.
std::string drop_invalid_utf8(std::string_view text);

// text with CR LF and lone CR turned into LF.
std::string to_lf_line_ends(std::string_view text);

// text with each control character (U+0000..U+001F, U+007F..U+009F) and line or paragraph
// separator (U+2028, U+2029) written as an escape ("\n", "\r", "\t", else "\x1b" below U+0080
// and "\u009b" above), and each byte of an ill-formed sequence as "\xNN"; the rest unchanged.
std::string escape_control_characters(std::string_view text);

// Valid UTF-8 text without the Unicode white space (ASCII controls TAB..CR and FS..US, space,
// NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view strip_white_space(std::string_view text);

// True when text is valid UTF-8 made of that white space alone (the empty text included).
bool is_white_space_only(std::string_view text);

}  // namespace kalvoro
