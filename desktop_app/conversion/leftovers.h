#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kalvoro {

// In the data directory: each running process's record of what its conversions may leave.
constexpr const char* LEFTOVER_RECORD_FOLDER = "running";

// The files and folders that this process's unfinished work would leave behind if the process
// died (input copies, GIFs being written, work folders): listed in a record of this process's
// own in a folder that every process of the program shares, so that a later start can remove
// what a dead process left without touching what a running one (a desktop app beside a
// kalvoro-server) still uses. Thread-safe.
class Leftovers {
 public:
  // First removes what the records in folder of processes that run no more list, and those
  // records; then keeps this process's record there, as "<process id>.json" (mode 0600) while it
  // lists anything; folder is made (0700) when missing, its parent must stand. Without this call
  // nothing is recorded. What cannot be removed or recorded is logged at WARNING.
  void keep_record_in(const std::filesystem::path& folder);

  // path (a file, or a folder with everything in it) may be left behind; added before it is
  // made wherever its name is known by then. A path added twice is listed until it has been
  // forgotten twice; one inside a listed folder goes with that folder.
  void add(const std::string& path);
  // path is no longer this process's to leave: removed, renamed, or handed on.
  void forget(const std::string& path);

 private:
  // Applies edit to the list and rewrites the record when what it lists has changed.
  void change(const std::function<void(std::vector<std::string>&)>& edit);

  // Held while the record is rewritten, so that rewrites land in the order of the changes.
  std::mutex mutex_;
  std::filesystem::path record_;        // GUARDED_BY(mutex_): empty while none is kept
  std::vector<std::string> paths_;      // GUARDED_BY(mutex_): absolute, UTF-8, once per add
  std::vector<std::string> recorded_;   // GUARDED_BY(mutex_): what the record on disk lists
  bool warned_ = false;              // GUARDED_BY(mutex_): a failed write is told once
};

// Puts back each older GIF that a conversion of an earlier version moved aside in folder as
// ".<name>.<task id>.kept" and that was left there when its program died: under its name when
// that is free (logged at INFO), else it stays and a WARNING says where.
void put_back_kept_files(const std::string& folder);

}  // namespace kalvoro
