#include "platform/decimal_text.h"

#include <locale.h>
#include <stdlib.h>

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
    digits += frac_end - pos - 1;
    pos = frac_end;
  }
  if (digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t exp_end = skip_digits(text, pos);
    if (exp_end == pos) return false;
    pos = exp_end;
  }
  return pos == text.size();
}

}  // namespace

std::optional<double> parse_decimal_text(std::string_view text) {
  if (!is_decimal_text(text)) return std::nullopt;
  // The window toolkit sets the user's locale, whose decimal point may be a comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

}  // namespace kalvoro
