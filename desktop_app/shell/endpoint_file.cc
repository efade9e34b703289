/*
 * Writes the running process's URL, key and process id as one JSON file, and removes that file
 * again.
 */
#include "shell/endpoint_file.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/json_forms.h"

namespace kalvoro {

void write_endpoint_file(const std::filesystem::path& path, const std::string& url,
                         const std::string& key) {
#ifdef _WIN32
  const long pid = _getpid();
#else
  const long pid = ::getpid();
#endif
  const nlohmann::ordered_json endpoint = {{"url", url}, {"key", key}, {"pid", pid}};
  // The file carries the key, hence the owner-only access.
  write_file_atomically(path, settings_file_text(endpoint), FileAccess::OwnerOnly);
}

void remove_endpoint_file(const std::filesystem::path& path) {
  // The error_code overload keeps a failed removal from throwing; the reason is dropped, whatever
  // it was.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace kalvoro
