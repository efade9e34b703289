/*
 * Turns an opened file and a request's conditional and range fields into an HTTP reply. The file's
 * size and modification time become validators, the request's fields are gathered beside them, and
 * decide_file_reply picks one of five outcomes, which the switch turns into a status, headers and,
 * for 200 and 206, a file part. The version that takes a path opens the file, throws when that
 * fails, and leaves the rest to the version that takes an opened file.
 */
#include "http/file_reply.h"

#include <system_error>
#include <utility>

#include "http/conditional_request.h"
#include "http/http_date.h"

namespace kalvoro {
namespace {

// A date field counts only when sent once; twice makes it invalid, and it is then ignored.
std::optional<std::string> single_field(const HttpHeaders& headers, std::string_view name) {
  if (headers.count(name) != 1) return std::nullopt;
  return headers.value(name);
}

// Repeated fields are joined into one list instead of being ignored. An absent field gives
// nullopt, which stays distinct from a field sent with an empty value.
std::optional<std::string> list_field(const HttpHeaders& headers, std::string_view name) {
  if (!headers.has(name)) return std::nullopt;
  return headers.combined(name);
}

}  // namespace

HttpReply file_reply(const HttpRequest& req, std::shared_ptr<OpenedFile> file,
                     const std::string& content_type) {
  FileValidators validators;
  validators.length = file->size();
  // HTTP dates hold whole seconds, so the fraction is cut off: 1500000000 ns gives 1. The entity
  // tag below is handed the full nanosecond value.
  validators.modified = static_cast<std::time_t>(file->modified_ns() / 1000000000);
  validators.etag = entity_tag_for(file->size(), file->modified_ns());
  validators.last_modified = format_http_date(validators.modified);

  ConditionalFields fields;
  fields.method = req.method;
  fields.if_match = list_field(req.headers, "If-Match");
  fields.if_none_match = list_field(req.headers, "If-None-Match");
  fields.if_unmodified_since = single_field(req.headers, "If-Unmodified-Since");
  fields.if_modified_since = single_field(req.headers, "If-Modified-Since");
  fields.if_range = single_field(req.headers, "If-Range");
  fields.range = single_field(req.headers, "Range");

  HttpReply reply;
  // Set before the decision, so that every outcome, 304, 412 and 416 included, carries the
  // validators.
  reply.headers.set("ETag", validators.etag);
  reply.headers.set("Last-Modified", validators.last_modified);
  reply.headers.set("Accept-Ranges", "bytes");
  const FileReplyDecision decision = decide_file_reply(fields, validators);
  switch (decision.kind) {
    case FileReplyDecision::Kind::PreconditionFailed:
      reply.status = 412;
      return reply;
    case FileReplyDecision::Kind::NotModified:
      reply.status = 304;
      // The length of the file the client holds, not of this empty reply.
      reply.headers.set("Content-Length", std::to_string(validators.length));
      return reply;
    case FileReplyDecision::Kind::Unsatisfiable:
      reply.status = 416;
      reply.headers.set("Content-Range", "bytes */" + std::to_string(validators.length));
      return reply;
    case FileReplyDecision::Kind::Part:
      reply.status = 206;
      reply.headers.set("Content-Range", "bytes " + std::to_string(decision.first) + "-" +
                                             std::to_string(decision.last) + "/" +
                                             std::to_string(validators.length));
      // first and last are both inclusive, hence the + 1: bytes 0-499 have a length of 500.
      reply.file_part = HttpReply::FilePart{std::move(file), decision.first,
                                            decision.last - decision.first + 1};
      break;
    case FileReplyDecision::Kind::Full:
      reply.status = 200;
      reply.file_part = HttpReply::FilePart{std::move(file), 0, validators.length};
      break;
  }
  // Reached only for 200 and 206; the other outcomes have returned without a Content-Type.
  reply.headers.set("Content-Type", content_type);
  return reply;
}

HttpReply stored_file_reply(const HttpRequest& req, const std::filesystem::path& path,
                            const std::string& content_type) {
  std::error_code error;
  std::shared_ptr<OpenedFile> file = open_regular_file(path, /*refuse_link=*/false, error);
  if (!file) {
    // The kind of error changes only the message; either way the exception carries path and the
    // error code.
    const bool wrong_kind =
        error == std::errc::is_a_directory || error == std::errc::invalid_argument;
    throw std::filesystem::filesystem_error(wrong_kind ? "cannot send file" : "cannot open file",
                                            path, error);
  }
  return file_reply(req, std::move(file), content_type);
}

}  // namespace kalvoro
