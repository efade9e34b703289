/*
 * Publishes the running process's address and key in a JSON file and withdraws it at exit. The
 * process id written with them is the mark of ownership that removal compares with its own.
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
namespace {

long this_process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

}  // namespace

void write_endpoint_file(const std::filesystem::path& path, const std::string& url,
                         const std::string& key) {
  const nlohmann::ordered_json endpoint = {{"url", url}, {"key", key}, {"pid", this_process_id()}};
  write_file_atomically(path, settings_file_text(endpoint), LinkAtPath::Replaced);
}

void remove_endpoint_file(const std::filesystem::path& path) {
  // A second window started since has written its own file here, which it still needs.
  const JsonFileRead read = read_json_object_file(path);
  if (read.status != JsonFileRead::Status::Object) return;
  const auto pid = read.value.find("pid");
  // A missing or non-integer pid cannot prove ownership, so the file stays; the type is tested
  // before the value is converted.
  if (pid == read.value.end() || !pid->is_number_integer() ||
      pid->get<long long>() != this_process_id()) {
    return;
  }
  // Takes the error in place of an exception, since a failed removal must not disturb the exit.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace kalvoro
