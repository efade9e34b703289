/*
 * Checks how a conversion is put into words for ffmpeg, how ffprobe's answer is read, and what the
 * conversion worker leaves in the task record, on disk and in the log. Most probe and worker tests
 * put small shell scripts in place of the real programs, some run real ffmpeg, ffprobe and
 * gifsicle, and the last ones drive children by hand through a fake runner. A worker test sets up
 * an input file and a task record, runs the worker, then reads the results back. The worker
 * removes its input and finishes the record, so loops must make both anew for each pass.
 */
#include "conversion/media.h"

#include "conversion/conversion_worker.h"
#include "conversion/conversions.h"
#include "conversion/output_claims.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "platform/process.h"
#include "support/fake_child_runner.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::LogCapture;
using kalvoro::testing::make_test_video;
using kalvoro::testing::process_has_ended;
using kalvoro::testing::wait_until;
using kalvoro::testing::read_file;
using kalvoro::testing::ScopedTempDir;
using kalvoro::testing::write_file;
using kalvoro::testing::write_script;

const std::string TASK_ID = "0b7e3f9a-5c1d-4e2f-9a8b-7c6d5e4f3a2b";
using testing::NO_PERMISSION_MESSAGE;
using testing::NO_SPACE_MESSAGE;
using testing::TOO_MANY_FILES_MESSAGE;

// The duration probe with nobody to stop it.
std::optional<double> probe_alone(const std::string& ffprobe, const std::string& video) {
  NoControl nobody;
  return get_video_duration(ffprobe, video, nobody);
}

struct LogEntry {
  std::string logger;
  std::string level;
  std::string text;  // the message and any trace lines, joined by "\n", trailing blank lines cut
};

// A line that looks like the head of an entry opens a new one, and other lines are added to the
// entry before. A forged head in a program's output would therefore raise the number of entries,
// which the count checks below would notice.
std::vector<LogEntry> log_entries(const std::string& contents) {
  static const std::regex FIRST_LINE(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - ([A-Z]+) - (.*)$)");
  std::vector<LogEntry> entries;
  std::istringstream lines(contents);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, FIRST_LINE)) {
      entries.push_back({match[1], match[2], match[3]});
    } else if (!entries.empty()) {
      entries.back().text += "\n" + line;
    }
  }
  for (LogEntry& entry : entries) {
    while (!entry.text.empty() && entry.text.back() == '\n') entry.text.pop_back();
  }
  return entries;
}

// The service's entries at one level.
std::vector<LogEntry> app_entries(const LogCapture& log, const std::string& level) {
  // Entries of the root logger, such as the one written at setup, are left out, so the counts
  // cover only what the service itself reported.
  std::vector<LogEntry> found;
  for (LogEntry& entry : log_entries(log.contents())) {
    if (entry.logger == "app" && entry.level == level) found.push_back(std::move(entry));
  }
  return found;
}

// The entry's text starts with message, followed by a stack trace whose last line closes with
// ": <description>" (empty: any).
bool has_trace(const LogEntry& entry, const std::string& message,
               const std::string& description = "") {
  // For the description "bad value", the closing line "invalid_argument: bad value" passes, as its
  // last 11 characters are ": bad value". The size is compared first because the unsigned
  // subtraction would wrap on a shorter line.
  if (entry.text.rfind(message + "\n", 0) != 0) return false;
  const std::string trace = entry.text.substr(message.size() + 1);
  const std::size_t last_line = trace.rfind('\n');
  if (last_line == std::string::npos) return false;  // a header and a closing line at least
  const std::string closing = trace.substr(last_line + 1);
  return closing.find(": ") != std::string::npos &&
         (description.empty() || (closing.size() >= description.size() + 2 &&
                                  closing.compare(closing.size() - description.size() - 2,
                                                  std::string::npos, ": " + description) == 0));
}

ConversionJob make_job(const std::string& ffmpeg, const std::string& input,
                       const std::string& output) {
  // The job starts at 0.0 and has no end, so its command holds "-ss 0.0" but no -to. The rate of
  // 10 and width of 80 show up as fps=10 and scale=80 in the logged command.
  return ConversionJob{ffmpeg,           input, output, 0.0, std::nullopt, whole_number(10),
                       whole_number(80), 3.0,   GifQuality::Standard};
}

// ---- Writing times, filter chains and the argument list ----

