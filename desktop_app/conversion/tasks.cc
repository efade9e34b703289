/*
 * Keeps task records in a vector, with a hash index from id to position, both guarded by one
 * shared mutex. Writers change the two under an exclusive lock, and readers copy out under a
 * shared one. Inserting and finishing hand the record to the observer after unlocking, while
 * merging tells it nothing.
 */
#include "conversion/tasks.h"

namespace kalvoro {

bool is_unfinished(const ordered_json& record) {
  // A record that is no object counts as unfinished too, so finish has to test for an object
  // itself before it writes members.
  if (!record.is_object()) return true;
  auto state = record.find("state");
  return state == record.end() || (*state != STATE_SUCCESS && *state != STATE_FAILURE);
}

ordered_json& TaskTable::record_for(const std::string& task_id) {
  // A new id gets the position its entry is about to take: with two entries stored, the third id
  // maps to 2. Entries are not erased or reordered, so stored positions stay valid.
  auto [it, inserted] = index_.try_emplace(task_id, entries_.size());
  if (inserted) entries_.emplace_back(task_id, ordered_json::object());
  // The reference lasts only until the next new id, because appending can move the vector's
  // storage.
  return entries_[it->second].second;
}

void TaskTable::observe(Observer observer) { observer_ = std::move(observer); }

void TaskTable::tell(const std::string& task_id, const ordered_json& record) const {
  // Runs without the lock, so the observer may call back into the table.
  if (observer_) observer_(task_id, record);
}

void TaskTable::insert(const std::string& task_id, const std::string& output_path) {
  ordered_json record = {{"state", STATE_PENDING}, {"output_path", output_path}};
  {
    std::lock_guard lock(mutex_);
    record_for(task_id) = record;
  }
  tell(task_id, record);
}

bool TaskTable::finish(const std::string& task_id, const char* state, const char* key,
                       const std::string& value) {
  ordered_json copy;
  {
    std::lock_guard lock(mutex_);
    auto it = index_.find(task_id);
    if (it == index_.end()) return false;
    ordered_json& record = entries_[it->second].second;
    // Test and write happen under one exclusive lock, so of two threads finishing the same task
    // only one gets past here and the other returns false.
    if (!record.is_object() || !is_unfinished(record)) return false;
    record["state"] = state;
    record[key] = value;
    // Copied while still locked, because another thread may change or move the entry once the lock
    // is gone. Without an observer the copy is spared.
    if (observer_) copy = record;
  }
  tell(task_id, copy);
  return true;
}

bool TaskTable::finish_with_success(const std::string& task_id, const std::string& output_path) {
  return finish(task_id, STATE_SUCCESS, "output_path", output_path);
}

bool TaskTable::finish_with_failure(const std::string& task_id, const std::string& error) {
  return finish(task_id, STATE_FAILURE, "error", error);
}

std::optional<ordered_json> TaskTable::copy_one(const std::string& task_id) const {
  std::shared_lock lock(mutex_);
  auto it = index_.find(task_id);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].second;
}

bool TaskTable::any_unfinished() const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, record] : entries_) {
    if (is_unfinished(record)) return true;
  }
  return false;
}

ordered_json TaskTable::copy_all() const {
  std::shared_lock lock(mutex_);
  ordered_json all = ordered_json::object();
  // Ids are unique here, so append to the object's storage instead of its linear key lookup.
  auto& members = static_cast<ordered_json::object_t::Container&>(
      all.get_ref<ordered_json::object_t&>());
  members.reserve(entries_.size());
  for (const auto& [id, record] : entries_) members.emplace_back(id, record);
  return all;
}

std::vector<ordered_json> TaskTable::newest_records(std::size_t limit) const {
  std::vector<ordered_json> newest;
  std::shared_lock lock(mutex_);
  // The limit counts records kept, so one skipped for not being an object does not use up a place.
  for (auto it = entries_.rbegin(); it != entries_.rend() && newest.size() < limit; ++it) {
    const ordered_json& record = it->second;
    if (!record.is_object()) continue;
    ordered_json entry = {{"task_id", it->first},
                          {"state", record.value("state", ordered_json())},
                          {"output_path", record.value("output_path", ordered_json())}};
    if (entry["state"] == STATE_FAILURE) entry["error"] = record.value("error", ordered_json());
    newest.push_back(std::move(entry));
  }
  return newest;
}

void TaskTable::merge(const ordered_json& tasks) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : tasks.get_ref<const ordered_json::object_t&>()) {
    record_for(id) = record;
  }
}

void TaskTable::merge(ordered_json&& tasks) {
  std::lock_guard lock(mutex_);
  // Sized as if every id were new, so neither container has to grow during the loop.
  entries_.reserve(entries_.size() + tasks.size());
  index_.reserve(index_.size() + tasks.size());
  for (auto& [id, record] : tasks.get_ref<ordered_json::object_t&>()) {
    record_for(id) = std::move(record);
  }
}

}  // namespace kalvoro
