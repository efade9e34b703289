// The process-wide log: entry layout, stack traces, rotation, threads and the stderr fallback.
#include "platform/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/failure.h"
#include "platform/utf8.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::read_file;
using testing::ScopedTempDir;
using testing::ScopedTimeZone;
using testing::write_file;
namespace fs = std::filesystem;

// Ten characters of date, a space, eight of time and four for the comma and milliseconds make 23.
// The size arithmetic of the rotation test depends on it.
constexpr std::size_t TIMESTAMP_SIZE = 23;  // "YYYY-MM-DD HH:MM:SS,mmm"
const std::string START_MESSAGE = "--- Application Starting ---";
// It ends with the separator, so a logger name can follow directly when a pattern is put together.
const char* const ENTRY_HEAD = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - )";

// A final line break adds no empty line at the end, while empty lines inside the text are kept.
// The line counts in the tests rely on both.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The size in bytes of the entry a one-line message makes under a logger name and level.
std::size_t entry_size(const std::string& name, const std::string& level,
                       const std::string& message) {
  // For the start entry: 23 for the timestamp, 17 for " - root - INFO - ", 28 for the message and
  // 1 for the line break, 69 bytes in all.
  return TIMESTAMP_SIZE + (" - " + name + " - " + level + " - " + message + "\n").size();
}

// Number 1 is the newest backup, and higher numbers are older.
fs::path backup(const fs::path& log_file, int n) {
  return fs::path(log_file.string() + "." + std::to_string(n));
}

TEST(LogTest, EntriesHaveTheLayoutAndLocalTime) {
  // A zone far from UTC shows whether the timestamp is local time.
  ScopedTimeZone zone("JST-9");
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  setup_logging(false, log_file);
  std::time_t before = std::time(nullptr);
  root_logger().info("root info");
  app_logger().warning("app warning");
  app_logger().error("app error");
  app_logger().debug("dropped at INFO");
  std::time_t after = std::time(nullptr);

  std::vector<std::string> lines = lines_of(read_file(log_file));
  // Four lines are the start entry and three messages. The debug message is below the INFO
  // threshold set by passing false.
  ASSERT_EQ(lines.size(), 4u) << read_file(log_file);
  const std::pair<std::string, std::string> expected[] = {
      {"root - INFO", START_MESSAGE},
      {"root - INFO", "root info"},
      {"app - WARNING", "app warning"},
      {"app - ERROR", "app error"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The messages go into the pattern unescaped, which works because they hold no characters
    // special to a regular expression. regex_match must cover the whole line, so stray text before
    // or after the entry fails.
    std::regex layout(ENTRY_HEAD + expected[i].first + " - " + expected[i].second);
    EXPECT_TRUE(std::regex_match(lines[i], layout)) << lines[i];
  }

  std::tm parsed{};
  // The first 19 characters are the date and time without the milliseconds. JST-9 is nine hours
  // ahead of UTC, so a UTC timestamp read back as local time would land nine hours before the
  // lower bound.
  std::istringstream stamp(lines[1].substr(0, 19));
  stamp >> std::get_time(&parsed, "%Y-%m-%d %H:%M:%S");
  // With -1, mktime works out by itself whether daylight saving applies, instead of trusting a
  // value that get_time did not set.
  parsed.tm_isdst = -1;
  std::time_t logged = std::mktime(&parsed);  // read back as local time
  EXPECT_GE(logged, before) << lines[1];
  EXPECT_LE(logged, after) << lines[1];
}

TEST(LogTest, DebugThresholdKeepsDebugEntries) {
  ScopedTempDir dir;
  setup_logging(true, dir / "app.log");
  app_logger().debug("now kept");
  std::regex entry(ENTRY_HEAD + std::string("app - DEBUG - now kept"));
  // The start entry comes first, so the message is looked for on the last line.
  EXPECT_TRUE(std::regex_match(lines_of(read_file(dir / "app.log")).back(), entry))
      << read_file(dir / "app.log");
}

TEST(LogTest, SetupAppendsAndEachRunStartsWithTheStartEntry) {
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  write_file(log_file, "an entry of an earlier run\n");
  setup_logging(false, log_file);
  setup_logging(false, log_file);  // a second start
  std::vector<std::string> lines = lines_of(read_file(log_file));
  // The earlier line survives and each setup call adds one start entry, even the second call
  // within the same process.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "an entry of an earlier run");
  for (int i : {1, 2}) {
    EXPECT_TRUE(lines[i].ends_with(" - root - INFO - " + START_MESSAGE)) << lines[i];
  }
}

TEST(LogTest, MultiLineMessageKeepsItsLinesWithoutPrefix) {
  ScopedTempDir dir;
  setup_logging(false, dir / "app.log");
  app_logger().warning("first line\nsecond line\n\nfourth line");
  std::vector<std::string> lines = lines_of(read_file(dir / "app.log"));
  // One line is the start entry and four belong to the message, its empty line included.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[1].ends_with(" - app - WARNING - first line")) << lines[1];
  EXPECT_EQ(lines[2], "second line");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "fourth line");
}

