#include "service/file_reply.h"
#include <stdexcept>
namespace kalvoro {
void send_stored_file(const httplib::Request&, httplib::Response&, const std::filesystem::path&, const std::string&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
