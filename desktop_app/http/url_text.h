#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// Percent-encodes every byte of text that is not an ASCII letter or digit or one of keep
// (upper-case hex digits).
std::string percent_encode(std::string_view text, std::string_view keep);
// Undoes %XX escapes of a path segment ("+" stays); a stray "%" stays as it is.
std::string percent_decode(std::string_view text);
// Form decoding of one query component: "+" is a space, then %XX as above.
std::string form_decode(std::string_view text);
// The form-decoded value of the first parameter named key in a raw query ("a=1&b=2"); a key
// without "=" has the value "". Nothing when the key is absent. A value keeps every "=" in it.
std::optional<std::string> first_query_value(std::string_view query, std::string_view key);

}  // namespace kalvoro
