/*
 * Checks the path rules of both platforms in a single build, because the posix_ and windows_
 * functions are called directly whatever the system. Tables of literal strings give the expected
 * parent, base name or joined path, and the last test checks that the unprefixed functions follow
 * the rules of the build platform. The tests create no files, so the results rest on the text of
 * the paths alone.
 */
#include "platform/path_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

struct SplitCase {
  std::string input;
  std::string parent;
  std::string base;
};

// A trailing separator leaves an empty base, so "/a/b/" splits into "/a/b" and "". A run of
// separators before the base is dropped from the parent ("/a///b" gives "/a") unless the parent
// consists only of separators, as in "//a", which keeps "//".
TEST(PathRulesTest, PosixSplitsLikeDirnameAndBasename) {
  const SplitCase cases[] = {
      {"/a/b", "/a", "b"},
      {"/a", "/", "a"},
      {"/a/b/", "/a/b", ""},
      {"a", "", "a"},
      {"//a", "//", "a"},
      {"/", "/", ""},
      {"", "", ""},
      {"a//b", "a", "b"},
      {"/a///b", "/a", "b"},
      {"outputs/My Clip.gif", "outputs", "My Clip.gif"},
      {"./clip.gif", ".", "clip.gif"},
      {"../clip.gif", "..", "clip.gif"},
      // A backslash and a colon are ordinary characters here.
      {"outputs\\clip.gif", "", "outputs\\clip.gif"},
      {"C:x.gif", "", "C:x.gif"},
      {"/tmp/日本語/変換.gif", "/tmp/日本語", "変換.gif"},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(posix_parent(c.input), c.parent) << c.input;
    EXPECT_EQ(posix_base_name(c.input), c.base) << c.input;
  }
}

// A root keeps its separator, since "D:" without one means the current folder of that drive. A
// server and share together act like a drive.
TEST(PathRulesTest, WindowsSplitsWithDrivesAndBothSeparators) {
  const SplitCase cases[] = {
      {"outputs\\clip.gif", "outputs", "clip.gif"},
      {"D:\\gifs\\clip.gif", "D:\\gifs", "clip.gif"},
      {"D:\\gifs", "D:\\", "gifs"},
      {"D:\\gifs\\", "D:\\gifs", ""},
      {"D:\\", "D:\\", ""},
      {"D:", "D:", ""},
      {"clip.gif", "", "clip.gif"},
      {"C:x.gif", "C:", "x.gif"},
      {"C:dir\\x.gif", "C:dir", "x.gif"},
      {"D:/gifs/clip.gif", "D:/gifs", "clip.gif"},
      {"outputs/sub\\clip.gif", "outputs/sub", "clip.gif"},
      {"\\gifs\\clip.gif", "\\gifs", "clip.gif"},
      {"\\clip.gif", "\\", "clip.gif"},
      {"D:\\gifs\\\\clip.gif", "D:\\gifs", "clip.gif"},
      {"\\\\server\\share\\clip.gif", "\\\\server\\share\\", "clip.gif"},
      {"\\\\server\\share\\gifs\\clip.gif", "\\\\server\\share\\gifs", "clip.gif"},
      {"\\\\server\\share", "\\\\server\\share", ""},
      {"\\\\server", "\\\\server", ""},
      {"//server/share/clip.gif", "//server/share/", "clip.gif"},
      {"\\\\?\\UNC\\server\\share\\clip.gif", "\\\\?\\UNC\\server\\share\\", "clip.gif"},
      {"", "", ""},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(windows_parent(c.input), c.parent) << c.input;
    EXPECT_EQ(windows_base_name(c.input), c.base) << c.input;
  }
}

struct JoinCase {
  std::string directory;
  std::string name;
  std::string joined;
};

// A separator is added only after a non-empty directory that lacks one. An absolute name replaces
// the directory.
TEST(PathRulesTest, PosixJoin) {
  const JoinCase cases[] = {
      {"a", "b", "a/b"},
      {"", "b", "b"},
      {"a/", "b", "a/b"},
      {"/", "b", "/b"},
      {"a", "/b", "/b"},
      {"outputs", "My Clip.gif", "outputs/My Clip.gif"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(posix_join(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

// A name with another drive replaces the directory, while one with the same drive in either case
// is joined and gives its own spelling: "D:\\gifs" with "d:clip.gif" gives "d:\\gifs\\clip.gif".
TEST(PathRulesTest, WindowsJoin) {
  const JoinCase cases[] = {
      {"a", "b", "a\\b"},
      {"", "b", "b"},
      {"a\\", "b", "a\\b"},
      {"a/", "b", "a/b"},
      {"D:\\gifs", "clip.gif", "D:\\gifs\\clip.gif"},
      {"D:", "clip.gif", "D:clip.gif"},
      {"D:\\gifs", "\\clip.gif", "D:\\clip.gif"},
      {"D:\\gifs", "E:\\clip.gif", "E:\\clip.gif"},
      {"D:\\gifs", "E:clip.gif", "E:clip.gif"},
      {"D:\\gifs", "d:clip.gif", "d:\\gifs\\clip.gif"},
      {"\\\\server\\share", "clip.gif", "\\\\server\\share\\clip.gif"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(windows_join(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
  }
}

TEST(PathRulesTest, PlatformFunctionsFollowTheBuildPlatform) {
#ifdef _WIN32
  EXPECT_EQ(parent_path("D:\\gifs\\clip.gif"), "D:\\gifs");
  EXPECT_EQ(base_name("D:\\gifs\\clip.gif"), "clip.gif");
  EXPECT_EQ(join_path("outputs", "clip.gif"), "outputs\\clip.gif");
#else
  EXPECT_EQ(parent_path("outputs\\clip.gif"), "");
  EXPECT_EQ(base_name("/tmp/a\\b.gif"), "a\\b.gif");
  EXPECT_EQ(join_path("outputs", "clip.gif"), "outputs/clip.gif");
#endif
}

}  // namespace
}  // namespace kalvoro
