#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "conversion/whole_number.h"

namespace kalvoro {

// The rules by which request bodies' values are read.

// null, false, zero, "", [] or {}.
bool is_false_like(const nlohmann::ordered_json& value);

// Blank test: a false-like value, or text of Unicode white space alone, is not given.
bool is_blank(const nlohmann::ordered_json& value);

// Decimal-number conversion: JSON numbers, booleans (1 and 0), decimal text with white space
// around it; nothing when refused.
std::optional<double> to_decimal_number(const nlohmann::ordered_json& value);

// Integer conversion: JSON numbers cut toward zero, booleans, integer text (sign and digits,
// white space around it); the whole number, of any size; nothing when refused.
std::optional<WholeNumber> to_integer(const nlohmann::ordered_json& value);

// On/off rule: on for true, non-zero numbers, non-empty text, arrays and objects.
bool is_on(const nlohmann::ordered_json& value);

}  // namespace kalvoro
