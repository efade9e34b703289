#pragma once

#include <string>
#include <system_error>

namespace kalvoro {

// The highest number a GIF name is given to make it unique ("clip (1000).gif").
constexpr unsigned MOST_NAME_NUMBERS = 1000;

// A GIF path claimed for one task. The claim is the empty temporary file that it makes beside
// the path (temporary_path_for) with O_CREAT|O_EXCL: the conversion writes the GIF there and
// renames it onto the path once it is complete, so the file stands exactly while some task, of
// this process or of another, writes that name.
struct OutputClaim {
  enum class Outcome {
    Claimed,  // path is the GIF's path and its temporary file is made
    Taken,    // another task writes that name, or every number of it is taken
    Failed,   // the folder cannot be written (error)
  };
  Outcome outcome = Outcome::Failed;
  std::string path;  // Claimed: the folder joined with the name, as the caller spells the folder
  std::error_code error;  // Failed: the system's error
};

// Claims the path for file_name (a cleaned name) in the folder dir. Without overwrite the name
// is numbered to be unique (numbered_name, up to MOST_NAME_NUMBERS): the first whose path names
// no entry, links not followed, and whose temporary file this call made. With overwrite the
// name stays as it is and a file standing there will be replaced, but never while another task
// writes it. No lock is taken: the file system settles races, also between processes.
OutputClaim claim_output_path(const std::string& dir, const std::string& file_name,
                              bool overwrite);

// The hidden file beside path that the GIF is written to until it is complete.
std::string temporary_path_for(const std::string& path);

// Ends the claim of path: its temporary file is removed unless it has been renamed already.
void release_output_path(const std::string& path);

}  // namespace kalvoro
