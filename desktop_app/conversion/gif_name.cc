#include "conversion/gif_name.h"

#include "platform/random_id.h"

namespace kalvoro {
namespace {

// text cut to at most max_bytes without splitting a UTF-8 sequence.
std::string cut_at_character(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string sanitize_filename(const std::string& filename) {
  std::string cleaned;
  cleaned.reserve(filename.size());
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const auto c = static_cast<unsigned char>(filename[i]);
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < filename.size() &&
        (static_cast<unsigned char>(filename[i + 1]) & 0xE0) == 0x80) {
      ++i;
      continue;
    }
    switch (c) {
      case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      case 0x7F:
        continue;
      default:
        if (c >= 0x20) cleaned += static_cast<char>(c);
    }
  }
  size_t first = cleaned.find_first_not_of(" .");
  if (first == std::string::npos) return "converted_" + random_uuid4().substr(0, 8);
  size_t last = cleaned.find_last_not_of(" .");
  return cleaned.substr(first, last - first + 1);
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string settle_final_file_name(const std::string& output_filename,
                                   const std::string& source_name, const std::string& task_id) {
  std::string name;
  if (!output_filename.empty()) {
    name = sanitize_filename(output_filename);
  } else if (!source_name.empty()) {
    name = sanitize_filename(split_extension(source_name).first + ".gif");
  } else {
    name = task_id + ".gif";
  }
  return numbered_name(name, 1);
}

std::string numbered_name(const std::string& name, unsigned number) {
  const std::string suffix = number == 1 ? "" : " (" + std::to_string(number) + ")";
  auto [stem, extension] = split_extension(name);
  if (extension.size() + suffix.size() >= GIF_NAME_MAX_BYTES) {
    stem = name;
    extension.clear();
  }
  return cut_at_character(stem, GIF_NAME_MAX_BYTES - suffix.size() - extension.size()) + suffix +
         extension;
}

std::string temporary_name(const std::string& name) {
  const auto [stem, extension] = split_extension(name);
  return "." + stem + ".part" + extension;
}

}  // namespace kalvoro
