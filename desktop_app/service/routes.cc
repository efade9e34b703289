#include "service/routes.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/failure.h"
#include "platform/folder_opener.h"
#include "platform/path_rules.h"
#include "service/app.h"
#include "service/file_reply.h"
#include "service/request_values.h"
#include "service/text_case.h"
#include "shell/log.h"

namespace kalvoro {
namespace {

// Each chunk of a download is one read; large enough that chunk framing costs nothing.
constexpr std::size_t DOWNLOAD_PIECE_BYTES = 256 * 1024;

constexpr const char* HEX_DIGITS = "0123456789ABCDEF";

bool is_alnum_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Percent-encodes every byte of text that is not alphanumeric or one of keep.
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string encoded;
  encoded.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alnum_ascii(c) || keep.find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += HEX_DIGITS[c >> 4];
      encoded += HEX_DIGITS[c & 0xF];
    }
  }
  return encoded;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, %XX a byte, a stray "%" stays.
std::string form_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

// The first value of key in the raw query of target. Read here rather than from req.params
// because the framework drops everything before a second "=" inside a value.
std::optional<std::string> first_query_value(std::string_view target, std::string_view key) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Any kind of entry, links followed; a NUL would cut the path short in the system call.
bool entry_exists(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

bool is_regular_file_at(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

// A name that can only mean an entry directly inside one folder, on any platform.
bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Characters that may stand in an unquoted header parameter and that no browser decodes
// ("%" is left out: some browsers read it as an escape).
bool is_plain_name_char(unsigned char c) {
  return is_alnum_ascii(c) || std::string_view("!#$&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

// "attachment; filename=<name>" for a plain ASCII name, else a quoted ASCII stand-in (each
// character that cannot stand in quotes as "_") with the exact UTF-8 name in filename*.
// Either way no CR, LF or unescaped quote can reach the header.
std::string content_disposition_for(const std::string& name) {
  bool plain = true;
  for (char c : name) {
    if (!is_plain_name_char(static_cast<unsigned char>(c))) plain = false;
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
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing))) return;
    std::filesystem::remove(path);
  } catch (...) {
    Failure failure = current_failure();
    try {
      app_logger().error("Failed to delete temporary file: " + failure.description, failure);
    } catch (...) {
      // Nothing is left to tell; this runs while the framework tears the reply down.
    }
  }
}

}  // namespace

std::string status_url_for(const std::string& task_id) { return "/status/" + task_id; }

std::string download_url_for(const std::string& file_name) {
  return "/download/" + percent_encode(file_name, "-._~");
}

void get_task_status(App& app, const httplib::Request& req, httplib::Response& res) {
  disable_framework_ranges(req);
  std::optional<ordered_json> record = app.tasks_db.copy_one(req.matches[1].str());
  // Records that are not objects only come from a hand-edited history; they describe no task.
  if (!record || !record->is_object() || record->empty()) {
    reply_json(res, 404, ordered_json{{"state", "NOT_FOUND"}});
    return;
  }
  ordered_json reply = std::move(*record);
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
  reply_json(res, 200, reply);
}

void download_gif(App& app, const httplib::Request& req, httplib::Response& res) {
  disable_framework_ranges(req);
  const std::string name = req.matches[1].str();
  std::shared_ptr<ReplyFile> body;
  std::filesystem::path file;
  if (is_bare_file_name(name)) {
    std::error_code ignored;
    file = std::filesystem::absolute(std::filesystem::path(app.config.output_folder) / name,
                                     ignored);
    // Not through a link: one planted in the folder must not lead a download, or its removal,
    // outside it.
    if (!file.empty()) body = open_reply_file(file, /*refuse_link=*/true, ignored);
  }
  if (!body) {
    reply_error(res, 404, "File not found or already deleted.");
    return;
  }
  // A HEAD sends no body: the GIF has not been downloaded yet.
  const bool remove_after = !app.config.is_desktop_app.load() && req.method != "HEAD";
  res.status = 200;
  res.set_header("Content-Disposition", content_disposition_for(name));
  res.set_chunked_content_provider(
      "image/gif",
      [body](std::size_t offset, httplib::DataSink& sink) {
        std::optional<std::string_view> piece = body->read_at(offset, DOWNLOAD_PIECE_BYTES);
        if (!piece) return false;
        if (piece->empty()) {
          sink.done();
          return true;
        }
        return sink.write(piece->data(), piece->size());
      },
      // Runs when the transfer ends, completed or cut off.
      [file, remove_after](bool /*completed*/) {
        if (remove_after) remove_sent_file(file);
      });
}

void load_video(App& /*app*/, const httplib::Request& req, httplib::Response& res) {
  disable_framework_ranges(req);
  // A relative path is taken against the current directory for both the test and the reply,
  // so that what was found is what is sent.
  std::optional<std::string> path = first_query_value(req.target, "path");
  if (!path || path->empty() || !entry_exists(*path)) {
    reply_error(res, 404, "File not found");
    return;
  }
  if (!ends_with_ignoring_case(*path, ".mp4")) {
    reply_error(res, 400, "Invalid file type. Only MP4 is supported.");
    return;
  }
  try {
    send_stored_file(req, res, *path, "video/mp4");
  } catch (...) {
    Failure failure = current_failure();
    app_logger().error("Error sending file " + *path + ": " + failure.description, failure);
    res.headers.clear();
    reply_error(res, 500, "Could not send file. See logs for details.");
  }
}

void open_folder_route(App& app, const httplib::Request& req, httplib::Response& res) {
  disable_framework_ranges(req);
  if (!app.config.is_desktop_app.load()) {
    reply_error(res, 403, "This feature is only available in the desktop app.");
    return;
  }
  std::optional<ordered_json> body = read_json_body(req, res);
  if (!body) return;
  // Only an object holding a text path describes a file; anything else is an invalid path.
  const ordered_json* path_value = nullptr;
  if (body->is_object()) {
    auto it = body->find("path");
    if (it != body->end()) path_value = &*it;
  }
  if (path_value == nullptr || is_false_like(*path_value) || !path_value->is_string() ||
      !entry_exists(path_value->get<std::string>())) {
    reply_error(res, 400, "Invalid path");
    return;
  }
  std::string folder = parent_path(path_value->get<std::string>());
  // A bare file name lies in the current directory; the opener gets that rather than "".
  if (folder.empty()) folder = ".";
  if (std::optional<Failure> failure = open_folder_in_file_browser(folder)) {
    app_logger().error("Failed to open folder '" + folder + "': " + failure->description,
                       *failure);
    reply_error(res, 500, "Could not open folder. See logs for details.");
    return;
  }
  reply_json(res, 200, ordered_json{{"status", "success"}});
}

void get_task_result(App& app, const httplib::Request& req, httplib::Response& res) {
  disable_framework_ranges(req);
  std::optional<ordered_json> record = app.tasks_db.copy_one(req.matches[1].str());
  if (record && record->is_object()) {
    auto state = record->find("state");
    auto output_path = record->find("output_path");
    if (state != record->end() && *state == STATE_SUCCESS && output_path != record->end() &&
        output_path->is_string() && is_regular_file_at(output_path->get<std::string>())) {
      try {
        send_stored_file(req, res, output_path->get<std::string>(), "image/gif");
        return;
      } catch (const std::filesystem::filesystem_error&) {
        res.headers.clear();  // gone or unreadable since the test: no result to show
      }
    }
  }
  reply_error(res, 404, "Result not found");
}

}  // namespace kalvoro
