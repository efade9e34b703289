#pragma once

#include <string>
#include <utility>

namespace kalvoro {

// A GIF file name cleaned of path separators and <>:"|?*, spaces and dots trimmed from both
// ends; "converted_<8 hex digits>" when nothing is left. Never empty.
std::string sanitize_filename(const std::string& filename);

// {stem, extension}: the extension is the last "." and what follows, when something other than
// "." stands before it ("My Clip.MP4" -> {"My Clip", ".MP4"}, ".mp4" -> {".mp4", ""}).
std::pair<std::string, std::string> split_extension(const std::string& name);

// The GIF's file name: the given output_filename cleaned, nothing appended ("" = not given);
// else the source's stem + ".gif" cleaned; else, without a source name, task_id + ".gif".
std::string settle_final_file_name(const std::string& output_filename,
                                   const std::string& source_name, const std::string& task_id);

}  // namespace kalvoro
