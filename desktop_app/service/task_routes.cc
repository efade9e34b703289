#include "service/task_routes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "conversion/request_values.h"
#include "http/json_reply.h"
#include "http/url_text.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/path_rules.h"
#include "service/file_routes.h"
#include "service/messages.h"

namespace kalvoro {
namespace {

// The record of a task when it describes one; records that are not objects only come from a
// hand-edited history.
std::optional<ordered_json> task_record(const TaskTable& tasks_db, const std::string& task_id) {
  std::optional<ordered_json> record = tasks_db.copy_one(task_id);
  if (!record || !record->is_object() || record->empty()) return std::nullopt;
  return record;
}

// The GIF's size in bytes and its last change in whole seconds since the epoch, for the list to
// say what and when each entry is; a fact that cannot be read is left out.
void add_file_facts(const std::filesystem::path& gif, ordered_json& entry) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(gif, error);
  if (!error) entry["size"] = size;
  const std::filesystem::file_time_type changed = std::filesystem::last_write_time(gif, error);
  if (!error) {
    entry["modified"] = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::file_clock::to_sys(changed).time_since_epoch())
                            .count();
  }
}

HttpReply not_found() { return json_reply(404, ordered_json{{"state", "NOT_FOUND"}}); }

// The status reply of a task that is in the table: its record, for an unfinished task its
// progress, the mode, and in web mode the download of a finished GIF.
ordered_json status_reply(const TaskRouteContext& context, ordered_json record,
                          const std::string& task_id) {
  ordered_json reply = std::move(record);
  if (is_unfinished(reply)) {
    // A task that waits for its turn has done nothing yet.
    const TaskProgress progress =
        context.conversions.progress(task_id).value_or(TaskProgress{});
    reply["progress"] = progress.fraction;
    reply["eta_seconds"] =
        progress.eta_seconds ? ordered_json(*progress.eta_seconds) : ordered_json();
  }
  const bool desktop = context.config.is_desktop_app.load();
  reply["is_desktop_app"] = desktop;
  if (!desktop) {
    auto state = reply.find("state");
    auto output_path = reply.find("output_path");
    if (state != reply.end() && *state == STATE_SUCCESS && output_path != reply.end() &&
        output_path->is_string()) {
      reply["download_url"] = download_url_for(base_name(output_path->get<std::string>()));
    }
  }
  return reply;
}

// What a long poll waits to see change: the reply without the time left, which is read off the
// clock and so differs at every look.
ordered_json watched_part(ordered_json reply) {
  reply.erase("eta_seconds");
  return reply;
}

HttpReply current_status(const TaskRouteContext& context, const std::string& task_id) {
  std::optional<ordered_json> record = task_record(context.tasks_db, task_id);
  if (!record) return not_found();
  return json_reply(200, status_reply(context, std::move(*record), task_id));
}

}  // namespace

std::string status_url_for(const std::string& task_id) { return "/status/" + task_id; }

HttpReply get_task_status(const TaskRouteContext& context, const HttpRequest& req) {
  const std::string& task_id = req.path_params.at(0);
  std::optional<std::chrono::milliseconds> wait;
  if (std::optional<std::string> text = first_query_value(req.query(), "wait")) {
    std::optional<WholeNumber> whole = to_integer(ordered_json(*text));
    if (!whole || whole->value < 0) {
      return service_error_reply(400, ServiceError::InvalidParameterType);
    }
    wait = std::min(LONGEST_STATUS_WAIT, std::chrono::milliseconds(whole->value));
  }
  std::optional<ordered_json> record = task_record(context.tasks_db, task_id);
  if (!record) return not_found();
  ordered_json reply = status_reply(context, std::move(*record), task_id);
  if (!wait || wait->count() == 0 || !is_unfinished(reply)) return json_reply(200, reply);

  // A long poll: answered at the next change of the record or the progress, or after the wait,
  // without a thread waiting meanwhile.
  HttpReply later_reply;
  later_reply.deferred = [context, task_id, wait = *wait, seen = watched_part(std::move(reply))](
                            std::shared_ptr<ReplyLater> later) {
    const TaskEvents::Token token = context.task_events.subscribe_once(
        task_id, [context, later, task_id] { later->send(current_status(context, task_id)); });
    later->after(wait, [context, later, task_id, token] {
      context.task_events.unsubscribe(token);
      later->send(current_status(context, task_id));
    });
    // A change between the first look and the subscription would otherwise be missed.
    std::optional<ordered_json> record = task_record(context.tasks_db, task_id);
    if (!record || watched_part(status_reply(context, std::move(*record), task_id)) != seen) {
      context.task_events.unsubscribe(token);
      later->send(current_status(context, task_id));
    }
  };
  return later_reply;
}

