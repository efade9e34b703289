#include "service/preview.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "conversion/conversion_start.h"
#include "conversion/preview_standin.h"
#include "http/byte_range.h"
#include "http/file_reply.h"
#include "http/url_text.h"
#include "platform/ascii.h"
#include "platform/failure.h"
#include "platform/file_status.h"
#include "platform/log.h"
#include "platform/opened_file.h"
#include "platform/utf8.h"
#include "service/conversion_routes.h"
#include "service/messages.h"

namespace kalvoro {
namespace {

// How long a reply waits for ffmpeg to write the bytes a range begins at.
constexpr std::chrono::seconds RANGE_WAIT{10};
constexpr std::size_t PIECE_BYTES = 64 * 1024;

// The content type of a file the web view plays as it is, by its name; "" for one it does not.
std::string direct_type(const std::string& path) {
  if (ends_with_ignoring_case(path, ".webm")) return "video/webm";
  for (const char* name : {".mp4", ".m4v", ".mov"}) {
    if (ends_with_ignoring_case(path, name)) return "video/mp4";
  }
  return "";
}

bool web_view_plays(const SourceVideo& video) {
  const bool codec = video.codec == "h264" || video.codec == "vp8" || video.codec == "vp9" ||
                     video.codec == "av1";
  const bool pixels = video.pixel_format.empty() || video.pixel_format == "yuv420p" ||
                      video.pixel_format == "yuvj420p";
  return codec && pixels && video.bit_depth == 8;
}

// The stand-in's bytes from offset on, as ffmpeg writes them, to the end of its making.
class GrowingFileChunks : public ChunkSource {
 public:
  GrowingFileChunks(std::shared_ptr<StandIn> stand_in, std::shared_ptr<OpenedFile> file,
                    std::uint64_t offset)
      : stand_in_(std::move(stand_in)), file_(std::move(file)), offset_(offset) {}

  // Gives at most one piece a call. Bytes made but not yet sent go out before a failure or the end
  // is looked at; then no value tells of a failure and an empty piece of the end. A wait that
  // brings none of these starts again.
  std::optional<std::string_view> next_piece() override {
    for (;;) {
      const StandIn::Made made = stand_in_->wait_beyond(offset_, std::chrono::seconds(1));
      if (made.bytes > offset_) {
        // At offset 131072 with 150000 bytes made, this asks for the 18928 bytes there are rather
        // than a full 65536.
        const std::optional<std::string_view> piece =
            file_->read_at(offset_, std::min<std::uint64_t>(PIECE_BYTES, made.bytes - offset_));
        if (piece) offset_ += piece->size();
        return piece;
      }
      if (made.failed) return std::nullopt;
      if (made.ended) return std::string_view{};
    }
  }

 private:
  std::shared_ptr<StandIn> stand_in_;
  std::shared_ptr<OpenedFile> file_;
  std::uint64_t offset_;
};

// The reply for a stand-in still being made: from the start, or the range asked of what is made.
HttpReply growing_reply(const HttpRequest& req, const std::shared_ptr<StandIn>& stand_in) {
  std::error_code error;
  std::shared_ptr<OpenedFile> file = open_regular_file(utf8_path(stand_in->path()), true, error);
  if (!file) throw std::filesystem::filesystem_error("cannot open the stand-in", stand_in->path(), error);
  HttpReply reply;
  reply.headers.set("Content-Type", "video/mp4");
  reply.headers.set("Accept-Ranges", "bytes");
  reply.headers.set("Cache-Control", "no-store");
  const std::string range = req.headers.value("Range");
  // The final length is not known yet, so the range is first read against the largest possible
  // one, to learn where it begins.
  const ByteRange asked = parse_range(range, std::numeric_limits<std::uint64_t>::max());
  // A range that starts at byte 0, such as "bytes=0-", gets the whole growing stream below with
  // status 200.
  if (asked.kind == ByteRange::Kind::Part && asked.first > 0) {
    const StandIn::Made made = stand_in->wait_beyond(asked.first, RANGE_WAIT);
    // The making may finish during the wait; the length is then known and the stored file can
    // answer the range.
    if (made.ended && !made.failed) return stored_file_reply(req, utf8_path(stand_in->path()), "video/mp4");
    // The range is read again against the bytes made so far: "bytes=1000-" with 5000 made becomes
    // 1000 to 4999, 4000 bytes long. A start not reached within the wait leaves no part to send
    // and gets 416.
    const ByteRange part = parse_range(range, made.bytes);
    if (part.kind != ByteRange::Kind::Part) {
      reply.status = 416;
      reply.headers.set("Content-Range", "bytes */*");
      return reply;
    }
    // The whole length is not known before ffmpeg ends.
    reply.status = 206;
    reply.headers.set("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                           std::to_string(part.last) + "/*");
    reply.file_part = HttpReply::FilePart{std::move(file), part.first, part.last - part.first + 1};
    return reply;
  }
  reply.status = 200;
  // A HEAD request gets the headers alone, with no chunk source attached.
  if (!req.is_head()) reply.chunked = std::make_shared<GrowingFileChunks>(stand_in, std::move(file), 0);
  return reply;
}

}  // namespace

HttpReply preview_video(const PreviewRouteContext& context, const HttpRequest& req) {
  std::optional<std::string> path = first_query_value(req.query(), "path");
  if (!path || entry_kind(*path) != EntryKind::RegularFile) {
    return service_error_reply(404, ServiceError::FileNotFound);
  }
  std::variant<std::optional<SourceVideo>, StartRefusal> probed =
      probe_source(context.conversions, context.tools.ffprobe, *path);
  if (auto* refusal = std::get_if<StartRefusal>(&probed)) {
    return service_error_reply(status_of(*refusal), service_error_of(*refusal));
  }
  const std::optional<SourceVideo>& source = std::get<std::optional<SourceVideo>>(probed);
  try {
    const std::string type = direct_type(*path);
    // A source the probe could tell nothing about is judged by its file name alone.
    if (!type.empty() && (!source || web_view_plays(*source))) {
      return stored_file_reply(req, utf8_path(*path), type);
    }
    std::error_code error;
    std::shared_ptr<OpenedFile> opened = open_regular_file(utf8_path(*path), false, error);
    if (!opened) throw std::filesystem::filesystem_error("cannot open the video", *path, error);
    std::string why;
    std::shared_ptr<StandIn> stand_in = context.preview_standins.stand_in_for(
        context.tools.ffmpeg, *path, source, opened->size(), opened->modified_ns(), why);
    if (!stand_in) throw std::runtime_error(why);
    const StandIn::Made made = stand_in->wait_beyond(0, std::chrono::seconds(0));
    if (made.failed) {
      return service_error_reply(500, ServiceError::PreviewFailed);
    }
    if (made.ended) return stored_file_reply(req, utf8_path(stand_in->path()), "video/mp4");
    return growing_reply(req, stand_in);
  } catch (...) {
    Failure failure = current_failure();
    app_logger().error("Error sending a preview of " + log_value(*path) + ": " +
                           log_value(failure.description),
                       failure);
    return service_error_reply(500, ServiceError::CannotSendFile);
  }
}

}  // namespace kalvoro
