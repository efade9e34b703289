/*
 * Gives tests their surroundings: temporary folders, process-wide settings that are put back,
 * scripts, captured logs, a running service and checks on files, GIFs and processes. The scoped
 * classes save the old state in the constructor and restore it in the destructor, so nested ones
 * must end in reverse order. ServiceFixture builds on them: it enters its temporary folder first,
 * then sets up the App and serves it. The current directory and the environment belong to the
 * whole process, so tests that change them cannot share it at the same time.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "http/http_server.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/resource_dir.h"

namespace kalvoro::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kalvoro-test-XXXXXX").string();
  // mkdtemp replaces the six X in the string itself, so pattern holds the real folder name only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so links are ruled out separately; otherwise the mode of a
    // folder outside the temporary one could change. A folder gets its bits here before the
    // iterator's next step goes into it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. old_
  // stays empty only when the variable was unset, so the destructor can tell unset from set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", zone, 1);
  // The C library keeps the zone it last read, so tzset is needed after each change of TZ, here
  // and in the destructor.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A stream that could not be opened stays failed through the write, so this one check covers
  // both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but the last line end adds no extra
  // one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 gives 0644.
  return info.st_mode & 07777;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, body.rfind("#!", 0) == 0 ? body : "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

LogCapture::LogCapture() : log_file_(dir_.path() / "app.log") {
  setup_logging(/*is_debug=*/true, log_file_);
}

std::string LogCapture::contents() const { return read_file(log_file_); }

ServiceFixture::ServiceFixture(std::function<void(App&)> before_serving)
    : current_dir_(work_dir_.path()), app_(std::make_unique<App>()) {
  std::filesystem::create_directories(work_dir_.path() / UPLOAD_FOLDER);
  std::filesystem::create_directories(work_dir_.path() / OUTPUT_FOLDER);
  app_->template_folder = get_resource_path("templates");
  app_->static_folder = get_resource_path("static");
  app_->tools.ffmpeg = "ffmpeg";
  app_->tools.ffprobe = "ffprobe";
  register_routes(*app_);
  // The hook runs after the defaults and routes are set, so it can replace tools or folders, and
  // before any request can arrive.
  if (before_serving) before_serving(*app_);
  server_ = std::make_unique<HttpServer>(app_->router, service_server_options());
  std::string error;
  // Port 0 lets the system choose a free port, so test processes running side by side do not
  // collide; the port chosen is what client() connects to.
  port_ = server_->listen("127.0.0.1", 0, &error);
  if (port_ <= 0) throw std::runtime_error("cannot bind a test port: " + error);
  server_->start();
}

ServiceFixture::~ServiceFixture() {
  // The server was built on app_->router, so it is stopped and destroyed while the App still
  // exists. Conversions are abandoned only once the server is stopped.
  server_->stop();
  server_.reset();
  app_->conversions.abandon();
  app_.reset();
}

httplib::Client ServiceFixture::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  return client;
}

void make_test_video(const std::filesystem::path& path, double seconds, const std::string& size,
                     int rate) {
  std::ostringstream command;
  command << "ffmpeg -v error -y -f lavfi -i testsrc=duration=" << seconds << ":size=" << size
          << ":rate=" << rate << " -pix_fmt yuv420p '" << path.string() << "'";
  ASSERT_EQ(run_shell(command.str()), 0) << "ffmpeg is required: " << command.str();
}

std::vector<std::string> decoded_gif_frames(const std::filesystem::path& gif) {
  // The decoder's frames lose their delays: those come from the packets.
  const ProcessResult packets =
      run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=pts,duration", "-of", "csv=p=0", gif.string()});
  const ProcessResult pictures =
      run_process({"ffmpeg", "-v", "error", "-i", gif.string(), "-fps_mode", "passthrough",
                   "-pix_fmt", "rgb24", "-f", "framemd5", "-"});
  EXPECT_EQ(packets.exit_status, 0) << "ffprobe cannot read " << gif << ": " << packets.std_err;
  EXPECT_EQ(pictures.exit_status, 0) << "ffmpeg cannot decode " << gif << ": " << pictures.std_err;
  std::vector<std::string> frames;
  std::istringstream times(packets.std_out);
  for (std::string line; std::getline(times, line);) {
    const std::size_t comma = line.find(',');
    // A packet line "0,10" becomes "0, 10, ", and the loop below appends the hash of the picture
    // at the same position.
    frames.push_back(line.substr(0, comma) + ", " + line.substr(comma + 1) + ", ");
  }
  std::istringstream hashes(pictures.std_out);
  std::size_t index = 0;
  for (std::string line; std::getline(hashes, line);) {
    if (line.empty() || line.front() == '#') continue;
    // The hash is the last field of a framemd5 line, after the last space; lines starting with '#'
    // are its header.
    const std::string hash = line.substr(line.rfind(' ') + 1);
    if (index < frames.size()) {
      frames[index++] += hash;
    } else {
      // A picture without a packet still gets an entry, so a difference in the two counts shows up
      // when a test compares the lists.
      frames.push_back("-, -, " + hash);
    }
  }
  return frames;
}

int run_shell(const std::string& command_line) {
  int status = std::system(command_line.c_str());
  // system() gives a wait status, not the exit code: exit 3 arrives as 768 and is unpacked to 3. A
  // -1 from system() itself also ends as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool matches_hex8_pattern(const std::string& pattern, const std::string& actual) {
  constexpr std::string_view HOLE = "{hex8}";
  std::size_t at = 0;  // in actual
  std::size_t from = 0;  // in pattern
  // For "a_{hex8}.gif" and "a_0123abcd.gif", the literal "a_" moves at to 2, the eight digits move
  // it to 10, and from becomes 8. The ".gif" left in both is compared after the loop.
  for (std::size_t hole; (hole = pattern.find(HOLE, from)) != std::string::npos; from = hole + HOLE.size()) {
    const std::string_view literal = std::string_view(pattern).substr(from, hole - from);
    // at never passes the end of actual, because it moves only over characters already checked, so
    // compare cannot throw here.
    if (actual.compare(at, literal.size(), literal) != 0) return false;
    at += literal.size();
    if (actual.size() < at + 8) return false;
    for (std::size_t i = at; i < at + 8; ++i) {
      const char c = actual[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    at += 8;
  }
  // The rest must be equal, not just begin alike, so extra text after the last hole fails. A
  // pattern without holes is compared whole.
  return std::string_view(actual).substr(at) == std::string_view(pattern).substr(from);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives entries in no set order, so sorting makes the result comparable
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

char process_state(long pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the state follows its closing parenthesis.
  const std::size_t close = stat.rfind(')');
  // In "7 (sh) S 1" the last parenthesis is at 5 and the state at 7. A process that is gone has no
  // stat file, so read_file gives "" and the result is 0.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool process_has_ended(long pid) {
  const char state = process_state(pid);
  // 'X' is shown for a moment while the kernel tears a dead process down.
  return state == 0 || state == 'Z' || state == 'X';
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // done is tried before the deadline is looked at, so a condition that already holds returns at
  // once without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kalvoro::testing
