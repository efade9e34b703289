#include "platform/output_capture.h"
#include "platform/process.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/command_line.h"
#include "platform/handle_win32.h"

namespace kalvoro {
namespace {

// The first conversion call only measures and the second fills the string. Empty text returns
// early because the API treats a zero length as an error.
std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

// Gives false when text is not valid UTF-8, since MB_ERR_INVALID_CHARS makes the measuring call
// fail instead of substituting characters.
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
  // FormatMessageW allocates the buffer itself and stores its address here, hence the cast below
  // and the LocalFree.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a line break, which would split the launch error over two lines.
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

// A child's process and the job that holds it with its descendants (none when the job could
// not be made; the child alone is reached then).
struct ChildHandles {
  HANDLE process;
  HANDLE job;
};

// The children that run_process still holds, by process id: once their handle is closed, an
// id may already name another process, which kill_child must not reach.
std::mutex live_children_mutex;
std::map<DWORD, ChildHandles> live_children;  // GUARDED_BY(live_children_mutex)

// Lists a child for kill_child while run_process holds its handles.
class LiveChild {
 public:
  LiveChild(DWORD id, ChildHandles handles) : id_(id) {
    std::lock_guard lock(live_children_mutex);
    live_children[id_] = handles;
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

void kill_tree(const ChildHandles& child) {
  if (child.job == nullptr || !::TerminateJobObject(child.job, 1)) {
    ::TerminateProcess(child.process, 1);
  }
}

// A job that kills whatever it holds once its last handle is closed, so that no descendant
// outlives run_process even when this process ends first; without it nothing is left behind
// on purpose either.
HANDLE make_job(bool leave_descendants) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr || leave_descendants) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Reads what the pipe holds now without blocking: false once it is closed and empty.
bool read_available(Handle& pipe, OutputTail& text,
                    const std::function<void(std::string_view)>* on_piece) {
  char buffer[65536];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
      pipe.reset();  // ERROR_BROKEN_PIPE: the writers have all gone
      return false;
    }
    if (available == 0) return true;
    DWORD count = 0;
    if (!::ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &count,
                    nullptr) ||
        count == 0) {
      pipe.reset();
      return false;
    }
    const std::string_view piece(buffer, count);
    if (on_piece != nullptr && *on_piece) (*on_piece)(piece);
    text.append(piece);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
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
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  Handle job(make_job(options.leave_descendants));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = options.capture_output ? out_write.get() : ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = options.capture_output ? err_write.get() : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  DWORD create_error = 0;
  {
    std::lock_guard lock(inheritance_mutex);
    if (options.capture_output) {
      ::SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      ::SetHandleInformation(err_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &process)) {
      create_error = ::GetLastError();
    }
    // The child holds its own copies; ours must go for the reads to see EOF.
    out_write.reset();
    err_write.reset();
  }
  null_input.reset();
  if (create_error != 0) return launch_failure(create_error, args[0]);

  Handle child(process.hProcess);
  Handle thread(process.hThread);
  if (job && !::AssignProcessToJobObject(job.get(), child.get())) job.reset();
  ::ResumeThread(thread.get());
  thread.reset();
  const ChildHandles handles{child.get(), job ? job.get() : nullptr};
  const LiveChild listed(process.dwProcessId, handles);
  if (options.on_started) options.on_started(static_cast<ChildHandle>(process.dwProcessId));

  ProcessResult result;
  OutputTail std_out, std_err;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  std::optional<Clock::time_point> drain_end;
  for (;;) {
    const bool out_open = out_read && read_available(out_read, std_out, nullptr);
    const bool err_open = err_read && read_available(err_read, std_err, &options.on_error_output);
    const Clock::time_point now = Clock::now();
    if (drain_end && ((!out_open && !err_open) || now >= *drain_end)) break;
    if (!drain_end && deadline && !result.timed_out && now >= *deadline) {
      result.timed_out = true;
      kill_tree(handles);
    }
    // Anonymous pipes cannot be waited on together with the process: looked at every 10 ms.
    const DWORD waited = ::WaitForSingleObject(child.get(), 10);
    if (waited == WAIT_FAILED) {
      const DWORD error = ::GetLastError();
      kill_tree(handles);
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "waiting for child");
    }
    if (!drain_end && waited == WAIT_OBJECT_0) {
      if (!options.leave_descendants) kill_tree(handles);
      drain_end = Clock::now() + DRAIN_AFTER_EXIT;
    }
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(child.get(), &exit_code)) {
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
  Handle process, job;
  {
    std::lock_guard lock(live_children_mutex);
    const auto found = live_children.find(static_cast<DWORD>(child));
    if (found == live_children.end()) return;
    // Handles of our own, so that the wait below holds no lock and outlives run_process's.
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, found->second.process, self, process.out(),
                           PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)) {
      return;
    }
    if (found->second.job != nullptr) {
      ::DuplicateHandle(self, found->second.job, self, job.out(), JOB_OBJECT_TERMINATE, FALSE, 0);
    }
  }
  kill_tree({process.get(), job ? job.get() : nullptr});
  ::WaitForSingleObject(process.get(), INFINITE);
}

}  // namespace kalvoro