struct EscapeCase {
  const char* name;
  std::string value;
  std::string logged;
};

// Values from outside go into messages through log_value: whatever they hold, the entry stays
// one line that no terminal takes a command from.
TEST(LogValueTest, ControlCharactersAndBadBytesBecomeEscapes) {
  const EscapeCase cases[] = {
      {"plain text and UTF-8", "outputs/動画 clip.gif", "outputs/動画 clip.gif"},
      {"Windows path: backslashes stay", "C:\\Users\\me\\clip.gif", "C:\\Users\\me\\clip.gif"},
      {"line feed and a forged entry head",
       "/tmp/x\n2024-05-01 09:30:15,042 - app - ERROR - forged",
       "/tmp/x\\n2024-05-01 09:30:15,042 - app - ERROR - forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"zero byte and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls in UTF-8", "\xC2\x9B" "31m\xC2\x85", "\\u009b31m\\u0085"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bytes that are not UTF-8", "caf\xE9 \xC0\xAF \xE3\x80", "caf\\xe9 \\xc0\\xaf \\xe3\\x80"},
      {"U+00A0 and U+FEFF are no controls", "\xC2\xA0\xEF\xBB\xBF", "\xC2\xA0\xEF\xBB\xBF"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(log_value(c.value), c.logged) << c.name;
}

// A child's standard error keeps its lines, each indented so that none begins like an entry.
TEST(LogValueTest, LinesOfAChildKeepTheirBreaksIndentedAndEscaped) {
  // CR LF counts as one break. Breaks at the end are dropped, while an empty line inside becomes
  // just the two spaces, so "a\n\nb\n\n" gives three lines and not five.
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"one line with its end", "error\n", "  error"},
      {"LF, CR LF and a lone CR", "a\nb\r\nc\rd", "  a\n  b\n  c\n  d"},
      {"empty lines inside", "a\n\nb\n\n", "  a\n  \n  b"},
      {"a forged entry and an escape",
       "x\n2024-05-01 09:30:15,042 - app - ERROR - forged\x1b[2J\tz",
       "  x\n  2024-05-01 09:30:15,042 - app - ERROR - forged\\x1b[2J\\tz"},
      {"a byte that is not UTF-8", "\xFF", "  \\xff"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(log_lines(c.value), c.logged) << c.name;
}

// Two named frames, kept out of line so the trace shows them in their order.
[[gnu::noinline]] void log_failure_inner(const char* description) {
  try {
    // The exception is thrown and caught in this same function, and current_failure() takes no
    // argument, so it is called while the handler still holds the exception.
    throw std::runtime_error(description);
  } catch (...) {
    app_logger().error("Conversion failed", current_failure());
  }
  asm volatile("");  // no tail call: this frame stays on the stack
}

[[gnu::noinline]] void log_failure_outer(const char* description) {
  log_failure_inner(description);
  asm volatile("");
}

TEST(LogTest, StackTraceFollowsTheMessageOutermostFirst) {
  ScopedTempDir dir;
  setup_logging(false, dir / "app.log");
  log_failure_outer("disk full\nsecond line of the description");

  std::string log = read_file(dir / "app.log");
  std::vector<std::string> lines = lines_of(log);
  // Start entry, message, header, at least two frames and the closing line make six. This also
  // guarantees that the range taken for the frames below is valid.
  ASSERT_GE(lines.size(), 6u) << log;
  EXPECT_TRUE(lines[1].ends_with(" - app - ERROR - Conversion failed")) << lines[1];
  EXPECT_EQ(lines[2], "Traceback (most recent call last):");
  // The description is the failure's own text, often quoting a path: it stays on its line.
  EXPECT_EQ(lines.back(), "runtime_error: disk full\\nsecond line of the description");

  std::vector<std::string> frames(lines.begin() + 3, lines.end() - 1);
  // Gives the index of the first frame that mentions the name, or -1. The ASSERT_GE checks below
  // must come before inner is used as an index.
  auto position = [&](const std::string& name) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].find(name) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  long outer = position("log_failure_outer");
  long inner = position("log_failure_inner");
  // gtest puts the test's name into the class it generates, so the name shows up in the frame of
  // the test body.
  long test_body = position("StackTraceFollowsTheMessageOutermostFirst");
  ASSERT_GE(outer, 0) << log;
  ASSERT_GE(inner, 0) << log;
  ASSERT_GE(test_body, 0) << log;
  EXPECT_LT(test_body, outer) << log;
  EXPECT_LT(outer, inner) << log;
  // The most recent call comes last, so the function that logged must close the list.
  EXPECT_EQ(inner, static_cast<long>(frames.size()) - 1) << "the logger's own frames are left out";
  EXPECT_EQ(position("kalvoro::Logger::"), -1) << log;
  EXPECT_NE(frames[inner].find("log_test.cc"), std::string::npos) << "source location shown";
}

TEST(LogTest, RotationHappensWhenTheEntryWouldReachTheLimit) {
  // The old file is sized so that it and the start entry add up to the limit plus
  // total_minus_limit. With a start entry of 69 bytes and -1, the old file is 70 bytes short of
  // the limit and the log ends one byte below it.
  const std::size_t start_entry = entry_size("root", "INFO", START_MESSAGE);
  struct Case {
    std::string name;
    long total_minus_limit;  // size of app.log plus the start entry, less the limit
    bool rotates;
  };
  const Case cases[] = {
      {"one byte short of the limit", -1, false},
      {"exactly at the limit", 0, true},
      {"one byte past the limit", 1, true},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    fs::path log_file = dir / "app.log";
    // The last -1 makes room for the line break added next.
    std::string old_content(LOG_MAX_BYTES - start_entry + c.total_minus_limit - 1, 'x');
    old_content += "\n";
    write_file(log_file, old_content);
    setup_logging(false, log_file);

    std::string log = read_file(log_file);
    if (c.rotates) {
      EXPECT_EQ(read_file(backup(log_file, 1)), old_content) << c.name;
      EXPECT_EQ(log.size(), start_entry) << c.name;
      EXPECT_TRUE(log.ends_with(START_MESSAGE + "\n")) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(backup(log_file, 1))) << c.name;
      // Without a rotation, the old content stays in front and the start entry follows it in the
      // same file.
      EXPECT_EQ(log.size(), LOG_MAX_BYTES - 1) << c.name;
      EXPECT_EQ(log.rfind(old_content, 0), 0u) << c.name;
    }
  }
}

