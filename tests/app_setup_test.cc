// Service set-up and start-up, driven through the real kalvoro-server with a controlled HOME,
// current directory and PATH holding fake ffmpeg/ffprobe scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "conversion/tools.h"
#include "platform/resource_dir.h"
#include "service/app.h"
#include "shell/app_paths.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Group 1 is the port and group 3 the key; group 2 is the whole optional query. Without a key,
// group 3 did not take part in the match and converts to empty text.
const std::regex LISTENING_LINE(
    R"(Kalvoro service listening on http://127\.0\.0\.1:(\d+)/(\?key=([0-9a-f]{64}))?)");
// Group 2 is the message without its timestamp; group 1 is the optional fraction of a second. The
// newline belongs to the pattern, so a full match means exactly one complete record.
const std::regex CRITICAL_RECORD(
    R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\] (CRITICAL ERROR: [^\n]*)\n)");

// A child process with its standard output on a pipe and its standard error in a file.
class ChildProcess {
 public:
  // Prepares everything the child needs before fork(), so that between fork() and execve() it
  // makes plain system calls and touches no allocator. The environment is exactly env; nothing of
  // the test's own is passed on.
  ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const fs::path& cwd, const fs::path& stderr_file) {
    std::vector<std::string> env_entries;
    // The list is complete before pointers into it are taken below. Adding an entry later could
    // move the strings and leave envp pointing at freed memory.
    for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out[2];
    // The close-on-exec flag keeps both original pipe ends out of the new program. The copy that
    // dup2() makes on descriptor 1 does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string cwd_text = cwd.string(), err_text = stderr_file.string();
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // _exit() ends the child without running the exit handlers or flushing the stream buffers it
      // copied from the test. Status 127 follows the shell's convention for a command that could
      // not be run.
      if (err < 0 || chdir(cwd_text.c_str()) != 0) _exit(127);
      dup2(out[1], 1);
      dup2(err, 2);
      // execve() does no search on PATH, so args[0] must be a path to the program.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The parent must give up its copy of the write end; while it is open, reading would not
    // report the end of the output after the child has gone.
    close(out[1]);
    out_fd_ = out[0];
  }

  // A child that was not waited for is killed and reaped, so a failed check leaves no process
  // behind. Once status_ is set the process has been reaped and its number may belong to another,
  // hence no signal then.
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output, or nothing when it ends or the time runs out first.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    auto deadline = Clock::now() + timeout;
    while (true) {
      // Looks in the buffer before reading: one read may have brought several lines, and the
      // remainder waits in out_ for the next call.
      auto newline = out_.find('\n');
      if (newline != std::string::npos) {
        std::string line = out_.substr(0, newline);
        out_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = read(out_fd_, buffer, sizeof buffer);
      // At the end of the output an unfinished last line stays in out_, where rest_of_output()
      // picks it up.
      if (n <= 0) return std::nullopt;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything left on standard output once the process has ended (it must have been waited for).
  std::string rest_of_output() {
    // Reading blocks until the write end is closed, so calling this on a running server would hang
    // the test. The marker text makes the comparison fail instead.
    if (!status_) return "<still running>";
    std::string text = out_;
    out_.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

  // The exit status (-1 after a signal), or nothing when still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    // waitpid() can deliver a child's end once, so the result is kept and later calls return it at
    // once.
    while (!status_) {
      int raw = 0;
      // WNOHANG makes this a poll. The deadline is looked at after it, so even a timeout of zero
      // notices a child that has already ended.
      pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        // A process ended by a signal has no exit status, and -1 cannot be mistaken for a real
        // one, which lies between 0 and 255.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        usleep(2000);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  // Holding a value also means that the child has been reaped, which the destructor and
  // rest_of_output() rely on.
  std::optional<int> status_;
};

// HOME, a work directory and a PATH directory with working fake tools.
struct Sandbox {
  // Must stay the first member: the paths below are initialised from it, in the order of
  // declaration.
  ScopedTempDir root;
  fs::path home = root / "home";
  fs::path work = root / "work";
  fs::path bin = root / "bin";
  // This map is the child's complete environment, so a variable that is not listed here is unset
  // for the server.
  std::map<std::string, std::string> env;
  // Tests put another program here to start the desktop application, a packaged copy, or a wrapper
  // around the server.
  std::string binary = KALVORO_SERVER_BIN;

  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(work);
    fs::create_directories(bin);
    // The ffmpeg script succeeds without doing anything, and ffprobe prints a fixed length of 3.0.
    // PATH names this directory alone, so tools installed on the machine cannot stand in for a
    // missing one.
    write_script(bin / "ffmpeg", "exit 0\n");
    write_script(bin / "ffprobe", "echo 3.0\n");
    env = {{"HOME", home.string()}, {"PATH", bin.string()}};
  }

  fs::path stderr_file() const { return root / "stderr.txt"; }
  std::string stderr_text() const { return read_file(stderr_file()); }
  fs::path critical_log() const { return home / ".kalvoro" / "critical_errors.log"; }

  // Port 0 lets the system pick a free port, so servers of different tests do not collide; a test
  // with arguments of its own has to pass it again. Changes to env, binary or the folders must
  // come before this call. The error file is emptied at each start.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {"--port", "0"}) const {
    args.insert(args.begin(), binary);
    return std::make_unique<ChildProcess>(args, env, work, stderr_file());
  }
};

// Where a started server listens and the key it wants.
struct Endpoint {
  int port = 0;     // 0 when the listening line did not come
  std::string key;  // "" with --no-key

  // Puts the key into the bearer header, so requests pass the access check; without a key the
  // header is left out.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port);
    if (!key.empty()) client.set_bearer_token_auth(key);
    return client;
  }
};

// Waits for the line that carries the port and the key. When it does not come, the failure is
// recorded without ending the test, and port 0 goes back, so callers assert a positive port before
// they connect.
Endpoint await_listening(ChildProcess& server) {
  auto line = server.read_line();
  std::smatch match;
  if (!line || !std::regex_match(*line, match, LISTENING_LINE)) {
    ADD_FAILURE() << "no listening line, got: " << line.value_or("<nothing>");
    return {};
  }
  return {std::stoi(match[1]), match[3]};
}

