// kalvoro-convert as its users run it: the real binary with the real ffprobe and ffmpeg (or a
// wrapper script around ffmpeg), in a folder of its own with a HOME and a TMPDIR of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/tasks.h"
#include "shell/history.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using testing::lines_of;
using testing::make_test_video;
using testing::names_in;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_script;

constexpr const char* USAGE = "Usage: kalvoro-convert [OPTION]... INPUT...";
const std::regex SUMMARY(R"(\d+ GIFs?, \d+\.\d MB, \d+\.\d s(, \d+ failed)?)");

struct Finished {
  int status = -1;  // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// A folder holding the inputs, the GIFs, HOME and TMPDIR of kalvoro-convert's runs.
class ConvertProgramTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path tmp() const { return dir_ / "tmp"; }
  fs::path db_file() const { return home() / ".kalvoro" / "tasks_db.json"; }

  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(tmp());
  }

  // Starts kalvoro-convert in dir_ with args; its standard output and error go to files.
  pid_t start(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // apart from the test's group, as a shell's job is
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr) ||
          ::chdir(dir_.path().c_str()) != 0) {
        ::_exit(120);
      }
      ::setenv("HOME", home().c_str(), 1);
      ::setenv("TMPDIR", tmp().c_str(), 1);
      ::setenv("LANG", "C.UTF-8", 1);
      for (const char* name : {"LC_ALL", "LC_MESSAGES", "FFMPEG_PATH", "FFPROBE_PATH"}) {
        ::unsetenv(name);
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(KALVORO_CONVERT_BIN)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(KALVORO_CONVERT_BIN, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  Finished wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "stdout"),
                    read_file(dir_ / "stderr")};
  }

  Finished run(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    return wait_for(start(args, env));
  }

  // The history's records by task id (empty when there is no file).
  ordered_json history() const {
    const std::string text = read_file(db_file());
    return text.empty() ? ordered_json::object() : ordered_json::parse(text);
  }

  // Every entry below folder, to show what a run left.
  static std::vector<std::string> everything_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found.push_back(fs::relative(entry.path(), folder).string());
    }
    return found;
  }

  ScopedTempDir dir_;
};

TEST_F(ConvertProgramTest, BadOptionsAreToldWithTheUsageAndConvertNothing) {
  make_test_video(dir_ / "v.mp4", 1.0);
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--frames=3", "v.mp4"}, "kalvoro-convert: unrecognized option '--frames'"},
      {{"--fps", "ten", "v.mp4"},
       "kalvoro-convert: invalid value for --fps: 'ten' (Invalid parameter type)"},
      {{"-q", "ultra", "v.mp4"},
       "kalvoro-convert: invalid value for --quality: 'ultra' (Invalid parameter type)"},
      {{"v.mp4", "--max-size", "10XB"}, "kalvoro-convert: invalid value for --max-size: '10XB'"},
      {{"-o", "a.gif", "v.mp4", "v.mp4"},
       "kalvoro-convert: --output names one GIF; give --output-dir for several inputs"},
      {{}, "kalvoro-convert: no input video given"},
  };
  for (const Case& c : cases) {
    const Finished run = this->run(c.args);
    EXPECT_EQ(run.status, 2) << c.said;
    const std::vector<std::string> lines = lines_of(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], c.said);
    EXPECT_EQ(lines[1], USAGE);
    EXPECT_EQ(run.out, "") << c.said;
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"home", "stderr", "stdout", "tmp", "v.mp4"}))
        << c.said;
    EXPECT_FALSE(fs::exists(db_file())) << c.said;
  }
}

TEST_F(ConvertProgramTest, HelpAndVersion) {
  const Finished help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(std::string(USAGE) + "\n")) << help.out;
  for (const char* option : {"--start=SECONDS", "--max-size=SIZE", "--output-dir=DIR", "--jobs=N",
                             "--json", "Exit status:"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const Finished version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("kalvoro-convert ") + KALVORO_VERSION + "\n");
}

