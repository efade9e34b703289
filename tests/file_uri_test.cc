/*
 * Checks how file paths become file URIs in the POSIX and the Windows style. Each test walks a
 * table of paths and expected URIs and prints the path on a mismatch, so that the failing row can
 * be found.
 */
#include "shell/file_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

struct UriCase {
  std::string path;
  std::string uri;
};

// Escaping works on UTF-8 bytes, not characters: 夏 is three bytes and becomes %E5%A4%8F.
TEST(FileUri, PosixPathsKeepTheirSeparatorsAndEncodeTheRest) {
  const UriCase cases[] = {
      {"/home/u/outputs/clip.gif", "file:///home/u/outputs/clip.gif"},
      {"/home/u/a b.gif", "file:///home/u/a%20b.gif"},
      {"/tmp/夏の思い出.gif", "file:///tmp/%E5%A4%8F%E3%81%AE%E6%80%9D%E3%81%84%E5%87%BA.gif"},
      // Characters that would end the path or start an escape.
      {"/a/100%/#1?.gif", "file:///a/100%25/%231%3F.gif"},
      {"/a/it's (2).gif", "file:///a/it%27s%20%282%29.gif"},
      {"/a/b~c-d_e.f", "file:///a/b~c-d_e.f"},
      // A backslash is part of a POSIX name.
      {"/a/x\\y.gif", "file:///a/x%5Cy.gif"},
      {"/a/\x01\x7f\xff.gif", "file:///a/%01%7F%FF.gif"},
  };
  for (const UriCase& c : cases) EXPECT_EQ(posix_file_uri(c.path), c.uri) << c.path;
}

// A drive path has an empty host, hence three slashes; a \\server path puts the server there,
// after two.
TEST(FileUri, WindowsPathsTakeForwardSlashesAndTheirDriveOrServer) {
  const UriCase cases[] = {
      {"C:\\Users\\u\\a b.gif", "file:///C:/Users/u/a%20b.gif"},
      {"D:/gifs/動画.gif", "file:///D:/gifs/%E5%8B%95%E7%94%BB.gif"},
      {"\\\\server\\share\\x.gif", "file://server/share/x.gif"},
  };
  for (const UriCase& c : cases) EXPECT_EQ(windows_file_uri(c.path), c.uri) << c.path;
}

}  // namespace
}  // namespace kalvoro
