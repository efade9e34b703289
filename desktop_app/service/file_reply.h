#pragma once

#include <httplib.h>

#include <filesystem>
#include <string>

namespace kalvoro {

// Answers req with the stored file at path as RFC 9110 defines it for a stored resource:
// Content-Length, Last-Modified, a strong ETag, Accept-Ranges; 304 for matching If-None-Match /
// If-Modified-Since, 206 for one satisfiable byte range (honouring If-Range), 416 with
// "bytes */<length>" otherwise, else 200. The body is read from the file piece by piece.
// Throws std::filesystem::filesystem_error when the file cannot be opened or examined.
void send_stored_file(const httplib::Request& req, httplib::Response& res,
                      const std::filesystem::path& path, const std::string& content_type);

// Stops the framework from cutting this request's reply by its Range header itself (it would
// slice error replies and mis-handle ranges past the end); send_stored_file already calls it.
void disable_framework_ranges(const httplib::Request& req);

}  // namespace kalvoro