// The message names both tools even when just one is missing, so a case needs to state only the
// name that differs from the default.
std::string missing_message(const std::string& ffmpeg, const std::string& ffprobe) {
  return "CRITICAL ERROR: FFmpeg or FFprobe not found. Path: FFMPEG='" + ffmpeg + "', FFPROBE='" +
         ffprobe + "'";
}

// The arrange step changes a fresh sandbox before the server starts. The two names are what the
// failure message quotes, which is the value looked for and not a resolved path.
struct ToolCase {
  std::string name;
  std::function<void(Sandbox&)> arrange;
  bool starts;
  std::string ffmpeg_shown = "ffmpeg";  // in the failure message
  std::string ffprobe_shown = "ffprobe";
};

// Taken together, the cases fix the search: a variable that is set replaces the default name, even
// with empty text; a bare name is looked up on PATH, where it must be an executable file; an
// existing path relative to the current directory is accepted as well, and there no execute
// permission is asked for.
std::vector<ToolCase> tool_cases() {
  return {
      {"both on PATH", [](Sandbox&) {}, true},
      {"ffmpeg missing", [](Sandbox& s) { fs::remove(s.bin / "ffmpeg"); }, false},
      {"ffprobe missing", [](Sandbox& s) { fs::remove(s.bin / "ffprobe"); }, false},
      {"both missing",
       [](Sandbox& s) {
         fs::remove(s.bin / "ffmpeg");
         fs::remove(s.bin / "ffprobe");
       },
       false},
      {"FFMPEG_PATH set to empty text", [](Sandbox& s) { s.env["FFMPEG_PATH"] = ""; }, false, ""},
      {"FFPROBE_PATH set to empty text", [](Sandbox& s) { s.env["FFPROBE_PATH"] = ""; }, false,
       "ffmpeg", ""},
      {"FFMPEG_PATH a relative directory",
       [](Sandbox& s) {
         // An existing directory satisfies the check here, since presence is what set-up tests and
         // not whether the tool can run.
         fs::create_directories(s.work / "tool-dir");
         s.env["FFMPEG_PATH"] = "tool-dir";
       },
       true},
      {"FFPROBE_PATH a full path to a non-executable file",
       [](Sandbox& s) {
         // A file without execute permission passes when it is given by its path, in contrast to a
         // bare name found on PATH.
         write_file(s.root / "probe.txt", "not a program");
         s.env["FFPROBE_PATH"] = (s.root / "probe.txt").string();
       },
       true},
      {"FFMPEG_PATH a relative path with a directory part to a plain file in the current "
       "directory",
       [](Sandbox& s) {
         write_file(s.work / "tools" / "ffmpeg", "not a program");
         s.env["FFMPEG_PATH"] = "tools/ffmpeg";
       },
       true},
      {"FFMPEG_PATH names a missing file with a directory part, not looked up on PATH",
       [](Sandbox& s) { s.env["FFMPEG_PATH"] = "tools/ffmpeg"; }, false, "tools/ffmpeg"},
      {"FFMPEG_PATH a bare name on PATH",
       [](Sandbox& s) {
         write_script(s.bin / "my-ffmpeg", "exit 0\n");
         s.env["FFMPEG_PATH"] = "my-ffmpeg";
       },
       true},
      {"bare name on PATH but not executable",
       [](Sandbox& s) { fs::permissions(s.bin / "ffprobe", fs::perms(0644)); }, false},
      {"bare name on PATH is a directory",
       [](Sandbox& s) {
         // The counterpart of the relative directory above: on PATH a directory of that name does
         // not count as the tool.
         fs::remove(s.bin / "ffmpeg");
         fs::create_directories(s.bin / "ffmpeg");
       },
       false},
      {"bare name absent from PATH but a plain file in the current directory",
       [](Sandbox& s) {
         // Nothing on PATH matches any more, so the plain file in the server's current directory
         // is what lets it start.
         fs::remove(s.bin / "ffmpeg");
         write_file(s.work / "ffmpeg", "plain file");
       },
       true},
      {"found in a later PATH directory",
       [](Sandbox& s) {
         fs::create_directories(s.root / "empty");
         // The search must get past a directory without the tool and past the empty element
         // between the two colons before it reaches the right one.
         s.env["PATH"] = (s.root / "empty").string() + "::" + s.bin.string();
       },
       true},
      {"PATH unset", [](Sandbox& s) { s.env.erase("PATH"); }, false},
  };
}

TEST(ServiceSetupTest, ToolPresenceDecidesWhetherTheServiceStarts) {
  for (const ToolCase& c : tool_cases()) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.arrange(sandbox);
    auto server = sandbox.start();
    if (c.starts) {
      const Endpoint endpoint = await_listening(*server);
      // Ending the test here keeps the request below from going to port 0, and the server's error
      // output says why it did not start.
      ASSERT_GT(endpoint.port, 0) << c.name << "; stderr: " << sandbox.stderr_text();
      httplib::Client client = endpoint.client();
      auto res = client.Get("/favicon.ico");
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->status, 204) << c.name;
      EXPECT_EQ(res->body, "") << c.name;
      // The work folders are made in the server's current directory, not under HOME.
      EXPECT_TRUE(fs::is_directory(sandbox.work / "uploads")) << c.name;
      EXPECT_TRUE(fs::is_directory(sandbox.work / "outputs")) << c.name;
      EXPECT_FALSE(fs::exists(sandbox.critical_log())) << c.name;
    } else {
      EXPECT_EQ(server->wait(), 1) << c.name;
      EXPECT_EQ(server->rest_of_output(), "") << c.name;
      std::string message = missing_message(c.ffmpeg_shown, c.ffprobe_shown);
      // The message is the entire error output, and the same text must stand in the critical log
      // behind a timestamp.
      EXPECT_EQ(sandbox.stderr_text(), message + "\n") << c.name;
      std::smatch match;
      std::string record = read_file(sandbox.critical_log());
      ASSERT_TRUE(std::regex_match(record, match, CRITICAL_RECORD)) << c.name << ": " << record;
      EXPECT_EQ(match[2], message) << c.name;
      // Set-up stops before the work folders, and the log is never set up.
      EXPECT_FALSE(fs::exists(sandbox.work / "uploads")) << c.name;
      EXPECT_FALSE(fs::exists(sandbox.home / ".kalvoro" / "app.log")) << c.name;
    }
  }
}

