#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvoro {

// A regular file opened for one reply body and read piece by piece into its own buffer; shared
// with the framework's content provider and closed when the last copy goes.
class ReplyFile {
 public:
  // Takes over fd, whose state is info.
  ReplyFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  ~ReplyFile();
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  // The file's state as it was opened.
  const struct stat& info() const { return info_; }
  // Up to max_bytes read at offset (empty at the end of the file), or nothing when the read
  // fails; the view lasts until the next read.
  std::optional<std::string_view> read_at(std::uint64_t offset, std::size_t max_bytes);

 private:
  int fd_;
  struct stat info_;
  std::vector<char> buffer_;
};

// Opens path read-only as a regular file, without blocking on a FIFO; with refuse_link a symbolic
// link as its last component is refused too. Gives nullptr and sets error when it cannot: the
// system's reason, EISDIR for a folder, EINVAL for any other entry that is no regular file.
std::shared_ptr<ReplyFile> open_reply_file(const std::filesystem::path& path, bool refuse_link,
                                           std::error_code& error);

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

// seconds since the epoch as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t seconds);

// Makes server send a Date header with the current time on every reply, its own error pages
// included. Takes the server's one post-routing handler.
void date_every_reply(httplib::Server& server);

}  // namespace kalvoro
