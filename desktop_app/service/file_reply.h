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

}  // namespace kalvoro
