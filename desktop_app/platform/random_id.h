#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvoro {

// A random version-4 UUID in its 36-character lower-case text form.
std::string random_uuid4();

// True for the form random_uuid4 gives: 36 characters, lower-case hex digits with "-" after the
// 8th, 12th, 16th and 20th digit.
bool is_uuid4_text(std::string_view text);

// byte_count bytes from the system's secure random source as 2 * byte_count lower-case hex
// digits. Throws std::system_error when the source cannot be read.
std::string random_hex_key(std::size_t byte_count);

}  // namespace kalvoro
