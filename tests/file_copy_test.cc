#include "platform/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Bytes of every value, long enough to need several chunks on the slow paths.
std::string binary_content(size_t size) {
  std::string content(size, '\0');
  // Since 131 is odd, 256 bytes in a row with the same quotient take every value; bytes 0, 1 and 2
  // are 0, 131 and 6. The quotient shifts the pattern every 977 bytes, so blocks swapped at a
  // distance of 65536 still differ: it moves on by 67 or 68 there.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return content;
}

struct CopyCase {
  const char* name;
  size_t size;
  unsigned source_mode;
  mode_t umask;
};

// The copy is a work file of the user's video: whatever the source let others do, and whatever
// the umask, only its owner may read it.
TEST(CopyFileForOwner, CopiesTheContentIntoAFileForItsOwnerAlone) {
  const CopyCase cases[] = {
      {"empty", 0, 0644, 022},
      {"one byte", 1, 0600, 022},
      {"executable", 4096, 0755, 022},
      {"read-only", 10000, 0444, 022},
      {"setuid and group bits", 3 << 20, 04750, 002},
      {"no permissions at all", 123, 0000, 022},
      {"open to all under an open umask", 777, 0666, 0},
      {"under a umask that takes the owner's bits", 10, 0644, 0277},
  };
  ScopedTempDir dir;
  for (const CopyCase& c : cases) {
    fs::path source = dir / (std::string(c.name) + ".src");
    fs::path target = dir / (std::string(c.name) + ".copy");
    std::string content = binary_content(c.size);
    write_file(source, content);
    ASSERT_EQ(::chmod(source.c_str(), c.source_mode), 0) << c.name;

    const mode_t previous = ::umask(c.umask);
    copy_file_for_owner(source, target);
    ::umask(previous);

    EXPECT_EQ(read_file(target), content) << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    EXPECT_EQ(read_file(source), content) << c.name << ": the source changed";
    EXPECT_EQ(mode_of(source), c.source_mode) << c.name << ": the source changed";
  }
}

TEST(CopyFileForOwner, OverwritesALongerTargetWhole) {
  ScopedTempDir dir;
  write_file(dir / "source", "short");
  write_file(dir / "target", std::string(100000, 'x'));
  ::chmod((dir / "target").c_str(), 0777);
  ::chmod((dir / "source").c_str(), 0640);

  copy_file_for_owner(dir / "source", dir / "target");

  EXPECT_EQ(read_file(dir / "target"), "short");
  EXPECT_EQ(mode_of(dir / "target"), 0600u);
}

// tmpfs to the test folder's file system: copy_file_range refuses to cross them on this kernel,
// so the copy has to take a fallback path.
TEST(CopyFileForOwner, CopiesAcrossFileSystems) {
  ASSERT_TRUE(fs::is_directory("/dev/shm"));
  ScopedTempDir dir;
  fs::path source = fs::path("/dev/shm") / ("kalvoro-copy-" + std::to_string(::getpid()));
  std::string content = binary_content(5 << 20);
  write_file(source, content);
  ::chmod(source.c_str(), 0710);

  copy_file_for_owner(source, dir / "copy");
  std::string copied = read_file(dir / "copy");
  unsigned mode = mode_of(dir / "copy");
  fs::remove(source);

  EXPECT_TRUE(copied == content) << "copied " << copied.size() << " of " << content.size();
  EXPECT_EQ(mode, 0600u);
}

// Pseudo-files report a size of 0 but have content; the kernel copy paths see nothing in them.
TEST(CopyFileForOwner, CopiesAFileThatReportsNoSize) {
  ScopedTempDir dir;
  std::string expected = read_file("/proc/version");
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);

  copy_file_for_owner("/proc/version", dir / "version");

  EXPECT_EQ(read_file(dir / "version"), expected);
}

TEST(CopyFileForOwner, FailuresThrowWithThePathsAndLeaveNoTarget) {
  ScopedTempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "x");
  write_file(dir / "file", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  struct FailureCase {
    const char* name;
    fs::path source;
    fs::path target;
  };
  const FailureCase cases[] = {
      {"source is a folder", dir / "folder", dir / "copy-of-folder"},
      {"source is missing", dir / "missing", dir / "copy-of-missing"},
      {"source is a named pipe", dir / "fifo", dir / "copy-of-fifo"},
      {"target folder is missing", dir / "file", dir / "no-such-folder" / "copy"},
      {"target is a folder", dir / "file", dir / "folder"},
      // Opens and stats as a regular file, then fails on the first read.
      {"source fails while read", "/proc/self/mem", dir / "copy-of-mem"},
  };
  for (const FailureCase& c : cases) {
    try {
      copy_file_for_owner(c.source, c.target);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.path1(), c.source) << c.name;
      EXPECT_EQ(error.path2(), c.target) << c.name;
      EXPECT_NE(error.code().value(), 0) << c.name;
    }
    if (c.target != dir / "folder") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.target))) << c.name << ": target left behind";
    }
  }
  EXPECT_EQ(read_file(dir / "folder" / "inside"), "x");
  EXPECT_EQ(read_file(dir / "file"), "content");
}

}  // namespace
}  // namespace kalvoro
