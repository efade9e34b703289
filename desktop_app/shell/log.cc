/*
 * Every function defined here throws std::logic_error, so a call neither writes a record nor gives
 * back a logger.
 */
#include "shell/log.h"
#include <stdexcept>
namespace kalvoro {
void Logger::log(LogLevel, std::string_view, const Failure*) const { throw std::logic_error("not built yet"); }
const Logger& root_logger() { throw std::logic_error("not built yet"); }
const Logger& app_logger() { throw std::logic_error("not built yet"); }
void setup_logging(bool, const std::filesystem::path&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