TEST(ServiceSetupTest, CriticalErrorRecordIsAppendedOnEveryFailedStart) {
  Sandbox sandbox;
  fs::remove(sandbox.bin / "ffmpeg");
  // The earlier line must still be the first one afterwards, which shows that records are
  // appended.
  write_file(sandbox.critical_log(), "[earlier] kept\n");
  ::chmod(sandbox.critical_log().c_str(), 0644);  // as an earlier version left it
  // The child inherits the umask. With 022 a new file would normally be readable by others, so a
  // mode of 0600 is the program's own doing. The old value is restored because the umask belongs
  // to the whole test process.
  const mode_t previous_umask = ::umask(022);
  for (int run = 0; run < 2; ++run) EXPECT_EQ(sandbox.start()->wait(), 1) << "run " << run;
  ::umask(previous_umask);
  EXPECT_EQ(testing::mode_of(sandbox.critical_log()), 0600u);

  std::string log = read_file(sandbox.critical_log());
  // rfind() with position 0 can match at the very beginning and nowhere else, so a result of 0
  // means "starts with".
  ASSERT_EQ(log.rfind("[earlier] kept\n", 0), 0u) << log;
  std::string added = log.substr(std::string("[earlier] kept\n").size());
  // The whole added part must be two records, one for each failed start, with nothing before,
  // between or after them.
  std::regex two_records("(" +
                         std::string(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\] )") +
                         "CRITICAL ERROR: FFmpeg or FFprobe not found\\. [^\\n]*\\n){2}");
  EXPECT_TRUE(std::regex_match(added, two_records)) << added;
}

