#pragma once

#include <string>
#include <vector>

namespace kalvoro {

// One entry of the open-file dialog's list of types: names that end in one of extensions
// (".mp4"), matched in any letter case.
struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;
};

// What the desktop is told when a conversion has ended.
struct ConversionNotice {
  std::string title;          // the notification's first line
  std::string body;           // the GIF's file name, with its size when one was made
  std::string gif_path;       // the GIF made, absolute; "" when none was
  std::string folder_action;  // the label of the action that opens the GIF's folder; "" for none
};

// A file for the clipboard.
struct ClipboardFile {
  std::string path;  // absolute
  std::string uri;   // its file: URI
  bool is_gif = false;  // also offered as image/gif bytes, for programs that take only pictures
};

// What the bridge, the close guard and the conversion watch need of the window toolkit. Called
// from threads other than the toolkit's own; each call blocks only its caller until the user has
// answered or the toolkit has done it.
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual bool has_active_window() = 0;
  // The open-file dialog on the active window: one file, the filters listed in their order, the
  // first one chosen; initial_directory "" lets the system choose. Gives the chosen paths, none
  // when cancelled.
  virtual std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                                    const std::vector<FileFilter>& filters) = 0;
  // The folder dialog on the active window; gives the chosen folder, none when cancelled.
  virtual std::vector<std::string> folder_dialog(const std::string& initial_directory) = 0;
  // A question on the active window with two buttons, the cancelling one focused; true when the
  // user presses the confirming one. A label's "_" marks the letter of its keyboard mnemonic.
  virtual bool confirm(const std::string& title, const std::string& message,
                       const std::string& confirm_label, const std::string& cancel_label) = 0;

  // Puts file on the clipboard as a file other programs paste (text/uri-list, and
  // x-special/gnome-copied-files as a copy), and a GIF also as its bytes; false when the
  // clipboard cannot be taken (logged once as a WARNING).
  virtual bool copy_file_to_clipboard(const ClipboardFile& file) = 0;
  // Asks the desktop not to suspend or go idle, telling the user why, until called with "".
  // Returns at once; the requests are carried out in the order they are made. A desktop that
  // cannot be asked is logged once as a WARNING.
  virtual void keep_awake(const std::string& why) = 0;
  // A conversion has ended: a GIF made goes into the desktop's recent files, and the notice
  // shows as a notification unless the window is the active one. Returns at once; a desktop
  // without notifications is logged once as a WARNING.
  virtual void conversion_ended(const ConversionNotice& notice) = 0;
};

}  // namespace kalvoro
