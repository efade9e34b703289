#include "conversion/output_claims.h"

#include <system_error>

#include "conversion/gif_name.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// One spelling for every way of naming the same file ("outputs/a.gif", "./outputs/a.gif", an
// absolute path, a folder reached through a link).
fs::path claim_key(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(utf8_path(path), error);
  if (error) return utf8_path(path).lexically_normal();
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

bool names_an_entry(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(utf8_path(path), error));
}

}  // namespace

std::optional<std::string> OutputClaims::claim(const std::string& dir, const std::string& file_name,
                                               bool overwrite) {
  std::lock_guard lock(mutex_);
  if (overwrite) {
    const std::string path = join_path(dir, file_name);
    if (!claimed_.insert(claim_key(path)).second) return std::nullopt;
    return path;
  }
  const auto [stem, extension] = split_extension(file_name);
  for (unsigned number = 1;; ++number) {
    const std::string name =
        number == 1 ? file_name : stem + " (" + std::to_string(number) + ")" + extension;
    const std::string path = join_path(dir, name);
    const fs::path key = claim_key(path);
    if (claimed_.count(key) == 0 && !names_an_entry(path)) {
      claimed_.insert(key);
      return path;
    }
  }
}

void OutputClaims::release(const std::string& path) {
  std::lock_guard lock(mutex_);
  claimed_.erase(claim_key(path));
}

}  // namespace kalvoro
