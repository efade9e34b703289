#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kalvoro {

// seconds since the epoch as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t seconds);
// The current second as an HTTP-date. Formatting costs more than the rest of a small reply, so
// each thread formats it once a second; the text lasts until the thread's next call.
const std::string& current_http_date();

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime) as seconds since the
// epoch; nothing when text is not one. now decides the century of an RFC 850 two-digit year
// (more than 50 years ahead of now means the previous century).
std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now);
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace kalvoro