// The best mode's level reaches the conversion: a lower level gives a smaller GIF of the same
// frames.
TEST_F(ConvertProgramTest, BestModesLevelTradesQualityForSize) {
  make_test_video(dir_ / "clip.mp4", 2.0);
  std::map<std::string, std::uintmax_t> sizes;
  for (const char* level : {"100", "1"}) {
    const std::string gif = std::string("level") + level + ".gif";
    const Finished run = this->run({"-q", "best", "-l", level, "-s", "0.5", "-w", "160", "-o", gif,
                                    "clip.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    sizes[level] = fs::file_size(dir_ / gif);
    EXPECT_EQ(testing::decoded_gif_frames(dir_ / gif).size(),
              testing::decoded_gif_frames(dir_ / "level100.gif").size());
  }
  EXPECT_LT(sizes["1"], sizes["100"]);
}

// Two inputs, a stretch that does not start at 0: the events of each in order, GIFs that
// decode with the frames of the stretch, their sizes, and both in the history.
TEST_F(ConvertProgramTest, TwoInputsWithJsonEvents) {
  make_test_video(dir_ / "one.mp4", 2.0);
  make_test_video(dir_ / "two.mp4", 2.0, "320x240");
  const Finished run = this->run({"--json", "-s", "0.5", "-r", "10", "-w", "100", "-d", "gifs",
                                  "one.mp4", "two.mp4"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::size_t, std::vector<ordered_json>> events;
  for (const std::string& line : lines_of(run.out)) {
    ordered_json event = ordered_json::parse(line);
    events[event.at("index").get<std::size_t>()].push_back(event);
  }
  ASSERT_EQ(events.size(), 2u) << run.out;
  std::set<std::string> outputs;
  for (auto& [index, list] : events) {
    const std::string input = index == 0 ? "one.mp4" : "two.mp4";
    ASSERT_GE(list.size(), 2u) << run.out;
    EXPECT_EQ(list.front().at("event"), "start") << run.out;
    double fraction = 0;
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
      EXPECT_EQ(list[i].at("event"), "progress") << run.out;
      EXPECT_GE(list[i].at("fraction").get<double>(), fraction) << run.out;
      fraction = list[i].at("fraction").get<double>();
      EXPECT_LE(fraction, 1.0);
    }
    const ordered_json& done = list.back();
    EXPECT_EQ(done.at("event"), "done") << run.out;
    EXPECT_EQ(done.at("input"), input);
    const fs::path gif = done.at("output").get<std::string>();
    EXPECT_EQ(gif, dir_ / "gifs" / (input.substr(0, 3) + ".gif"));
    EXPECT_EQ(done.at("bytes").get<std::uintmax_t>(), fs::file_size(gif));
    // 1.5 s of the video at 10 frames a second.
    const std::size_t frames = testing::decoded_gif_frames(gif).size();
    EXPECT_GE(frames, 14u) << gif;
    EXPECT_LE(frames, 16u) << gif;
    outputs.insert(gif.string());
  }
  EXPECT_EQ(run.err, "");
  // Both are in the history the window lists, by their whole paths.
  std::set<std::string> recorded;
  const ordered_json records = history();
  for (const auto& [task_id, record] : records.items()) {
    EXPECT_EQ(record.at("state"), STATE_SUCCESS);
    recorded.insert(record.at("output_path").get<std::string>());
  }
  EXPECT_EQ(recorded, outputs);
  EXPECT_EQ(names_in(dir_ / "gifs"), (std::vector<std::string>{"one.gif", "two.gif"}));
  EXPECT_EQ(everything_in(tmp()), std::vector<std::string>{});
}

// ffmpeg behind a wrapper script that fails for one name; one input is no video, one is
// missing. The others are made, each failure is told in the user's language, the status is 1.
TEST_F(ConvertProgramTest, FailedInputsDoNotStopTheOthers) {
  for (const char* name : {"a.mp4", "fail.mp4", "c.mp4"}) make_test_video(dir_ / name, 1.0);
  testing::write_file(dir_ / "notes.mp4", "not a video");
  write_script(dir_ / "ffmpeg", "case \"$*\" in *fail*) echo 'Conversion failed!' >&2; exit 1;; esac\n"
                                "exec ffmpeg \"$@\"\n");
  struct Case {
    const char* lang;
    std::vector<std::string> said;  // the lines of the failures, in input order
  };
  const Case cases[] = {
      {"C.UTF-8",
       {"notes.mp4: No video found in this file.",
        "fail.mp4: Conversion error (FFmpeg). See the log file for details.",
        "gone.mp4: Input file not found or path not provided"}},
      {"ja_JP.UTF-8",
       {"notes.mp4: 動画の映像が見つかりません",
        "fail.mp4: 変換エラー (FFmpeg)。詳細はログファイルを確認してください。",
        "gone.mp4: Input file not found or path not provided"}},
  };
  for (const Case& c : cases) {
    const fs::path out = dir_ / c.lang;
    const Finished run =
        this->run({"-j", "2", "-r", "5", "-w", "64", "-d", out.string(), "a.mp4", "notes.mp4",
                   "fail.mp4", "gone.mp4", "c.mp4"},
                  {{"FFMPEG_PATH", (dir_ / "ffmpeg").string()}, {"LANG", c.lang}});
    EXPECT_EQ(run.status, 1) << c.lang << run.err;
    std::vector<std::string> failures;
    std::vector<std::string> made;
    const std::vector<std::string> lines = lines_of(run.err);
    for (const std::string& line : lines) {
      if (line.find(" -> ") != std::string::npos) {
        made.push_back(line.substr(0, line.find(' ')));
      } else if (&line != &lines.back()) {
        failures.push_back(line);
      }
    }
    // The notes and the missing file fail as they are started, fail.mp4 when ffmpeg does.
    std::sort(failures.begin(), failures.end());
    std::vector<std::string> expected = c.said;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failures, expected) << c.lang << run.err;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"a.mp4", "c.mp4"})) << run.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), SUMMARY)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(", 3 failed")) << lines.back();
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "no terminal, no cursor moves";
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.gif", "c.gif"})) << c.lang;
  }
}

