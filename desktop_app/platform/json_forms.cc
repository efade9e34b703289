#include "platform/json_forms.h"

#include "platform/decimal_text.h"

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

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    // nlohmann's own dump switches to an exponent one decade early (1e15 -> "1e+15").
    out += format_shortest_decimal(value, /*exponent_far_out=*/true);
  }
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

std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, int max_depth) {
  // No JSON text holds a raw zero byte, and nlohmann's parser would take one for the end of the
  // text and accept whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

JsonFileRead read_json_object_file(const std::filesystem::path& path) {
  JsonFileRead read;
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) return read;
  read.status = JsonFileRead::Status::Unusable;
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return read;
    // libstdc++ throws from the read itself for some errors (a folder in the file's place).
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return read;
  } catch (const std::exception&) {
    return read;
  }
  // A UTF-8 decoder keeps a byte-order mark as U+FEFF, which no JSON text may begin with;
  // nlohmann would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return read;
  // The parser rejects every byte sequence that is not strict UTF-8 (overlong forms, surrogates,
  // code points past U+10FFFF), inside strings and out.
  std::optional<json> value = parse_json_text(text, JSON_MAX_DEPTH);
  if (!value || !value->is_object()) return read;
  read.status = JsonFileRead::Status::Object;
  read.value = std::move(*value);
  return read;
}

}  // namespace kalvoro
