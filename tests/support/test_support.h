#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "service/app.h"

namespace kalvoro::testing {

// A fresh folder removed with everything in it at the end of the test.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the current directory for the life of the object (work folders are relative to it).
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();

 private:
  std::filesystem::path previous_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The local time zone (a TZ value such as "Asia/Tokyo") for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();

 private:
  std::optional<std::string> old_;
};

// Writes text to path (parents made).
void write_file(const std::filesystem::path& path, const std::string& text);
// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// The whole content of path ("" when missing).
std::string read_file(const std::filesystem::path& path);
// The permission bits of path, links followed (the test fails when it cannot be examined).
unsigned mode_of(const std::filesystem::path& path);
// Writes an executable script (mode 0755); body gets "#!/bin/sh\n" in front unless it has "#!".
void write_script(const std::filesystem::path& path, const std::string& body);

// The log of this test process in a folder of its own; the level threshold is DEBUG.
class LogCapture {
 public:
  LogCapture();
  std::string contents() const;
  const std::filesystem::path& log_file() const { return log_file_; }

 private:
  ScopedTempDir dir_;
  std::filesystem::path log_file_;
};

// An App with all routes on an OS-chosen loopback port, in web mode unless told; the current
// directory is a temporary folder holding "uploads" and "outputs"; tools default to
// "ffmpeg"/"ffprobe" from PATH. The end stops the server, then the conversions (their
// children killed, their threads joined), before anything is destroyed.
class ServiceFixture {
 public:
  // before_serving runs on the App before the server starts (extra routes, a screen).
  explicit ServiceFixture(std::function<void(App&)> before_serving = {});
  ~ServiceFixture();

  App& app() { return *app_; }
  int port() const { return port_; }
  const ScopedTempDir& work_dir() const { return work_dir_; }
  // A client for the service (new connection each call is fine for tests).
  httplib::Client client() const;

 private:
  ScopedTempDir work_dir_;
  ScopedCurrentDir current_dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// A line of a fake ffmpeg script that writes the smallest whole GIF (one 1x1 image) to the file
// named by the shell variable "last".
constexpr const char WRITE_TINY_GIF_TO_LAST[] =
    "printf 'GIF89a\\001\\000\\001\\000\\000\\000\\000,\\000\\000\\000\\000\\001\\000"
    "\\001\\000\\000\\002\\002D\\001\\000;' > \"$last\"\n";

// What a failed conversion tells the user of the causes the system names.
constexpr const char NO_PERMISSION_MESSAGE[] =
    "変換エラー (アクセス権がありません)。詳細はログファイルを確認してください。";
constexpr const char NO_SPACE_MESSAGE[] =
    "変換エラー (ディスクの空き容量が足りません)。詳細はログファイルを確認してください。";
constexpr const char TOO_MANY_FILES_MESSAGE[] =
    "変換エラー (開いているファイルが多すぎます)。詳細はログファイルを確認してください。";

// Makes a small MP4 with ffmpeg's test source (fails the test when ffmpeg is missing).
void make_test_video(const std::filesystem::path& path, double seconds = 3.0,
                     const std::string& size = "160x120", int rate = 25);

// Each frame of a GIF as the real ffmpeg decodes it, "<pts>, <duration>, <md5 of its RGB
// pixels>" with times in hundredths of a second (fails the test when ffmpeg cannot read it).
std::vector<std::string> decoded_gif_frames(const std::filesystem::path& gif);

// Runs a command line through /bin/sh and gives its exit status (-1 when a signal ended it).
int run_shell(const std::string& command_line);

// Whether actual is pattern with each "{hex8}" in it standing for 8 lower-case hex digits.
bool matches_hex8_pattern(const std::string& pattern, const std::string& actual);

// The names of the entries directly in folder, sorted (to show that no stray file is left).
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The state letter of a process from /proc/<pid>/stat (R, S, Z, ...), or 0 once it is gone.
char process_state(long pid);

// Whether the process is gone, a zombie or being torn down: it runs no more.
bool process_has_ended(long pid);

// Polls done every 10 ms for up to 20 s; false when it never came true.
bool wait_until(const std::function<bool()>& done);

}  // namespace kalvoro::testing