// A folder that cannot be made refuses each input before its copy is made or ffmpeg runs.
TEST_F(ConvertProgramTest, OutputFolderThatCannotBeMadeRefusesEveryInput) {
  for (const char* name : {"a.mp4", "b.mp4"}) make_test_video(dir_ / name, 1.0);
  testing::write_file(dir_ / "blocked", "a file where the folder should be");
  write_script(dir_ / "ffmpeg", "touch '" + (dir_ / "ffmpeg-ran").string() + "'\nexec ffmpeg \"$@\"\n");
  const Finished run = this->run({"-d", (dir_ / "blocked" / "sub").string(), "a.mp4", "b.mp4"},
                                 {{"FFMPEG_PATH", (dir_ / "ffmpeg").string()}});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  lines.pop_back();  // the summary
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a.mp4: Cannot write to the output folder",
                                             "b.mp4: Cannot write to the output folder"}));
  EXPECT_FALSE(fs::exists(dir_ / "ffmpeg-ran"));
  EXPECT_EQ(everything_in(tmp()), std::vector<std::string>{});
}

// Ctrl-C, then a second one, or SIGTERM, while two conversions run behind a wrapper script
// (ffmpeg reading at the video's own pace): no child left, no partial file, no copy.
TEST_F(ConvertProgramTest, SignalsStopEveryChildAndLeaveNothing) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_test_video(dir_ / name, 20.0);
  const fs::path pids = dir_ / "pids";
  write_script(dir_ / "ffmpeg", "echo $$ >> '" + pids.string() + "'\nexec ffmpeg -re \"$@\"\n");
  struct Case {
    int signal;
    bool twice;
    int status;
  };
  for (const Case& c : {Case{SIGINT, true, 130}, Case{SIGTERM, false, 143}}) {
    fs::remove(pids);
    const fs::path out = dir_ / ("out" + std::to_string(c.signal));
    const pid_t pid = start({"-j", "2", "-d", out.string(), "a.mp4", "b.mp4", "c.mp4"},
                            {{"FFMPEG_PATH", (dir_ / "ffmpeg").string()}});
    // Both running, and writing their GIFs.
    ASSERT_TRUE(testing::wait_until([&] {
      if (lines_of(read_file(pids)).size() < 2 || !fs::exists(out)) return false;
      std::size_t written = 0;
      for (const std::string& name : names_in(out)) {
        if (name.ends_with(".part.gif") && fs::file_size(out / name) > 0) ++written;
      }
      return written == 2;
    })) << read_file(dir_ / "stderr");
    ASSERT_FALSE(everything_in(tmp()).empty()) << "the copies of the inputs";
    ::kill(pid, c.signal);
    if (c.twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(pid, c.signal);
    }
    const Finished run = wait_for(pid);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& child : lines_of(read_file(pids))) {
      EXPECT_TRUE(testing::process_has_ended(std::stol(child))) << "ffmpeg " << child;
    }
    EXPECT_EQ(names_in(out), std::vector<std::string>{}) << c.signal;
    EXPECT_EQ(everything_in(tmp()), std::vector<std::string>{}) << c.signal;
    EXPECT_EQ(names_in(home() / ".kalvoro" / "running"), std::vector<std::string>{});
    EXPECT_EQ(history(), ordered_json::object()) << "nothing was made";
  }
}

// A reader of the events that stops reading (`| head -n 1`) ends neither the program nor its
// conversions half-way.
TEST_F(ConvertProgramTest, EventsReaderThatGoesAwayStopsNothing) {
  make_test_video(dir_ / "one.mp4", 2.0);
  make_test_video(dir_ / "two.mp4", 2.0);
  const std::string command = "cd '" + dir_.path().string() + "' && HOME='" + home().string() +
                              "' TMPDIR='" + tmp().string() + "' LANG=C.UTF-8 bash -c '" +
                              KALVORO_CONVERT_BIN +
                              " --json -j 1 one.mp4 two.mp4 | head -n 1 > first; "
                              "echo ${PIPESTATUS[0]} > status'";
  ASSERT_EQ(testing::run_shell(command), 0);
  EXPECT_EQ(read_file(dir_ / "status"), "0\n");
  EXPECT_TRUE(read_file(dir_ / "first").starts_with("{\"event\":\"start\""));
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{"first", "home", "one.gif", "one.mp4", "status", "tmp",
                                      "two.gif", "two.mp4"}));
}

