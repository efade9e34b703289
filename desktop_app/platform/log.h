#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace kalvoro {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

constexpr std::uintmax_t LOG_MAX_BYTES = 1048576;
constexpr int LOG_BACKUP_COUNT = 5;
// An entry longer than this (its fields, message, stack trace and line ends) keeps the start and
// the end of its text.
constexpr std::size_t LOG_ENTRY_MAX_BYTES = 64 * 1024;

// A named logger; every logger feeds the one process-wide log, whose entries never interleave.
// A message's own text is written as it is: a value from outside goes into it through
// log_value (or log_lines for a child's output).
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  void debug(std::string_view message) const { log(LogLevel::Debug, message); }
  void info(std::string_view message) const { log(LogLevel::Info, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }
  // ERROR with the current call stack, closed by "<failure.kind>: <failure.description>".
  void error(std::string_view message, const Failure& failure) const {
    log(LogLevel::Error, message, &failure);
  }
  // Writes one entry when level reaches the threshold; a non-null failure adds a stack trace.
  void log(LogLevel level, std::string_view message, const Failure* failure = nullptr) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A value from outside (a path, a name, a request's text, an error description) as it goes
// into a log message: control characters and bytes that are not UTF-8 become escapes ("\n",
// "\x1b", "\xff"; see escape_control_characters), so that it can neither begin a line that
// passes for an entry nor send a terminal that shows the log a command.
std::string log_value(std::string_view value);

// Text of many lines from outside (a child's standard error) for the lines that follow a
// message: each line (ended by LF, CR LF or a lone CR) escaped as log_value does and indented
// by two spaces, so that none begins like an entry; the line end after the last line is left
// out, and empty text gives "".
std::string log_lines(std::string_view text);

// The shell's logger "root" and the service's logger "app".
const Logger& root_logger();
const Logger& app_logger();

// Sets the threshold (DEBUG or INFO) and makes log_file (its owner's alone, mode 0600), rotated
// at LOG_MAX_BYTES with LOG_BACKUP_COUNT backups, the only destination; if it cannot be opened, reports a CRITICAL line
// on standard error and sends entries to standard error. Then logs "--- Application Starting ---".
void setup_logging(bool is_debug, const std::filesystem::path& log_file);

}  // namespace kalvoro
