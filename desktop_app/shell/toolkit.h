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
  // The open-file dialog on the active window: one file, one filter (label and the extension,
  // such as ".mp4", matched in any letter case); initial_directory "" lets the system choose.
  // Gives the chosen paths, none when cancelled.
  virtual std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                                    const std::string& filter_label,
                                                    const std::string& filter_extension) = 0;
  // The folder dialog on the active window; gives the chosen folder, none when cancelled.
  virtual std::vector<std::string> folder_dialog(const std::string& initial_directory) = 0;
  // A question on the active window with two buttons, the cancelling one focused; true when the
  // user presses the confirming one. A label's "_" marks the letter of its keyboard mnemonic.
  virtual bool confirm(const std::string& title, const std::string& message,
                       const std::string& confirm_label, const std::string& cancel_label) = 0;
};

}  // namespace kalvoro