// On a terminal (a pseudo-terminal that `script` opens), one line per running input is drawn
// again in place, and the summary ends the output.
TEST_F(ConvertProgramTest, ProgressOnATerminalIsRedrawnInPlace) {
  make_test_video(dir_ / "one.mp4", 3.0);
  make_test_video(dir_ / "two.mp4", 3.0);
  write_script(dir_ / "ffmpeg", "exec ffmpeg -re \"$@\"\n");
  const std::string command = "cd '" + dir_.path().string() + "' && HOME='" + home().string() +
                              "' TMPDIR='" + tmp().string() + "' FFMPEG_PATH='" +
                              (dir_ / "ffmpeg").string() + "' LANG=C.UTF-8 COLUMNS=60 script -qfec \"" +
                              KALVORO_CONVERT_BIN + " -j 2 one.mp4 two.mp4\" /dev/null > '" +
                              (dir_ / "tty").string() + "'";
  ASSERT_EQ(testing::run_shell(command), 0);
  const std::string tty = read_file(dir_ / "tty");
  // The terminal turns "\n" into "\r\n"; what is drawn is split at both.
  std::vector<std::string> drawn;
  std::size_t redraws = 0;
  std::string line;
  for (std::size_t i = 0; i < tty.size(); ++i) {
    if (tty.compare(i, 3, "\x1b[2") == 0) ++redraws;  // two lines up: both inputs drawn again
    if (tty[i] == '\r' || tty[i] == '\n') {
      if (!line.empty()) drawn.push_back(line);
      line.clear();
    } else {
      line += tty[i];
    }
  }
  EXPECT_GE(redraws, 3u) << tty;
  const std::regex BAR(R"(\[[#-]{20}\] +\d+%  ETA (\d+:\d\d|--:--)  (one|two)\.mp4\x1b\[K)");
  std::set<std::string> shown;
  for (const std::string& text : drawn) {
    std::smatch match;
    if (std::regex_match(text, match, BAR)) shown.insert(match[2]);
  }
  EXPECT_EQ(shown, (std::set<std::string>{"one", "two"})) << tty;
  ASSERT_FALSE(drawn.empty());
  // After the erasing of what is below the cursor.
  const std::string summary = std::regex_replace(drawn.back(), std::regex("\x1b\\[J"), "");
  EXPECT_TRUE(std::regex_match(summary, SUMMARY)) << drawn.back();
  EXPECT_TRUE(summary.starts_with("2 GIFs, ")) << drawn.back();
}

// The window saving its table (as at each close) again and again while kalvoro-convert adds
// the records of its conversions: the history ends with every record of both.
TEST_F(ConvertProgramTest, HistoryWrittenByTheWindowAndTheProgramAtOnceLosesNothing) {
  std::vector<std::string> inputs{"-j", "3", "-r", "5", "-w", "64", "-d", "gifs"};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "v" + std::to_string(i) + ".mp4";
    make_test_video(dir_ / name, 0.5, "64x48");
    inputs.push_back(name);
  }
  fs::create_directories(db_file().parent_path());
  const pid_t window = ::fork();
  if (window == 0) {
    TaskTable table;
    for (int i = 0; i < 300; ++i) {
      const std::string id = "window-" + std::to_string(i);
      table.insert(id, "/gifs/" + id + ".gif");
      table.finish_with_success(id, "/gifs/" + id + ".gif");
      add_to_history(db_file(), table.copy_all());
    }
    ::_exit(0);
  }
  const Finished run = this->run(inputs);
  int window_status = 0;
  ::waitpid(window, &window_status, 0);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(WIFEXITED(window_status) && WEXITSTATUS(window_status) == 0);
  std::size_t from_window = 0;
  std::set<std::string> from_program;
  const ordered_json records = history();
  for (const auto& [task_id, record] : records.items()) {
    if (task_id.starts_with("window-")) {
      ++from_window;
    } else {
      from_program.insert(fs::path(record.at("output_path").get<std::string>()).filename());
    }
  }
  EXPECT_EQ(from_window, 300u);
  EXPECT_EQ(from_program.size(), 8u) << read_file(db_file());
}

}  // namespace
}  // namespace kalvoro
