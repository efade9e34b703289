#include "service/routes.h"
#include <stdexcept>
namespace kalvoro {
std::string status_url_for(const std::string&) { throw std::logic_error("not built yet"); }
std::string download_url_for(const std::string&) { throw std::logic_error("not built yet"); }
void get_task_status(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
void download_gif(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
void load_video(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
void open_folder_route(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
void get_task_result(App&, const httplib::Request&, httplib::Response&) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
