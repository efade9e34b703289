#include "conversion/gif_name.h"

#include "platform/random_id.h"

namespace kalvoro {

std::string sanitize_filename(const std::string& filename) {
  std::string cleaned;
  cleaned.reserve(filename.size());
  for (char c : filename) {
    switch (c) {
      case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
        continue;
      default:
        cleaned += c;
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
  if (!output_filename.empty()) return sanitize_filename(output_filename);
  if (!source_name.empty()) return sanitize_filename(split_extension(source_name).first + ".gif");
  return task_id + ".gif";
}

}  // namespace kalvoro