TEST(ServiceSetupTest, DataDirectoryThatCannotBeMadeLeavesOnlyTheStandardErrorLine) {
  struct Case {
    std::string name;
    std::function<void(Sandbox&)> arrange;
  };
  const Case cases[] = {
      {"HOME is a plain file",
       [](Sandbox& s) {
         write_file(s.root / "home-file", "x");
         s.env["HOME"] = (s.root / "home-file").string();
       }},
      {"HOME does not exist (parents are not made)",
       [](Sandbox& s) { s.env["HOME"] = (s.root / "no-such-home").string(); }},
      {".kalvoro is a plain file", [](Sandbox& s) { write_file(s.home / ".kalvoro", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // Without ffprobe the start fails, and that is the path on which the critical record would be
    // written.
    fs::remove(sandbox.bin / "ffprobe");
    c.arrange(sandbox);
    EXPECT_EQ(sandbox.start()->wait(), 1) << c.name;
    // That the record could not be saved is not mentioned: the error output is the message about
    // the tools and nothing more.
    EXPECT_EQ(sandbox.stderr_text(), missing_message("ffmpeg", "ffprobe") + "\n") << c.name;
    EXPECT_FALSE(fs::exists(sandbox.root / "no-such-home")) << c.name;
    // There is no second choice for this record. A server that does start puts its log into the
    // current directory when HOME is unusable; a failed start writes no file there.
    EXPECT_FALSE(fs::exists(sandbox.work / "critical_errors.log")) << c.name;
    EXPECT_FALSE(fs::is_directory(sandbox.home / ".kalvoro")) << c.name;
  }
}

TEST(ServiceSetupTest, ExistingWorkFoldersAndTheirFilesSurvive) {
  Sandbox sandbox;
  // The files exist before the server does, one of them in a subfolder, so emptying or recreating
  // the folders at start-up would lose them.
  write_file(sandbox.work / "uploads" / "keep.mp4", "upload bytes");
  write_file(sandbox.work / "outputs" / "nested" / "keep.gif", "gif bytes");
  auto server = sandbox.start();
  ASSERT_GT(await_listening(*server).port, 0) << sandbox.stderr_text();
  EXPECT_EQ(read_file(sandbox.work / "uploads" / "keep.mp4"), "upload bytes");
  EXPECT_EQ(read_file(sandbox.work / "outputs" / "nested" / "keep.gif"), "gif bytes");
}

TEST(ServiceSetupTest, WorkFolderBlockedByAPlainFileStopsStartUp) {
  struct Case {
    std::string blocked;
    bool other_made;  // "outputs" comes after "uploads"
  };
  // The folders are made in a fixed order: blocked "uploads" stops the start before "outputs" is
  // reached, while blocked "outputs" leaves a finished "uploads" behind.
  const Case cases[] = {{"uploads", false}, {"outputs", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    Sandbox sandbox;
    write_file(sandbox.work / c.blocked, "in the way");
    auto server = sandbox.start();
    std::optional<int> status = server->wait();
    ASSERT_TRUE(status.has_value()) << c.blocked;
    EXPECT_NE(*status, 0) << c.blocked;
    EXPECT_EQ(server->rest_of_output(), "") << c.blocked;
    std::string err = sandbox.stderr_text();
    EXPECT_EQ(err.rfind("CRITICAL", 0), 0u) << err;
    // The reason has to fit on a single line that names the folder, without a stack trace behind
    // it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.blocked), std::string::npos) << err;
    EXPECT_EQ(read_file(sandbox.work / c.blocked), "in the way") << c.blocked;
    std::string other = c.blocked == "uploads" ? "outputs" : "uploads";
    EXPECT_EQ(fs::is_directory(sandbox.work / other), c.other_made) << c.blocked;
    // The log is set up after the work folders, so a start that stops here creates none.
    EXPECT_FALSE(fs::exists(sandbox.home / ".kalvoro" / "app.log")) << c.blocked;
  }
}

TEST(ServiceSetupTest, DataDirectoryAndLogOfAStartedServer) {
  struct Case {
    std::string name;
    std::function<void(Sandbox&)> arrange;
    std::string stderr_prefix;  // "" when nothing may be written
    // A function and not a path, because the sandbox's folder is known only once the case runs.
    std::function<fs::path(const Sandbox&)> log_file;
  };
  const Case cases[] = {
      {"first start makes ~/.kalvoro", [](Sandbox&) {}, "",
       [](const Sandbox& s) { return s.home / ".kalvoro" / "app.log"; }},
      {"existing ~/.kalvoro is used without a word",
       [](Sandbox& s) { write_file(s.home / ".kalvoro" / "app.log", "earlier entry\n"); }, "",
       [](const Sandbox& s) { return s.home / ".kalvoro" / "app.log"; }},
      {"plain file .kalvoro falls back to the current directory",
       [](Sandbox& s) { write_file(s.home / ".kalvoro", "x"); },
       "CRITICAL: Could not create app data directory in home, falling back to current dir: ",
       [](const Sandbox& s) { return s.work / "app.log"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.arrange(sandbox);
    // Where there is no log yet, this relies on read_file() giving empty text for a missing file;
    // the checks below then hold for the whole log.
    std::string before = read_file(c.log_file(sandbox));
    auto server = sandbox.start();
    ASSERT_GT(await_listening(*server).port, 0) << sandbox.stderr_text();
    std::string err = sandbox.stderr_text();
    if (c.stderr_prefix.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(err.rfind(c.stderr_prefix, 0), 0u) << err;
      // The one character more allows for the newline, so the text has to contain something beyond
      // the fixed beginning.
      EXPECT_GT(err.size(), c.stderr_prefix.size() + 1) << "a reason follows: " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    std::string log = read_file(c.log_file(sandbox));
    ASSERT_EQ(log.rfind(before, 0), 0u) << "appended, never emptied: " << log;
    // The class [^] matches newlines too, which the dot does not in this regex grammar, so entries
    // after the first may follow.
    std::regex first_entry(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - root - INFO - --- Application Starting ---\n[^]*)");
    EXPECT_TRUE(std::regex_match(log.substr(before.size()), first_entry)) << log;
  }
}

// Under Debian's umask, what the service keeps of the user's (the data directory, the log, the
// copies of the videos) is the user's alone; the GIFs are made as the user's other files are.
TEST(ServiceSetupTest, WhatTheServiceKeepsIsTheUsersAloneUnderDebiansUmask) {
  Sandbox sandbox;
  // As an earlier version left them.
  fs::create_directories(sandbox.work / "uploads");
  // Existing folders and files are left open on purpose, since tightening old modes is a separate
  // matter from creating new ones correctly.
  fs::permissions(sandbox.work / "uploads", fs::perms(0755));
  write_file(sandbox.home / ".kalvoro" / "app.log", "earlier entry\n");
  fs::permissions(sandbox.home / ".kalvoro", fs::perms(0755));
  fs::permissions(sandbox.home / ".kalvoro" / "app.log", fs::perms(0644));
  // The ffprobe script notes the modes while the conversion is running, because the copy in
  // "uploads" may be gone afterwards. The name "uploads" is relative and works because the script
  // runs in the server's current directory.
  const fs::path modes = sandbox.root / "modes";
  // The duration probe tells what it saw; the stream probe tells nothing.
  write_script(sandbox.bin / "ffprobe", "[ \"$4\" = format=duration ] || exit 0\n"
                                        "for last; do :; done\n/usr/bin/stat -c '%a %n' \"$last\" uploads >> '" +
                                            modes.string() + "'\necho 3.0\n");
  // The empty loop over the arguments leaves the last one in $last, which is the file ffmpeg is
  // asked to write.
  write_script(sandbox.bin / "ffmpeg",
               std::string("for last; do :; done\n") + testing::WRITE_TINY_GIF_TO_LAST);
  write_file(sandbox.root / "clip.mp4", "video");
  fs::permissions(sandbox.root / "clip.mp4", fs::perms(0644));

  // Set around the start alone: the child keeps the umask it was born with, and the test goes back
  // to its own.
  const mode_t previous_umask = ::umask(022);
  auto server = sandbox.start();
  ::umask(previous_umask);
  const Endpoint endpoint = await_listening(*server);
  ASSERT_GT(endpoint.port, 0) << sandbox.stderr_text();
  auto res = endpoint.client().Post(
      "/convert", R"({"input_path": ")" + (sandbox.root / "clip.mp4").string() + R"("})",
      "application/json");
  ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
  // Status 202 means accepted and not finished, so the GIF has to be waited for.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(sandbox.work / "outputs" / "clip.gif"); }));

  EXPECT_EQ(testing::mode_of(sandbox.home / ".kalvoro"), 0700u);
  EXPECT_EQ(testing::mode_of(sandbox.home / ".kalvoro" / "app.log"), 0600u);
  EXPECT_EQ(testing::mode_of(sandbox.work / "uploads"), 0700u);
  const std::vector<std::string> probed = testing::lines_of(read_file(modes));
  // stat prints one line for the copied video and one for the folder, so two lines also mean that
  // the duration was asked for once.
  ASSERT_EQ(probed.size(), 2u) << read_file(modes);
  EXPECT_TRUE(std::regex_match(probed[0], std::regex(R"(600 uploads/[0-9a-f-]{36}\.mp4)")))
      << probed[0];
  EXPECT_EQ(probed[1], "700 uploads");
  // These are the plain results of umask 022: a folder's 0777 becomes 0755 and a file's 0666
  // becomes 0644, so the output is not restricted further.
  EXPECT_EQ(testing::mode_of(sandbox.work / "outputs"), 0755u);
  EXPECT_EQ(testing::mode_of(sandbox.work / "outputs" / "clip.gif"), 0644u);
}

// Another user's "uploads" in a shared working folder would see every video converted.
TEST(ServiceSetupTest, UploadFolderOfAnotherUserStopsStartUp) {
  Sandbox sandbox;
  fs::create_directories(sandbox.work / "uploads");
  fs::permissions(sandbox.work / "uploads", fs::perms(0777));
  // Giving a folder to another user takes root's rights, so the test fails here when it runs
  // without them.
  ASSERT_EQ(::chown((sandbox.work / "uploads").c_str(), 65534, 65534), 0);
  auto server = sandbox.start();
  // Status 2 tells a blocked work folder from missing tools, which end the program with 1.
  EXPECT_EQ(server->wait(), std::optional<int>(2));
  EXPECT_EQ(sandbox.stderr_text(),
            "CRITICAL: Could not create work folder 'uploads': it belongs to another user\n");
  // The folder is refused as it is; its mode must not have been changed on the way.
  EXPECT_EQ(testing::mode_of(sandbox.work / "uploads"), 0777u);
}

TEST(ServiceSetupTest, UnopenableLogSendsEntriesToStandardError) {
  Sandbox sandbox;
  // A directory in the log's place cannot be opened for writing, not even by root, so the failure
  // does not depend on who runs the test.
  fs::create_directories(sandbox.home / ".kalvoro" / "app.log");
  auto server = sandbox.start();
  ASSERT_GT(await_listening(*server).port, 0) << sandbox.stderr_text();
  std::string err = sandbox.stderr_text();
  EXPECT_EQ(err.rfind("CRITICAL: Could not create log file handler: ", 0), 0u) << err;
  // Entries on standard error have a shorter form, without a time and with the level first, unlike
  // those in the log file.
  EXPECT_NE(err.find("\nINFO:root:--- Application Starting ---\n"), std::string::npos) << err;
}

TEST(ServiceSetupTest, PackagedLayoutTakesResourcesAndToolsBesideTheExecutable) {
  struct Case {
    std::string name;
    fs::path exe_rel;        // where the binary is copied, under the package root
    fs::path resources_rel;  // the resource directory it must use
  };
  const Case cases[] = {
      {"installed Unix layout", "bin/kalvoro-server", "share/kalvoro"},
      {"bundle folder", "kalvoro-server", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    fs::path package = sandbox.root / "package";
    // Removes the dot of the second layout, because the server's message quotes the path without
    // it.
    fs::path resources = (package / c.resources_rel).lexically_normal();
    fs::create_directories((package / c.exe_rel).parent_path());
    fs::copy_file(KALVORO_SERVER_BIN, package / c.exe_rel);
    write_file(resources / "templates" / "index.html", "packaged index");
    // The environment and PATH are not consulted in a packaged build.
    sandbox.env["FFMPEG_PATH"] = (sandbox.bin / "ffmpeg").string();
    sandbox.binary = (package / c.exe_rel).string();

    // Working tools are on PATH and in FFMPEG_PATH, yet this start must fail, and the message
    // names the places inside the package.
    EXPECT_EQ(sandbox.start()->wait(), 1) << c.name;
    std::string bin_dir = (resources / "bin").string();
    EXPECT_EQ(sandbox.stderr_text(),
              missing_message(bin_dir + "/ffmpeg", bin_dir + "/ffprobe") + "\n");

    // Once the tools are put where the message said, the same package starts with nothing else
    // changed.
    write_script(resources / "bin" / "ffmpeg", "exit 0\n");
    write_script(resources / "bin" / "ffprobe", "exit 0\n");
    auto server = sandbox.start();
    const Endpoint endpoint = await_listening(*server);
    ASSERT_GT(endpoint.port, 0) << sandbox.stderr_text();
    auto res = endpoint.client().Get("/");
    ASSERT_TRUE(res);
    // The text was written into the package's own templates folder, so receiving it shows which
    // resource directory is in use.
    EXPECT_EQ(res->body, "packaged index");
  }
}

TEST(ServerCommandLineTest, ArgumentsAreCheckedBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  ScopedTempDir keys;
  // A usable key is 64 lower-case hexadecimal digits. The first file is one character short and
  // the second uses capitals; the third is right, and its final newline is not held against it.
  write_file(keys / "short", std::string(63, 'a'));
  write_file(keys / "upper", std::string(64, 'A'));
  write_file(keys / "good", std::string(64, 'a') + "\n");
  const auto key_file = [&keys](const std::string& name) { return (keys / name).string(); };
  // The last case gives a readable, well-formed key and is refused for combining it with --no-key.
  // Port 65536 is the first number beyond the valid range.
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"--port", "0", "--help"}, 0, true},
      {{"--bogus"}, 2, false},
      {{"--port"}, 2, false},
      {{"--port", "abc"}, 2, false},
      {{"--port", "65536"}, 2, false},
      {{"--port", "-1"}, 2, false},
      {{"--host"}, 2, false},
      {{"--key-file"}, 2, false},
      {{"--key-file", key_file("missing")}, 2, false},
      {{"--key-file", key_file("short")}, 2, false},
      {{"--key-file", key_file("upper")}, 2, false},
      {{"--key-file", key_file("good"), "--no-key"}, 2, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Sandbox sandbox;
    fs::remove(sandbox.bin / "ffmpeg");  // a reply about tools would mean set-up ran
    auto server = sandbox.start(c.args);
    EXPECT_EQ(server->wait(), c.status) << shown;
    std::string out = server->rest_of_output();
    std::string err = sandbox.stderr_text();
    // Help that was asked for goes to standard output with status 0, while a usage text caused by
    // a mistake goes to standard error with status 2.
    const std::string& usage_stream = c.usage_on_stdout ? out : err;
    EXPECT_NE(usage_stream.find("usage: kalvoro-server [--host HOST] [--port PORT]"),
              std::string::npos)
        << shown << "out: " << out << " err: " << err;
    EXPECT_EQ(err.find("FFmpeg"), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(sandbox.critical_log())) << shown;
  }
}

TEST(CommandLineTest, VersionIsAnsweredWithoutDisplayToolsOrSetUp) {
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string program_name;
  };
  const Case cases[] = {
      {KALVORO_APP_BIN, {"--version"}, "kalvoro"},
      {KALVORO_APP_BIN, {"--debug", "--version"}, "kalvoro"},
      {KALVORO_SERVER_BIN, {"--version"}, "kalvoro-server"},
      {KALVORO_SERVER_BIN, {"--port", "0", "--version"}, "kalvoro-server"},
  };
  for (const Case& c : cases) {
    std::string shown = c.binary;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Sandbox sandbox;  // its environment has no DISPLAY
    // With both tools removed, a program that began its set-up would end with status 1 and a
    // message instead of printing its version.
    fs::remove(sandbox.bin / "ffmpeg");
    fs::remove(sandbox.bin / "ffprobe");
    sandbox.binary = c.binary;
    auto program = sandbox.start(c.args);
    EXPECT_EQ(program->wait(), 0) << shown << "; stderr: " << sandbox.stderr_text();
    // The version is the entire output. In two of the cases the option comes after others, so it
    // has to work from a later position as well.
    EXPECT_EQ(program->rest_of_output(), c.program_name + " " + KALVORO_VERSION + "\n") << shown;
    EXPECT_EQ(sandbox.stderr_text(), "") << shown;
    EXPECT_FALSE(fs::exists(sandbox.home / ".kalvoro")) << shown;
    EXPECT_FALSE(fs::exists(sandbox.work / "uploads")) << shown;
  }
}

TEST(ServerCommandLineTest, TheKeyIsRandomGivenOrNone) {
  const std::string given(64, '7');
  ScopedTempDir keys;
  const fs::path key_file = keys / "key";
  // The file ends in a Windows line break, which must not become part of the key.
  write_file(key_file, given + "\r\n");
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string key_in_line;  // "" for a random one, "-" for none
    bool warns;
  };
  const Case cases[] = {
      {"default", {"--port", "0"}, "", false},
      {"given", {"--port", "0", "--key-file", key_file.string()}, given, false},
      {"none on loopback", {"--port", "0", "--no-key"}, "-", false},
      {"none on every address", {"--port", "0", "--no-key", "--host", "0.0.0.0"}, "-", true},
  };
  // Collects the random keys of all sandboxes, so a key that was fixed in the program would be
  // caught as a duplicate.
  std::set<std::string> random_keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Sandbox sandbox;
    auto server = sandbox.start(c.args);
    const std::optional<std::string> line = server->read_line();
    ASSERT_TRUE(line.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        *line, match,
        std::regex(R"(Kalvoro service listening on http://[0-9.]+:(\d+)/(\?key=([0-9a-f]{64}))?)")))
        << *line;
    const int port = std::stoi(match[1]);
    const std::string key = match[3];
    if (c.key_in_line == "-") {
      EXPECT_EQ(key, "") << *line;
    } else if (c.key_in_line.empty()) {
      EXPECT_TRUE(random_keys.insert(key).second) << "the same key twice";
    } else {
      EXPECT_EQ(key, c.key_in_line);
    }
    httplib::Client bare("127.0.0.1", port);
    // The task does not exist, so 404 means the request got as far as the route and 403 that it
    // was stopped for want of a key.
    EXPECT_EQ(bare.Get("/status/x")->status, key.empty() ? 404 : 403);
    if (!key.empty()) {
      httplib::Client with_key("127.0.0.1", port);
      with_key.set_bearer_token_auth(key);
      EXPECT_EQ(with_key.Get("/status/x")->status, 404);
    }
    const std::string err = sandbox.stderr_text();
    // Comparing "found" with the expected value checks both directions: the warning must appear
    // for the open address and must be absent when the server is confined to loopback.
    EXPECT_EQ(err.find("WARNING: no access key; anyone who can reach 0.0.0.0:" +
                       std::to_string(port) + " can read and write files as this user\n") !=
                  std::string::npos,
              c.warns)
        << err;
    // The key never reaches the log.
    if (!key.empty()) {
      // The key is shown on standard output; the log outlives the server, so the key must not be
      // in it.
      EXPECT_EQ(read_file(sandbox.home / ".kalvoro" / "app.log").find(key), std::string::npos);
    }
  }
  // A second run with the default gets a key of its own.
  Sandbox sandbox;
  auto server = sandbox.start();
  EXPECT_FALSE(random_keys.count(await_listening(*server).key));
}

TEST(ServerCommandLineTest, PortInUseIsReported) {
  Sandbox sandbox;
  auto first = sandbox.start();
  const int port = await_listening(*first).port;
  ASSERT_GT(port, 0);
  // A second sandbox keeps the folders, logs and error files apart, so the port is the one thing
  // the two servers compete for. The first server has to stay alive until the second has ended.
  Sandbox other;
  auto second = other.start({"--port", std::to_string(port)});
  std::optional<int> status = second->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(second->rest_of_output(), "");
  EXPECT_EQ(other.stderr_text().rfind("CRITICAL: Could not listen on 127.0.0.1:", 0), 0u)
      << other.stderr_text();
}

TEST(ServerCommandLineTest, SignalsEndTheServerAtOnceDespiteIdleConnections) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Sandbox sandbox;
    auto server = sandbox.start();
    const Endpoint endpoint = await_listening(*server);
    ASSERT_GT(endpoint.port, 0);
    httplib::Client client = endpoint.client();
    // Keep-alive holds the connection open after the reply, so a server thread may still be
    // waiting on it when the signal arrives.
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/favicon.ico"));  // this connection now idles, held open

    auto sent = Clock::now();
    kill(server->pid(), signal_number);
    // The keep-alive timeout is 2 s; well under it shows nobody waited for the idle connection.
    std::optional<int> status = server->wait(std::chrono::milliseconds(1000));
    // Status 0 shows an orderly end. A process killed by the signal itself would be reported as -1
    // by wait().
    EXPECT_EQ(status, std::optional<int>(0))
        << "signal " << signal_number << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
        << " ms";
  }
}

