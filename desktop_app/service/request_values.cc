/*
 * Reads JSON request bodies, judges whether their values count as given, and writes JSON replies.
 * The blank test builds on the false-like test and, for text, decodes UTF-8 one character at a
 * time until something other than white space turns up. A body is parsed only once its content
 * type has passed; a refusal sets the status on the response and leaves the caller without a
 * value.
 */
#include "service/request_values.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvoro {
namespace {

// The characters Python's str.isspace() accepts.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at text[i], advancing i; nothing for a malformed sequence.
std::optional<std::uint32_t> next_code_point(std::string_view text, std::size_t& i) {
  // The index i must be below text.size(). It moves only on success, so a malformed sequence
  // leaves it where it was.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int extra;
  std::uint32_t c;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + extra >= text.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    unsigned char cont = byte(i + k);
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000,
    // the ideographic space.
    c = (c << 6) | (cont & 0x3F);
  }
  static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
  // Overlong forms are refused, such as C0 A0, which would otherwise decode to a plain space,
  // 0x20; so are surrogates and values past the Unicode range.
  if (c < MIN_FOR_LENGTH[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  i += extra + 1;
  return c;
}

// Malformed UTF-8 counts as something other than white space, and empty text gives true. The loop
// ends because each decoded character moves i forward.
bool is_white_space_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || !is_unicode_space(*c)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up are passed
  // as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "application/json" and the structured "+json" types, parameters ignored.
bool is_json_media_type(const std::string& content_type) {
  std::string media = lower_ascii(content_type.substr(0, content_type.find(';')));
  auto not_space = [](unsigned char c) { return c != ' ' && c != '\t'; };
  media.erase(media.begin(), std::find_if(media.begin(), media.end(), not_space));
  media.erase(std::find_if(media.rbegin(), media.rend(), not_space).base(), media.end());
  if (media == "application/json") return true;
  constexpr std::string_view PREFIX = "application/";
  constexpr std::string_view SUFFIX = "+json";
  // Something must stand between the two: "application/problem+json" passes, while
  // "application/+json", exactly 17 characters long, does not.
  return media.size() > PREFIX.size() + SUFFIX.size() && media.starts_with(PREFIX) &&
         media.ends_with(SUFFIX);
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

std::optional<nlohmann::ordered_json> read_json_body(const httplib::Request& req,
                                                     httplib::Response& res) {
  if (!is_json_media_type(req.get_header_value("Content-Type"))) {
    res.status = 415;
    return std::nullopt;
  }
  // The body "null" parses, so it comes back as a JSON null and not as an absent value.
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    res.status = 400;
    return std::nullopt;
  }
  return body;
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, nlohmann::ordered_json{{"error", message}});
}

void reply_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  // Invalid UTF-8 in a text is written as the replacement character; with the default handler dump
  // would throw instead.
  res.set_content(
      body.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace),
      "application/json");
}

}  // namespace kalvoro
