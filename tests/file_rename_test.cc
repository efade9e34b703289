// Renames that replace a file in one step, and renames that never write over a taken name.
#include "platform/file_rename.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// Each round writes a fresh source, tries the refusing rename first and the replacing one only
// when the name was taken, so one row checks both calls against the same target.
TEST(FileRename, WithoutReplacingRefusesEveryTakenNameAndReplacingTakesFiles) {
  ScopedTempDir dir;
  const fs::path from = dir / "new";
  write_file(dir / "file", "older");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const struct {
    std::string input;  // the target's name
    bool taken;
    bool replaceable;
  } cases[] = {
      {"free", false, true},
      {"file", true, true},
      {"dangling", true, true},
      {"folder", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    write_file(from, "newer");
    const fs::path to = dir / c.input;
    const std::error_code refused = rename_without_replacing(from, to);
    EXPECT_EQ(refused == std::errc::file_exists, c.taken) << refused.message();
    // A refusal must leave the source where it was and a success must take it away, so its
    // presence has to equal taken.
    EXPECT_EQ(fs::exists(fs::symlink_status(from)), c.taken);
    if (!c.taken) {
      EXPECT_EQ(read_file(to), "newer");
      continue;
    }
    EXPECT_EQ(!rename_replacing(from, to), c.replaceable);
    if (c.replaceable) {
      EXPECT_EQ(read_file(to), "newer");
    }
    // After the folder row the source is still there and would linger; after a replacement it is
    // already gone, and fs::remove then just returns false.
    fs::remove(from);
  }
  EXPECT_TRUE(rename_without_replacing(dir / "missing", dir / "other"));
}

}  // namespace
}  // namespace kalvoro
