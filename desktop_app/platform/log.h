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

// The shell's logger "root" and the service's logger "app".
const Logger& root_logger();
const Logger& app_logger();

// Sets the threshold (DEBUG or INFO) and makes log_file, rotated at LOG_MAX_BYTES with
// LOG_BACKUP_COUNT backups, the only destination; if it cannot be opened, reports a CRITICAL line
// on standard error and sends entries to standard error. Then logs "--- Application Starting ---".
void setup_logging(bool is_debug, const std::filesystem::path& log_file);

}  // namespace kalvoro
