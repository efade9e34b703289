/*
 * Converts between doubles and decimal text independently of the user's locale. Parsing checks the
 * whole text against a strict grammar before the C library reads it; formatting takes the shortest
 * round-trip digits in scientific form and moves the point by hand.
 */
#include "platform/decimal_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <string>

namespace kalvoro {
namespace {

std::size_t skip_digits(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos;
}

bool is_decimal_text(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t int_end = skip_digits(text, pos);
  std::size_t digits = int_end - pos;
  pos = int_end;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t frac_end = skip_digits(text, pos + 1);
    // The extra one is the point itself: "5." counts one digit, while "." counts none and is
    // refused below.
    digits += frac_end - pos - 1;
    pos = frac_end;
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exp_end = skip_digits(text, pos);
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exp_end == pos) return false;
    pos = exp_end;
  }
  return pos == text.size();
}

}  // namespace

std::optional<double> parse_decimal_text(std::string_view text) {
  // strtod alone would also take leading white space, hexadecimal, "inf" and "nan", and would stop
  // quietly at trailing text.
  if (!is_decimal_text(text)) return std::nullopt;
  // The window toolkit sets the user's locale, whose decimal point may be a comma.
#ifdef _WIN32
  static const _locale_t c_locale = _create_locale(LC_ALL, "C");
  return _strtod_l(std::string(text).c_str(), nullptr, c_locale);
#else
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(text).c_str(), nullptr, c_locale);
#endif
}

std::string format_shortest_decimal(double value, bool exponent_far_out) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, as "[-]d[.ddd]e±XX".
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  const char* exponent_start = scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0);
  std::from_chars(exponent_start, scientific.data() + scientific.size(), exponent);
  if (exponent_far_out && (exponent < -4 || exponent >= 16)) return std::string(scientific);

  const bool negative = scientific.front() == '-';
  std::string digits;
  for (char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    // 0.00012 is "1.2e-04": digits "12" and exponent -4 give three zeros after the point.
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // 1500 is "1.5e+03": whole is 4, so "15" gains two zeros and ".0". 12.5 is "1.25e+01": whole
    // is 2, which splits "125" into "12" and "5".
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
      text += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return text;
}

}  // namespace kalvoro
