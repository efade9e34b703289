#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoro {

using ordered_json = nlohmann::ordered_json;

constexpr const char* STATE_PENDING = "PENDING";
constexpr const char* STATE_SUCCESS = "SUCCESS";
constexpr const char* STATE_FAILURE = "FAILURE";

// True when a record's `state` is neither "SUCCESS" nor "FAILURE" (a missing state included).
bool is_unfinished(const ordered_json& record);

// The task table `tasks_db`: task id -> record, in order of first insertion, never shrinking.
// Every operation holds the one lock for the map operation only; callers get copies. Readers
// share the lock, so many pollers never queue behind each other.
class TaskTable {
 public:
  // Told of each change that insert and the finishes make: the task id and a copy of the record
  // as it now stands, on the changing thread, after the lock is released.
  using Observer = std::function<void(const std::string& task_id, const ordered_json& record)>;

  // Sets the one observer; called before any other thread uses the table.
  void observe(Observer observer);
  // Stores {"state": "PENDING", "output_path": output_path} under a new task id.
  void insert(const std::string& task_id, const std::string& output_path);
  // Sets `state` "SUCCESS" and `output_path` together, only while the record is unfinished
  // (the first final state wins); true when it did. An unknown id is left alone.
  bool finish_with_success(const std::string& task_id, const std::string& output_path);
  // Sets `state` "FAILURE" and `error` together, likewise.
  bool finish_with_failure(const std::string& task_id, const std::string& error);
  // A copy of the record, or nothing when the id is not in the table.
  std::optional<ordered_json> copy_one(const std::string& task_id) const;
  bool any_unfinished() const;
  // A copy of the whole table as a JSON object, in table order.
  ordered_json copy_all() const;
  // The newest records first (the reverse of the table's order), at most limit of them, those
  // that are no objects left out; each as {"task_id", "state", "output_path", and for a failure
  // "error"} from the record (null where it lacks one).
  std::vector<ordered_json> newest_records(std::size_t limit) const;
  // Puts each member of `tasks` (a JSON object) in, in its order; a known id's record is
  // replaced whole and keeps its place.
  void merge(const ordered_json& tasks);
  // The same, taking the records over.
  void merge(ordered_json&& tasks);

 private:
  ordered_json& record_for(const std::string& task_id);  // EXCLUSIVE_LOCKS_REQUIRED(mutex_)
  // Sets `state` and key to value together while the record is unfinished; true when it did.
  bool finish(const std::string& task_id, const char* state, const char* key,
              const std::string& value);
  void tell(const std::string& task_id, const ordered_json& record) const;

  Observer observer_;  // set before the table is shared, then only read

  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::string, ordered_json>> entries_;  // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::size_t> index_;          // GUARDED_BY(mutex_)
};

}  // namespace kalvoro
