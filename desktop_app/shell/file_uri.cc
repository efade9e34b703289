#include "shell/file_uri.h"

#include "http/url_text.h"

namespace kalvoro {
namespace {

// The unreserved characters besides letters and digits, and the path's separator.
constexpr const char* KEPT_IN_PATHS = "-._~/";

}  // namespace

std::string posix_file_uri(std::string_view absolute_path) {
  return "file://" + percent_encode(absolute_path, KEPT_IN_PATHS);
}

std::string windows_file_uri(std::string_view absolute_path) {
  std::string path(absolute_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A share's server is the URI's host; a drive path goes after an empty one.
  if (path.rfind("//", 0) == 0) return "file:" + percent_encode(path, KEPT_IN_PATHS);
  // The drive's ":" stays, as every program that reads these URIs writes it.
  return "file:///" + percent_encode(path, std::string(KEPT_IN_PATHS) + ":");
}

std::string file_uri(std::string_view absolute_path) {
#ifdef _WIN32
  return windows_file_uri(absolute_path);
#else
  return posix_file_uri(absolute_path);
#endif
}

}  // namespace kalvoro
