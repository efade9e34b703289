#pragma once

#include <atomic>
#include <string>

namespace kalvoro {

constexpr const char* UPLOAD_FOLDER = "uploads";
constexpr const char* OUTPUT_FOLDER = "outputs";

// The service configuration.
struct ServiceConfig {
  std::atomic<bool> is_desktop_app{false};  // IS_DESKTOP_APP: set once before serving
  std::string upload_folder = UPLOAD_FOLDER;  // UPLOAD_FOLDER, relative to the current directory
  std::string output_folder = OUTPUT_FOLDER;  // OUTPUT_FOLDER, relative to the current directory
};

}  // namespace kalvoro
