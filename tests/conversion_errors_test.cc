// What a failed conversion tells the user: the cause the system or the child names, in Japanese.
#include "conversion/conversion_errors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "conversion/conversion_worker.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::write_script;

using testing::NO_PERMISSION_MESSAGE;
using testing::NO_SPACE_MESSAGE;
using testing::TOO_MANY_FILES_MESSAGE;

TEST(CauseInErrorOutput, TheLastLineThatEndsWithTheSystemsWords) {
  const struct {
    std::string input;
    FailureCause cause;
  } cases[] = {
      {"/out/.clip.part.gif: Permission denied\n", FailureCause::NoPermission},
      {"mv: cannot move: Operation not permitted", FailureCause::NoPermission},
      // Progress lines end in CR, the error follows on the same terminal line.
      {"frame=    1 fps=0.0 size=0kB    \r"
       "Error writing trailer of /x.gif: No space left on device\r"
       "frame=   10 Lsize=8kB\nError closing file /x.gif: No space left on device\n",
       FailureCause::NoSpace},
      {"av_interleaved_write_frame(): Disk quota exceeded  \n", FailureCause::NoSpace},
      {"o4.gif: Too many open files", FailureCause::TooManyOpenFiles},
      {"pipe: Too many open files in system\r\n", FailureCause::TooManyOpenFiles},
      {"a: Permission denied\nb: No space left on device\n", FailureCause::NoSpace},
      // The words elsewhere in a line are a name or a message of another cause.
      {"Input #0, from 'No space left on device.mp4':\n", FailureCause::Unknown},
      {"Output #0, gif, to 'a: No space left on device.gif':\n", FailureCause::Unknown},
      {"Permission denied\n", FailureCause::Unknown},
      {"x: permission denied\n", FailureCause::Unknown},
      {"Conversion failed!\n", FailureCause::Unknown},
      {"", FailureCause::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_in_error_output(c.input), c.cause) << c.input;
}

TEST(CauseOf, SystemErrorsOfTheThreeCauses) {
  const struct {
    int input;
    FailureCause cause;
  } cases[] = {
      {EACCES, FailureCause::NoPermission}, {EPERM, FailureCause::NoPermission},
      {ENOSPC, FailureCause::NoSpace},      {EDQUOT, FailureCause::NoSpace},
      {EMFILE, FailureCause::TooManyOpenFiles}, {ENFILE, FailureCause::TooManyOpenFiles},
      {ENOENT, FailureCause::Unknown},      {EIO, FailureCause::Unknown},
      {0, FailureCause::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cause_of(std::error_code(c.input, std::generic_category())), c.cause) << c.input;
    EXPECT_EQ(cause_of(std::error_code(c.input, std::system_category())), c.cause) << c.input;
  }
  EXPECT_EQ(cause_message(FailureCause::Unknown, "FFmpeg"), conversion_error_message("FFmpeg"));
}

// The real ffmpeg behind wrapper scripts that give it a full disk, a folder it may not write,
// and too few file descriptors, as a user's machine would.
TEST(ConversionErrors, RealFfmpegFailuresNameTheirCause) {
  ScopedTempDir dir;
  testing::LogCapture log;
  fs::permissions(dir.path(), fs::perms(0755));
  testing::make_test_video(dir / "source.mp4", 1.0, "160x120", 10);
  const bool root = ::geteuid() == 0;
  const struct {
    std::string input;
    std::string wrapper;
    std::string error;
  } cases[] = {
      {"a full disk", "#!/bin/bash\nexec ffmpeg \"${@:1:$#-1}\" -f gif /dev/full\n",
       NO_SPACE_MESSAGE},
      {"a folder it may not write",
       std::string("#!/bin/sh\nexec ") +
           (root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") + "ffmpeg \"$@\"\n",
       NO_PERMISSION_MESSAGE},
      // Room for one descriptor more than it inherits: the libraries load and the input opens,
      // but the output does not.
      {"too few file descriptors",
       "#!/bin/bash\nfree=0\nwhile [ -e /proc/self/fd/$free ]; do free=$((free + 1)); done\n"
       "ulimit -n $((free + 1))\nexec ffmpeg \"$@\"\n",
       TOO_MANY_FILES_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const fs::path outputs = dir / "outputs";
    fs::create_directories(outputs);
    fs::permissions(outputs, fs::perms(0555));
    const fs::path input = dir / "upload.mp4";
    fs::copy_file(dir / "source.mp4", input, fs::copy_options::overwrite_existing);
    fs::permissions(input, fs::perms(0644));
    write_script(dir / "ffmpeg", c.wrapper);
    TaskTable tasks_db;
    const std::string output = (outputs / "out.gif").string();
    tasks_db.insert("task", output);
    conversion_worker_thread(tasks_db, "task",
                             ConversionJob{(dir / "ffmpeg").string(), input.string(), output, 0.0,
                                           std::nullopt, whole_number(10), whole_number(80), 1.0,
                                           GifQuality::Standard});
    EXPECT_EQ(tasks_db.copy_one("task").value()["error"], c.error) << log.contents();
    EXPECT_TRUE(fs::is_empty(outputs));
    fs::permissions(outputs, fs::perms(0755));
    fs::remove_all(outputs);
  }
}

// A child that cannot even be started for want of file descriptors (no pipe can be made) is no
// "Permission" failure. The worker turns a launch failure into this message as
// ProgramThatCannotRunFailsWithItsKind shows; under the limit only the launch runs, as the
// sanitizers' runtime needs descriptors of its own on a first check.
TEST(ConversionErrors, NoDescriptorLeftToStartFfmpegSaysSo) {
  auto out_of_descriptors = [] {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 3;
    ::setrlimit(RLIMIT_NOFILE, &none);
    const ProcessResult result = run_process({"ffmpeg", "-version"});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    _exit(launch_failure_message(result) == TOO_MANY_FILES_MESSAGE ? 0 : 1);
  };
  EXPECT_EXIT(out_of_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvoro
