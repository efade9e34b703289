#pragma once

#include "conversion/conversions.h"
#include "conversion/preview_standin.h"
#include "conversion/tools.h"
#include "http/http_message.h"

namespace kalvoro {

// What the preview route uses.
struct PreviewRouteContext {
  const ToolPaths& tools;
  ConversionQueue& conversions;
  PreviewStandIns& preview_standins;
};

// GET "/preview-video?path=": a video of any kind for the page's player. The file as it is, with
// the file reply's rules, when the web view plays it (H.264, VP8, VP9 or AV1, 8-bit 4:2:0, in
// MP4, MOV or WebM, or a source of which nothing is known); else its stand-in (see
// PreviewStandIns), streamed while ffmpeg makes it, a byte range answered from what is made so
// far, and once made with the file reply's rules. 404 "File not found" for anything but a
// regular file, 400 "動画の映像が見つかりません" for one without a moving picture.
HttpReply preview_video(const PreviewRouteContext& context, const HttpRequest& req);

}  // namespace kalvoro
