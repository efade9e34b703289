#include "platform/output_capture.h"

namespace kalvoro {

void OutputTail::append(std::string_view piece) {
  kept_.append(piece);
  // Trimmed in batches, so that a long stream moves each byte a bounded number of times.
  if (kept_.size() >= 2 * CHILD_OUTPUT_KEEP_BYTES) {
    const std::size_t excess = kept_.size() - CHILD_OUTPUT_KEEP_BYTES;
    kept_.erase(0, excess);
    dropped_ += excess;
  }
}

std::string OutputTail::take() {
  if (kept_.size() > CHILD_OUTPUT_KEEP_BYTES) {
    const std::size_t excess = kept_.size() - CHILD_OUTPUT_KEEP_BYTES;
    kept_.erase(0, excess);
    dropped_ += excess;
  }
  return std::move(kept_);
}

}  // namespace kalvoro
