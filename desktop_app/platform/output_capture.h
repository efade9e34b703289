#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvoro {

// How much of each child output stream is kept: the last bytes, where the reason for a failure
// stands. A chatty child must not grow our memory or one log entry without bound.
constexpr std::size_t CHILD_OUTPUT_KEEP_BYTES = 64 * 1024;

// One captured output stream: keeps the last CHILD_OUTPUT_KEEP_BYTES bytes and counts the rest.
class OutputTail {
 public:
  void append(std::string_view piece);
  // The kept bytes (at most CHILD_OUTPUT_KEEP_BYTES), oldest first.
  std::string take();
  // Bytes read but no longer kept.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::string kept_;
  std::uint64_t dropped_ = 0;
};

}  // namespace kalvoro
