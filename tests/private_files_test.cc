// Folders and files for their owner alone, under the umask an ordinary user has (022).
#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// Another user of the machine, for folders that are not ours (the tests run as root, which may
// give files away).
constexpr uid_t OTHER_USER = 65534;

// The umask of an ordinary user on Debian for the life of the object.
class DebianUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back, as the mask belongs to the
  // whole process. Under 022 a plain mkdir gives 0755 and a plain new file 0644, so the 0700 and
  // 0600 expected below cannot come from the mask.
  DebianUmask() : previous_(::umask(022)) {}
  ~DebianUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// arrange is called with a path that does not exist yet, inside a parent that does. made tells
// whether make_private_folder created the folder itself, so it is false for one that was merely
// tightened.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& folder)> arrange;
  bool made;
  std::string error;  // "" when the folder is taken
};

TEST(PrivateFolderTest, MakesOrTightensTheUsersOwnFolderAndRefusesOthers) {
  DebianUmask umask;
  const FolderCase cases[] = {
      {"missing", [](const fs::path&) {}, true, ""},
      {"an earlier version's, open to all",
       [](const fs::path& f) {
         // The mode is set by chmod after creation, because the umask limits create_directory but
         // not chmod.
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
         write_file(f / "app.log", "kept");
       },
       false, ""},
      {"already private",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
       },
       false, ""},
      {"with a setgid bit and no owner write",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 02550);
       },
       false, ""},
      {"a link to a folder of ours",
       [](const fs::path& f) {
         // On Linux a link's own mode reads 0777, so the 0700 expected below is that of "real",
         // reached through the link.
         fs::create_directory(f.parent_path() / "real");
         ::chmod((f.parent_path() / "real").c_str(), 0777);
         fs::create_directory_symlink(f.parent_path() / "real", f);
       },
       false, ""},
      {"a plain file in the way", [](const fs::path& f) { write_file(f, "x"); }, false,
       "Not a directory"},
      {"another user's folder",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
         // Giving a folder away needs root. A failed ASSERT in a lambda leaves only the lambda, so
         // the rest of the case would still run and report its own failures.
         ASSERT_EQ(::chown(f.c_str(), OTHER_USER, OTHER_USER), 0);
       },
       false, "it belongs to another user"},
      {"missing parent (never made)", [](const fs::path& f) { fs::remove(f.parent_path()); },
       false, "No such file or directory"},
  };
  for (const FolderCase& c : cases) {
    // A new folder for each case, so that "parent", "real" and changed modes never carry over to
    // the next.
    ScopedTempDir dir;
    fs::create_directory(dir / "parent");
    const fs::path folder = dir / "parent" / "folder";
    c.arrange(folder);
    const PrivateFolder result = make_private_folder(folder);
    EXPECT_EQ(result.made, c.made) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // Of the refused cases only the other user's folder is a directory. The plain file and the
    // missing parent have no mode to check.
    if (c.error.empty()) {
      EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    } else if (fs::is_directory(folder)) {
      EXPECT_EQ(mode_of(folder), 0777u) << c.name << ": another user's folder left as it was";
    }
    // Tightening must not touch what the folder holds. Where the folder is a plain file or
    // missing, exists gives false and the check is skipped.
    if (fs::exists(folder / "app.log")) {
      EXPECT_EQ(read_file(folder / "app.log"), "kept") << c.name;
    }
    // name is a plain char pointer; making the other side a std::string compares the text, not the
    // addresses. The removed parent must not have been created again.
    EXPECT_EQ(fs::exists(dir / "parent"), c.name != std::string("missing parent (never made)"))
        << c.name;
  }
}

TEST(PrivateFileTest, ChildrenThatWriteTheFileLaterKeepItPrivate) {
  DebianUmask umask;
  ScopedTempDir dir;
  // The returned error code counts as false on success.
  ASSERT_FALSE(make_private_file(dir / "new.gif"));
  EXPECT_EQ(mode_of(dir / "new.gif"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "new.gif"), 0u);

  write_file(dir / "old.gif", "an older run's frames");
  ::chmod((dir / "old.gif").c_str(), 0644);
  // A file that is already there is emptied as well as tightened, so nothing of the older run can
  // be taken for new output.
  ASSERT_FALSE(make_private_file(dir / "old.gif"));
  EXPECT_EQ(mode_of(dir / "old.gif"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "old.gif"), 0u);

  // What a child does with it: open, truncate and write, as ffmpeg does.
  ASSERT_EQ(testing::run_shell("printf 'GIF89a' > '" + (dir / "new.gif").string() + "'"), 0);
  // Opening an existing file with ">" keeps its mode. Had the shell created it under umask 022, it
  // would be 0644, which is why the file is made before the child runs.
  EXPECT_EQ(mode_of(dir / "new.gif"), 0600u);

  write_file(dir / "elsewhere", "not to be emptied");
  fs::create_symlink(dir / "elsewhere", dir / "link.gif");
  // A link in the last place of the path is refused with ELOOP, and its target is neither emptied
  // nor changed.
  EXPECT_EQ(make_private_file(dir / "link.gif"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(dir / "elsewhere"), "not to be emptied");
  EXPECT_EQ(make_private_file(dir / "missing" / "x.gif"), std::errc::no_such_file_or_directory);
}

TEST(PrivateFileTest, AppendingMakesAPrivateFileAndTightensAnOpenOne) {
  DebianUmask umask;
  ScopedTempDir dir;
  // An empty before stands for a file that does not exist yet; *before is then the closing zero
  // and the set-up is skipped.
  for (const auto& [name, before] : {std::pair{"new.log", ""}, std::pair{"old.log", "earlier\n"}}) {
    if (*before) {
      write_file(dir / name, before);
      ::chmod((dir / name).c_str(), 0644);
    }
    std::FILE* file = open_private_file_for_append(dir / name);
    ASSERT_NE(file, nullptr) << name;
    std::fputs("entry\n", file);
    // Closing writes out the buffered entry, so it must come before the file is read back.
    std::fclose(file);
    EXPECT_EQ(read_file(dir / name), std::string(before) + "entry\n") << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  fs::create_directory(dir / "folder.log");
  EXPECT_EQ(open_private_file_for_append(dir / "folder.log"), nullptr);
  // A null result leaves its reason in errno, read here before another call can change it.
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
}  // namespace kalvoro
