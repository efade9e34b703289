// The JSON body of POST "/convert", read into a conversion job and its ffmpeg arguments as the
// route does. Input: the body; a text input_path names a real file for the reading, and its own
// name for the GIF's.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <variant>

#include "conversion/conversion_request.h"
#include "conversion/gif_name.h"
#include "conversion/media.h"
#include "fuzz_support.h"
#include "conversion/request_values.h"
#include "platform/decimal_text.h"
#include "platform/json_forms.h"
#include "platform/path_rules.h"

namespace kalvoro::fuzz {
namespace {

// Stands in for the probed length of the video; it is also the end when the request names none.
constexpr double VIDEO_SECONDS = 10;
// Begins with a comma because it is appended to the fps and scale filters. One copy of the frames
// makes the palette, the other is drawn with it.
constexpr const char* PALETTE_FILTERS = ",split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse";

// Plain decimal: "-" only when negative, no leading zeros.
bool is_plain_whole_number(const std::string& text) {
  // The sign is cut off first, so "-" alone leaves no digits and fails, as does an empty text.
  // "-12" and "0" pass; "-0" and "007" do not.
  const std::string_view digits =
      text.starts_with('-') ? std::string_view(text).substr(1) : std::string_view(text);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return false;
  }
  if (digits == "0") return !text.starts_with('-');
  return digits.front() != '0';
}

// The comparison is exact, so the text must carry enough digits to give the same double again. A
// text that does not parse gives no value, which also counts as different.
void check_time(const std::string& text, double value, const std::string& body) {
  if (text.find_first_of("eE") != std::string::npos) {
    property_broken("a time with an exponent: " + text, body);
  }
  if (std::isfinite(value) && parse_decimal_text(text) != value) {
    property_broken("the time " + text + " does not read back as the value", body);
  }
}

// A file that the reader finds as the source.
const std::string& source_file() {
  // The file is written on the first call only; later inputs reuse its path.
  static const std::string path = [] {
    const std::filesystem::path file = scratch_folder() / "clip.mp4";
    write_bytes(file, "video");
    return file.string();
  }();
  return path;
}

void check_whole_number(const WholeNumber& number, const std::string& body) {
  if (!is_plain_whole_number(number.text)) {
    property_broken(number.text + " is not a plain whole number", body);
  }
  // The value is the text's, held at the ends of long long's range (a long double holds every
  // long long exactly).
  const long double text_value = std::strtold(number.text.c_str(), nullptr);
  // For example, "99999999999999999999" must come with the value 9223372036854775807.
  const long double expected =
      std::clamp(text_value, static_cast<long double>(std::numeric_limits<long long>::min()),
                 static_cast<long double>(std::numeric_limits<long long>::max()));
  if (static_cast<long double>(number.value) != expected) {
    property_broken(number.text + " has the value " + std::to_string(number.value), body);
  }
}

// Follows a body through the route's steps: parse, read the request, settle the name, build the
// arguments. Text that is not JSON, a refused request and an empty stretch are valid ends and
// return early; whatever gets through must keep every rule below.
void check_body(std::string_view text) {
  std::optional<nlohmann::ordered_json> body = parse_json_text(text, JSON_MAX_DEPTH);
  if (!body) return;
  // Taken from the input text, so that reports show the body as it came and not with the path put
  // in below.
  const std::string shown_body(text);
  std::string source_name;
  if (body->is_object()) {
    auto input = body->find("input_path");
    if (input != body->end() && input->is_string() && !is_false_like(*input)) {
      // The name must be taken before the path is overwritten, or each GIF would be named after
      // clip.mp4. A false-like string is left alone, so the reader still meets it as sent.
      source_name = base_name(input->get<std::string>());
      *input = source_file();
    }
  }
  const std::variant<ConversionRequest, RequestRefusal> read = read_conversion_request(*body);
  if (std::holds_alternative<RequestRefusal>(read)) return;
  const ConversionRequest& settings = std::get<ConversionRequest>(read);

  check_whole_number(settings.fps, shown_body);
  check_whole_number(settings.width, shown_body);
  // No cap is an absent value, never 0.
  if (settings.max_bytes && *settings.max_bytes == 0) {
    property_broken("a size cap of no bytes", shown_body);
  }

  // The job as the route makes it for a video of VIDEO_SECONDS.
  const double end = settings.end_time.value_or(VIDEO_SECONDS);
  // The end is held to the video: 1 to 60 gives 9 s. A start at 10 s or later leaves nothing to
  // convert.
  const double conversion_duration = std::min(VIDEO_SECONDS, end) - settings.start_time;
  if (conversion_duration <= 0) return;
  const std::string file_name =
      settle_final_file_name(settings.output_filename, source_name, "3f2a9c1e-task");
  const std::string output_path =
      join_path(settings.output_dir.empty() ? "outputs" : settings.output_dir, file_name);
  // The values are matched by position, so their order must follow the job's fields. end_time is
  // passed as the request gave it, absent or past the video's end.
  const ConversionJob job{"ffmpeg",           "uploads/task.mp4", output_path,
                          settings.start_time, settings.end_time,  settings.fps,
                          settings.width,      conversion_duration, settings.quality,
                          settings.max_bytes,  "ffprobe"};

  // The test for an empty name comes first because front() and back() need a character.
  if (file_name.empty() || file_name.find_first_of("/\\<>:\"|?*") != std::string::npos ||
      file_name.front() == ' ' || file_name.front() == '.' || file_name.back() == ' ' ||
      file_name.back() == '.') {
    property_broken("the GIF's name '" + file_name + "' breaks its rule", shown_body);
  }

  const std::vector<std::string> args = build_ffmpeg_args(job);
  std::size_t at = 0;
  // Hands out the arguments in order. A list that is too short aborts here, so the index never
  // passes the end.
  auto next = [&]() -> const std::string& {
    if (at >= args.size()) property_broken("the argument list ends early", join_arguments(args));
    return args[at++];
  };
  // The calls run from left to right and each uses up one argument, so the order of the tests is
  // the order demanded of the list.
  if (next() != "ffmpeg" || next() != "-y" || next() != "-ss") {
    property_broken("the list does not begin with the program, -y and -ss", join_arguments(args));
  }
  check_time(next(), job.start_time, shown_body);
  if (job.end_time) {
    // Both times stand before -i, where ffmpeg applies them to the input.
    if (next() != "-to") property_broken("no -to for an end", join_arguments(args));
    check_time(next(), *job.end_time, shown_body);
  }
  if (next() != "-i" || next() != job.input_path || next() != "-vf") {
    property_broken("the input is not given as it is", join_arguments(args));
  }
  const std::string& chain = next();
  const std::string plain =
      "fps=" + job.fps.text + ",scale=" + job.width.text + ":-1:flags=lanczos";
  // Standard and High must match to the letter, such as "fps=15,scale=480:-1:flags=lanczos" for
  // Standard. Any other quality only has to continue that chain with a further filter.
  const bool chain_fits = job.quality == GifQuality::Standard ? chain == plain
                          : job.quality == GifQuality::High   ? chain == plain + PALETTE_FILTERS
                                                              : chain.starts_with(plain + ",");
  if (!chain_fits) property_broken("the filter chain " + chain, shown_body);

  const std::string& output = next();
  if (at != args.size()) property_broken("arguments after the output", join_arguments(args));
  // A "./" in front is the one change allowed, as it still names the same file.
  if (output != output_path && output != "./" + output_path) {
    property_broken("the output argument " + output + " names another file", shown_body);
  }
  // ffmpeg takes a name before a colon as a protocol. "a:b/c.gif" would be read so, "./a:b/c.gif"
  // not, because its first segment is just ".".
  const std::string_view first_segment = std::string_view(output).substr(0, output.find('/'));
  if (!output.starts_with('/') && first_segment.find(':') != std::string_view::npos) {
    property_broken("the output argument " + output + " reads as a protocol", shown_body);
  }
  // A folder such as "-x" must therefore arrive as "./-x/...".
  if (output.starts_with('-')) {
    property_broken("the output argument " + output + " reads as an option", shown_body);
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_body(kalvoro::fuzz::input_text(data, size));
  return 0;
}