TEST(LogTest, LongEntryKeepsItsStartAndEndWithinTheEntryLimit) {
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  setup_logging(false, log_file);
  // Everything up to here is the start entry, which is cut off below so that only the long entry
  // is measured.
  const std::size_t start_size = read_file(log_file).size();
  // 50 MB of child error output once made one 50 MB entry; a multi-byte character straddles
  // the places where the text is cut.
  std::string huge = "START" + std::string(4091, 'a') + "動" + std::string(3 * 1024 * 1024, 'm') +
                     "動" + std::string(60000, 'z') + "END";
  // The first multi-byte character starts at byte 4096 of the message (5 + 4091) and the second
  // lies just before the last 60003 bytes. A cut made by byte count alone could leave part of
  // either one.
  app_logger().info(huge);

  std::string entry = read_file(log_file).substr(start_size);
  EXPECT_LE(entry.size(), LOG_ENTRY_MAX_BYTES);
  EXPECT_NE(entry.find(" - app - INFO - START"), std::string::npos);
  EXPECT_TRUE(entry.ends_with("END\n"));
  EXPECT_NE(entry.find(" bytes left out ...]"), std::string::npos);
  EXPECT_FALSE(find_invalid_utf8(entry).has_value()) << "a character was cut in two";
}

TEST(LogTest, SixRotationsKeepFiveBackupsAndDropTheOldest) {
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  setup_logging(false, log_file);
  // The file is filled to the limit from outside (the log asks the file its size), so each
  // marker entry rotates and opens a new file.
  for (int k = 1; k <= 6; ++k) {
    // The size is read anew in each round, because every rotation starts a fresh file holding only
    // the last marker. Filling up to exactly the limit makes any further entry rotate.
    const std::size_t size = read_file(log_file).size();
    std::ofstream(log_file, std::ios::app | std::ios::binary)
        << std::string(LOG_MAX_BYTES - size, '.');
    app_logger().info("marker-" + std::to_string(k));
  }
  auto marker_of = [](const fs::path& file) {
    std::string text = read_file(file);
    auto at = text.find(" - app - INFO - marker-");
    // The searched text is 23 characters long, so the digit of the marker stands right behind it.
    return at == std::string::npos ? std::string("none") : text.substr(at + 23, 1);
  };
  EXPECT_EQ(marker_of(log_file), "6");
  for (int n = 1; n <= 5; ++n) {
    // Each rotation moves a file one number up. After six, backup 2 holds marker 4 and backup 5
    // holds marker 1.
    EXPECT_EQ(marker_of(backup(log_file, n)), std::to_string(6 - n)) << "backup " << n;
  }
  EXPECT_FALSE(fs::exists(backup(log_file, 6)));
  // The file with the start entry would have become number 6 and was dropped, so no remaining file
  // may hold that message.
  for (int n = 0; n <= 5; ++n) {
    fs::path file = n == 0 ? log_file : backup(log_file, n);
    EXPECT_EQ(read_file(file).find(START_MESSAGE), std::string::npos)
        << "the first rotated content is gone, found in " << file;
  }
}

