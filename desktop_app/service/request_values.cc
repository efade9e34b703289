#include "service/request_values.h"
#include <stdexcept>
namespace kalvoro {
bool is_false_like(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
bool is_blank(const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
std::optional<nlohmann::ordered_json> read_json_body(const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
void reply_error(httplib::Response&, int, const std::string&) { throw std::logic_error("not built yet"); }
void reply_json(httplib::Response&, int, const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
