#include "platform/json_forms.h"
#include <stdexcept>
namespace kalvoro {
std::string settings_file_text(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
std::string history_file_text(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
