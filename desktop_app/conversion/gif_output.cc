#include "conversion/gif_output.h"

#include <filesystem>
#include <utility>

#include "conversion/output_claims.h"
#include "platform/atomic_file.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {

GifOutput::GifOutput(std::string path, std::string unnumbered_name)
    : path_(std::move(path)),
      unnumbered_name_(std::move(unnumbered_name)),
      temporary_path_(temporary_path_for(path_)) {}

std::error_code GifOutput::place(ConversionControl& control) {
  const std::filesystem::path written = utf8_path(temporary_path_);
  if (unnumbered_name_.empty()) return rename_replacing(written, utf8_path(path_));
  std::string target = path_;
  for (;;) {
    const std::error_code error = rename_without_replacing(written, utf8_path(target));
    if (target != path_) release_output_path(target);
    if (!error) {
      path_ = target;
      return {};
    }
    if (error != std::errc::file_exists) return error;
    const OutputClaim claim = claim_output_path(parent_path(path_), unnumbered_name_, false);
    if (claim.outcome == OutputClaim::Outcome::Failed) return claim.error;
    if (claim.outcome == OutputClaim::Outcome::Taken) {
      return std::make_error_code(std::errc::file_exists);
    }
    control.owns_file(temporary_path_for(claim.path));
    target = claim.path;
  }
}

void GifOutput::discard() const {
  std::error_code ignored;
  std::filesystem::remove(utf8_path(temporary_path_), ignored);
}

}  // namespace kalvoro
