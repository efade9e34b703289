// ffmpeg's statistics lines and "-debug_ts" decoder and muxer lines, as they arrive in pieces
// of its standard error. Input: the sizes of
// the pieces on the first line ("7 3 100", the last size repeated to the end), then the text;
// without a first line the text comes one byte at a time.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "conversion/ffmpeg_progress.h"
#include "fuzz_support.h"

namespace kalvoro::fuzz {
namespace {

std::vector<std::size_t> piece_sizes(std::string_view line) {
  std::vector<std::size_t> sizes;
  while (!line.empty()) {
    const std::size_t end = line.find(' ');
    const std::uint64_t size = leading_number(line.substr(0, end), 1);
    sizes.push_back(static_cast<std::size_t>(std::max<std::uint64_t>(1, size)));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  if (sizes.empty()) sizes.push_back(1);
  return sizes;
}

// The last written time fed, and the last decoded time.
std::pair<std::optional<double>, std::optional<double>> last_times_fed(
    std::string_view text, const std::vector<std::size_t>& sizes) {
  ProgressReader reader;
  std::optional<double> last;
  std::size_t piece = 0;
  while (!text.empty()) {
    const std::size_t size = sizes[std::min(piece++, sizes.size() - 1)];
    if (std::optional<double> time = reader.feed(text.substr(0, size))) last = time;
    text.remove_prefix(std::min(size, text.size()));
  }
  return {last, reader.decoded_time()};
}

void check_progress(std::string_view input) {
  const auto [first_line, rest] = split_first_line(input);
  const std::string_view text = first_line ? rest : input;
  const std::vector<std::size_t> sizes = first_line ? piece_sizes(*first_line)
                                                    : std::vector<std::size_t>{1};

  // The times of the last complete lines that have one, each line read on its own.
  std::optional<double> expected;
  std::optional<double> expected_decoded;
  bool lines_are_short = true;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\r' && text[at] != '\n') continue;
    const std::string_view line = text.substr(start, at - start);
    lines_are_short = lines_are_short && line.size() < 4096;
    std::optional<double> written = progress_time_of(line);
    if (!written) written = muxed_time_of(line);
    if (const std::optional<double> time = written) {
      if (!std::isfinite(*time) || *time < 0) {
        property_broken("the time " + std::to_string(*time), std::string(line));
      }
      expected = time;
    }
    if (const std::optional<double> time = decoded_time_of(line)) {
      if (!std::isfinite(*time)) property_broken("the decoded time " + std::to_string(*time), std::string(line));
      expected_decoded = time;
    }
    start = at + 1;
  }

  const auto whole = last_times_fed(text, {text.size() + 1});
  if (last_times_fed(text, sizes) != whole) {
    property_broken("pieces give other last times than the whole text", std::string(input));
  }
  if (lines_are_short && whole.first != expected) {
    property_broken("the reader's last time is not that of the last statistics or muxer line",
                    std::string(input));
  }
  if (lines_are_short && whole.second != expected_decoded) {
    property_broken("the reader's decoded time is not that of the last decoder line",
                    std::string(input));
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_progress(kalvoro::fuzz::input_text(data, size));
  return 0;
}
