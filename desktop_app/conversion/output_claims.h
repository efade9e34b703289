#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kalvoro {

// The GIF paths that unfinished tasks will write. A request claims its path before its task
// exists; the conversion queue releases it when the task has ended.
class OutputClaims {
 public:
  // Claims the path for file_name in the existing folder dir. Without overwrite the name is made
  // unique: "<stem> (2)<extension>", "(3)" and so on, the first that names neither an entry on
  // disk nor a claimed path. With overwrite the name stays as it is and an existing file will be
  // replaced, but never one that is claimed: then nothing is claimed and nothing is given. The
  // path given is dir joined with the name as the caller spells dir.
  std::optional<std::string> claim(const std::string& dir, const std::string& file_name,
                                   bool overwrite);
  // Ends the claim of a path that claim() gave.
  void release(const std::string& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> claimed_;  // GUARDED_BY(mutex_): absolute, normalised
};

}  // namespace kalvoro
