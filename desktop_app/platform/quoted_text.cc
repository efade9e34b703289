#include "platform/quoted_text.h"

#include <cstdio>

#include "platform/utf8.h"

namespace kalvoro {
namespace {

// The length of the UTF-8 sequence that a lead byte opens, 0 for a byte that opens none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 0;
  if (lead >= 0xC2) return 2;
  return 0;
}

void append_escaped(std::string& result, const char* format, unsigned value) {
  char escaped[12];
  std::snprintf(escaped, sizeof escaped, format, value);
  result += escaped;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string result = "'";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      result += "\\n";
    } else if (byte == '\r') {
      result += "\\r";
    } else if (byte == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escaped(result, "\\x%02x", byte);
    } else if (byte >= 0x80) {
      const std::size_t length = sequence_length(byte);
      const std::string_view sequence = text.substr(i, length);
      if (length == 0 || sequence.size() < length || find_invalid_utf8(sequence)) {
        append_escaped(result, "\\x%02x", byte);
        ++i;
      } else {
        if (byte == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0) {
          // U+0080 to U+009F: the C1 controls, which some terminals obey as ESC sequences.
          append_escaped(result, "\\u%04x", static_cast<unsigned char>(sequence[1]));
        } else {
          result += sequence;
        }
        i += length;
      }
      continue;
    } else {
      result += static_cast<char>(byte);
    }
    ++i;
  }
  return result + "'";
}

}  // namespace kalvoro
