/*
 * Runs write_file_atomically and the two rename helpers against the real file system, each test in
 * temporary folders of its own. The write tests read back the content, the mode bits and the names
 * in the folder, where a temporary file left behind shows as an extra name. The failure tests draw
 * real errors from the system with bad paths and a lowered file size limit, then check that the
 * old state survives. The umask and the limit belong to the whole process, so both are put back
 * before the results are checked.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::mode_of;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

struct ModeCase {
  const char* name;
  mode_t umask;
  std::optional<mode_t> existing;  // the bits of the file replaced, if there is one
};

// The saved files hold the user's folders and tasks: whatever the umask or the bits of an older
// version's file, only the owner may read what is written.
TEST(AtomicFileTest, WrittenFileIsItsOwnersAlone) {
  const ModeCase cases[] = {
      {"new file, Debian's umask", 022, std::nullopt},
      {"new file, no umask", 0, std::nullopt},
      {"new file, a umask that takes the owner's bits", 0277, std::nullopt},
      {"an older version's file open to all", 022, 0644},
      {"a file that others may write", 022, 0666},
      {"a read-only file", 022, 0400},
  };
  for (const ModeCase& c : cases) {
    ScopedTempDir dir;
    if (c.existing) {
      write_file(dir / "config.json", "an older and much longer content");
      // Set with chmod, which the umask does not touch, so 0666 stands on the disk as written
      // here.
      fs::permissions(dir / "config.json", fs::perms(*c.existing));
    }
    // The length must be given because of the NUL: 6 + 1 + 5 + 2 = 14 bytes. Without it the string
    // would end after "binary".
    std::string content("binary\0bytes\r\n", 14);
    content += std::string(3 << 20, 'x');  // more than one write call may take
    // A mode given at creation loses the umask's bits: 0600 under 0277 comes out as 0400. The 0600
    // expected below therefore cannot come from the creation mode alone.
    const mode_t previous = ::umask(c.umask);
    write_file_atomically(dir / "config.json", content);
    ::umask(previous);
    EXPECT_EQ(read_file(dir / "config.json"), content) << c.name;
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"}) << c.name;
  }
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
  // A bare file name has an empty parent path, so the write must manage without a folder in it.
  // This object is destroyed before dir, while the folder still exists.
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
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(read_file(dir / "real" / "config.json"), "new");
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"config.json"});
}

// A link planted where a secret is written must not lead it elsewhere: the link itself gives
// way, and the file it named is left as it was.
TEST(AtomicFileTest, ReplacedLinkLeavesItsTargetAlone) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"link to another's file", true}, Case{"dangling link", false}}) {
    ScopedTempDir dir;
    fs::create_directories(dir / "elsewhere");
    if (c.target_exists) write_file(dir / "elsewhere" / "loot", "theirs");
    fs::create_symlink(dir / "elsewhere" / "loot", dir / "endpoint.json");
    write_file_atomically(dir / "endpoint.json", "secret", LinkAtPath::Replaced);
    EXPECT_FALSE(fs::is_symlink(dir / "endpoint.json")) << c.name;
    EXPECT_EQ(read_file(dir / "endpoint.json"), "secret") << c.name;
    EXPECT_EQ(mode_of(dir / "endpoint.json"), 0600u) << c.name;
    // Writing through the dangling link would create "loot", and it would show in this list.
    EXPECT_EQ(names_in(dir / "elsewhere"),
              c.target_exists ? std::vector<std::string>{"loot"} : std::vector<std::string>{})
        << c.name;
    if (c.target_exists) {
      EXPECT_EQ(read_file(dir / "elsewhere" / "loot"), "theirs") << c.name;
    }
  }
}

TEST(AtomicFileTest, RenameWithoutReplacingNeverTakesAnotherFilesName) {
  ScopedTempDir dir;
  write_file(dir / "a", "first");
  write_file(dir / "taken", "older");
  EXPECT_EQ(rename_without_replacing(dir / "a", dir / "taken"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "a"), "first");
  EXPECT_EQ(read_file(dir / "taken"), "older");
  // fs::exists follows links and would call this name free, so the refusal has to look at the
  // entry itself.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(rename_without_replacing(dir / "a", dir / "dangling"), std::errc::file_exists)
      << "a dangling link is an entry too";

  EXPECT_FALSE(rename_without_replacing(dir / "a", dir / "free"));
  EXPECT_EQ(read_file(dir / "free"), "first");
  EXPECT_FALSE(fs::exists(dir / "a"));
  // The rename before this one moved "a" away, so now the source is what is absent.
  EXPECT_EQ(rename_without_replacing(dir / "a", dir / "other"), std::errc::no_such_file_or_directory);
}

TEST(AtomicFileTest, RenameReplacingTakesAFilesOrALinksPlaceButNoFolders) {
  ScopedTempDir dir;
  write_file(dir / "older", "older");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  const struct {
    const char* input;
    bool replaced;
  } cases[] = {{"older", true}, {"dangling", true}, {"folder", false}, {"free", true}};
  for (const auto& c : cases) {
    // Written again in each round, because a successful rename takes "new" away and the refused
    // one on "folder" leaves it.
    write_file(dir / "new", "newer");
    EXPECT_EQ(!rename_replacing(dir / "new", dir / c.input), c.replaced) << c.input;
    EXPECT_EQ(fs::exists(dir / "new"), !c.replaced) << c.input;
    if (c.replaced) {
      EXPECT_EQ(read_file(dir / c.input), "newer") << c.input;
    }
  }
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
    fs::create_directories(dir / "folder" / "inside");
    auto before = names_in(dir.path());
    try {
      write_file_atomically(dir / c.target, "{}");
      ADD_FAILURE() << "no failure for " << c.name;
    } catch (const fs::filesystem_error& e) {
      // The error must name the path the caller gave, not that of a temporary file.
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
  // Only the soft limit goes down, so it can be raised again without privileges. The write of
  // 65536 bytes cannot get past 4096 and fails with EFBIG; with SIGXFSZ at its default action the
  // process would end instead.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int error = 0;
  try {
    write_file_atomically(dir / "tasks_db.json", std::string(64 * 1024, 'n'));
  } catch (const fs::filesystem_error& e) {
    error = e.code().value();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // Still 0 if nothing was thrown, which fails here too.
  EXPECT_EQ(error, EFBIG);
  std::string left = read_file(dir / "tasks_db.json");
  // Compared inside EXPECT_TRUE so that a failure prints 40 bytes at most, not 64 KiB.
  EXPECT_TRUE(left == "{\"old\": 1}") << left.size() << " bytes: " << left.substr(0, 40);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tasks_db.json"});
}

}  // namespace
}  // namespace kalvoro
