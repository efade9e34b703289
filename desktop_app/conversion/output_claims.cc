#include "conversion/output_claims.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>

#include "conversion/gif_name.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Makes the empty file at path unless any entry stands there: true when it did, false when
// something stood there, the system's error otherwise.
bool make_new_file(const std::string& path, std::error_code& error) {
  if (path.find('\0') != std::string::npos) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
#ifdef _WIN32
  const int fd = ::_wopen(utf8_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
#else
  // 0666: the umask gives the GIF the mode any new file of the user gets.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
  if (fd < 0) {
    if (errno != EEXIST) error = std::error_code(errno, std::generic_category());
    return false;
  }
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
  return true;
}

}  // namespace

OutputClaim claim_output_path(const std::string& dir, const std::string& file_name,
                              bool overwrite) {
  const unsigned last_number = overwrite ? 1 : MOST_NAME_NUMBERS;
  for (unsigned number = 1; number <= last_number; ++number) {
    const std::string path = join_path(dir, numbered_name(file_name, number));
    std::error_code error;
    if (!make_new_file(temporary_path_for(path), error)) {
      if (error) return {OutputClaim::Outcome::Failed, "", error};
      continue;  // another task writes this name
    }
    if (overwrite || !entry_stands(utf8_path(path))) {
      return {OutputClaim::Outcome::Claimed, path, {}};
    }
    release_output_path(path);
  }
  return {OutputClaim::Outcome::Taken, "", {}};
}

std::string temporary_path_for(const std::string& path) {
  return join_path(parent_path(path), temporary_name(base_name(path)));
}

void release_output_path(const std::string& path) {
  std::error_code ignored;
  fs::remove(utf8_path(temporary_path_for(path)), ignored);
}

}  // namespace kalvoro
