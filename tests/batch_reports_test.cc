/*
 * Checks the texts a batch of conversions shows: the progress line fitted to the terminal, the end
 * and summary lines, the block that TerminalReport redraws, and the choice between Japanese and
 * English messages. Events are built by hand and the report writes to a string stream, so neither
 * a conversion nor a terminal is needed. The terminal test is one sequence that compares exact
 * bytes: each step depends on how many lines the step before left on the screen.
 */
#include "cli/batch_reports.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/convert_messages.h"
#include "conversion/conversion_errors.h"

namespace kalvoro {
namespace {

// Sets what the events here have in common; the other fields keep BatchEvent's defaults until a
// test fills them.
BatchEvent event_of(BatchEvent::Kind kind, std::size_t index, const std::string& input) {
  BatchEvent event;
  event.kind = kind;
  event.index = index;
  event.input = input;
  return event;
}

// The terminal columns of UTF-8 text whose wide characters are all kana or kanji.
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes (10xxxxxx) are passed over, so a character counts once, at its first
    // byte.
    if ((byte & 0xC0) == 0x80) continue;
    // First bytes 0xE3 to 0xE9 cover U+3000 to U+9FFF, where kana and kanji lie. The ellipsis
    // starts with 0xE2 and counts as one column.
    count += byte >= 0xE3 && byte <= 0xE9 ? 2 : 1;
  }
  return count;
}

// Fractions are held between 0 and 1 and rounded down: 0.456 gives 45% and 9 of 20 marks. An ETA
// that is absent or negative shows as --:--.
TEST(BatchReportsTest, ProgressLineFitsTheTerminalWidth) {
  struct Case {
    std::string name;
    double fraction;
    std::optional<double> eta;
    std::size_t width;
    std::string line;
  };
  // With a four-character ETA, what precedes the name takes 39 columns: bar 22, percentage 5, ETA
  // 8 and two gaps of 2. Width 50 leaves 11, an ellipsis and the last 10 columns of the name;
  // width 59 just holds all 20.
  const Case cases[] = {
      {"clip.mp4", 0.0, std::nullopt, 80, "[--------------------]   0%  ETA --:--  clip.mp4"},
      {"clip.mp4", 0.456, 72.4, 80, "[#########-----------]  45%  ETA 1:12  clip.mp4"},
      {"clip.mp4", 1.2, 0.0, 80, "[####################] 100%  ETA 0:00  clip.mp4"},
      {"clip.mp4", -0.5, -3.0, 80, "[--------------------]   0%  ETA --:--  clip.mp4"},
      // The name loses its start, so that its end, which tells inputs apart, stays.
      {"a-very-long-name.mp4", 0.5, 5.0, 50, "[##########----------]  50%  ETA 0:05  …g-name.mp4"},
      {"a-very-long-name.mp4", 0.5, 5.0, 59, "[##########----------]  50%  ETA 0:05  a-very-long-name.mp4"},
      // Kana and kanji take two columns each.
      {"夏の海の動画です.mp4", 0.5, 5.0, 50, "[##########----------]  50%  ETA 0:05  …画です.mp4"},
      {"夏の海の動画.mp4", 0.5, 5.0, 55, "[##########----------]  50%  ETA 0:05  夏の海の動画.mp4"},
      {"clip.mp4", 0.5, 5.0, 20, "[##########---------"},
  };
  for (const Case& c : cases) {
    const std::string line = progress_line(c.name, c.fraction, c.eta, c.width);
    EXPECT_EQ(line, c.line) << c.name << " at " << c.width;
    EXPECT_LE(columns(line), c.width) << c.name;
  }
}

TEST(BatchReportsTest, SummaryAndEndLines) {
  BatchOutcome one{1, 0, 2460000};
  EXPECT_EQ(summary_line(one, 1.04), "1 GIF, 2.5 MB, 1.0 s");
  BatchOutcome many{3, 2, 24600000};
  EXPECT_EQ(summary_line(many, 12.44), "3 GIFs, 24.6 MB, 12.4 s, 2 failed");

  BatchEvent done = event_of(BatchEvent::Kind::Done, 0, "in/clip.mp4");
  done.output = "/gifs/clip.gif";
  done.bytes = 1250000;
  done.seconds = 3.25;
  // 1.25 and 3.25 are exact in binary, and such ties round to the even digit: 1.2 and 3.2. A
  // megabyte is 1,000,000 bytes here.
  EXPECT_EQ(end_line(done, false), "in/clip.mp4 -> /gifs/clip.gif (1.2 MB, 3.2 s)");
  BatchEvent failed = event_of(BatchEvent::Kind::Failed, 0, "clip.mp4");
  failed.error = conversion_error_message("FFmpeg");
  EXPECT_EQ(end_line(failed, false),
            "clip.mp4: Conversion error (FFmpeg). See the log file for details.");
  EXPECT_EQ(end_line(failed, true), "clip.mp4: " + conversion_error_message("FFmpeg"));
}

