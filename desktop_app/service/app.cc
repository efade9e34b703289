#include "service/app.h"
#include <stdexcept>
namespace kalvoro {
bool is_packaged_build() { throw std::logic_error("not built yet"); }
std::filesystem::path get_resource_path(std::string_view) { throw std::logic_error("not built yet"); }
ToolPaths settle_tool_paths() { throw std::logic_error("not built yet"); }
bool tool_is_present(const std::string&) { throw std::logic_error("not built yet"); }
std::unique_ptr<App> setup_service() { throw std::logic_error("not built yet"); }
void configure_server(App&) { throw std::logic_error("not built yet"); }
void register_routes(App&) { throw std::logic_error("not built yet"); }
void restrict_to_local_host(App&, int) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