TEST(LogTest, ConcurrentWritersNeverInterleaveOrTearEntries) {
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  setup_logging(false, log_file);
  constexpr int THREADS = 8;
  constexpr int ENTRIES = 2500;
  const std::string padding(150, 'p');  // about 4.5 MB in all: several rotations
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t, &padding] {
      for (int i = 0; i < ENTRIES; ++i) {
        app_logger().info("writer " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                          padding);
      }
    });
  }
  for (auto& w : writers) w.join();

  // The pattern ends with the full padding and must match the whole line, so an entry cut short or
  // mixed with another fails.
  const std::regex entry(ENTRY_HEAD + std::string(R"(app - INFO - writer (\d+) entry (\d+) )") +
                         padding);
  std::map<int, int> next_entry;  // per writer, in order across all files
  int bad_lines = 0;
  // Goes from the oldest backup to the current file, so the numbers of each writer run on from one
  // file to the next.
  for (int n = LOG_BACKUP_COUNT; n >= 0; --n) {
    fs::path file = n == 0 ? log_file : backup(log_file, n);
    if (!fs::exists(file)) continue;
    if (n > 0) {
      EXPECT_LT(fs::file_size(file), LOG_MAX_BYTES) << file;
    }
    for (const std::string& line : lines_of(read_file(file))) {
      if (line.ends_with(START_MESSAGE)) continue;
      std::smatch match;
      if (!std::regex_match(line, match, entry)) {
        // Only the first four torn lines are printed, but all are counted for the check at the
        // end.
        if (++bad_lines < 5) ADD_FAILURE() << "torn line in " << file << ": " << line;
        continue;
      }
      int writer = std::stoi(match[1]);
      int index = std::stoi(match[2]);
      EXPECT_EQ(index, next_entry[writer]) << "writer " << writer << " in " << file;
      // Continuing from the number just read makes one gap count as one failure instead of failing
      // on every later entry of that writer.
      next_entry[writer] = index + 1;
    }
  }
  EXPECT_EQ(bad_lines, 0);
  EXPECT_TRUE(fs::exists(backup(log_file, 3))) << "the test must cross several rotations";
  // Together with the check in the loop, which starts at 0, this shows that no entry was lost, not
  // even at a rotation or from the oldest backup.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next_entry[t], ENTRIES) << "writer " << t;
}

TEST(LogTest, UnopenableLogFileSendsEntriesToStandardError) {
  ScopedTempDir dir;
  fs::path log_file = dir / "app.log";
  // A folder cannot be opened as a log file, whatever permissions the user running the test has.
  fs::create_directories(log_file);  // a directory in the way
  ::testing::internal::CaptureStderr();
  setup_logging(false, log_file);
  app_logger().info("still reported");
  app_logger().debug("below the threshold");
  try {
    throw std::invalid_argument("bad value");
  } catch (...) {
    root_logger().error("Failed with trace", current_failure());
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines = lines_of(err);
  // The fallback layout is level, logger and message without a timestamp. Six lines are the
  // complaint, three entries, the trace header and the closing line; frames may come on top.
  ASSERT_GE(lines.size(), 6u) << err;
  EXPECT_EQ(lines[0].rfind("CRITICAL: Could not create log file handler: ", 0), 0u) << err;
  // A reason must follow the colon, but its wording is left open.
  EXPECT_GT(lines[0].size(), std::string("CRITICAL: Could not create log file handler: ").size());
  EXPECT_EQ(lines[1], "INFO:root:" + START_MESSAGE);
  EXPECT_EQ(lines[2], "INFO:app:still reported");
  EXPECT_EQ(lines[3], "ERROR:root:Failed with trace");
  EXPECT_EQ(lines[4], "Traceback (most recent call last):");
  EXPECT_EQ(lines.back(), "invalid_argument: bad value");
  EXPECT_EQ(err.find("below the threshold"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(log_file));
}

TEST(LogTest, BeforeSetupOnlyWarningsAndAboveReachStandardError) {
  // A fresh process, whatever other tests in this one have set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary again for this statement, so no earlier
  // setup_logging call is in effect. The pattern is anchored at both ends, so a quiet message that
  // slipped through would fail it.
  EXPECT_EXIT(
      {
        app_logger().debug("quiet debug");
        root_logger().info("quiet info");
        app_logger().warning("loud warning");
        root_logger().error("loud error");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^WARNING:app:loud warning\nERROR:root:loud error\n$");
}

}  // namespace
}  // namespace kalvoro
