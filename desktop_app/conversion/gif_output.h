#pragma once

#include <string>
#include <system_error>

#include "conversion/conversion_control.h"

namespace kalvoro {

// The GIF file of one conversion. Every pass writes its temporary file (temporary_path_for the
// claimed path), so that no other program sees a GIF under its name before it is complete;
// once it is, place() puts it there in one rename.
class GifOutput {
 public:
  // path as claimed for the task; unnumbered_name: the name before it was numbered to be
  // unique, empty when the GIF replaces whatever stands at path (overwrite).
  GifOutput(std::string path, std::string unnumbered_name);

  // Where the GIF is and will be, under the name it has or will have.
  const std::string& path() const { return path_; }
  const std::string& temporary_path() const { return temporary_path_; }

  // Renames the complete GIF onto path. With overwrite it replaces what stands there in the same
  // step. Without, it never writes over a file that another program put there meanwhile: it
  // then takes the next free number of the unnumbered name (its claim given to control.owns_file)
  // and path() names it. The system's error (file_exists when every number is taken), or none.
  std::error_code place(ConversionControl& control);

  // Removes what was written to the temporary file.
  void discard() const;

 private:
  std::string path_;
  std::string unnumbered_name_;
  std::string temporary_path_;
};

}  // namespace kalvoro
