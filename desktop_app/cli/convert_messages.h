#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kalvoro {

// Whether messages are to be said in Japanese: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty begins with "ja". env reads a variable (nothing when unset).
bool wants_japanese(const std::function<std::optional<std::string>(const char*)>& env);

// The same for this process's environment.
bool wants_japanese();

// A message of the service's (an English reply text, or a task's Japanese error) in the
// language asked: Japanese forms of the English texts from the service's table of messages,
// English forms of the task errors from a table of this program's; a text that neither table
// knows stays as it is.
std::string in_language(const std::string& message, bool japanese);

}  // namespace kalvoro
