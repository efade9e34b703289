/*
 * Checks how kalvoro-convert's argument list is turned into settings, with no process started and
 * no file touched. parse_convert_options returns a variant, so each test first settles which
 * alternative it holds: a UsageError with its message, or ConvertOptions with the inputs and a
 * ConversionRequest. The tests cover refusals, then the spellings that must give equal settings,
 * then defaults and the "--", "-" and --help rules. The last test calls parse_byte_size and
 * parse_jobs directly, where an empty optional means the text was refused.
 */
#include "cli/convert_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro {
namespace {

using Args = std::vector<std::string>;

// Brackets keep argument borders visible in a failure message: {"-s", "", "a.mp4"} prints as
// [-s][][a.mp4], so an empty argument still shows.
std::string joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

struct RefusedCase {
  Args args;
  // nullptr marks arguments that must be accepted instead of refused.
  const char* message;
  bool by_reader;  // the service's reader refused the value
};

// The expected texts pin down two naming rules. A missing value is reported under the option as
// typed ('-w'), while a bad value is reported under the long name, so "-r 1.5" complains about
// --fps. Quality names are case-sensitive: "-qHigh" is refused.
TEST(ConvertOptionsTest, RefusesUnknownOptionsBadValuesAndBadCombinations) {
  const RefusedCase cases[] = {
      {{"--frames", "a.mp4"}, "unrecognized option '--frames'", false},
      {{"-x", "a.mp4"}, "unrecognized option '-x'", false},
      {{"--fps"}, "option '--fps' needs a value", false},
      {{"a.mp4", "-w"}, "option '-w' needs a value", false},
      {{"--overwrite=yes", "a.mp4"}, "option '--overwrite' takes no value", false},
      {{"--fps", "abc", "a.mp4"}, "invalid value for --fps: 'abc'", true},
      {{"-r", "1.5", "a.mp4"}, "invalid value for --fps: '1.5'", true},
      {{"--width=12px", "a.mp4"}, "invalid value for --width: '12px'", true},
      {{"-s", "soon", "a.mp4"}, "invalid value for --start: 'soon'", true},
      {{"-s", "", "a.mp4"}, "invalid value for --start: ''", true},
      {{"--end", "1,5", "a.mp4"}, "invalid value for --end: '1,5'", true},
      {{"-q", "ultra", "a.mp4"}, "invalid value for --quality: 'ultra'", true},
      {{"-qHigh", "a.mp4"}, "invalid value for --quality: 'High'", true},
      {{"--max-size", "10", "a.mp4"}, nullptr, false},  // bytes: taken
      {{"--max-size", "0MB", "a.mp4"}, "invalid value for --max-size: '0MB'", false},
      {{"--max-size", "10 MB", "a.mp4"}, "invalid value for --max-size: '10 MB'", false},
      {{"--max-size", "MB", "a.mp4"}, "invalid value for --max-size: 'MB'", false},
      {{"--max-size", "-1MB", "a.mp4"}, "invalid value for --max-size: '-1MB'", false},
      {{"--max-size", "10TB", "a.mp4"}, "invalid value for --max-size: '10TB'", false},
      {{"-j", "0", "a.mp4"}, "invalid value for --jobs: '0'", false},
      {{"--jobs=two", "a.mp4"}, "invalid value for --jobs: 'two'", false},
      {{"-o", "", "a.mp4"}, "invalid value for --output: ''", false},
      {{"-d", "", "a.mp4"}, "invalid value for --output-dir: ''", false},
      {{}, "no input video given", false},
      {{"--fps", "10"}, "no input video given", false},
      {{"-o", "x.gif", "a.mp4", "b.mp4"},
       "--output names one GIF; give --output-dir for several inputs", false},
      {{"-o", "x.gif", "-d", "gifs", "a.mp4"}, "--output and --output-dir exclude each other",
       false},
  };
  for (const RefusedCase& c : cases) {
    auto parsed = parse_convert_options(c.args);
    // Has to come before the UsageError check, since an accepted case holds the other alternative
    // and has no message to compare.
    if (c.message == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ConvertOptions>(parsed)) << joined(c.args);
      continue;
    }
    // ASSERT rather than EXPECT: std::get below would throw on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << joined(c.args);
    const UsageError& error = std::get<UsageError>(parsed);
    EXPECT_EQ(error.message, c.message) << joined(c.args);
    // Start, end, fps, width and quality values carry a refusal from the reader; sizes, job
    // counts, output names and usage mistakes must not.
    EXPECT_EQ(error.refusal.has_value(), c.by_reader) << joined(c.args);
    if (c.by_reader) {
      EXPECT_EQ(*error.refusal, RequestRefusal::InvalidParameterType) << joined(c.args);
    }
  }
}

