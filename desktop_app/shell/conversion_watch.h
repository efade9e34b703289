#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/toolkit.h"

namespace kalvoro {

// A byte count as a notification shows it: "512 バイト", "2.0 KB", "1.5 MB" (KB and MB from
// 1 KiB and 1 MiB on, one decimal).
std::string size_text(std::uintmax_t bytes);

// What the desktop is told of a conversion that has ended with the record record, or nothing
// for one the user cancelled (or a record without a final state); gif is its output_path made
// absolute, size the GIF's when known.
std::optional<ConversionNotice> notice_for(const nlohmann::ordered_json& record,
                                           const std::string& gif,
                                           std::optional<std::uintmax_t> size);

// Follows the conversions of this run for the desktop: keeps it awake while any is unfinished
// (waiting or running) and tells it of each one that ends.
class ConversionWatch {
 public:
  explicit ConversionWatch(Toolkit& toolkit);

  // The task table's observer (see TaskTable::observe): any thread, no lock of the table held.
  void record_changed(const std::string& task_id, const nlohmann::ordered_json& record);

 private:
  Toolkit& toolkit_;
  std::mutex mutex_;
  std::set<std::string> unfinished_;  // GUARDED_BY(mutex_)
  // GUARDED_BY(mutex_): a task never leaves a final state, so news of it as unfinished that
  // comes late is old news.
  std::set<std::string> finished_;
};

}  // namespace kalvoro
