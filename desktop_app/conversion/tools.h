#pragma once

#include <string>
#include <vector>

namespace kalvoro {

// Tool paths as set-up settles them: "bin/ffmpeg" etc. of the resources in a packaged build,
// else the FFMPEG_PATH / FFPROBE_PATH / GIFSICLE_PATH variables when set (even when empty), else
// bare names. gifsicle is optional: without it the "best" mode skips its optimising pass.
struct ToolPaths {
  std::string ffmpeg;
  std::string ffprobe;
  std::string gifsicle;
};
ToolPaths settle_tool_paths();

// Present: any file-system entry at path, else a bare name found on PATH as an executable
// non-directory entry (on Windows also the current directory and PATHEXT extensions).
bool tool_is_present(const std::string& path);

// The file names a Windows search tries for name in each directory: name alone when it already
// ends in one of the PATHEXT extensions (any case), else name with each extension in turn.
std::vector<std::string> windows_name_candidates(const std::string& name,
                                                 const std::string& pathext);

// Writes the CRITICAL ERROR line naming both paths to standard error, appends it with a timestamp
// to ~/.kalvoro/critical_errors.log when it can, and exits with status 1.
[[noreturn]] void fail_for_missing_tool(const ToolPaths& tools);

}  // namespace kalvoro
