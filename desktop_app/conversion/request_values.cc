/*
 * Turns loosely typed JSON values into truth values, decimal numbers and whole numbers of any
 * size. The blank and on/off tests both rest on one false-like test, so they agree on what counts
 * as empty. Whole numbers too large for a machine integer travel as decimal text, which is how a
 * large double keeps its exact value. The functions keep no state between calls, and a refused
 * conversion comes back as an empty optional.
 */
#include "conversion/request_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/ascii.h"
#include "platform/decimal_text.h"
#include "platform/utf8.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

// The exact decimal digits of a double that holds a whole number, however large.
std::string whole_double_text(double whole) {
  constexpr double EXACT_IN_LONG_LONG = 9007199254740992.0;  // 2^53
  if (std::fabs(whole) < EXACT_IN_LONG_LONG) {
    return std::to_string(static_cast<long long>(whole));
  }
  // whole = bits * 2^exponent with 53-bit bits; the doubling is done on decimal digits.
  int exponent = 0;
  // The fraction lies in [0.5, 1), so scaling it by 2^53 gives a whole number without rounding.
  // For 2^53 itself the exponent is 54: the digits start as 4503599627370496 and one doubling
  // gives 9007199254740992.
  const double fraction = std::frexp(std::fabs(whole), &exponent);
  std::string digits = std::to_string(static_cast<unsigned long long>(std::ldexp(fraction, 53)));
  for (int i = 53; i < exponent; ++i) {
    int carry = 0;
    for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
      const int doubled = (*digit - '0') * 2 + carry;
      *digit = static_cast<char>('0' + doubled % 10);
      carry = doubled / 10;
    }
    // A digit doubles to at most 9 * 2 + 1 = 19, so a carry left at the end can only be 1.
    if (carry != 0) digits.insert(digits.begin(), '1');
  }
  return whole < 0 ? "-" + digits : digits;
}

}  // namespace

bool is_false_like(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() == 0.0;
    // json::empty() is false for any string: text and bytes are asked themselves.
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::binary: return value.get_binary().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return value.empty();
    case nlohmann::json::value_t::discarded: return true;
  }
  return false;
}

bool is_blank(const nlohmann::ordered_json& value) {
  if (is_false_like(value)) return true;
  return value.is_string() && is_white_space_only(value.get_ref<const std::string&>());
}

std::optional<double> to_decimal_number(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  // Integers beyond 2^53 may be rounded here; to_integer keeps them exact.
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strip_white_space(value.get_ref<const std::string&>());
  // Overflow gives infinity and underflow zero: no range is checked here.
  return parse_decimal_text(text);
}

std::optional<WholeNumber> to_integer(const ordered_json& value) {
  if (value.is_boolean()) return whole_number(value.get<bool>() ? 1 : 0);
  // Must come before the is_number_integer test, which also holds for unsigned values: one above
  // the long long range would come out wrong there.
  if (value.is_number_unsigned()) {
    return whole_number_of_text(std::to_string(value.get<unsigned long long>()));
  }
  if (value.is_number_integer()) return whole_number(value.get<long long>());
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // Infinity and NaN have no digits to write.
    if (!std::isfinite(number)) return std::nullopt;
    return whole_number_of_text(whole_double_text(number));
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = strip_white_space(value.get_ref<const std::string&>());
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign alone, a second sign, a point or an exponent is refused, so the text "1.5" gives
  // nothing while the number 1.5 gives 1.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  // Leading zeros go and zero loses its sign: "-007" becomes "-7", "-000" becomes 0.
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return whole_number(0);
  return whole_number_of_text((negative ? "-" : "") + std::string(text.substr(first)));
}

// Text counts by its length alone, so "false" and "0" are on.
bool is_on(const ordered_json& value) { return !is_false_like(value); }

}  // namespace kalvoro
