#include "service/routes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "conversion/request_values.h"
#include "http/file_reply.h"
#include "http/json_reply.h"
#include "http/url_text.h"
#include "platform/ascii.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/folder_opener.h"
#include "platform/log.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"
#include "service/app.h"

namespace kalvoro {
namespace {

// Each chunk of a download is one read; large enough that chunk framing costs nothing.
constexpr std::size_t DOWNLOAD_PIECE_BYTES = 256 * 1024;

// A name that can only mean an entry directly inside one folder, on any platform.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Characters that may stand in an unquoted header parameter and that no browser decodes
// ("%" is left out: some browsers read it as an escape).
bool is_plain_name_char(char c) {
  return is_ascii_alnum(c) || std::string_view("!#$&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "attachment; filename=<name>" for a plain ASCII name, else a quoted ASCII stand-in (each
// character that cannot stand in quotes as "_") with the exact UTF-8 name in filename*.
// Either way no CR, LF or unescaped quote can reach the header.
std::string content_disposition_for(const std::string& name) {
  bool plain = true;
  for (char c : name) {
    if (!is_plain_name_char(c)) plain = false;
  }
  if (plain) return "attachment; filename=" + name;
  std::string fallback;
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0xC0) {
      // One stand-in per UTF-8 character, not per byte.
      ++i;
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
      fallback += '_';
      continue;
    }
    bool quotable = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
    fallback += quotable ? static_cast<char>(c) : '_';
    ++i;
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" +
         percent_encode(name, "!#$&+-.^_`|~");
}

void remove_sent_file(const std::filesystem::path& path) noexcept {
  try {
    if (!entry_stands(path)) return;
    std::filesystem::remove(path);
  } catch (...) {
    Failure failure = current_failure();
    try {
      app_logger().error("Failed to delete temporary file: " + log_value(failure.description),
                         failure);
    } catch (...) {
      // Nothing is left to tell; this runs while the server tears the reply down.
    }
  }
}

// A GIF read piece by piece as the download goes out.
class FileChunks : public ChunkSource {
 public:
  explicit FileChunks(std::shared_ptr<OpenedFile> file) : file_(std::move(file)) {}
  std::optional<std::string_view> next_piece() override {
    std::optional<std::string_view> piece = file_->read_at(offset_, DOWNLOAD_PIECE_BYTES);
    if (piece) offset_ += piece->size();
    return piece;
  }

 private:
  std::shared_ptr<OpenedFile> file_;
  std::uint64_t offset_ = 0;
};

// The record of a task when it describes one; records that are not objects only come from a
// hand-edited history.
std::optional<ordered_json> task_record(App& app, const std::string& task_id) {
  std::optional<ordered_json> record = app.tasks_db.copy_one(task_id);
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

}  // namespace

std::string status_url_for(const std::string& task_id) { return "/status/" + task_id; }

std::string download_url_for(const std::string& file_name) {
  return "/download/" + percent_encode(file_name, "-._~");
}

namespace {

// The status reply of a task that is in the table: its record, for an unfinished task its
// progress, the mode, and in web mode the download of a finished GIF.
ordered_json status_reply(App& app, ordered_json record, const std::string& task_id) {
  ordered_json reply = std::move(record);
  if (is_unfinished(reply)) {
    // A task that waits for its turn has done nothing yet.
    const TaskProgress progress = app.conversions.progress(task_id).value_or(TaskProgress{});
    reply["progress"] = progress.fraction;
    reply["eta_seconds"] = progress.eta_seconds ? ordered_json(*progress.eta_seconds) : ordered_json();
  }
  const bool desktop = app.config.is_desktop_app.load();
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

HttpReply current_status(App& app, const std::string& task_id) {
  std::optional<ordered_json> record = task_record(app, task_id);
  if (!record) return json_reply(404, ordered_json{{"state", "NOT_FOUND"}});
  return json_reply(200, status_reply(app, std::move(*record), task_id));
}

// The longest a status request may wait for a change.
constexpr std::chrono::milliseconds LONGEST_WAIT{30000};

}  // namespace

HttpReply get_task_status(App& app, const HttpRequest& req) {
  const std::string& task_id = req.path_params.at(0);
  std::optional<std::chrono::milliseconds> wait;
  if (std::optional<std::string> text = first_query_value(req.query(), "wait")) {
    std::optional<std::string> whole = to_integer(ordered_json(*text));
    if (!whole || whole->front() == '-') return error_reply(400, "Invalid parameter type");
    wait = whole->size() > 5 ? LONGEST_WAIT
                             : std::min(LONGEST_WAIT, std::chrono::milliseconds(std::stol(*whole)));
  }
  std::optional<ordered_json> record = task_record(app, task_id);
  if (!record) return json_reply(404, ordered_json{{"state", "NOT_FOUND"}});
  ordered_json reply = status_reply(app, std::move(*record), task_id);
  if (!wait || wait->count() == 0 || !is_unfinished(reply)) return json_reply(200, reply);

  // A long poll: answered at the next change of the record or the progress, or after the wait,
  // without a thread waiting meanwhile.
  HttpReply later_reply;
  later_reply.deferred = [&app, task_id, wait = *wait,
                          seen = reply](std::shared_ptr<ReplyLater> later) {
    const TaskEvents::Token token = app.task_events.subscribe_once(
        task_id, [&app, later, task_id] { later->send(current_status(app, task_id)); });
    later->after(wait, [&app, later, task_id, token] {
      app.task_events.unsubscribe(token);
      later->send(current_status(app, task_id));
    });
    // A change between the first look and the subscription would otherwise be missed.
    std::optional<ordered_json> record = task_record(app, task_id);
    if (!record || status_reply(app, std::move(*record), task_id) != seen) {
      app.task_events.unsubscribe(token);
      later->send(current_status(app, task_id));
    }
  };
  return later_reply;
}

namespace {

HttpReply cancel_reply(App& app, const std::string& task_id,
                       ConversionQueue::CancelOutcome outcome) {
  switch (outcome) {
    case ConversionQueue::CancelOutcome::Unknown:
      if (!task_record(app, task_id)) return json_reply(404, ordered_json{{"state", "NOT_FOUND"}});
      [[fallthrough]];
    case ConversionQueue::CancelOutcome::AlreadyFinished:
      return error_reply(409, "Task already finished");
    case ConversionQueue::CancelOutcome::Cancelled:
      break;
  }
  return current_status(app, task_id);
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

HttpReply cancel_task(App& app, const HttpRequest& req) {
  const std::string task_id = req.path_params.at(0);
  auto answer = std::make_shared<CancelAnswer>();
  app.conversions.cancel(task_id, [&app, task_id, answer](ConversionQueue::CancelOutcome outcome) {
    try {
      answer->give(cancel_reply(app, task_id, outcome));
    } catch (...) {
      app_logger().error("Could not answer the cancel of task " + log_value(task_id),
                         current_failure());
      answer->give(error_reply(500, "Could not cancel the task. See logs for details."));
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

HttpReply list_tasks(App& app, const HttpRequest& req) {
  constexpr std::size_t DEFAULT_LIMIT = 50;
  constexpr std::size_t LARGEST_LIMIT = 500;
  std::size_t limit = DEFAULT_LIMIT;
  if (std::optional<std::string> text = first_query_value(req.query(), "limit")) {
    std::optional<std::string> whole = to_integer(ordered_json(*text));
    if (!whole || whole->front() == '-' || whole->size() > 3 || std::stoul(*whole) == 0 ||
        std::stoul(*whole) > LARGEST_LIMIT) {
      return error_reply(400, "Invalid parameter type");
    }
    limit = std::stoul(*whole);
  }
  ordered_json tasks = ordered_json::array();
  // The table's lock is held only for the copy; the files are looked at after.
  for (ordered_json& entry : app.tasks_db.newest_records(limit)) {
    const ordered_json& output_path = entry["output_path"];
    const bool exists = output_path.is_string() &&
                        entry_kind(output_path.get<std::string>()) == EntryKind::RegularFile;
    entry["exists"] = exists;
    if (exists) add_file_facts(utf8_path(output_path.get<std::string>()), entry);
    tasks.push_back(std::move(entry));
  }
  return json_reply(200, ordered_json{{"tasks", std::move(tasks)}});
}

HttpReply working_folder(App& app, const HttpRequest&) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) throw std::filesystem::filesystem_error("cannot tell the working folder", error);
  const std::filesystem::path outputs =
      std::filesystem::absolute(utf8_path(app.config.output_folder), error).lexically_normal();
  const auto text = [](const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
  };
  return json_reply(200, ordered_json{{"cwd", text(cwd)}, {"output_folder", text(outputs)}});
}

HttpReply download_gif(App& app, const HttpRequest& req) {
  const std::string& name = req.path_params.at(0);
  std::shared_ptr<OpenedFile> file;
  std::filesystem::path path;
  if (is_bare_file_name(name)) {
    std::error_code ignored;
    path = std::filesystem::absolute(std::filesystem::path(app.config.output_folder) / utf8_path(name),
                                     ignored);
    // Not through a link: one planted in the folder must not lead a download, or its removal,
    // outside it.
    if (!path.empty()) file = open_regular_file(path, /*refuse_link=*/true, ignored);
  }
  if (!file) return error_reply(404, "File not found or already deleted.");
  HttpReply reply;
  reply.status = 200;
  reply.headers.set("Content-Type", "image/gif");
  reply.headers.set("Content-Disposition", content_disposition_for(name));
  reply.chunked = std::make_shared<FileChunks>(std::move(file));
  // Only a download that went out whole has taken the GIF; after a cut-off one (or a HEAD) it
  // stays for another try.
  if (!app.config.is_desktop_app.load() && !req.is_head()) {
    reply.on_body_end = [path](bool completed) {
      if (completed) remove_sent_file(path);
    };
  }
  return reply;
}

HttpReply load_video(App& /*app*/, const HttpRequest& req) {
  // A relative path is taken against the current directory for both the test and the reply,
  // so that what was found is what is sent.
  std::optional<std::string> path = first_query_value(req.query(), "path");
  // Only a file, links followed: a device or a pipe would never end, and a folder is no video.
  if (!path || entry_kind(*path) != EntryKind::RegularFile) return error_reply(404, "File not found");
  if (!ends_with_ignoring_case(*path, ".mp4")) {
    return error_reply(400, "Invalid file type. Only MP4 is supported.");
  }
  try {
    return stored_file_reply(req, utf8_path(*path), "video/mp4");
  } catch (...) {
    Failure failure = current_failure();
    app_logger().error("Error sending file " + log_value(*path) + ": " +
                           log_value(failure.description),
                       failure);
    return error_reply(500, "Could not send file. See logs for details.");
  }
}

HttpReply open_folder_route(App& app, const HttpRequest& req) {
  if (!app.config.is_desktop_app.load()) {
    return error_reply(403, "This feature is only available in the desktop app.");
  }
  HttpReply refusal;
  std::optional<ordered_json> body = read_json_body(req, &refusal);
  if (!body) return refusal;
  // Only an object holding a text path describes a file; anything else is an invalid path.
  const ordered_json* path_value = nullptr;
  if (body->is_object()) {
    auto it = body->find("path");
    if (it != body->end()) path_value = &*it;
  }
  if (path_value == nullptr || is_false_like(*path_value) || !path_value->is_string() ||
      !entry_exists(path_value->get<std::string>())) {
    return error_reply(400, "Invalid path");
  }
  std::string folder = parent_path(path_value->get<std::string>());
  // A bare file name lies in the current directory; the opener gets that rather than "".
  if (folder.empty()) folder = ".";
  if (entry_kind(folder) != EntryKind::Directory) return error_reply(404, "Folder not found");
  // Absolute, so that the opener can only take it for a folder, never for an address.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(utf8_path(folder), error);
  if (error) return error_reply(404, "Folder not found");
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  const std::u8string absolute_text = normal.u8string();
  folder.assign(absolute_text.begin(), absolute_text.end());
  if (std::optional<Failure> failure = open_folder_in_file_browser(folder)) {
    app_logger().error("Failed to open folder '" + log_value(folder) + "': " +
                           log_value(failure->description),
                       *failure);
    return error_reply(500, "Could not open folder. See logs for details.");
  }
  return json_reply(200, ordered_json{{"status", "success"}});
}

HttpReply get_task_result(App& app, const HttpRequest& req) {
  std::optional<ordered_json> record = task_record(app, req.path_params.at(0));
  if (record) {
    auto state = record->find("state");
    auto output_path = record->find("output_path");
    if (state != record->end() && *state == STATE_SUCCESS && output_path != record->end() &&
        output_path->is_string()) {
      std::error_code error;
      std::shared_ptr<OpenedFile> file =
          open_regular_file(utf8_path(output_path->get<std::string>()), false, error);
      // Gone or unreadable since it was written: no result to show.
      if (file) return file_reply(req, std::move(file), "image/gif");
    }
  }
  return error_reply(404, "Result not found");
}

}  // namespace kalvoro
