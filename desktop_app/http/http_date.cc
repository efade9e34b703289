/*
 * Converts between seconds since the epoch and the date text used in HTTP headers. Parsing tries
 * three layouts in turn, each with a fresh Scanner at the start of the text, because a failed
 * attempt leaves its cursor somewhere in the middle. The scanned fields are range-checked and
 * turned into seconds by calendar arithmetic alone, so the process's time zone plays no part.
 * Formatting goes the other way through utc_calendar, and the text for the current second is
 * cached per thread.
 */
#include "http/http_date.h"

#include <cstdint>
#include <cstdio>

#include "platform/local_time.h"

namespace kalvoro {
namespace {

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* LONG_DAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years run from March here, so that a leap day falls at the end of its year; January and
  // February count to the year before.
  year -= month <= 2;
  // Rounds down for negative years as well, which keeps year_of_era within 0 to 399: year -1 gives
  // era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April (m
  // = 1), 61 for May (m = 2).
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days. 1970-01-01 gives era 4 and day_of_era 135080, together 719468, so
  // subtracting that makes it day 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// A cursor over a header value for the small grammars below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool literal(std::string_view word) {
    // The cursor moves only on a full match, so one_of can try the next name at the same place.
    // Near the end substr gives a shorter view, which then fails to compare.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Exactly count digits (or, with count 0, one or more) as a number.
  std::optional<int> digits(std::size_t count) {
    std::size_t start = pos_;
    int value = 0;
    // The cap on value keeps a number of open length within int: the last digit is taken at 99999
    // or less, so the result is at most 999999.
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' &&
           (count == 0 || pos_ - start < count) && value < 100000) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    // Too few digits fail. Extra ones are left unread for the caller's next check to reject:
    // digits(2) on "123" gives 12 and leaves "3".
    if (pos_ == start || (count != 0 && pos_ - start != count)) return std::nullopt;
    return value;
  }
  // Index of the first of names found here.
  template <std::size_t N>
  std::optional<int> one_of(const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Clock {
  int hour, minute, second;
};

std::optional<Clock> scan_clock(Scanner& in) {
  auto hour = in.digits(2);
  if (!hour || !in.literal(":")) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.literal(":")) return std::nullopt;
  auto second = in.digits(2);
  // Second 60 admits a leap second; to_seconds simply adds it, so 23:59:60 equals 00:00:00 of the
  // next day.
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return Clock{*hour, *minute, *second};
}

std::optional<std::time_t> to_seconds(int year, int month, int day, const Clock& clock) {
  // The scanner takes any two digits as a day, so day 00 or 31 February is turned away here. month
  // must already be 1 to 12, since it indexes the table of month lengths.
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return static_cast<std::time_t>(days_from_civil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) *
                                      86400 +
                                  clock.hour * 3600 + clock.minute * 60 + clock.second);
}

struct DateFields {
  int day, month, year;
  Clock clock;
};

// "<day><sep><month name><sep><year> <clock> GMT" up to the end of the text, the year
// year_digits long.
std::optional<DateFields> scan_date_and_clock(Scanner& in, std::string_view sep,
                                              std::size_t year_digits) {
  auto day = in.digits(2);
  if (!day || !in.literal(sep)) return std::nullopt;
  auto month = in.one_of(MONTH_NAMES);
  if (!month || !in.literal(sep)) return std::nullopt;
  auto year = in.digits(year_digits);
  if (!year || !in.literal(" ")) return std::nullopt;
  auto clock = scan_clock(in);
  if (!clock || !in.literal(" GMT") || !in.at_end()) return std::nullopt;
  return DateFields{*day, *month + 1, *year, *clock};
}

}  // namespace

std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now) {
  {
    Scanner in(text);  // Sun, 06 Nov 1994 08:49:37 GMT
    // The weekday has to be a known name, but it is not compared with the date.
    if (in.one_of(DAY_NAMES) && in.literal(", ")) {
      if (auto date = scan_date_and_clock(in, " ", 4)) {
        return to_seconds(date->year, date->month, date->day, date->clock);
      }
    }
  }
  {
    Scanner in(text);  // Sunday, 06-Nov-94 08:49:37 GMT
    if (in.one_of(LONG_DAY_NAMES) && in.literal(", ")) {
      if (auto date = scan_date_and_clock(in, "-", 2)) {
        // A two-digit year more than 50 years ahead belongs to the previous century.
        const std::tm utc = utc_calendar(now);
        int this_year = utc.tm_year + 1900;
        // With now in 2024, year 94 first becomes 2094, which is beyond 2074, and so ends as 1994;
        // year 70 stays 2070.
        int full_year = this_year / 100 * 100 + date->year;
        if (full_year > this_year + 50) full_year -= 100;
        return to_seconds(full_year, date->month, date->day, date->clock);
      }
    }
  }
  {
    Scanner in(text);  // Sun Nov  6 08:49:37 1994
    if (in.one_of(DAY_NAMES) && in.literal(" ")) {
      // Each part is scanned only if the one before it succeeded, so a set year means that all the
      // others are set too.
      int month = 0;
      std::optional<int> day;
      std::optional<Clock> clock;
      std::optional<int> year;
      if (auto m = in.one_of(MONTH_NAMES)) month = *m + 1;
      // A day below 10 is padded with a space: after two spaces one digit is read, after one space
      // two digits.
      if (month && in.literal(" ")) day = in.literal(" ") ? in.digits(1) : in.digits(2);
      if (day && in.literal(" ")) clock = scan_clock(in);
      if (clock && in.literal(" ")) year = in.digits(4);
      if (year && in.at_end()) return to_seconds(*year, month, *day, *clock);
    }
  }
  return std::nullopt;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  return parse_http_date(text, std::time(nullptr));
}

std::string format_http_date(std::time_t seconds) {
  const std::tm utc = utc_calendar(seconds);
  char text[40];
  // The name tables keep the text English whatever the locale, which strftime's names would
  // follow.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[utc.tm_wday],
                utc.tm_mday, MONTH_NAMES[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

const std::string& current_http_date() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  // Tested for inequality, not for a later time, so a clock that is set back also refreshes the
  // text. Both variables belong to the thread, so no lock is needed.
  if (now != formatted_second) {
    formatted = format_http_date(now);
    formatted_second = now;
  }
  return formatted;
}

}  // namespace kalvoro