TEST(FormatTime, PlainDecimalsOfTheShortestRoundTripDigits) {
  // The digits are the fewest that read back as the same double, with the exponent written out and
  // ".0" added to whole numbers. So 1.5e22 has the digits 15, followed by 21 zeros and ".0", and
  // 5e-324 needs 323 zeros after the point. Negative zero keeps its sign, and infinities and NaN
  // come out as words.
  const struct {
    double input;
    std::string written;
  } cases[] = {
      {0.0, "0.0"},
      {12.0, "12.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},  // ffmpeg refuses "1e-05"
      {0.00000015, "0.00000015"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {-5.0, "-5.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00012, "0.00012"},
      {0.000099, "0.000099"},
      {123456.789, "123456.789"},
      {100.0, "100.0"},
      {1.5e22, "15000000000000000000000.0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-2.5e-5, "-0.000025"},
      {-1e22, "-10000000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.input), c.written) << c.written;
}

TEST(BuildFilterChain, ScaleAfterRateAndPaletteOnlyInHighQuality) {
  // Rate and width come from text because they may exceed any built-in integer: the last width is
  // 10 to the power of 20, more than 64 bits can hold. A height of -1 lets ffmpeg keep the aspect
  // ratio.
  const struct {
    std::string fps;
    std::string width;
    bool high_quality;
    std::string chain;
  } cases[] = {
      {"15", "640", false, "fps=15,scale=640:-1:flags=lanczos"},
      {"15", "640", true,
       "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse"},
      {"0", "-320", false, "fps=0,scale=-320:-1:flags=lanczos"},
      {"120", "100000000000000000000", false,
       "fps=120,scale=100000000000000000000:-1:flags=lanczos"},
  };
  // The rate filter stands first, so frames that are dropped need no scaling. In high quality the
  // stream is split: one copy yields the palette, the other is drawn with it.
  for (const auto& c : cases) {
    EXPECT_EQ(build_filter_chain(whole_number_of_text(c.fps), whole_number_of_text(c.width),
                                 c.high_quality),
              c.chain)
        << c.chain;
  }
}

TEST(BuildFfmpegArgs, BothTimesComeBeforeTheInput) {
  // The input field is the name of the case here, not a path. The end is optional rather than 0
  // for none, so an end of 0.0 still produces -to.
  const struct {
    std::string input;
    double start;
    std::optional<double> end;
    bool high_quality;
    std::vector<std::string> args;
  } cases[] = {
      {"start 0, no end",
       0.0,
       std::nullopt,
       false,
       {"/opt/ffmpeg", "-y", "-ss", "0.0", "-i", "uploads/in put.mp4", "-vf",
        "fps=15,scale=640:-1:flags=lanczos", "outputs/out.gif"}},
      {"start 12.5, end 20",
       12.5,
       20.0,
       false,
       {"/opt/ffmpeg", "-y", "-ss", "12.5", "-to", "20.0", "-i", "uploads/in put.mp4", "-vf",
        "fps=15,scale=640:-1:flags=lanczos", "outputs/out.gif"}},
      {"end 0 is an end",
       0.0,
       0.0,
       false,
       {"/opt/ffmpeg", "-y", "-ss", "0.0", "-to", "0.0", "-i", "uploads/in put.mp4", "-vf",
        "fps=15,scale=640:-1:flags=lanczos", "outputs/out.gif"}},
      {"high quality, tiny start",
       0.00001,
       1e16,
       true,
       {"/opt/ffmpeg", "-y", "-ss", "0.00001", "-to", "10000000000000000.0", "-i", "uploads/in put.mp4", "-vf",
        "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
        "outputs/out.gif"}},
  };
  // Placed before -i, both times are positions in the source: 12.5 and 20 select 7.5 seconds. The
  // path with a space stays one element without quotes, since the list is compared argument by
  // argument.
  for (const auto& c : cases) {
    const ConversionJob job{
        "/opt/ffmpeg",    "uploads/in put.mp4", "outputs/out.gif", c.start, c.end,
        whole_number(15), whole_number(640),    1.0,
        c.high_quality ? GifQuality::High : GifQuality::Standard};
    EXPECT_EQ(build_ffmpeg_args(job), c.args) << c.input;
  }
}

// ---- The duration probe ----

// A fake ffprobe that prints fixed bytes on both streams and exits with status.
std::string fake_ffprobe(const ScopedTempDir& dir, const std::string& std_out,
                         const std::string& std_err = "", int status = 0) {
  // The bytes go through files instead of into the script's text, so quotes, control characters
  // and invalid UTF-8 in a case need no shell quoting.
  write_file(dir / "probe_out", std_out);
  write_file(dir / "probe_err", std_err);
  const fs::path program = dir / "ffprobe";
  // Each argument lands on a line of its own in probe_args, where a test can see how the call was
  // split. The status is set last, after both streams have been written.
  write_script(program, "printf '%s\\n' \"$@\" > '" + (dir / "probe_args").string() + "'\n" +
                            "cat '" + (dir / "probe_out").string() + "'\ncat '" +
                            (dir / "probe_err").string() + "' >&2\nexit " + std::to_string(status) +
                            "\n");
  return program.string();
}

TEST(GetVideoDuration, ReadsTheDurationOfARealVideo) {
  ScopedTempDir dir;
  LogCapture log;
  make_test_video(dir / "clip.mp4", 3.0);
  const std::optional<double> duration = probe_alone("ffprobe", (dir / "clip.mp4").string());
  ASSERT_TRUE(duration);
  // Some tolerance is left because the container's duration need not match the requested length to
  // the last digit.
  EXPECT_NEAR(*duration, 3.0, 0.05);
  EXPECT_TRUE(app_entries(log, "ERROR").empty());
}

TEST(GetVideoDuration, RunsFfprobeWithTheEightArguments) {
  ScopedTempDir dir;
  LogCapture log;
  const std::string ffprobe = fake_ffprobe(dir, "1.0\n");
  probe_alone(ffprobe, "uploads/a b.mp4");
  // Seven lines follow the program's name, which is the eighth argument. "uploads/a b.mp4" on a
  // single line shows that the path is not split at its space.
  EXPECT_EQ(read_file(dir / "probe_args"),
            "-v\nerror\n-show_entries\nformat=duration\n-of\n"
            "default=noprint_wrappers=1:nokey=1\nuploads/a b.mp4\n");
}

TEST(GetVideoDuration, ReadsTheNumberInsideWhiteSpace) {
  // White space around the number is dropped, Unicode spaces included. A value too large for a
  // double becomes infinity and one too small becomes zero, and neither counts as an error.
  // 0.00000000001e-320 is 1e-331, below the smallest double, while the same digits with e-300 give
  // 1e-311, which a double can still hold.
  const struct {
    std::string input;
    double duration;
  } cases[] = {
      {"12.5\n", 12.5},
      {"  3.000000 \r\n", 3.0},
      {"\t7\r", 7.0},
      {"\xE3\x80\x80 8\xC2\xA0\n", 8.0},  // ideographic space, no-break space
      {".5", 0.5},
      {"5.", 5.0},
      {"-1.5e2", -150.0},
      {"+2E-1", 0.2},
      {"0012", 12.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.00000000001e-320", 0.0},
      {"0.00000000001e-300", 1e-311},  // subnormal, not zero
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LogCapture log;
    const std::optional<double> duration = probe_alone(fake_ffprobe(dir, c.input), "v.mp4");
    ASSERT_TRUE(duration) << c.input;
    EXPECT_EQ(*duration, c.duration) << c.input;
    EXPECT_TRUE(app_entries(log, "ERROR").empty()) << c.input;
  }
}

TEST(GetVideoDuration, OutputThatIsNoNumberGivesNothingAndOneErrorQuotingIt) {
  // Only plain decimal notation passes. Forms that a C library parser such as strtod would accept,
  // like inf, nan and 0x10, are refused, and so are two numbers in one output. The quoted text is
  // trimmed first and then escaped: "3.0\n4.0\n" loses its final break and shows the inner one as
  // \n.
  const struct {
    std::string input;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {" \n", "''"},
      {"abc", "'abc'"},
      {"N/A\n", "'N/A'"},
      {"1.2.3", "'1.2.3'"},
      {"inf", "'inf'"},
      {"nan", "'nan'"},
      {"1e", "'1e'"},
      {".", "'.'"},
      {"e5", "'e5'"},
      {"+-1", "'+-1'"},
      {"12 13", "'12 13'"},
      {"0x10", "'0x10'"},
      {"1_000", "'1_000'"},
      {"3.0\n4.0\n", "'3.0\\n4.0'"},
      {"1\t2\x01", "'1\\t2\\x01'"},
      {"\xD9\xA3", "'\xD9\xA3'"},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LogCapture log;
    EXPECT_FALSE(probe_alone(fake_ffprobe(dir, c.input), "uploads/v.mp4")) << c.input;
    const std::vector<LogEntry> errors = app_entries(log, "ERROR");
    ASSERT_EQ(errors.size(), 1u) << c.input;
    // The first line alone is the message; the trace follows it. If there is no line break, the
    // whole text is taken and has_trace then fails.
    const std::string message = errors[0].text.substr(0, errors[0].text.find('\n'));
    EXPECT_EQ(message.rfind("Failed to get video duration for 'uploads/v.mp4'. Error: ", 0), 0u)
        << c.input;
    EXPECT_NE(errors[0].text.find(c.quoted), std::string::npos) << c.input;
    EXPECT_TRUE(has_trace(errors[0], message)) << c.input;
  }
}

TEST(GetVideoDuration, NonZeroExitLogsTheCommandThenItsStandardError) {
  // The failing program also prints 3.0, so these cases show that a non-zero exit outweighs a
  // readable number. The standard error is trimmed on both sides before it is logged, as the case
  // with a leading line break shows.
  const struct {
    std::string input;  // ffprobe's standard error
    int status;
    std::string logged;
  } cases[] = {
      {"uploads/v.mp4: Invalid data found when processing input\n", 1,
       "ffprobe stderr: uploads/v.mp4: Invalid data found when processing input"},
      {"", 1, "ffprobe stderr: "},
      // Its words stay on the entry's line, so that none can pass for an entry of its own.
      {"line one\r\nline two\rend", 2, "ffprobe stderr: line one\\r\\nline two\\rend"},
      {"\n2024-05-01 09:30:15,042 - app - ERROR - \x1b[2Jforged\n", 1,
       "ffprobe stderr: 2024-05-01 09:30:15,042 - app - ERROR - \\x1b[2Jforged"},
      {"エラー", 255, "ffprobe stderr: エラー"},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LogCapture log;
    const std::string ffprobe = fake_ffprobe(dir, "3.0\n", c.input, c.status);
    EXPECT_FALSE(probe_alone(ffprobe, "uploads/v.mp4")) << c.input;
    const std::vector<LogEntry> errors = app_entries(log, "ERROR");
    // Two entries are expected: the failure with its trace, then the standard error. Line breaks
    // that were not escaped would not add to this number unless a line looked like an entry head.
    ASSERT_EQ(errors.size(), 2u) << c.input;
    // The command is quoted as its arguments joined by single spaces, with the full path of the
    // fake program in front.
    const std::string description =
        "Command '" + ffprobe +
        " -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 "
        "uploads/v.mp4' returned non-zero exit status " +
        std::to_string(c.status) + ".";
    EXPECT_TRUE(has_trace(errors[0],
                          "Failed to get video duration for 'uploads/v.mp4'. Error: " + description,
                          description))
        << c.input << "\n"
        << errors[0].text;
    EXPECT_EQ(errors[1].text, c.logged) << c.input;
  }
}

TEST(GetVideoDuration, OutputThatIsNotUtf8GivesNothingAndOneError) {
  // Both streams must be valid UTF-8, even when the number on standard output is good and the exit
  // status is 0. One literal is split because the 3 after \xAF would otherwise be read as part of
  // the hex escape.
  const struct {
    std::string input;
    std::string std_out;
    std::string std_err;
    int status;
  } cases[] = {
      {"bad stdout", "3.0\xFF\n", "", 0},
      {"bad stderr with good stdout", "3.0\n", "warn \xC3(\n", 0},
      {"truncated sequence", "3.0\xE3\x80", "", 0},
      {"encoded surrogate", "3.0\n", "\xED\xA0\x80", 0},
      {"overlong slash",
       "\xC0\xAF"
       "3.0",
       "", 0},
      {"bad stderr and a non-zero exit", "", "\xFE", 1},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    LogCapture log;
    EXPECT_FALSE(probe_alone(fake_ffprobe(dir, c.std_out, c.std_err, c.status), "v.mp4"))
        << c.input;
    const std::vector<LogEntry> errors = app_entries(log, "ERROR");
    // The last case also exits with 1 but gives one entry and not two, so the encoding is judged
    // before the exit status.
    ASSERT_EQ(errors.size(), 1u) << c.input;
    EXPECT_NE(errors[0].text.find("UTF-8"), std::string::npos) << c.input;
    EXPECT_TRUE(has_trace(errors[0], errors[0].text.substr(0, errors[0].text.find('\n'))))
        << c.input;
  }
}

TEST(GetVideoDuration, MissingProgramGivesNothingAndOneError) {
  ScopedTempDir dir;
  LogCapture log;
  const std::string missing = (dir / "gone" / "ffprobe").string();
  // A program that does not exist is handled like a failed probe: nothing is returned and one
  // error is logged. Other failures to start, in the next test, reach the caller as an exception.
  EXPECT_FALSE(probe_alone(missing, "uploads/v.mp4"));
  const std::vector<LogEntry> errors = app_entries(log, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  const std::string message = errors[0].text.substr(0, errors[0].text.find('\n'));
  EXPECT_EQ(message.rfind("Failed to get video duration for 'uploads/v.mp4'. Error: ", 0), 0u);
  EXPECT_NE(message.find(strerror(ENOENT)), std::string::npos) << message;
  EXPECT_TRUE(has_trace(errors[0], message));
}

TEST(GetVideoDuration, ProgramThatCannotStartThrowsAndLogsNothing) {
  ScopedTempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "not_executable", "#!/bin/sh\necho 3.0\n");
  for (const std::string name : {"folder", "not_executable"}) {
    LogCapture log;
    // Here the program exists but cannot be run, being a folder or lacking the execute bit. The
    // probe leaves both the handling and the logging to its caller.
    EXPECT_THROW(probe_alone((dir / name).string(), "v.mp4"), ProgramStartError) << name;
    EXPECT_TRUE(app_entries(log, "ERROR").empty()) << name;
  }
}

// ---- The conversion worker with fake ffmpeg programs ----

// A fake ffmpeg's lines that write the smallest whole GIF to its last argument, the output.
const std::string WRITE_TINY_GIF =
    std::string("for last; do :; done\n") + testing::WRITE_TINY_GIF_TO_LAST;

// Each test gets a fresh folder, log and task table, with the input file, the output folder and a
// record already in place. The worker is called directly, so its effects can be checked as soon as
// run returns.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    write_file(input_, "video bytes");
    fs::create_directories(fs::path(output_).parent_path());
    tasks_db_.insert(TASK_ID, output_);
  }

  // Each call rewrites the same script, so a path returned earlier runs the newest body.
  std::string ffmpeg(const std::string& body) {
    write_script(dir_ / "ffmpeg", body);
    return (dir_ / "ffmpeg").string();
  }
  // Runs the worker on the test's own thread and returns when the task has finished.
  void run(const std::string& ffmpeg_path) {
    conversion_worker_thread(tasks_db_, TASK_ID, make_job(ffmpeg_path, input_, output_));
  }
  // Returns a copy, so it must be called again to see later changes. A missing record throws from
  // value() instead of comparing as something empty.
  ordered_json record() const { return tasks_db_.copy_one(TASK_ID).value(); }

  // Declared before input_ and output_, whose initialisers use it. Members are built in the order
  // of declaration, so moving it below them would read a folder that does not exist yet.
  ScopedTempDir dir_;
  LogCapture log_;
  TaskTable tasks_db_;
  const std::string input_ = (dir_ / "uploads" / "in put.mp4").string();
  const std::string output_ = (dir_ / "outputs" / "out.gif").string();
};

TEST_F(WorkerTest, SuccessFinishesTheRecordLogsAndRemovesTheInput) {
  run(ffmpeg(WRITE_TINY_GIF));
  // The whole record is compared, so a leftover "error" key would fail the test as well.
  EXPECT_EQ(record(), (ordered_json{{"state", "SUCCESS"}, {"output_path", output_}}));
  const std::vector<LogEntry> infos = app_entries(log_, "INFO");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].text, "Task " + TASK_ID + " completed successfully. Output: " + output_);
  EXPECT_FALSE(fs::exists(input_));
  EXPECT_TRUE(app_entries(log_, "ERROR").empty());
}

TEST_F(WorkerTest, FfmpegFailureLogsCommandAndStandardErrorThenFails) {
  // A child ended by a signal is reported with the negative signal number, so SIGKILL shows as -9.
  // Unlike the probe, the worker accepts standard error that is not valid UTF-8: the bad byte is
  // left out of the logged text. Without any standard error the entry says N/A.
  const struct {
    std::string input;
    std::string script;
    int exit_code;
    std::string logged_stderr;
  } cases[] = {
      {"stderr with a byte that is not UTF-8", "printf 'bad \\377input' >&2; exit 1\n", 1,
       "  bad input"},
      {"several lines", "printf 'a\\nb' >&2; exit 69\n", 69, "  a\n  b"},
      // Each line indented, so that none passes for an entry; a terminal's commands escaped.
      {"a line like an entry and an escape",
       "printf 'x\\r\\n2024-05-01 09:30:15,042 - app - ERROR - forged\\033[2J\\n' >&2; exit 1\n", 1,
       "  x\n  2024-05-01 09:30:15,042 - app - ERROR - forged\\x1b[2J"},
      {"no stderr", "exit 2\n", 2, "N/A"},
      {"killed by a signal", "kill -KILL $$\n", -SIGKILL, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The previous pass removed the input and left a finished record, so both are set up again.
    // The log is shared by all passes, which is why errors are counted from errors_before.
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    const std::string program = ffmpeg(c.script);
    const std::size_t errors_before = app_entries(log_, "ERROR").size();
    run(program);
    EXPECT_EQ(
        record(),
        (ordered_json{{"state", "FAILURE"},
                      {"output_path", output_},
                      {"error", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。"}}));
    const std::vector<LogEntry> errors = app_entries(log_, "ERROR");
    ASSERT_EQ(errors.size(), errors_before + 1);
    // The last argument is the temporary path, not output_: ffmpeg does not write to the final
    // name, although the record above still shows that name.
    EXPECT_EQ(errors.back().text,
              "Conversion failed for task " + TASK_ID + " due to FFmpeg error (exit code " +
                  std::to_string(c.exit_code) + ").\nFFmpeg Command: " + program +
                  " -y -ss 0.0 -i " + input_ + " -vf fps=10,scale=80:-1:flags=lanczos " +
                  temporary_path_for(output_) + "\nFFmpeg stderr:\n" + c.logged_stderr);
    EXPECT_FALSE(fs::exists(input_));
  }
}

// ffmpeg that ends well without a usable GIF, or writes part of one and fails: the task fails and
// nothing it wrote is left; a file that stood there before is not its to remove.
TEST_F(WorkerTest, NoUsableGifFailsTheTaskAndLeavesNothingBehind) {
  // Exit status 0 is not enough for success: the file must exist, carry the GIF signature and hold
  // an image. A cause such as a full disk counts only where it ends a message, so a file called
  // "No space left on device.mp4" is not mistaken for one. The progress text before a carriage
  // return must not hide the cause either.
  const struct {
    std::string input;
    std::string script;
    std::string error;
    std::string logged;
  } cases[] = {
      {"exit 0 and no file", "exit 0\n", NO_GIF_MESSAGE, "but no file was written"},
      {"exit 0 and random bytes", "for last; do :; done\nhead -c 5000 /dev/urandom > \"$last\"\n",
       NO_GIF_MESSAGE, "but the file has no GIF signature"},
      {"exit 0 and a GIF without an image",
       "for last; do :; done\nprintf 'GIF89a\\001\\000\\001\\000\\000\\000\\000;' > \"$last\"\n",
       NO_GIF_MESSAGE, "but the GIF holds no image"},
      {"half a GIF, then a crash",
       "for last; do :; done\nprintf 'GIF89a\\001\\000\\001\\000\\000\\000\\000,\\000' > \"$last\"\n"
       "kill -SEGV $$\n",
       conversion_error_message("FFmpeg"), "due to FFmpeg error (exit code -11)"},
      {"a word of a cause inside a line",
       "echo 'No space left on device.mp4: Invalid data' >&2\nexit 1\n",
       conversion_error_message("FFmpeg"), "due to FFmpeg error (exit code 1)"},
      // The cause ffmpeg names, whether it then exits with 1 or, after its trailer, with 0.
      {"a full disk",
       "for last; do :; done\nprintf 'GIF89a' > \"$last\"\n"
       "printf 'frame=1 \\rav_interleaved_write_frame(): No space left on device\\n' >&2\nexit 1\n",
       NO_SPACE_MESSAGE, "due to FFmpeg error (exit code 1)"},
      {"a full disk at the trailer",
       "for last; do :; done\nprintf 'GIF89a' > \"$last\"\n"
       "printf 'frame=1 \\rError writing trailer of %s: No space left on device\\n' \"$last\""
       " >&2\n",
       NO_SPACE_MESSAGE, "ffmpeg ended without error but"},
      {"no permission", "for last; do :; done\necho \"$last: Permission denied\" >&2\nexit 1\n",
       NO_PERMISSION_MESSAGE, "due to FFmpeg error (exit code 1)"},
      {"too many open files",
       "echo 'Error opening input files: Too many open files' >&2\nexit 1\n",
       TOO_MANY_FILES_MESSAGE, "due to FFmpeg error (exit code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    run(ffmpeg(c.script));
    const ordered_json record = this->record();
    // All the cases end in the same state, and only the text for the user differs. A named cause
    // gets its own message, and the rest fall back to the general one.
    EXPECT_EQ(record["state"], "FAILURE");
    EXPECT_EQ(record["error"], c.error);
    EXPECT_FALSE(fs::exists(output_)) << "a broken GIF was left";
    EXPECT_FALSE(fs::exists(input_));
    EXPECT_NE(log_.contents().find(c.logged), std::string::npos) << log_.contents();
  }
  // Over a file already at the output path (overwrite): the older file stays whole, and nothing
  // else is left beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE("over an older GIF: " + c.input);
    write_file(output_, "an older GIF");
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    // The added first lines create an empty temporary file before the script of the case runs, so
    // even the cases that write nothing leave something to clean up. They change the outcome of
    // some cases, so only the state is checked here.
    run(ffmpeg("for last; do :; done\n: > \"$last\"\n" + c.script));
    EXPECT_EQ(record()["state"], "FAILURE");
    EXPECT_EQ(testing::read_file(output_), "an older GIF");
    // The listing includes hidden names, so neither the temporary file nor a kept copy of the
    // older GIF may remain.
    EXPECT_EQ(testing::names_in(fs::path(output_).parent_path()),
              std::vector<std::string>{"out.gif"});
  }
}

// The same, when the new GIF is made: it replaces the older one, which is not kept anywhere.
TEST_F(WorkerTest, GifMadeOverAnOlderOneReplacesIt) {
  write_file(output_, "an older GIF");
  run(ffmpeg(WRITE_TINY_GIF));
  EXPECT_EQ(record()["state"], "SUCCESS");
  EXPECT_EQ(testing::read_file(output_).substr(0, 6), "GIF89a");
  // A single name shows that the older GIF was not set aside under another one.
  EXPECT_EQ(testing::names_in(fs::path(output_).parent_path()), std::vector<std::string>{"out.gif"});
}

// While ffmpeg writes, the GIF's name holds nothing new: the half-written GIF sits under its
// hidden temporary name, and an older GIF (overwrite) stays whole until the new one replaces it.
TEST_F(WorkerTest, WhileFfmpegWritesTheNameHoldsNothingNew) {
  const fs::path outputs = fs::path(output_).parent_path();
  // Lies outside the output folder, or it would appear in the listing it is meant to record.
  const fs::path seen = dir_ / "seen";
  // The script writes a partial GIF, lists the output folder with hidden names, copies whatever
  // stands at the final name and only then writes the whole GIF. If the final name is free, cat
  // fails silently and adds nothing.
  const std::string program =
      ffmpeg("for last; do :; done\nprintf 'GIF89a' > \"$last\"\nls -A '" + outputs.string() +
             "' > '" + seen.string() + "'\ncat '" + output_ + "' >> '" + seen.string() +
             "' 2>/dev/null\n" + testing::WRITE_TINY_GIF_TO_LAST);
  // The pass without an older GIF must come first, because a successful run leaves one at the
  // output name.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older GIF" : "a new name");
    if (older) write_file(output_, "an older GIF");
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    run(program);
    // The temporary name for out.gif is .out.part.gif, in the same folder. In the second pass the
    // text "an older GIF" proves that the old content could still be read while ffmpeg was
    // writing.
    EXPECT_EQ(read_file(seen), older ? ".out.part.gif\nout.gif\nan older GIF" : ".out.part.gif\n");
    EXPECT_EQ(record()["state"], "SUCCESS");
    EXPECT_EQ(read_file(output_).substr(0, 6), "GIF89a");
    EXPECT_EQ(testing::names_in(outputs), std::vector<std::string>{"out.gif"});
  }
}

// The size cap holds the GIF at the cap itself; one byte over, every smaller pass is over too
// (the fake always writes the same GIF) and nothing is left behind.
TEST_F(WorkerTest, ACappedGifFitsExactlyAtTheCap) {
  const std::string program = ffmpeg(WRITE_TINY_GIF);
  // The same shell lines that the fake ffmpeg uses make a GIF here, so its size is measured and
  // not written into the test.
  write_file(dir_ / "tiny.gif", "");
  ASSERT_EQ(testing::run_shell("last='" + (dir_ / "tiny.gif").string() + "'\n" +
                               testing::WRITE_TINY_GIF_TO_LAST),
            0);
  const std::uint64_t size = fs::file_size(dir_ / "tiny.gif");
  // The cap is inclusive: at size the GIF passes, at size - 1 it is too large by one byte.
  for (const std::uint64_t cap : {size, size - 1}) {
    SCOPED_TRACE("cap " + std::to_string(cap) + " for a GIF of " + std::to_string(size));
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    ConversionJob job = make_job(program, input_, output_);
    job.max_bytes = cap;
    conversion_worker_thread(tasks_db_, TASK_ID, job);
    if (cap == size) {
      EXPECT_EQ(record(), (ordered_json{{"state", "SUCCESS"}, {"output_path", output_}}));
      EXPECT_EQ(fs::file_size(output_), size);
      // Clears the successful GIF so that one emptiness check serves both passes. After the
      // failure the folder must be empty without help.
      fs::remove(output_);
    } else {
      EXPECT_EQ(record()["error"], TOO_LARGE_MESSAGE);
    }
    EXPECT_TRUE(fs::is_empty(fs::path(output_).parent_path()));
  }
}

// Without overwrite, a name that another program takes while the GIF is made is not written
// over: the GIF takes the next free number.
TEST_F(WorkerTest, NameTakenWhileTheGifIsMadeGetsTheNextFreeNumber) {
  const fs::path outputs = fs::path(output_).parent_path();
  // The script first makes its GIF and then creates out.gif and "out (2).gif" as another program
  // would. Both names are thus taken after the job began but before its GIF is moved into place.
  ConversionJob job = make_job(
      ffmpeg(WRITE_TINY_GIF + "printf theirs > '" + output_ + "'\nprintf theirs > '" +
             (outputs / "out (2).gif").string() + "'\n"),
      input_, output_);
  // Setting this name is what asks for a free number. The earlier tests leave it unset, and there
  // an existing file is replaced.
  job.unnumbered_name = "out.gif";
  conversion_worker_thread(tasks_db_, TASK_ID, job);
  const std::string numbered = (outputs / "out (3).gif").string();
  // Numbers start at 2, and 2 is taken, so the GIF becomes number 3. The record must carry that
  // path, since it no longer matches the one the task was inserted with.
  EXPECT_EQ(record(), (ordered_json{{"state", "SUCCESS"}, {"output_path", numbered}}));
  EXPECT_EQ(read_file(output_), "theirs");
  EXPECT_EQ(read_file(numbered).substr(0, 6), "GIF89a");
  EXPECT_EQ(testing::names_in(outputs),
            (std::vector<std::string>{"out (2).gif", "out (3).gif", "out.gif"}));
  const std::vector<LogEntry> warnings = app_entries(log_, "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "Task " + TASK_ID + ": " + output_ +
                                  " was made by another program meanwhile; the GIF goes to " +
                                  numbered + ".");
}

TEST_F(WorkerTest, ProgramThatCannotRunFailsWithItsKind) {
  fs::create_directory(dir_ / "folder");
  write_file(dir_ / "not_executable", "#!/bin/sh\nexit 0\n");
  write_file(dir_ / "no_shebang", "exit 0\n");
  // This file has the execute bit but no #! line, so it fails to start for another reason than
  // not_executable and is reported under another kind.
  fs::permissions(dir_ / "no_shebang", fs::perms(0755));
  const struct {
    std::string input;
    std::string kind;
  } cases[] = {
      {(dir_ / "gone" / "ffmpeg").string(), "NotFound"},
      {(dir_ / "folder").string(), "アクセス権がありません"},
      {(dir_ / "not_executable").string(), "アクセス権がありません"},
      {(dir_ / "no_shebang").string(), "Permission"},
  };
  for (const auto& c : cases) {
    write_file(input_, "video bytes");
    tasks_db_.insert(TASK_ID, output_);
    const std::size_t errors_before = app_entries(log_, "ERROR").size();
    run(c.input);
    EXPECT_EQ(record(), (ordered_json{{"state", "FAILURE"},
                                      {"output_path", output_},
                                      {"error", "変換エラー (" + c.kind +
                                                    ")。詳細はログファイルを確認してください。"}}))
        << c.input;
    const std::vector<LogEntry> errors = app_entries(log_, "ERROR");
    ASSERT_EQ(errors.size(), errors_before + 1) << c.input;
    // The program did not start, so there is no exit code or standard error to report. The entry
    // names the input and carries the trace of the failure instead.
    EXPECT_TRUE(
        has_trace(errors.back(), "Conversion failed for task " + TASK_ID + ". Input: " + input_))
        << c.input << "\n"
        << errors.back().text;
    // The input copy goes even when no child ran at all.
    EXPECT_FALSE(fs::exists(input_)) << c.input;
  }
}

TEST_F(WorkerTest, InputAlreadyGoneIsPassedOverSilently) {
  // The script deletes the input itself, so the cleanup finds nothing. That is the result it
  // wants, and it must not be logged as a problem.
  run(ffmpeg("rm -f '" + input_ + "'\n" + WRITE_TINY_GIF));
  EXPECT_EQ(record()["state"], "SUCCESS");
  EXPECT_TRUE(app_entries(log_, "WARNING").empty());
  EXPECT_TRUE(app_entries(log_, "ERROR").empty());
}

TEST_F(WorkerTest, InputThatCannotBeRemovedWarnsOnceAndKeepsTheState) {
  const struct {
    std::string input;
    std::string script;
    std::string state;
  } cases[] = {
      {"after success", WRITE_TINY_GIF, "SUCCESS"},
      {"after an ffmpeg failure", "exit 1\n", "FAILURE"},
  };
  for (const auto& c : cases) {
    // A folder with something in it stands where the input copy was: removal fails.
    fs::remove(input_);
    // Creates input_ as a folder with one file in it. A plain remove works only on files and empty
    // folders, so this fails whatever the user's permissions are.
    write_file(fs::path(input_) / "held", "x");
    tasks_db_.insert(TASK_ID, output_);
    const std::size_t warnings_before = app_entries(log_, "WARNING").size();
    run(ffmpeg(c.script));
    // Cleaning up does not decide the outcome: a finished GIF stays a success and a failed task
    // keeps its failure.
    EXPECT_EQ(record()["state"], c.state) << c.input;
    const std::vector<LogEntry> warnings = app_entries(log_, "WARNING");
    ASSERT_EQ(warnings.size(), warnings_before + 1) << c.input;
    EXPECT_EQ(warnings.back().text.rfind("Could not clean up input file " + input_ + ": ", 0), 0u)
        << warnings.back().text;
    // The message must go on after the colon with the reason, whose wording is left open.
    EXPECT_GT(warnings.back().text.size(),
              ("Could not clean up input file " + input_ + ": ").size());
    EXPECT_TRUE(fs::exists(fs::path(input_) / "held")) << c.input;
    // The next pass begins with a plain remove of input_, which would throw if the folder were
    // still filled.
    fs::remove_all(input_);
  }
}

TEST_F(WorkerTest, QueuedWorkerRunsOnAThreadOfTheQueue) {
  const fs::path go = dir_ / "go";
  TaskEvents events;
  Leftovers leftovers;
  // Declared after the objects it is given, so it is destroyed before them.
  ConversionQueue queue(tasks_db_, events, leftovers, 2);
  queue.submit(
      TASK_ID,
      make_job(ffmpeg("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n" + WRITE_TINY_GIF),
               input_, output_));
  // The call returned while ffmpeg still waits.
  EXPECT_EQ(record()["state"], "PENDING");
  write_file(go, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both conditions are needed: the state and the removal of the input are separate steps, and
  // waiting for only one could check the other too early. The deadline ends the loop if the worker
  // gets stuck.
  while ((record()["state"] == "PENDING" || fs::exists(input_)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(record()["state"], "SUCCESS");
  EXPECT_FALSE(fs::exists(input_));
}

// ---- Ending the program while a conversion runs ----

// As at the real end, abandoning is followed by _exit, so it runs in a child process of its own.
TEST(AbandonConversions, KillsFfmpegAndRemovesOnlyItsFiles) {
  ScopedTempDir dir;
  const std::string finished_input = (dir / "uploads" / "done.mp4").string();
  const std::string finished_output = (dir / "outputs" / "done.gif").string();
  const std::string input = (dir / "uploads" / "running.mp4").string();
  const std::string output = (dir / "outputs" / "running.gif").string();
  const fs::path pid_file = dir / "ffmpeg.pid";
  const fs::path report = dir / "report.txt";
  write_file(finished_input, "video");
  write_file(input, "video");
  fs::create_directory(dir / "outputs");
  write_script(dir / "quick_ffmpeg", WRITE_TINY_GIF);
  // exec replaces the shell with sleep under the same process id, so the number written to the
  // file is the id of the process that has to die. It has already written part of a GIF, which
  // abandoning must remove.
  write_script(dir / "slow_ffmpeg", "for last; do :; done\nprintf partial > \"$last\"\n"
                                    "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");

  // Runs in the death test's child, whose memory the test cannot see. What it finds is therefore
  // passed on through the report file and the log.
  auto end_of_program = [&] {
    setup_logging(true, dir / "app.log");
    TaskTable tasks_db;
    TaskEvents events;
    Leftovers leftovers;
    // Never destroyed, as at the end.
    auto* queue = new ConversionQueue(tasks_db, events, leftovers, 2);
    tasks_db.insert("done", finished_output);
    // Called directly, so this task has finished, input and all, before the second one starts. Its
    // GIF must survive the abandoning.
    conversion_worker_thread(
        tasks_db, "done",
        make_job((dir / "quick_ffmpeg").string(), finished_input, finished_output));
    tasks_db.insert("running", output);
    queue->submit("running", make_job((dir / "slow_ffmpeg").string(), input, output));
    // The shell creates the pid file before echo writes to it, so waiting for mere existence could
    // read an empty file. Status 2 sets this failure apart from the expected 0.
    if (!wait_until([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); })) {
      _exit(2);
    }
    // Must come after the wait above, so that there is a running child and a partial file to deal
    // with.
    queue->abandon();
    // Checked here: a surviving ffmpeg would keep the death test's pipe open until it ends.
    const long pid = std::stol(read_file(pid_file));
    const bool ended = process_has_ended(pid);
    if (!ended) kill(static_cast<pid_t>(pid), SIGKILL);
    // Give the worker woken by the kill time to do anything it should not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Written after the pause, so a record changed late by the woken worker would show here.
    write_file(report, std::string("ffmpeg ") + (ended ? "ended" : "still running") + "\n" +
                           tasks_db.copy_one("running").value().dump() + "\n" +
                           tasks_db.copy_one("done").value().dump());
    _exit(0);
  };
  EXPECT_EXIT(end_of_program(), ::testing::ExitedWithCode(0), "");

  EXPECT_FALSE(fs::exists(input));
  // Only the finished GIF is left; the partial one of the running task is gone, under its
  // temporary name too.
  EXPECT_EQ(testing::names_in(dir / "outputs"), std::vector<std::string>{"done.gif"});
  const std::string result = read_file(report);
  const std::string first_line = result.substr(0, result.find('\n'));
  EXPECT_EQ(first_line, "ffmpeg ended");
  // The running task stays PENDING: a worker whose child was killed by abandon must not record
  // that as a failure.
  EXPECT_EQ(result.substr(result.find('\n') + 1),
            R"({"state":"PENDING","output_path":")" + output + "\"}\n" +
                R"({"state":"SUCCESS","output_path":")" + finished_output + "\"}");
  const std::string log = read_file(dir / "app.log");
  // The killed child must not show up in the log as a failed conversion or a warning either.
  EXPECT_EQ(log.find("Conversion failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
}

// ---- The worker with the real ffmpeg ----

// A stream property of the video at path, read by the real ffprobe.
std::string probe_stream(const std::string& path, const std::string& entry, bool count_frames) {
  // The csv=p=0 format prints bare values, several of them joined by commas, as in "80,60".
  // Counting frames makes ffprobe decode the whole stream, so it is asked for only where the count
  // is checked.
  std::vector<std::string> args = {"ffprobe", "-v", "error"};
  if (count_frames) args.push_back("-count_frames");
  args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "stream=" + entry, "-of",
                           "csv=p=0", path});
  std::string out = run_process(args).std_out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ConversionWorker, RealFfmpegWritesTheRequestedStretch) {
  ScopedTempDir dir;
  LogCapture log;
  // At 10 frames a second, the stretch from 0.5 to 2.5 gives 20 frames, and so does 1.0 to the end
  // at 3.0. A width of 80 halves the 160x120 picture to 80x60.
  make_test_video(dir / "source.mp4", 3.0, "160x120", 25);
  // A gifsicle that damages the middle of what it writes: the best mode joins those segments as
  // ffmpeg drew them and says so.
  const std::string damaging = (dir / "gifsicle-damaging").string();
  // Lets the real gifsicle do its work, then overwrites 64 bytes in the middle of its output file,
  // the last argument. notrunc keeps the rest, so the file has its full size but broken contents
  // while the exit status is that of a good run.
  write_script(damaging,
               "gifsicle \"$@\" || exit $?\nfor out; do :; done\n"
               "size=$(stat -c %s \"$out\"); head -c 64 /dev/zero | tr '\\0' '\\377' | "
               "dd of=\"$out\" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null\n");
  const struct {
    std::string input;
    double start;
    std::optional<double> end;
    GifQuality quality;
    std::optional<std::string> gifsicle;
    std::string frames;
    bool warned = false;  // a WARNING says that segments were joined as drawn
  } cases[] = {
      {"0.5 to 2.5", 0.5, 2.5, GifQuality::Standard, std::nullopt, "20"},
      {"0.5 to 2.5, high quality", 0.5, 2.5, GifQuality::High, std::nullopt, "20"},
      {"0.5 to 2.5, best quality", 0.5, 2.5, GifQuality::Best, "gifsicle", "20"},
      {"0.5 to 2.5, best quality without gifsicle", 0.5, 2.5, GifQuality::Best, std::nullopt,
       "20"},
      {"from 1 to the end", 1.0, std::nullopt, GifQuality::Standard, std::nullopt, "20"},
      {"from 1 to the end, best quality", 1.0, std::nullopt, GifQuality::Best, "gifsicle", "20"},
      {"0.5 to 2.5, best quality, gifsicle damaging its segments", 0.5, 2.5, GifQuality::Best,
       damaging, "20", true},
      // ffmpeg refused the exponent form of so small a start ("1e-05").
      {"a start of 0.00001", 0.00001, 1.0, GifQuality::Standard, std::nullopt, "10"},
  };
  // Gives each pass its own input and output names, so a file left by one case cannot satisfy the
  // checks of the next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string input = (dir / ("upload" + std::to_string(n) + ".mp4")).string();
    const std::string output = (dir / ("out" + std::to_string(n++) + ".gif")).string();
    fs::copy_file(dir / "source.mp4", input);
    write_file(output, "an older GIF");  // replaced by a rename in every mode
    TaskTable tasks_db;
    tasks_db.insert(TASK_ID, output);
    ConversionJob job{"ffmpeg",         input, output, c.start, c.end, whole_number(10),
                      whole_number(80), 2.0,   c.quality};
    job.gifsicle_path = c.gifsicle;
    // The log grows over all the cases. Searching only from this point keeps an earlier gifsicle
    // run or warning from counting for this one.
    const std::size_t logged_before = log.contents().size();
    conversion_worker_thread(tasks_db, TASK_ID, job);
    EXPECT_EQ(tasks_db.copy_one(TASK_ID).value()["state"], "SUCCESS") << c.input << "\n"
                                                                      << log.contents();
    // Every child's argument list is at DEBUG, a successful run's too.
    const std::string logged = log.contents().substr(logged_before);
    EXPECT_NE(logged.find("DEBUG - Running 'ffmpeg' "), std::string::npos) << c.input << logged;
    // The two sides must agree: gifsicle runs when a path was given, and best quality without one
    // has to manage with ffmpeg alone.
    EXPECT_EQ(logged.find("DEBUG - Running 'gifsicle' ") != std::string::npos ||
                  logged.find("DEBUG - Running '" + damaging + "' ") != std::string::npos,
              c.gifsicle.has_value())
        << c.input << logged;
    // Damaged segments do not fail the task. The GIF is still made, and a warning says so, only in
    // the case that expects it.
    EXPECT_EQ(logged.find("WARNING - Task " + std::string(TASK_ID) + ": segment ") !=
                  std::string::npos,
              c.warned)
        << c.input << logged;
    ASSERT_TRUE(fs::exists(output)) << c.input;
    EXPECT_EQ(probe_stream(output, "codec_name", false), "gif") << c.input;
    EXPECT_EQ(probe_stream(output, "width,height", false), "80,60") << c.input;
    // The frame count also covers the damaged case: joining the segments as drawn must not lose a
    // frame.
    EXPECT_EQ(probe_stream(output, "nb_read_frames", true), c.frames) << c.input;
    EXPECT_FALSE(fs::exists(input)) << c.input;
    EXPECT_FALSE(fs::exists(input + ".best")) << c.input;
    EXPECT_FALSE(fs::exists(temporary_path_for(output))) << c.input;
  }
}

TEST(ConversionWorker, StartWithinTheLastFrameFailsAsNoGifInEveryMode) {
  ScopedTempDir dir;
  LogCapture log;
  // At 25 frames a second, the last of the 50 frames begins at 1.96, so a start of 1.99 lies after
  // it and no frame is left to write.
  make_test_video(dir / "source.mp4", 2.0, "160x120", 25);
  const fs::path work = dir / "work";
  for (const GifQuality quality : {GifQuality::Standard, GifQuality::High, GifQuality::Best}) {
    const std::string mode = "mode " + std::to_string(static_cast<int>(quality));
    fs::create_directories(work);
    const std::string input = (work / "upload.mp4").string();
    const std::string output = (work / "out.gif").string();
    fs::copy_file(dir / "source.mp4", input);
    TaskTable tasks_db;
    tasks_db.insert(TASK_ID, output);
    ConversionJob job{"ffmpeg",         input, output, 1.99, std::nullopt, whole_number(10),
                      whole_number(80), 0.01,  quality};
    job.gifsicle_path = "gifsicle";
    conversion_worker_thread(tasks_db, TASK_ID, job);
    const ordered_json record = tasks_db.copy_one(TASK_ID).value();
    EXPECT_EQ(record["state"], "FAILURE") << mode;
    // All modes must give the same message, though each gets there by its own commands.
    EXPECT_EQ(record["error"], NO_GIF_MESSAGE) << mode << "\n" << log.contents();
    EXPECT_TRUE(fs::is_empty(work)) << mode;  // no GIF, no input copy, no work folder
  }
}

// Children that run in the test alone, through a control that stops when the test says.
class FakeChildren : public NoControl {
 public:
  ChildRunner& runner() override { return runner_; }
  StopReason stop_reason() const override { return stop_; }
  testing::FakeChildRunner runner_;
  std::atomic<StopReason> stop_{StopReason::None};
};

// The program's end stops a probe that runs beside the queue: no duration, a WARNING, no error.
TEST(GetVideoDuration, AProbeStoppedByTheProgramsEndGivesNothingAndAWarning) {
  // Covers a stop that is already set when the probe begins and one that comes while its child
  // runs.
  for (const bool started : {false, true}) {
    const std::string input = started ? "killed while it runs" : "stopped before it starts";
    LogCapture log;
    FakeChildren children;
    // Starts with a value, so the empty result below proves that the probe returned nothing and
    // not that it was never stored.
    std::optional<double> duration = 1.0;
    if (!started) children.stop_ = StopReason::Abandoned;
    std::thread probe([&] { duration = get_video_duration("ffprobe", "v.mp4", children); });
    if (started) {
      ASSERT_TRUE(children.runner_.start(0)) << input;
      // Set before the child is finished below. The other way round, the probe could see a child
      // killed by a signal with no reason to stop and report an error.
      children.stop_ = StopReason::Abandoned;
      ProcessResult killed;
      killed.exit_status = -SIGKILL;
      EXPECT_TRUE(children.runner_.finish(0, killed)) << input;
    }
    // The result is written on the probe's thread, so it may be read only after the join.
    probe.join();
    EXPECT_FALSE(duration) << input;
    EXPECT_TRUE(app_entries(log, "ERROR").empty()) << input << log.contents();
    const std::vector<LogEntry> warnings = app_entries(log, "WARNING");
    ASSERT_EQ(warnings.size(), 1u) << input;
    EXPECT_EQ(warnings[0].text, "Stopped the duration probe of 'v.mp4': the program is ending.")
        << input;
  }
}

// The first child of every mode (ffmpeg, or the best plan's decoding) runs past its limit.
TEST(ConversionWorker, AChildPastItsTimeLimitFailsTheTaskAsATimeoutInEveryMode) {
  ScopedTempDir dir;
  LogCapture log;
  for (const GifQuality quality : {GifQuality::Standard, GifQuality::High, GifQuality::Best}) {
    const std::string mode = "mode " + std::to_string(static_cast<int>(quality));
    const std::string input = (dir / "upload.mp4").string();
    const std::string output = (dir / "out.gif").string();
    // The worker removed the input in the pass before, so it is written again for each mode.
    write_file(input, "video");
    TaskTable tasks_db;
    tasks_db.insert(TASK_ID, output);
    const ConversionJob job{"ffmpeg",         input, output, 0.0, std::nullopt, whole_number(10),
                            whole_number(80), 2.0,   quality};
    FakeChildren children;
    std::thread worker([&] { conversion_worker_thread(tasks_db, TASK_ID, job, children); });
    // Waits for the first child of the mode, so that its end is not reported before it has begun.
    ASSERT_TRUE(children.runner_.start(0)) << mode;
    ProcessResult past_limit;
    // The result carries both the time-out mark and the signal that ended the child. The error
    // must name the time-out, so the mark has to be looked at before the exit status.
    past_limit.timed_out = true;
    past_limit.exit_status = -SIGKILL;
    EXPECT_TRUE(children.runner_.finish(0, past_limit)) << mode;
    worker.join();
    const ordered_json record = tasks_db.copy_one(TASK_ID).value();
    EXPECT_EQ(record["state"], "FAILURE") << mode;
    EXPECT_EQ(record["error"], conversion_error_message("Timeout")) << mode;
    // The limit itself is not compared, because the text searched for stops right before it.
    EXPECT_NE(log.contents().find("ERROR - Stopped a child that ran longer than its limit of "),
              std::string::npos)
        << mode;
    EXPECT_FALSE(fs::exists(input)) << mode;
    EXPECT_FALSE(fs::exists(output)) << mode;
  }
}

}  // namespace
}  // namespace kalvoro
