#include "service/convert.h"
#include <stdexcept>
namespace kalvoro {
std::string sanitize_filename(const std::string&) { throw std::logic_error("not built yet"); }
std::optional<double> to_decimal_number(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
std::optional<long long> to_integer(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
bool is_on(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
void start_conversion_task(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
