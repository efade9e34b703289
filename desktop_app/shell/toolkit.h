#pragma once

#include <string>
#include <vector>

namespace kalvoro {

// What the bridge and the close guard need of the window toolkit. Called from threads other than
// the toolkit's own; each call blocks only its caller until the user has answered.
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual bool has_active_window() = 0;
  // The open-file dialog on the active window: one file, one filter (label and pattern such as
  // "*.mp4"); initial_directory "" lets the system choose. Gives the chosen paths, none when
  // cancelled.
  virtual std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                                    const std::string& filter_label,
                                                    const std::string& filter_pattern) = 0;
  // The folder dialog on the active window; gives the chosen folder, none when cancelled.
  virtual std::vector<std::string> folder_dialog(const std::string& initial_directory) = 0;
  // A yes/no question on the active window; true when the user confirms.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
};

}  // namespace kalvoro