// Each tick draws the block of running inputs again over the last one, in one write.
TEST(BatchReportsTest, TerminalBlockIsRedrawnInPlace) {
  std::ostringstream out;
  // The terminal has 61 columns but the lines are made for 60, which keeps the last column free.
  TerminalReport report(out, false, [] { return std::size_t{61}; });
  report.event(event_of(BatchEvent::Kind::Start, 0, "dir/a.mp4"));
  report.event(event_of(BatchEvent::Kind::Start, 1, "b.mp4"));
  report.tick();
  const std::string a0 = progress_line("a.mp4", 0, std::nullopt, 60);
  const std::string b0 = progress_line("b.mp4", 0, std::nullopt, 60);
  // "\r" returns to the first column, "\x1b[K" clears the rest of a line and "\x1b[J" all below.
  // The cursor rests under the block, so the next tick must first go up by the block's height.
  EXPECT_EQ(out.str(), "\r" + a0 + "\x1b[K\n" + b0 + "\x1b[K\n\x1b[J");

  out.str("");
  BatchEvent progress = event_of(BatchEvent::Kind::Progress, 1, "b.mp4");
  progress.fraction = 0.5;
  progress.eta_seconds = 9;
  report.event(progress);
  report.tick();
  const std::string b50 = progress_line("b.mp4", 0.5, 9.0, 60);
  EXPECT_EQ(out.str(), "\r\x1b[2A" + a0 + "\x1b[K\n" + b50 + "\x1b[K\n\x1b[J");

  // An input that ends leaves its line above the block for good.
  out.str("");
  BatchEvent done = event_of(BatchEvent::Kind::Done, 0, "dir/a.mp4");
  done.output = "/g/a.gif";
  report.event(done);
  report.tick();
  // The move up is still 2, the height of the block last drawn. The end line stays and only b.mp4
  // is in the new block, so the following tick goes up 1.
  EXPECT_EQ(out.str(), "\r\x1b[2A" + end_line(done, false) + "\x1b[K\n" + b50 + "\x1b[K\n\x1b[J");
  out.str("");
  report.tick();
  EXPECT_EQ(out.str(), "\r\x1b[1A" + b50 + "\x1b[K\n\x1b[J");

  out.str("");
  report.end(BatchOutcome{1, 1, 0}, 2.0);
  EXPECT_EQ(out.str(), "\r\x1b[1A\x1b[J1 GIF, 0.0 MB, 2.0 s, 1 failed\n");
}

TEST(ConvertMessagesTest, LanguageOfTheLocaleVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool japanese;
  };
  // The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty decides, even when a later
  // one says otherwise.
  const Case cases[] = {
      {{}, false},
      {{{"LANG", "ja_JP.UTF-8"}}, true},
      {{{"LANG", "ja"}}, true},
      {{{"LANG", "en_US.UTF-8"}}, false},
      {{{"LANG", "C"}}, false},
      {{{"LANG", "ja_JP.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, false},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, true},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.eucJP"}}, true},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "C"}}, true},
      {{{"LANG", "jam"}}, true},  // "ja" opens it, as the rule has it
  };
  for (const Case& c : cases) {
    const bool japanese = wants_japanese([&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(japanese, c.japanese) << shown;
  }
}

TEST(ConvertMessagesTest, TaskErrorsInEnglishAndTextsNeitherTableKnows) {
  struct Case {
    std::string message;
    std::string english;
  };
  // The last two texts are in no table, the first of them being only the opening of a conversion
  // error, and come back unchanged in either language.
  const Case cases[] = {
      {CANCELLED_MESSAGE, "The conversion was cancelled."},
      {TOO_LARGE_MESSAGE, "The GIF does not fit in the size asked for."},
      {NO_GIF_MESSAGE,
       "No GIF could be made. Check that the start is not too close to the end of the video."},
      {conversion_error_message("Timeout"), "Conversion error (Timeout). See the log file for details."},
      {cause_message(FailureCause::NoSpace, "FFmpeg"),
       "Conversion error (not enough disk space). See the log file for details."},
      {cause_message(FailureCause::NoPermission, "FFmpeg"),
       "Conversion error (no permission). See the log file for details."},
      {cause_message(FailureCause::TooManyOpenFiles, "FFmpeg"),
       "Conversion error (too many open files). See the log file for details."},
      {"変換エラー (", "変換エラー ("},
      {"cannot make the upload folder /x: Permission denied",
       "cannot make the upload folder /x: Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_language(c.message, false), c.english) << c.message;
    EXPECT_EQ(in_language(c.message, true), c.message) << c.message;
  }
}

}  // namespace
}  // namespace kalvoro
