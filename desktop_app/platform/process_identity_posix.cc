#include "platform/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace kalvoro {
namespace {

std::optional<std::string> first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

struct ProcessStat {
  char state = 0;
  std::string identity;  // the boot's id and the start in clock ticks since that boot
};

// From the process's stat line: the state is its 3rd field and the start its 22nd, counted
// after the command name, which may hold spaces and parentheses.
std::optional<ProcessStat> stat_of(long pid) {
  const std::optional<std::string> boot = first_line_of("/proc/sys/kernel/random/boot_id");
  const std::optional<std::string> line = first_line_of("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !line) return std::nullopt;
  const std::size_t name_end = line->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line->substr(name_end + 1));
  ProcessStat stat;
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
    if (number == 3) stat.state = field[0];
  }
  stat.identity = *boot + "/" + field;
  return stat;
}

}  // namespace

long this_process_id() { return static_cast<long>(::getpid()); }

std::string this_process_identity() {
  const std::optional<ProcessStat> stat = stat_of(this_process_id());
  return stat ? stat->identity : "";
}

bool process_runs(long pid, const std::string& identity) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::optional<ProcessStat> stat = stat_of(pid);
  if (!stat) return true;
  // A zombie or one being torn down runs no more, though its id is still taken.
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return identity.empty() || stat->identity == identity;
}

}  // namespace kalvoro
