#include "shell/api.h"
#include <stdexcept>
namespace kalvoro {
nlohmann::ordered_json load_config(const std::filesystem::path&) { throw std::logic_error("not built yet"); }
void save_config(const std::filesystem::path&, const nlohmann::ordered_json&) { throw std::logic_error("not built yet"); }
Api::Api(Toolkit& toolkit, std::filesystem::path, std::filesystem::path) : toolkit_(toolkit) { throw std::logic_error("not built yet"); }
std::optional<std::string> Api::select_file() { throw std::logic_error("not built yet"); }
std::optional<std::string> Api::select_folder() { throw std::logic_error("not built yet"); }
nlohmann::ordered_json Api::get_last_output_dir() { throw std::logic_error("not built yet"); }
void Api::open_log_folder() { throw std::logic_error("not built yet"); }
nlohmann::ordered_json Api::call(std::string_view) { throw std::logic_error("not built yet"); }
std::string Api::initial_directory(const char*) { throw std::logic_error("not built yet"); }
}  // namespace kalvoro