// A stopped server takes its conversions with it: no ffmpeg left running under PID 1, no copy in
// "uploads", no partial GIF; the signal reaches a child that would have inherited it blocked.
TEST(ServerCommandLineTest, SignalsStopRunningConversionsAndRemoveTheirFiles) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Sandbox sandbox;
    const fs::path pid_file = sandbox.root / "ffmpeg.pid";
    // The script leaves a partial GIF, notes its process number and then becomes sleep through
    // exec, so the noted number is the process to look for later. The path of sleep is spelled out
    // because PATH holds only the sandbox's tools.
    write_script(sandbox.bin / "ffmpeg",
                 "for last; do :; done\nprintf 'GIF89a partial' > \"$last\"\necho $$ > '" +
                     pid_file.string() + "'\nexec /bin/sleep 60\n");
    write_file(sandbox.root / "clip.mp4", "video");
    auto server = sandbox.start();
    const Endpoint endpoint = await_listening(*server);
    ASSERT_GT(endpoint.port, 0);
    auto res = endpoint.client().Post(
        "/convert", R"({"input_path": ")" + (sandbox.root / "clip.mp4").string() + R"("})",
        "application/json");
    ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no reply");
    // The process number appears last in the script's preparations, so once it can be read the
    // partial GIF exists as well.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (read_file(pid_file).empty() && Clock::now() < deadline) usleep(10000);
    const pid_t ffmpeg = std::stoi(read_file(pid_file));
    // The copy must be there now, or finding the folder empty at the end would prove nothing.
    ASSERT_FALSE(fs::is_empty(sandbox.work / "uploads"));

    kill(server->pid(), signal_number);
    // Five seconds is far less than the 60 the script sleeps, so the server cannot have ended
    // because the conversion ran out.
    EXPECT_EQ(server->wait(std::chrono::seconds(5)), std::optional<int>(0));
    // The child is gone (reaped by init once its parent ended, or dead already).
    const bool gone = testing::wait_until([&] { return testing::process_has_ended(ffmpeg); });
    // Cleans up when the check is about to fail, so the sleeping process does not outlive the
    // test.
    if (!gone) kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(gone) << "ffmpeg " << ffmpeg << " outlived the server";
    EXPECT_TRUE(fs::is_empty(sandbox.work / "uploads"));
    EXPECT_TRUE(fs::is_empty(sandbox.work / "outputs"));
  }
}

