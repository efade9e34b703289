#include "platform/path_rules.h"

#include "platform/ascii.h"

#include <cctype>

namespace kalvoro {
namespace {

constexpr std::string_view POSIX_SEPARATORS = "/";
constexpr std::string_view WINDOWS_SEPARATORS = "\\/";

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// A Windows path cut into drive ("C:", "\\server\share"), root (one separator or nothing) and
// the rest, the way the Windows path API reads it.
struct WindowsParts {
  std::string_view drive;
  std::string_view root;
  std::string_view rest;
};

WindowsParts split_windows_root(std::string_view path) {
  if (!path.empty() && is_windows_separator(path[0])) {
    if (path.size() > 1 && is_windows_separator(path[1])) {
      // UNC "\\server\share" (or "\\?\UNC\server\share"): the drive runs to the second
      // separator after the prefix; without both parts the whole path is the drive.
      std::size_t start = 2;
      constexpr std::string_view LONG_UNC = "\\\\?\\UNC\\";
      if (path.size() >= LONG_UNC.size()) {
        bool long_unc = true;
        for (std::size_t i = 0; i < LONG_UNC.size(); ++i) {
          char c = path[i];
          char want = LONG_UNC[i];
          bool same = want == '\\' ? is_windows_separator(c)
                                   : std::toupper(static_cast<unsigned char>(c)) == want;
          if (!same) long_unc = false;
        }
        if (long_unc) start = LONG_UNC.size();
      }
      std::size_t server_end = path.find_first_of(WINDOWS_SEPARATORS, start);
      if (server_end == std::string_view::npos) return {path, {}, {}};
      std::size_t share_end = path.find_first_of(WINDOWS_SEPARATORS, server_end + 1);
      if (share_end == std::string_view::npos) return {path, {}, {}};
      return {path.substr(0, share_end), path.substr(share_end, 1), path.substr(share_end + 1)};
    }
    return {{}, path.substr(0, 1), path.substr(1)};
  }
  if (path.size() > 1 && path[1] == ':') {
    if (path.size() > 2 && is_windows_separator(path[2])) {
      return {path.substr(0, 2), path.substr(2, 1), path.substr(3)};
    }
    return {path.substr(0, 2), {}, path.substr(2)};
  }
  return {{}, {}, path};
}

// Position just past the last separator of text (0 when there is none).
std::size_t after_last_separator(std::string_view text, std::string_view separators) {
  std::size_t last = text.find_last_of(separators);
  return last == std::string_view::npos ? 0 : last + 1;
}

std::string_view trim_trailing(std::string_view text, std::string_view separators) {
  std::size_t end = text.find_last_not_of(separators);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

}  // namespace

std::string posix_parent(std::string_view path) {
  std::string_view head = path.substr(0, after_last_separator(path, POSIX_SEPARATORS));
  // A head of separators alone is a root ("/", "//") and stays as it is.
  std::string_view trimmed = trim_trailing(head, POSIX_SEPARATORS);
  return std::string(trimmed.empty() ? head : trimmed);
}

std::string posix_base_name(std::string_view path) {
  return std::string(path.substr(after_last_separator(path, POSIX_SEPARATORS)));
}

std::string windows_parent(std::string_view path) {
  WindowsParts parts = split_windows_root(path);
  std::string_view head =
      parts.rest.substr(0, after_last_separator(parts.rest, WINDOWS_SEPARATORS));
  std::string parent(parts.drive);
  parent += parts.root;
  parent += trim_trailing(head, WINDOWS_SEPARATORS);
  return parent;
}

std::string windows_base_name(std::string_view path) {
  WindowsParts parts = split_windows_root(path);
  return std::string(parts.rest.substr(after_last_separator(parts.rest, WINDOWS_SEPARATORS)));
}

std::string posix_join(std::string_view directory, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string joined(directory);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string windows_join(std::string_view directory, std::string_view name) {
  WindowsParts first = split_windows_root(directory);
  WindowsParts second = split_windows_root(name);
  std::string drive(first.drive);
  std::string root(first.root);
  std::string rest(first.rest);
  if (!second.root.empty()) {
    // An absolute second part replaces the first, keeping the first's drive when it has none.
    if (!second.drive.empty() || drive.empty()) drive = second.drive;
    root = second.root;
    rest = second.rest;
  } else if (!second.drive.empty() && !equals_ignoring_case(second.drive, drive)) {
    drive = second.drive;
    root.clear();
    rest = second.rest;
  } else {
    if (!second.drive.empty()) drive = second.drive;
    if (!rest.empty() && !is_windows_separator(rest.back())) rest += '\\';
    rest += second.rest;
  }
  // "\\server\share" + "x" needs a separator that the share's drive does not end with.
  if (!rest.empty() && root.empty() && !drive.empty() && drive.back() != ':' &&
      !is_windows_separator(drive.back())) {
    return drive + '\\' + rest;
  }
  return drive + root + rest;
}

#ifdef _WIN32
std::string parent_path(std::string_view path) { return windows_parent(path); }
std::string base_name(std::string_view path) { return windows_base_name(path); }
std::string join_path(std::string_view directory, std::string_view name) {
  return windows_join(directory, name);
}
#else
std::string parent_path(std::string_view path) { return posix_parent(path); }
std::string base_name(std::string_view path) { return posix_base_name(path); }
std::string join_path(std::string_view directory, std::string_view name) {
  return posix_join(directory, name);
}
#endif

}  // namespace kalvoro
