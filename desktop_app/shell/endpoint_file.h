#pragma once

#include <filesystem>
#include <string>

namespace kalvoro {

// Tells the user's own programs (and the window tests) where the running app's endpoint is and
// with which key: {"url": url, "key": key, "pid": process id} in the two-space layout, written
// atomically, readable by its owner only, in place of any link that stands at path. Throws
// std::filesystem::filesystem_error.
void write_endpoint_file(const std::filesystem::path& path, const std::string& url,
                         const std::string& key);

// Removes the file once the app ends, when it names this process: a window started later keeps
// its own. A file already gone is fine.
void remove_endpoint_file(const std::filesystem::path& path);

}  // namespace kalvoro
