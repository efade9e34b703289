#include "platform/utf8.h"

#include <cstdio>

namespace kalvoro {
namespace {

// Continuation bytes have 10 as their top two bits, 0x80 to 0xBF.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at text[at]; 0 when there is none, with *bad set to the
// length of the maximal ill-formed subpart there (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t* bad) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte needs a narrower range; it alone decides whether a sequence is overlong,
  // a surrogate or too large.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to the one-byte error below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  // The first byte that does not fit is not part of the bad piece: E2 82 41 gives a bad length of
  // 2, and 41 is examined afresh as the letter A. Text ending after E2 82 gives 2 as well.
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      *bad = i;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + i]);
    const bool fits = i == 1 ? byte >= low && byte <= high : is_continuation(byte);
    if (!fits) {
      *bad = i;
      return 0;
    }
  }
  return length;
}

// The code point of the well-formed sequence of length bytes at text[at].
char32_t code_point(std::string_view text, std::size_t at, std::size_t length) {
  // Indexed by sequence length, so entry 0 is just a filler; callers must rule out length 0 first.
  static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[at]) & LEAD_MASK[length];
  for (std::size_t i = 1; i < length; ++i) {
    // Each further byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003.
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return value;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at, &bad);
    // For a sequence cut off by the end of text, this is the offset of its lead byte.
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

std::string drop_invalid_utf8(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at, &bad);
    if (length == 0) {
      at += bad;
    } else {
      kept.append(text.substr(at, length));
      at += length;
    }
  }
  return kept;
}

std::string to_lf_line_ends(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lf += text[i];
      continue;
    }
    lf += '\n';
    // Skips the LF of a CR LF pair, so CR CR LF gives two line ends and not three.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return lf;
}

std::string escape_control_characters(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  auto append_escape = [&escaped](const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    escaped += buffer;
  };
  std::size_t bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at, &bad);
    if (length == 0) {
      for (std::size_t i = 0; i < bad; ++i) {
        append_escape("\\x%02x", static_cast<unsigned char>(text[at + i]));
      }
      at += bad;
      continue;
    }
    const char32_t c = code_point(text, at, length);
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_escape("\\x%02x", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      append_escape("\\u%04x", static_cast<unsigned>(c));
    } else {
      escaped.append(text.substr(at, length));
    }
    at += length;
  }
  return escaped;
}

// The result is a view into the caller's text and lives no longer than that.
std::string_view strip_white_space(std::string_view text) {
  std::size_t bad = 0;
  while (!text.empty()) {
    const std::size_t length = sequence_length(text, 0, &bad);
    if (length == 0 || !is_white_space(code_point(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Backs up over continuation bytes to where the last character should start.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t length = sequence_length(text, start, &bad);
    // The sequence must reach exactly to the end: for a space followed by a stray 0x80 the length
    // is 1 but 2 bytes remain, so stripping stops.
    if (length != text.size() - start || !is_white_space(code_point(text, start, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

bool is_white_space_only(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at, &bad);
    if (length == 0 || !is_white_space(code_point(text, at, length))) return false;
    at += length;
  }
  return true;
}

}  // namespace kalvoro
