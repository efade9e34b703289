// HTTP dates. Input: "now" in seconds since the epoch on the first line, then the text to read
// ("1700000000\nSun, 06 Nov 1994 08:49:37 GMT"); without a first line now is 1700000000.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "http/http_date.h"
#include "platform/local_time.h"

namespace kalvoro::fuzz {
namespace {

// The instants whose dates have four-digit years, 0000-01-01 to 9999-12-31.
constexpr std::time_t FIRST_INSTANT = -62167219200;
constexpr std::time_t LAST_INSTANT = 253402300799;

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The two obsolete forms of an instant, made apart from the code under test.
std::string rfc850_form(const std::tm& utc) {
  constexpr const char* DAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", DAYS[utc.tm_wday],
                utc.tm_mday, MONTHS[utc.tm_mon], (utc.tm_year + 1900) % 100, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return text;
}

std::string asctime_form(const std::tm& utc) {
  constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", DAYS[utc.tm_wday],
                MONTHS[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                utc.tm_year + 1900);
  return text;
}

void expect_read_as(const std::string& text, std::time_t instant, std::time_t now,
                    std::string_view what) {
  const std::optional<std::time_t> read = parse_http_date(text, now);
  if (read != instant) {
    property_broken(what, text + " read as " + (read ? std::to_string(*read) : "nothing") +
                              ", not " + std::to_string(instant) + " (now " +
                              std::to_string(now) + ")");
  }
}

void check_date(std::string_view input) {
  const auto [first_line, text] = split_first_line(input);
  // A now in the four-digit years keeps every two-digit year's century there too.
  std::time_t now = 1700000000;
  if (first_line) {
    now = static_cast<std::time_t>(leading_number(*first_line, 0) %
                                   static_cast<std::uint64_t>(LAST_INSTANT + 1));
  }

  if (const std::optional<std::time_t> read = parse_http_date(text, now)) {
    if (*read < FIRST_INSTANT || *read > LAST_INSTANT) {
      property_broken("a date read outside the four-digit years", std::string(text));
    }
    expect_read_as(format_http_date(*read), *read, now, "a read date does not read back");
  }

  // Every form of the instant now itself reads back as now.
  const std::tm utc = utc_calendar(now);
  expect_read_as(format_http_date(now), now, now, "a formatted date does not read back");
  expect_read_as(rfc850_form(utc), now, now, "the RFC 850 form does not read back");
  expect_read_as(asctime_form(utc), now, now, "the asctime form does not read back");
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_date(kalvoro::fuzz::input_text(data, size));
  return 0;
}
