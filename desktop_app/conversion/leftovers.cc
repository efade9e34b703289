#include "conversion/leftovers.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/file_status.h"
#include "platform/json_forms.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "platform/private_files.h"
#include "platform/process_identity.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// One spelling per entry, whatever the current directory of the process that reads it.
std::string absolute_text(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(utf8_path(path), error);
  return utf8_text((error ? utf8_path(path) : absolute).lexically_normal());
}

// What a record lists of paths: each once, and none inside a folder it lists too (that folder
// goes with all in it).
std::vector<std::string> record_list(const std::vector<std::string>& paths) {
  constexpr char SEPARATOR = static_cast<char>(fs::path::preferred_separator);
  std::vector<std::string> listed;
  for (const std::string& path : paths) {
    const bool inside = std::any_of(paths.begin(), paths.end(), [&](const std::string& folder) {
      return path.size() > folder.size() && path.starts_with(folder) &&
             path[folder.size()] == SEPARATOR;
    });
    if (!inside && std::find(listed.begin(), listed.end(), path) == listed.end()) {
      listed.push_back(path);
    }
  }
  return listed;
}

// The process id a record's name gives ("<digits>.json"), or 0 for any other name.
long record_owner(const fs::path& record) {
  const std::string name = record.filename().string();
  if (!name.ends_with(".json")) return 0;
  const char* end = name.data() + name.size() - 5;
  long owner = 0;
  const auto [stop, error] = std::from_chars(name.data(), end, owner);
  return error == std::errc() && stop == end && owner > 0 ? owner : 0;
}

void remove_left_entry(const std::string& path) {
  // Only absolute paths are ever recorded; anything else would be read against this process's
  // folder, not the one it was written in.
  if (!utf8_path(path).is_absolute()) return;
  std::error_code error;
  const std::uintmax_t removed = fs::remove_all(utf8_path(path), error);
  if (error) {
    app_logger().warning("Could not remove " + log_value(path) + ", left by an earlier run: " +
                         error.message());
  } else if (removed > 0) {
    app_logger().info("Removed " + log_value(path) + ", left by an earlier run.");
  }
}

// Clears the record of a process that runs no more.
void clear_record(const fs::path& record) {
  const JsonFileRead read = read_json_object_file(record);
  if (read.status == JsonFileRead::Status::Unusable) {
    app_logger().warning("The record " + log_value(utf8_text(record)) +
                         " of an earlier run is unusable (" +
                         read.problem + "); what it lists stays.");
  } else if (read.status == JsonFileRead::Status::Object) {
    const auto paths = read.value.find("paths");
    if (paths != read.value.end() && paths->is_array()) {
      for (const ordered_json& path : *paths) {
        if (path.is_string()) remove_left_entry(path.get<std::string>());
      }
    }
  }
  std::error_code ignored;
  fs::remove(record, ignored);
  remove_stale_temporary_files(record);
}

void clear_records_of_ended_processes(const fs::path& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const long owner = record_owner(entry.path());
    if (owner == 0) continue;
    const JsonFileRead read = read_json_object_file(entry.path());
    const std::string identity =
        read.status == JsonFileRead::Status::Object && read.value.value("process", ordered_json())
                                                           .is_string()
            ? read.value["process"].get<std::string>()
            : "";
    // A record under this process's own id is from an earlier process that had the id.
    if (owner != this_process_id() && process_runs(owner, identity)) continue;
    clear_record(entry.path());
  }
}

// "<name>" for ".<name>.<task id>.kept", the task id a canonical UUID; "" for any other name.
std::string kept_file_original(const std::string& name) {
  constexpr std::size_t ID = 36;
  constexpr std::string_view END = ".kept";
  if (name.size() < 1 + 1 + 1 + ID + END.size() || name.front() != '.' || !name.ends_with(END)) {
    return "";
  }
  const std::size_t id_at = name.size() - END.size() - ID;
  if (name[id_at - 1] != '.') return "";
  for (std::size_t i = 0; i < ID; ++i) {
    const char c = name[id_at + i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return name.substr(1, id_at - 2);
}

}  // namespace

void Leftovers::keep_record_in(const fs::path& folder) {
  const PrivateFolder made = make_private_folder(folder);
  if (!made.error.empty()) {
    app_logger().warning("Could not make " + log_value(utf8_text(folder)) +
                         "; what this run leaves behind if it dies is not recorded: " +
                         made.error);
    return;
  }
  clear_records_of_ended_processes(folder);
  change([&](std::vector<std::string>&) {
    record_ = folder / (std::to_string(this_process_id()) + ".json");
  });
}

void Leftovers::add(const std::string& path) {
  const std::string listed = absolute_text(path);
  change([&](std::vector<std::string>& paths) { paths.push_back(listed); });
}

void Leftovers::forget(const std::string& path) {
  const std::string listed = absolute_text(path);
  change([&](std::vector<std::string>& paths) {
    // The last one added goes, so the record keeps its order.
    const auto found = std::find(paths.rbegin(), paths.rend(), listed);
    if (found != paths.rend()) paths.erase(std::next(found).base());
  });
}

void Leftovers::change(const std::function<void(std::vector<std::string>&)>& edit) {
  std::string warning;
  {
    std::lock_guard lock(mutex_);
    edit(paths_);
    const std::vector<std::string> listed = record_list(paths_);
    // Each rewrite is flushed to disk, so that a power cut leaves a record as well: the files
    // inside a listed folder and a second claim on one path change nothing on disk.
    if (record_.empty() || listed == recorded_) return;
    try {
      if (listed.empty()) {
        fs::remove(record_);
      } else {
        const ordered_json record = {
            {"pid", this_process_id()}, {"process", this_process_identity()}, {"paths", listed}};
        write_file_atomically(record_,
                              record.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      }
      recorded_ = listed;
    } catch (const std::exception& e) {
      if (!warned_) {
        warning = "Could not record what this run may leave behind in " +
                  log_value(utf8_text(record_)) + ": " + log_value(e.what());
      }
      warned_ = true;
    }
  }
  if (!warning.empty()) app_logger().warning(warning);
}

void put_back_kept_files(const std::string& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(utf8_path(folder), error)) {
    const std::string kept_name = utf8_text(entry.path().filename());
    const std::string name = kept_file_original(kept_name);
    if (name.empty()) continue;
    const std::string kept = join_path(folder, kept_name);
    const std::string original = join_path(folder, name);
    const std::error_code refused = rename_without_replacing(entry.path(), utf8_path(original));
    if (!refused) {
      app_logger().info("Put " + log_value(original) + " back from " + log_value(kept) +
                        ", left by an earlier run.");
    } else {
      app_logger().warning("Could not put " + log_value(original) + " back from " +
                           log_value(kept) + " (left by an earlier run): " + refused.message());
    }
  }
}

}  // namespace kalvoro
