#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kalvoro {

// Local time of t as "YYYY-MM-DD HH:MM:SS,mmm", the milliseconds truncated.
std::string log_timestamp(std::chrono::system_clock::time_point t);

// Local time of t in ISO 8601 extended form without offset, "YYYY-MM-DDTHH:MM:SS.ffffff", the
// fraction left out when its microseconds are exactly zero.
std::string iso_timestamp(std::chrono::system_clock::time_point t);

// The calendar fields of seconds since the epoch in UTC.
std::tm utc_calendar(std::time_t seconds);

}  // namespace kalvoro
