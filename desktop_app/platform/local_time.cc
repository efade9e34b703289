/*
 * Turns clock time points into local text stamps, and epoch seconds into UTC calendar fields. Both
 * stamps split off the whole seconds, let the C library convert them, format the result with
 * strftime and append the fraction themselves. The conversions fill a caller's tm, so threads
 * share no static buffer.
 */
#include "platform/local_time.h"

#include <cstdio>
#include <ctime>

namespace kalvoro {
namespace {

struct LocalTime {
  std::tm calendar{};
  long long microseconds = 0;  // 0 to 999999
};

LocalTime to_local(std::chrono::system_clock::time_point t) {
  // floor, not a cast: the fraction of a time before 1970 must not come out negative.
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime local;
  // A quarter second before 1970 floors to second -1 and leaves 750000 here.
  local.microseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(t - seconds).count();
  std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
#ifdef _WIN32
  localtime_s(&local.calendar, &whole);
#else
  localtime_r(&whole, &local.calendar);
#endif
  return local;
}

std::string date_and_time(const LocalTime& local, const char* format) {
  char text[32];
  // Both formats give 19 characters for a four-digit year; strftime returns 0 if the text does not
  // fit.
  std::size_t n = std::strftime(text, sizeof text, format, &local.calendar);
  return std::string(text, n);
}

}  // namespace

std::string log_timestamp(std::chrono::system_clock::time_point t) {
  LocalTime local = to_local(t);
  char millis[24];
  std::snprintf(millis, sizeof millis, ",%03lld", local.microseconds / 1000);
  return date_and_time(local, "%Y-%m-%d %H:%M:%S") + millis;
}

std::string iso_timestamp(std::chrono::system_clock::time_point t) {
  LocalTime local = to_local(t);
  std::string text = date_and_time(local, "%Y-%m-%dT%H:%M:%S");
  if (local.microseconds != 0) {
    char micros[24];
    std::snprintf(micros, sizeof micros, ".%06lld", local.microseconds);
    text += micros;
  }
  return text;
}

std::tm utc_calendar(std::time_t seconds) {
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  return utc;
}

}  // namespace kalvoro
