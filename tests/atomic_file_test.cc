/*
 * Checks that a file is either replaced whole or left as it was. Each test works in its own
 * temporary folder, calls write_file_atomically, then looks at the content, the permission bits
 * and the names in the folder. The list of names is what reveals a temporary file left behind. Two
 * tests change process-wide settings, the umask and the file size limit, and put them back before
 * checking.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// Follows symbolic links, and keeps the permission bits with set-id and sticky but not the file
// type. A failed stat is recorded and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AtomicFileTest, CreatesANewFileWithTheUmaskApplied) {
  ScopedTempDir dir;
  // A new file asks for 0666, and 0666 without the bits of 027 is 0640. A temporary file's private
  // mode must not survive into the result.
  mode_t previous = ::umask(027);
  write_file_atomically(dir / "config.json", "{}");
  ::umask(previous);
  EXPECT_EQ(read_file(dir / "config.json"), "{}");
  EXPECT_EQ(mode_of(dir / "config.json"), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFileTest, ReplacesContentAndKeepsPermissionBits) {
  ScopedTempDir dir;
  write_file(dir / "config.json", "an older and much longer content");
  // An unusual mode that common umasks would not produce, so it can only come from the old file.
  fs::permissions(dir / "config.json", fs::perms(0604));
  // The length is needed because the text has a zero byte inside: 6 + 1 + 5 + 2 = 14.
  std::string content("binary\0bytes\r\n", 14);
  content += std::string(3 << 20, 'x');  // more than one write call may take
  write_file_atomically(dir / "config.json", content);
  EXPECT_EQ(read_file(dir / "config.json"), content);
  EXPECT_EQ(mode_of(dir / "config.json"), 0604u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFileTest, EmptyContentEmptiesTheFile) {
  ScopedTempDir dir;
  write_file(dir / "f", "old");
  write_file_atomically(dir / "f", "");
  EXPECT_TRUE(fs::exists(dir / "f"));
  EXPECT_EQ(fs::file_size(dir / "f"), 0u);
}

TEST(AtomicFileTest, RelativePathWritesInTheCurrentDirectory) {
  ScopedTempDir dir;
  // The bare file name has no folder part, so the temporary file has to be placed without one.
  testing::ScopedCurrentDir here(dir.path());
  write_file_atomically("tasks_db.json", "{}");
  EXPECT_EQ(read_file(dir / "tasks_db.json"), "{}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tasks_db.json"});
}

TEST(AtomicFileTest, WritesThroughASymbolicLink) {
  ScopedTempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "config.json", "old");
  fs::create_symlink(dir / "real" / "config.json", dir / "config.json");
  write_file_atomically(dir / "config.json", "new");
  // Renaming over the link itself would have turned it into a regular file and left the real one
  // old.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "real" / "config.json"), "new");
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"config.json"});
}

struct FailureCase {
  const char* name;
  std::string target;  // relative to the test folder
  int error;
};

TEST(AtomicFileTest, FailureThrowsWithPathAndErrnoAndLeavesNoTemporaryFile) {
  const FailureCase cases[] = {
      {"missing folder", "missing/config.json", ENOENT},
      {"parent is a regular file", "plain/config.json", ENOTDIR},
      {"target is a folder", "folder", EISDIR},
  };
  for (const FailureCase& c : cases) {
    ScopedTempDir dir;
    write_file(dir / "plain", "not a folder");
    // The inner folder gives the target some content, so the checks below can tell that it was
    // left alone.
    fs::create_directories(dir / "folder" / "inside");
    auto before = names_in(dir.path());
    try {
      write_file_atomically(dir / c.target, "{}");
      ADD_FAILURE() << "no failure for " << c.name;
    } catch (const fs::filesystem_error& e) {
      // The error must name the path the caller passed, not that of a temporary file.
      EXPECT_EQ(e.path1(), dir / c.target) << c.name;
      EXPECT_EQ(e.code().value(), c.error) << c.name << ": " << e.what();
    }
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string>{"inside"}) << c.name;
    EXPECT_EQ(read_file(dir / "plain"), "not a folder") << c.name;
  }
}

// A write that stops part-way (here at a file size limit, as on a full disk) must leave the old
// file whole: that is what the temporary file is for.
TEST(AtomicFileTest, WriteStoppingPartWayKeepsTheOldFile) {
  ScopedTempDir dir;
  write_file(dir / "tasks_db.json", "{\"old\": 1}");
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error = 0;
  try {
    // 64 KiB against a limit of 4096 bytes, so the write starts and then fails.
    write_file_atomically(dir / "tasks_db.json", std::string(64 * 1024, 'n'));
  } catch (const fs::filesystem_error& e) {
    error = e.code().value();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // With SIGXFSZ ignored, passing the limit gives this error instead of ending the test program.
  EXPECT_EQ(error, EFBIG);
  std::string left = read_file(dir / "tasks_db.json");
  EXPECT_TRUE(left == "{\"old\": 1}") << left.size() << " bytes: " << left.substr(0, 40);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tasks_db.json"});
}

}  // namespace
}  // namespace kalvoro