// Clients that stop reading a reply (a player seeking, a download given up, a script piped into
// head) are a non-event for the server process itself: it keeps serving, and each cut-off reply
// is a DEBUG line of the log, never a signal that ends it with every conversion.
TEST(ServerProcessTest, ClientsThatStopReadingLeaveTheServerServing) {
  Sandbox sandbox;
  // Larger than what the socket buffers of both ends hold, so the server is still sending when
  // the client goes.
  const std::string large(32 * 1024 * 1024, 'v');
  write_file(sandbox.root / "large.mp4", large);
  write_file(sandbox.work / "outputs" / "large.gif", large);
  // The entries about cut-off replies are at DEBUG level and would be missing from the log without
  // this option.
  auto server = sandbox.start({"--port", "0", "--debug"});
  const Endpoint endpoint = await_listening(*server);
  ASSERT_GT(endpoint.port, 0) << sandbox.stderr_text();
  const std::string key_line = "Authorization: Bearer " + endpoint.key;
  const std::string preview =
      testing::http_request("GET", "/load-video?path=" + (sandbox.root / "large.mp4").string(), {key_line});
  const std::string download = testing::http_request("GET", "/download/large.gif", {key_line});
  const std::string status = testing::http_request("GET", "/status/none", {key_line});
  struct Case {
    std::string input;
    std::string request;
    bool with_reset;
    std::size_t read_bytes;
    std::string logged;  // the DEBUG line's request, "" when the reply may have gone out whole
  };
  // The first three break off after 100000 bytes of 32 MiB, by an ordinary close or by a reset.
  // The status reply is small enough to have been sent whole before the client goes, so no log
  // entry is demanded for it.
  const Case cases[] = {
      {"a file body read in part, then closed", preview, false, 100000, "GET /load-video"},
      {"a file body read in part, then reset", preview, true, 100000, "GET /load-video"},
      {"a chunked download read in part, then closed", download, false, 100000,
       "GET /download/large.gif"},
      {"a status never read", status, true, 0, ""},
  };
  const fs::path log_file = sandbox.home / ".kalvoro" / "app.log";
  for (const Case& c : cases) {
    // Each case looks only at what the log gained meanwhile.
    const std::size_t logged_before = read_file(log_file).size();
    const int fd = testing::open_and_read_some(endpoint.port, c.request, c.read_bytes);
    if (c.with_reset) {
      testing::close_with_reset(fd);
    } else {
      ::close(fd);
    }
    if (!c.logged.empty()) {
      const std::string line = " - app - DEBUG - The client went away before the reply to " +
                               c.logged + " was sent: ";
      EXPECT_TRUE(testing::wait_until([&] {
        return read_file(log_file).find(line, logged_before) != std::string::npos;
      })) << c.input << "\n" << read_file(log_file);
    }
    // The server gets 200 ms to show a late end, and an exit status within that time fails the
    // test.
    ASSERT_FALSE(server->wait(std::chrono::milliseconds(200)).has_value())
        << c.input << ": the server ended\n" << sandbox.stderr_text();
    // A new connection has to be answered, which shows more than that the process still exists.
    auto answer = endpoint.client().Get("/tasks");
    ASSERT_TRUE(answer) << c.input;
    EXPECT_EQ(answer->status, 200) << c.input;
  }
  // A download cut off keeps its file for another try; nothing of it was an error.
  EXPECT_TRUE(fs::exists(sandbox.work / "outputs" / "large.gif"));
  const std::string log = read_file(log_file);
  EXPECT_EQ(log.find(" - ERROR - "), std::string::npos) << log;
  EXPECT_EQ(log.find(" - WARNING - "), std::string::npos) << log;
  EXPECT_EQ(sandbox.stderr_text(), "");
}

