#include "platform/output_capture.h"
#include "platform/process.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/command_line.h"
#include "platform/handle_win32.h"

namespace kalvoro {
namespace {

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

bool to_utf16(const std::string& text, std::wstring& utf16) {
  utf16.clear();
  if (text.empty()) return true;
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size == 0) return false;
  utf16.resize(static_cast<std::size_t>(size));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        utf16.data(), size);
  return true;
}

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(error) : to_utf8(text);
}

ProcessResult launch_failure(DWORD error, const std::string& what) {
  ProcessResult result;
  result.launch = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? ProcessResult::Launch::NotFound
                      : ProcessResult::Launch::CannotStart;
  result.launch_error = what + ": " + system_message(error);
  result.launch_error_code = std::error_code(static_cast<int>(error), std::system_category());
  return result;
}

// Our write ends are inheritable only while this is held, so a child that another thread
// starts meanwhile never receives them (it would keep our pipes open and hide their EOF).
std::mutex inheritance_mutex;

// The children that run_process still holds, by process id: once their handle is closed, an
// id may already name another process, which kill_child must not reach.
std::mutex live_children_mutex;
std::map<DWORD, HANDLE> live_children;  // GUARDED_BY(live_children_mutex)

// Lists a child for kill_child while run_process holds its handle.
class LiveChild {
 public:
  LiveChild(DWORD id, HANDLE process) : id_(id) {
    std::lock_guard lock(live_children_mutex);
    live_children[id_] = process;
  }
  ~LiveChild() {
    std::lock_guard lock(live_children_mutex);
    live_children.erase(id_);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

 private:
  DWORD id_;
};

void read_all(HANDLE pipe, OutputTail& text,
              const std::function<void(std::string_view)>* on_piece) {
  char buffer[65536];
  DWORD count = 0;
  // ReadFile fails with ERROR_BROKEN_PIPE once the child has closed its end.
  while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    const std::string_view piece(buffer, count);
    if (on_piece != nullptr && *on_piece) (*on_piece)(piece);
    text.append(piece);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) return launch_failure(ERROR_INVALID_PARAMETER, "empty argument list");
  std::wstring command_line;
  if (!to_utf16(build_windows_command_line(args), command_line)) {
    return launch_failure(ERROR_NO_UNICODE_TRANSLATION, args[0]);
  }

  Handle out_read, out_write, err_read, err_write;
  if (options.capture_output && (!::CreatePipe(out_read.out(), out_write.out(), nullptr, 0) ||
                                 !::CreatePipe(err_read.out(), err_write.out(), nullptr, 0))) {
    return launch_failure(::GetLastError(), "cannot make a pipe");
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (options.capture_output) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();
  }
  PROCESS_INFORMATION process{};
  DWORD create_error = 0;
  {
    std::lock_guard lock(inheritance_mutex);
    if (options.capture_output) {
      ::SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      ::SetHandleInformation(err_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                          options.capture_output ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process)) {
      create_error = ::GetLastError();
    }
    // The child holds its own copies; ours must go for the reads to see EOF.
    out_write.reset();
    err_write.reset();
  }
  if (create_error != 0) return launch_failure(create_error, args[0]);

  Handle child(process.hProcess);
  ::CloseHandle(process.hThread);
  const LiveChild listed(process.dwProcessId, child.get());
  if (options.on_started) options.on_started(static_cast<ChildHandle>(process.dwProcessId));

  ProcessResult result;
  OutputTail std_out, std_err;
  if (options.capture_output) {
    std::thread err_reader(read_all, err_read.get(), std::ref(std_err), &options.on_error_output);
    read_all(out_read.get(), std_out, nullptr);
    err_reader.join();
  }
  DWORD exit_code = 0;
  if (::WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(child.get(), &exit_code)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "waiting for child");
  }
  result.exit_status = static_cast<int>(exit_code);
  result.std_out = std_out.take();
  result.std_err = std_err.take();
  result.std_out_dropped = std_out.dropped();
  result.std_err_dropped = std_err.dropped();
  return result;
}

void kill_child(ChildHandle child) {
  Handle process;
  {
    std::lock_guard lock(live_children_mutex);
    const auto found = live_children.find(static_cast<DWORD>(child));
    if (found == live_children.end()) return;
    // A handle of our own, so that the wait below holds no lock and outlives run_process's.
    if (!::DuplicateHandle(::GetCurrentProcess(), found->second, ::GetCurrentProcess(),
                           process.out(), PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)) {
      return;
    }
  }
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
}

}  // namespace kalvoro
