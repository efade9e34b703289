/*
 * Tells a process from a later one that reuses its id by comparing creation times as decimal text,
 * and answers that it runs when either time is unknown.
 */
#include "platform/process_identity.h"

#include "platform/handle_win32.h"

namespace kalvoro {
namespace {

// The process's creation time, in 100 ns units since 1601.
std::string creation_time_of(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return "";
  const unsigned long long ticks =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(ticks);
}

}  // namespace

long this_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::string this_process_identity() { return creation_time_of(::GetCurrentProcess()); }

bool process_runs(long pid, const std::string& identity) {
  if (pid <= 0) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // Access denied means that the process exists.
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD status = 0;
  // An ended process can still be opened while somebody holds a handle to it, so opening alone
  // proves nothing.
  if (::GetExitCodeProcess(process.get(), &status) && status != STILL_ACTIVE) return false;
  const std::string now = creation_time_of(process.get());
  return now.empty() || identity.empty() || now == identity;
}

}  // namespace kalvoro