TEST(ConvertOptionsTest, ValuesBecomeTheServiceSettingsInEveryWrittenForm) {
  // The same settings three ways: short options with separate values, long options with "=", and
  // short options with the value attached. The last also puts options between and after the inputs
  // and writes the unit in lower case.
  for (const Args& args : {Args{"-s", "1.5", "-e", "4", "-r", "10", "-w", "320", "-q", "best",
                                "--max-size", "2MiB", "-d", "gifs", "--overwrite", "-j", "3",
                                "--json", "a.mp4", "b.mp4"},
                           Args{"--start=1.5", "--end=4", "--fps=10", "--width=320",
                                "--quality=best", "--max-size=2MiB", "--output-dir=gifs",
                                "--overwrite", "--jobs=3", "--json", "a.mp4", "b.mp4"},
                           Args{"-s1.5", "-e4", "-r10", "-w320", "-qbest", "--max-size", "2mib",
                                "-dgifs", "a.mp4", "-j3", "--overwrite", "b.mp4", "--json"}}) {
    auto parsed = parse_convert_options(args);
    ASSERT_TRUE(std::holds_alternative<ConvertOptions>(parsed)) << joined(args);
    const ConvertOptions& options = std::get<ConvertOptions>(parsed);
    EXPECT_EQ(options.inputs, (Args{"a.mp4", "b.mp4"})) << joined(args);
    const ConversionRequest& s = options.settings;
    // Exact comparison is fine here because 1.5 and 4.0 have exact binary forms.
    EXPECT_EQ(s.start_time, 1.5) << joined(args);
    EXPECT_EQ(s.end_time, 4.0) << joined(args);
    // Frame rate and width are compared as text, the form in which the request carries them.
    EXPECT_EQ(s.fps.text, "10") << joined(args);
    EXPECT_EQ(s.width.text, "320") << joined(args);
    EXPECT_EQ(s.quality, GifQuality::Best) << joined(args);
    EXPECT_EQ(s.max_bytes, 2u * 1024 * 1024) << joined(args);
    EXPECT_EQ(s.output_dir, "gifs") << joined(args);
    EXPECT_EQ(s.output_filename, "") << joined(args);
    EXPECT_TRUE(s.overwrite) << joined(args);
    EXPECT_EQ(options.jobs, 3u) << joined(args);
    EXPECT_TRUE(options.json) << joined(args);
  }
}

// A refused argument list makes std::get throw, which fails the test, so no separate check of the
// alternative is needed.
TEST(ConvertOptionsTest, DefaultsOutputAndInputsThatLookLikeOptions) {
  auto plain = std::get<ConvertOptions>(parse_convert_options({"a.mp4"}));
  EXPECT_EQ(plain.settings.output_dir, ".");
  EXPECT_EQ(plain.settings.fps.text, "15");
  EXPECT_EQ(plain.settings.width.text, "640");
  EXPECT_EQ(plain.settings.quality, GifQuality::Standard);
  EXPECT_FALSE(plain.settings.end_time);
  EXPECT_FALSE(plain.settings.max_bytes);
  EXPECT_FALSE(plain.jobs);

  // The path is split into folder and file name; a bare name leaves the folder at ".".
  auto output = std::get<ConvertOptions>(parse_convert_options({"-o", "out/clip.gif", "a.mp4"}));
  EXPECT_EQ(output.settings.output_dir, "out");
  EXPECT_EQ(output.settings.output_filename, "clip.gif");
  auto here = std::get<ConvertOptions>(parse_convert_options({"--output=clip.gif", "a.mp4"}));
  EXPECT_EQ(here.settings.output_dir, ".");
  EXPECT_EQ(here.settings.output_filename, "clip.gif");

  // After "--" everything is an input; "-" alone is one too.
  auto rest = std::get<ConvertOptions>(parse_convert_options({"--", "-r", "--json", "-"}));
  // "-r" would lack its value if it were still read as an option.
  EXPECT_EQ(rest.inputs, (Args{"-r", "--json", "-"}));
  EXPECT_FALSE(rest.json);

  // --help and --version need no input, and win over what else is wrong but unknown options.
  EXPECT_TRUE(std::get<ConvertOptions>(parse_convert_options({"--help"})).help);
  // Without -h this would be refused, as -o names one GIF and two inputs follow.
  EXPECT_TRUE(std::get<ConvertOptions>(parse_convert_options({"-h", "-o", "x", "a", "b"})).help);
  EXPECT_TRUE(std::get<ConvertOptions>(parse_convert_options({"--version"})).version);
}

TEST(ConvertOptionsTest, ByteSizesAndJobs) {
  struct SizeCase {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // MB counts in powers of 1000 and MiB in powers of 1024, so 1.5KB is 1500 and 1.5KiB is 1536.
  // Fractions of a byte are dropped: 1.9B gives 1, while 0.5B comes to 0 and is refused like "0".
  // 99999999999GB is about 10^20 bytes, more than 64 bits hold (about 1.8 * 10^19).
  const SizeCase sizes[] = {
      {"10MB", 10000000},      {"10mb", 10000000},     {"10MiB", 10485760},
      {"1.5KB", 1500},         {"1.5KiB", 1536},       {"2GB", 2000000000},
      {"1GiB", 1073741824},    {"700", 700},           {"700B", 700},
      {"0.5B", std::nullopt},  {"1.9B", 1},            {"0", std::nullopt},
      {"", std::nullopt},      {"KB", std::nullopt},   {"1e3KB", std::nullopt},
      {"+5MB", std::nullopt},  {" 5MB", std::nullopt}, {"5 MB", std::nullopt},
      {"5M", std::nullopt},    {"5MBB", std::nullopt}, {"1..5MB", std::nullopt},
      {"99999999999GB", std::nullopt},
  };
  for (const SizeCase& c : sizes) EXPECT_EQ(parse_byte_size(c.text), c.bytes) << c.text;

  struct JobsCase {
    const char* text;
    std::optional<std::size_t> jobs;
  };
  // Both ends of the accepted range, 1 and 1024, stand beside their refused neighbours 0 and 1025.
  // "2.0" is refused although its value is whole.
  const JobsCase jobs[] = {{"1", 1},          {"16", 16},          {"1024", 1024},
                           {"1025", std::nullopt}, {"0", std::nullopt}, {"-2", std::nullopt},
                           {"2.0", std::nullopt},  {"", std::nullopt},  {"99999", std::nullopt}};
  for (const JobsCase& c : jobs) EXPECT_EQ(parse_jobs(c.text), c.jobs) << c.text;
}

}  // namespace
}  // namespace kalvoro
