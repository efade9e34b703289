#include "platform/json_forms.h"

#include <charconv>
#include <exception>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kalvoro {
namespace {

#ifdef _WIN32
constexpr std::string_view NEWLINE = "\r\n";
#else
constexpr std::string_view NEWLINE = "\n";
#endif

using json = nlohmann::ordered_json;

// Shortest round-trip digits, laid out as Python's float repr does: fixed notation for decimal
// exponents -4..15 (with ".0" when there is no fraction), otherwise d.ddde+XX. nlohmann's dump
// switches to an exponent one decade early (1e15 -> "1e+15").
void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr - buffer);  // "-d.ddde+XX"
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(point - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, point);
      out += '.';
      out.append(digits, point);
    }
    return;
  }
  out += text;  // to_chars already writes "1.5e+16", "1e-05"
}

void write_string(std::string& out, const std::string& text, bool ascii_only) {
  // nlohmann's string escaping already is the form wanted (lowercase \u, surrogate pairs, DEL
  // escaped only with ensure_ascii, "/" left alone); replace keeps bad UTF-8 from throwing.
  out += json(text).dump(-1, ' ', ascii_only, json::error_handler_t::replace);
}

void write_value(std::string& out, const json& value, int depth, bool ascii_only) {
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      out += NEWLINE;
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) {
          out += ',';
          out += NEWLINE;
        }
        first = false;
        indent(depth + 1);
        write_string(out, key, ascii_only);
        out += ": ";
        write_value(out, member, depth + 1, ascii_only);
      }
      out += NEWLINE;
      indent(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      out += NEWLINE;
      bool first = true;
      for (const auto& element : value) {
        if (!first) {
          out += ',';
          out += NEWLINE;
        }
        first = false;
        indent(depth + 1);
        write_value(out, element, depth + 1, ascii_only);
      }
      out += NEWLINE;
      indent(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), ascii_only);
      return;
    case json::value_t::number_float:
      write_float(out, value.get<double>());
      return;
    default:  // integers, booleans, null: nlohmann writes them as wanted
      out += value.dump();
      return;
  }
}

}  // namespace

std::string settings_file_text(const nlohmann::ordered_json& settings) {
  std::string out;
  write_value(out, settings, 0, /*ascii_only=*/true);
  return out;
}

std::string history_file_text(const nlohmann::ordered_json& tasks) {
  std::string out;
  write_value(out, tasks, 0, /*ascii_only=*/false);
  return out;
}

std::optional<nlohmann::ordered_json> read_json_object_file(const std::filesystem::path& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // libstdc++ throws from the read itself for some errors (a folder in the file's place).
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A UTF-8 decoder keeps a byte-order mark as U+FEFF, which no JSON text may begin with;
  // nlohmann would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  // The parser rejects every byte sequence that is not strict UTF-8 (overlong forms, surrogates,
  // code points past U+10FFFF), inside strings and out.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace kalvoro