// Root may write anywhere, so the server runs as an ordinary user here (nobody, when the tests
// run as root): a folder of mode 0500 is refused before anything is copied, and one the user
// owns and may write is taken.
TEST(ServerCommandLineTest, OrdinaryUsersFolderItCannotWriteIsRefused) {
  Sandbox sandbox;
  std::vector<std::string> args = {"--port", "0", "--no-key"};
  const fs::path locked = sandbox.work / "locked";
  fs::create_directory(locked);
  write_file(sandbox.root / "clip.mp4", "video");
  // When the tests run as root, the sandbox is handed to an unprivileged user, who must be able to
  // use the whole of it except the locked folder.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user nobody to run the server as";
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.root.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
    }
    // The recursive walk yields what lies below the top folder but not the folder itself, so that
    // one is changed separately.
    ASSERT_EQ(chown(sandbox.root.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    sandbox.binary = "/usr/bin/setpriv";
    // start() puts the binary in front, so the command reads: setpriv, its three options, the
    // server, then the server's own arguments. setpriv replaces itself with the server, so signals
    // and waiting work as usual.
    args.insert(args.begin(), {"--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                               KALVORO_SERVER_BIN});
  }
  // Mode 0500 lets the owner list and enter the folder but create nothing in it.
  fs::permissions(locked, fs::perms(0500));
  auto server = sandbox.start(args);
  const Endpoint endpoint = await_listening(*server);
  ASSERT_GT(endpoint.port, 0) << sandbox.stderr_text();

  const std::string source = (sandbox.root / "clip.mp4").string();
  const auto post = [&](const fs::path& output_dir) {
    const ordered_json body = {{"input_path", source}, {"output_dir", output_dir.string()}};
    return endpoint.client().Post("/convert", body.dump(), "application/json");
  };
  // The second path does not exist and would have to be created inside the locked folder, so it
  // must be refused with the same reply.
  for (const fs::path& folder : {locked, locked / "sub"}) {
    auto res = post(folder);
    ASSERT_TRUE(res) << folder;
    EXPECT_EQ(res->status, 400) << folder << ": " << res->body;
    EXPECT_EQ(res->body, R"({"error":"Cannot write to the output folder"})") << folder;
    EXPECT_TRUE(fs::is_empty(sandbox.work / "uploads")) << folder << ": copied";
  }
  EXPECT_FALSE(fs::exists(locked / "sub"));
  // This folder does not exist yet, but its parent belongs to the user, so the conversion is
  // accepted.
  auto taken = post(sandbox.work / "open");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 202) << taken->body;
}

// In-process: the data directory rule on its own.
TEST(AppPathsTest, SettleAppPathsFallsBackToTheCurrentDirectory) {
  struct Case {
    std::string name;
    // Prepares the temporary folder and returns the path to use as HOME, which need not exist.
    std::function<fs::path(const ScopedTempDir&)> home;
    bool falls_back;
  };
  const Case cases[] = {
      {"home without .kalvoro", [](const ScopedTempDir& t) { return t.path(); }, false},
      {"home with .kalvoro",
       [](const ScopedTempDir& t) {
         fs::create_directory(t / ".kalvoro");
         return t.path();
       },
       false},
      {"home with an earlier version's .kalvoro, open to all",
       [](const ScopedTempDir& t) {
         fs::create_directory(t / ".kalvoro");
         fs::permissions(t / ".kalvoro", fs::perms(0755));
         return t.path();
       },
       false},
      // Made by someone else to read what the app writes there.
      {"home with another user's .kalvoro",
       [](const ScopedTempDir& t) {
         fs::create_directory(t / ".kalvoro");
         fs::permissions(t / ".kalvoro", fs::perms(0777));
         // An ASSERT macro returns without a value and cannot stand in a lambda that returns a
         // path, so this is an EXPECT.
         EXPECT_EQ(::chown((t / ".kalvoro").c_str(), 65534, 65534), 0);
         return t.path();
       },
       true},
      {"missing home", [](const ScopedTempDir& t) { return t / "absent"; }, true},
      {"home a plain file",
       [](const ScopedTempDir& t) {
         write_file(t / "file", "");
         return t / "file";
       },
       true},
  };
  for (const Case& c : cases) {
    ScopedTempDir temp;
    fs::path home = c.home(temp);
    ScopedEnv home_env("HOME", home.string());
    // Under umask 022 a plain mkdir would give 0755, so the owner-only mode checked below has to
    // be the function's own work.
    const mode_t previous_umask = ::umask(022);
    ::testing::internal::CaptureStderr();
    AppPaths paths = settle_app_paths();
    std::string err = ::testing::internal::GetCapturedStderr();
    ::umask(previous_umask);
    // The fallback is the relative path ".", not an absolute one, and the four paths below are
    // built on it, for example "./app.log".
    fs::path expected_dir = c.falls_back ? fs::path(".") : home / ".kalvoro";
    EXPECT_EQ(paths.data_dir, expected_dir) << c.name;
    EXPECT_EQ(paths.log_file, expected_dir / "app.log") << c.name;
    EXPECT_EQ(paths.config_file, expected_dir / "window_config.json") << c.name;
    EXPECT_EQ(paths.db_file, expected_dir / "tasks_db.json") << c.name;
    if (c.falls_back) {
      EXPECT_EQ(err.rfind("CRITICAL: Could not create app data directory in home, falling back "
                          "to current dir: ",
                          0),
                0u)
          << c.name << ": " << err;
      // The missing home must not be created on the way to the fallback.
      EXPECT_FALSE(fs::exists(temp / "absent")) << c.name;
    } else {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_TRUE(fs::is_directory(home / ".kalvoro")) << c.name;
      // Holds for the directory that is already there with mode 0755 as well, so existing
      // directories are tightened and not just new ones created privately.
      EXPECT_EQ(fs::status(home / ".kalvoro").permissions(), fs::perms::owner_all) << c.name;
    }
  }
}

TEST(ResourcePathTest, JoinsTheSourceResourceDirectoryUnchanged) {
  // The expected paths below apply to a build that takes its resources from the source tree, so
  // that is made certain first.
  EXPECT_FALSE(is_packaged_build());
  const std::string base = KALVORO_RESOURCE_DIR;
  struct Case {
    std::string input;
    std::string expected;
  };
  // The name is joined with a single slash and not normalised, so an empty name leaves the base
  // with a slash at its end.
  const Case cases[] = {
      {"templates", base + "/templates"},
      {"bin/ffmpeg", base + "/bin/ffmpeg"},
      {"/etc/passwd", base + "//etc/passwd"},  // appended, never allowed to replace the base
      {"", base + "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_resource_path(c.input).string(), c.expected) << c.input;
  }
}

TEST(ToolSearchTest, GifsicleIsSettledAsTheFfmpegToolsAre) {
  const struct {
    std::string input;
    std::optional<std::string> variable;  // GIFSICLE_PATH
    std::string expected;
  } cases[] = {
      {"unset: the bare name", std::nullopt, "gifsicle"},
      {"a full path", "/opt/tools/gifsicle", "/opt/tools/gifsicle"},
      {"set to empty text", "", ""},
  };
  for (const auto& c : cases) {
    // The guard is created even for the case without a value, because it puts the old state back
    // after the variable is removed on the next line.
    ScopedEnv variable("GIFSICLE_PATH", c.variable.value_or(""));  // restored afterwards
    if (!c.variable) unsetenv("GIFSICLE_PATH");
    EXPECT_EQ(settle_tool_paths().gifsicle, c.expected) << c.input;
  }
}

// The rule works on two texts and asks nothing of the system, so the Windows behaviour can be
// tested on any platform.
TEST(ToolSearchTest, WindowsNameCandidatesFollowPathext) {
  struct Case {
    std::string input;
    std::string pathext;
    std::vector<std::string> expected;
  };
  // A name that already ends in a listed extension, in whatever capitals, is tried as it stands.
  // Another ending such as .bin gets the extensions appended, empty items between semicolons are
  // skipped, and an empty list yields no candidates.
  const Case cases[] = {
      {"ffmpeg", ".COM;.EXE;.BAT", {"ffmpeg.COM", "ffmpeg.EXE", "ffmpeg.BAT"}},
      {"ffmpeg.exe", ".COM;.EXE;.BAT", {"ffmpeg.exe"}},
      {"FFMPEG.Exe", ".com;.exe", {"FFMPEG.Exe"}},
      {"ffmpeg.bin", ".EXE", {"ffmpeg.bin.EXE"}},
      {"ffmpeg", ";.EXE;", {"ffmpeg.EXE"}},
      {"ffmpeg", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_name_candidates(c.input, c.pathext), c.expected)
        << c.input << " with PATHEXT " << c.pathext;
  }
}

}  // namespace
}  // namespace kalvoro
