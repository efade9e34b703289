#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "http/http_message.h"
#include "platform/opened_file.h"

namespace kalvoro {

// The reply to req for an opened stored file, as RFC 9110 defines it for a stored resource:
// Content-Length, Last-Modified, a strong ETag, Accept-Ranges; 412 / 304 for the preconditions,
// 206 for one satisfiable byte range (honouring If-Range), 416 with "bytes */<length>" for an
// unsatisfiable one, else 200 with the whole file. The body is read piece by piece as it goes.
HttpReply file_reply(const HttpRequest& req, std::shared_ptr<OpenedFile> file,
                     const std::string& content_type);

// The same for the regular file at path (links followed). Throws
// std::filesystem::filesystem_error when it cannot be opened or is not a regular file.
HttpReply stored_file_reply(const HttpRequest& req, const std::filesystem::path& path,
                            const std::string& content_type);

}  // namespace kalvoro
