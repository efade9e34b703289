#include "service/file_routes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "http/file_reply.h"
#include "http/url_text.h"
#include "platform/ascii.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/opened_file.h"
#include "service/messages.h"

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

}  // namespace

std::string download_url_for(const std::string& file_name) {
  return "/download/" + percent_encode(file_name, "-._~");
}

HttpReply download_gif(const FileRouteContext& context, const HttpRequest& req) {
  const std::string& name = req.path_params.at(0);
  std::shared_ptr<OpenedFile> file;
  std::filesystem::path path;
  if (is_bare_file_name(name)) {
    std::error_code ignored;
    path = std::filesystem::absolute(
        std::filesystem::path(context.config.output_folder) / utf8_path(name), ignored);
    // Not through a link: one planted in the folder must not lead a download, or its removal,
    // outside it.
    if (!path.empty()) file = open_regular_file(path, /*refuse_link=*/true, ignored);
  }
  if (!file) return service_error_reply(404, ServiceError::FileNotFoundOrDeleted);
  HttpReply reply;
  reply.status = 200;
  reply.headers.set("Content-Type", "image/gif");
  reply.headers.set("Content-Disposition", content_disposition_for(name));
  reply.chunked = std::make_shared<FileChunks>(std::move(file));
  // Only a download that went out whole has taken the GIF; after a cut-off one (or a HEAD) it
  // stays for another try.
  if (!context.config.is_desktop_app.load() && !req.is_head()) {
    reply.on_body_end = [path](bool completed) {
      if (completed) remove_sent_file(path);
    };
  }
  return reply;
}

HttpReply load_video(const HttpRequest& req) {
  // A relative path is taken against the current directory for both the test and the reply,
  // so that what was found is what is sent.
  std::optional<std::string> path = first_query_value(req.query(), "path");
  // Only a file, links followed: a device or a pipe would never end, and a folder is no video.
  if (!path || entry_kind(*path) != EntryKind::RegularFile) {
    return service_error_reply(404, ServiceError::FileNotFound);
  }
  if (!ends_with_ignoring_case(*path, ".mp4")) {
    return service_error_reply(400, ServiceError::NotMp4);
  }
  try {
    return stored_file_reply(req, utf8_path(*path), "video/mp4");
  } catch (...) {
    Failure failure = current_failure();
    app_logger().error("Error sending file " + log_value(*path) + ": " +
                           log_value(failure.description),
                       failure);
    return service_error_reply(500, ServiceError::CannotSendFile);
  }
}

HttpReply get_task_result(const FileRouteContext& context, const HttpRequest& req) {
  std::optional<ordered_json> record = context.tasks_db.copy_one(req.path_params.at(0));
  if (record && record->is_object()) {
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
  return service_error_reply(404, ServiceError::ResultNotFound);
}

}  // namespace kalvoro
