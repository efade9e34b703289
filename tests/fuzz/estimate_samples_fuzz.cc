// The key frames read from ffprobe's packet lines, and the estimate's samples planned near
// them. Input: "START LENGTH FPS" on the first line (decimal numbers), then the packet lines
// ("1.066667,K_"); without a first line the stretch is 0 to 10 s at 15 fps.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "conversion/estimate_samples.h"
#include "fuzz_support.h"
#include "platform/decimal_text.h"

namespace kalvoro::fuzz {
namespace {

// The next space-separated decimal number of line, or fallback.
double next_number(std::string_view& line, double fallback) {
  const std::size_t end = line.find(' ');
  const std::optional<double> value = parse_decimal_text(line.substr(0, end));
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return value && std::isfinite(*value) ? *value : fallback;
}

void check_samples(std::string_view input) {
  const auto [first_line, rest] = split_first_line(input);
  std::string_view line = first_line.value_or("");
  // A stretch of the kind a request can give: from 0 up to a day, at 1 to 1000 fps.
  const double start = std::fmod(std::fabs(next_number(line, 0)), 86400);
  const double length = std::fmod(std::fabs(next_number(line, 10)), 86400);
  const double fps = std::clamp(next_number(line, 15), 1.0, 1000.0);
  if (!(length > 0)) return;  // the routes refuse an empty stretch
  const std::string_view packets = first_line ? rest : input;
  const std::string detail = std::to_string(start) + " + " + std::to_string(length) + " s at " +
                             std::to_string(fps) + " fps; " + std::string(input);

  const std::vector<double> key_frames = key_frames_in_packet_lines(packets);
  for (std::size_t i = 0; i < key_frames.size(); ++i) {
    if (!std::isfinite(key_frames[i]) || (i > 0 && key_frames[i] < key_frames[i - 1])) {
      property_broken("key frames out of order or not finite", detail);
    }
  }

  const EstimatePlan plan = plan_estimate_samples(start, length, fps, key_frames);
  const std::vector<EstimateSample>& samples = plan.samples;
  if (samples.empty()) property_broken("no sample", detail);
  if (plan.whole && (samples.size() != 1 || samples.front().start != start ||
                     samples.front().seconds != length)) {
    property_broken("a whole plan that is not the stretch", detail);
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const EstimateSample& sample = samples[i];
    if (!(sample.seconds > 0) || sample.start < start ||
        sample.start + sample.seconds > start + length + 1e-9 * (1 + start + length)) {
      property_broken("the sample " + std::to_string(sample.start) + " + " +
                          std::to_string(sample.seconds) + " s lies outside the stretch",
                      detail);
    }
    if (i > 0 && sample.start < samples[i - 1].start + samples[i - 1].seconds) {
      property_broken("samples overlap", detail);
    }
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_samples(kalvoro::fuzz::input_text(data, size));
  return 0;
}