namespace {

HttpReply cancel_reply(const TaskRouteContext& context, const std::string& task_id,
                       ConversionQueue::CancelOutcome outcome) {
  switch (outcome) {
    // The queue looks in the table for a task it does not hold: Unknown means no record.
    case ConversionQueue::CancelOutcome::Unknown: return not_found();
    case ConversionQueue::CancelOutcome::AlreadyFinished:
      return service_error_reply(409, ServiceError::TaskAlreadyFinished);
    case ConversionQueue::CancelOutcome::Cancelled:
      break;
  }
  return current_status(context, task_id);
}

// A cancel's reply, which the queue may give before the route has returned (the task waited or
// had ended) or later, from the worker's thread once it has wound down; whichever of the reply
// and the slot to send it through comes second sends it.
class CancelAnswer {
 public:
  void give(HttpReply reply) {
    std::shared_ptr<ReplyLater> slot;
    {
      std::lock_guard lock(mutex_);
      if (!slot_) {
        reply_ = std::move(reply);
        return;
      }
      slot = slot_;
    }
    slot->send(std::move(reply));
  }
  // The reply when it was given already.
  std::optional<HttpReply> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(reply_, std::nullopt);
  }
  void send_through(std::shared_ptr<ReplyLater> slot) {
    std::optional<HttpReply> reply;
    {
      std::lock_guard lock(mutex_);
      slot_ = slot;
      reply = std::exchange(reply_, std::nullopt);
    }
    if (reply) slot->send(std::move(*reply));
  }

 private:
  std::mutex mutex_;
  std::optional<HttpReply> reply_;     // GUARDED_BY(mutex_)
  std::shared_ptr<ReplyLater> slot_;  // GUARDED_BY(mutex_)
};

}  // namespace

HttpReply cancel_task(const TaskRouteContext& context, const HttpRequest& req) {
  const std::string task_id = req.path_params.at(0);
  auto answer = std::make_shared<CancelAnswer>();
  context.conversions.cancel(task_id, [context, task_id,
                                       answer](ConversionQueue::CancelOutcome outcome) {
    try {
      answer->give(cancel_reply(context, task_id, outcome));
    } catch (...) {
      app_logger().error("Could not answer the cancel of task " + log_value(task_id),
                         current_failure());
      answer->give(service_error_reply(500, ServiceError::CannotCancel));
    }
  });
  if (std::optional<HttpReply> now = answer->take()) return std::move(*now);
  // No thread waits meanwhile: the reply goes once the worker has wound down.
  HttpReply later;
  later.deferred = [answer](std::shared_ptr<ReplyLater> slot) {
    answer->send_through(std::move(slot));
  };
  return later;
}

HttpReply list_tasks(const TaskRouteContext& context, const HttpRequest& req) {
  constexpr long long DEFAULT_LIMIT = 50;
  constexpr long long LARGEST_LIMIT = 500;
  long long limit = DEFAULT_LIMIT;
  if (std::optional<std::string> text = first_query_value(req.query(), "limit")) {
    std::optional<WholeNumber> whole = to_integer(ordered_json(*text));
    if (!whole || whole->value < 1 || whole->value > LARGEST_LIMIT) {
      return service_error_reply(400, ServiceError::InvalidParameterType);
    }
    limit = whole->value;
  }
  ordered_json tasks = ordered_json::array();
  // The table's lock is held only for the copy; the files are looked at after.
  for (ordered_json& entry : context.tasks_db.newest_records(static_cast<std::size_t>(limit))) {
    const ordered_json& output_path = entry["output_path"];
    const bool exists = output_path.is_string() &&
                        entry_kind(output_path.get<std::string>()) == EntryKind::RegularFile;
    entry["exists"] = exists;
    if (exists) add_file_facts(utf8_path(output_path.get<std::string>()), entry);
    tasks.push_back(std::move(entry));
  }
  return json_reply(200, ordered_json{{"tasks", std::move(tasks)}});
}

}  // namespace kalvoro
