#include "platform/command_line.h"

namespace kalvoro {

std::string quote_windows_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes mean themselves unless a quote follows them: then each must be escaped,
    // and the quote too.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows the trailing backslashes, so they are doubled as well.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string build_windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& argument : args) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace kalvoro
