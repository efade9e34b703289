#include "platform/folder_opener.h"

#include "platform/file_status.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include "platform/process.h"
#endif

namespace kalvoro {
namespace {

#ifdef _WIN32

std::optional<Failure> open_with_system_opener(const std::string& target) {
  int wide_length = MultiByteToWideChar(CP_UTF8, 0, target.data(),
                                        static_cast<int>(target.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  if (wide_length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(target.size()), wide.data(),
                        wide_length);
  }
  // The shell's open action returns at once; values up to 32 are its error codes.
  auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (code > 32) return std::nullopt;
  return Failure{"OSError",
                 "The shell could not open '" + target + "' (code " + std::to_string(code) + ")"};
}

#else

std::optional<Failure> open_with_system_opener(const std::string& target) {
#ifdef __APPLE__
  const std::string opener = "open";
#else
  const std::string opener = "xdg-open";
#endif
  RunOptions options;
  options.capture_output = false;
  // The file browser it starts may outlive it.
  options.leave_descendants = true;
  ProcessResult result;
  try {
    result = run_process({opener, target}, options);
  } catch (...) {
    return current_failure();
  }
  switch (result.launch) {
    case ProcessResult::Launch::Started:
      return std::nullopt;  // the opener reports its own trouble; its exit status means little
    case ProcessResult::Launch::NotFound:
      return Failure{"FileNotFoundError", "No such file or directory: '" + opener + "'"};
    case ProcessResult::Launch::CannotStart:
      break;
  }
  // Written as the missing case is: the system's reason, then the program.
  std::string reason = result.launch_error;
  if (reason.rfind(opener + ": ", 0) == 0) reason.erase(0, opener.size() + 2);
  return Failure{"OSError", reason + ": '" + opener + "'"};
}

#endif

}  // namespace

std::optional<Failure> open_folder_in_file_browser(const std::string& folder) {
  return open_with_system_opener(folder);
}

std::optional<Failure> open_file_in_default_program(const std::string& absolute_path) {
  if (!utf8_path(absolute_path).is_absolute()) {
    return Failure{"ValueError", "Not an absolute path: '" + absolute_path + "'"};
  }
  return open_with_system_opener(absolute_path);
}

std::optional<Failure> open_url_in_browser(const std::string& url) {
  // The opener would also run programs and open local files; a page may only send us to the web.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Failure{"ValueError", "Not a web address: '" + url + "'"};
  }
  return open_with_system_opener(url);
}

}  // namespace kalvoro
