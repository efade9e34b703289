#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kalvoro {

// The longest name a GIF gets, in bytes: its temporary name (see temporary_name) is 6 bytes
// longer and must still fit the 255 bytes that file systems allow a name.
constexpr std::size_t GIF_NAME_MAX_BYTES = 249;

// A GIF file name cleaned of path separators, <>:"|?* and control characters (U+0000..U+001F,
// U+007F..U+009F), spaces and dots trimmed from both ends; "converted_<8 hex digits>" when
// nothing is left. Never empty.
std::string sanitize_filename(const std::string& filename);

// {stem, extension}: the extension is the last "." and what follows, when something other than
// "." stands before it ("My Clip.MP4" -> {"My Clip", ".MP4"}, ".mp4" -> {".mp4", ""}).
std::pair<std::string, std::string> split_extension(const std::string& name);

// The GIF's file name: the given output_filename cleaned, nothing appended ("" = not given);
// else the source's stem + ".gif" cleaned; else, without a source name, task_id + ".gif". A
// name longer than GIF_NAME_MAX_BYTES is shortened as numbered_name shortens it.
std::string settle_final_file_name(const std::string& output_filename,
                                   const std::string& source_name, const std::string& task_id);

// name (valid UTF-8) for number 1, else "<stem> (<number>)<extension>"; the stem shortened by
// whole UTF-8 characters so that the result holds at most GIF_NAME_MAX_BYTES bytes (the whole
// name counts as the stem when the extension alone leaves no room).
std::string numbered_name(const std::string& name, unsigned number);

// The hidden name a GIF is written under until it is complete: "." + stem + ".part" +
// extension (".clip.part.gif"), so that ffmpeg still reads the format from the extension. Two
// names never share one, and no cleaned name (never beginning with ".") is one.
std::string temporary_name(const std::string& name);

}  // namespace kalvoro
