/*
 * Runs the functions that hand a web address, a folder or a file to xdg-open, with FakeOpener
 * taking the program's place on PATH. An accepted input gives an empty optional, and the fake's
 * record shows the argument that arrived. A refused input gives a Failure with a kind and a
 * description, and the record file must not exist afterwards. A record stays until forget() is
 * called, so tests that make several calls clear it in between.
 */
#include "platform/folder_opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/fake_opener.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpener;

TEST(OpenUrlInBrowserTest, WebAddressGoesToTheOpenerAsItsOneArgument) {
  FakeOpener opener;
  for (const char* url : {"https://example.org/a?b=c d", "http://127.0.0.1:9/"}) {
    opener.forget();
    EXPECT_EQ(open_url_in_browser(url), std::nullopt) << url;
    EXPECT_EQ(opener.opened(), std::string(url) + "\n") << url;
  }
}

TEST(OpenUrlInBrowserTest, AnythingButAWebAddressIsRefusedWithoutTheOpener) {
  FakeOpener opener;
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                          "HTTPS://example.org/", "httpx://example.org/", "-e", ""}) {
    std::optional<Failure> failure = open_url_in_browser(url);
    ASSERT_TRUE(failure.has_value()) << url;
    EXPECT_EQ(failure->kind, "ValueError") << url;
    EXPECT_EQ(failure->description, "Not a web address: '" + std::string(url) + "'") << url;
  }
  // Nothing clears the record inside the loop, so this one check covers all seven inputs.
  EXPECT_FALSE(std::filesystem::exists(opener.record()));
}

TEST(OpenUrlInBrowserTest, MissingOpenerIsReported) {
  FakeOpener opener;
  opener.remove_from_path();
  std::optional<Failure> failure = open_url_in_browser("https://example.org/");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, "FileNotFoundError");
  EXPECT_EQ(failure->description, "No such file or directory: 'xdg-open'");
}

// The opener may hand the folder to a file browser that it starts and leaves running.
TEST(OpenFolderInFileBrowserTest, WhatTheOpenerStartsOutlivesIt) {
  FakeOpener opener;
  const std::filesystem::path pid_file = opener.record().parent_path() / "browser.pid";
  // The script starts a background sleep, writes that process's id and ends at once, leaving the
  // sleep running.
  testing::write_script(opener.record().parent_path() / "xdg-open",
                        "sleep 30 & echo $! > '" + pid_file.string() + "'\n");
  EXPECT_EQ(open_folder_in_file_browser("/tmp"), std::nullopt);
  // The id is written before the script ends, so this read relies on the call having waited for
  // the script.
  const long browser = std::stol(testing::read_file(pid_file));
  EXPECT_FALSE(testing::process_has_ended(browser)) << "state " << testing::process_state(browser);
  kill(static_cast<pid_t>(browser), SIGKILL);
}

TEST(OpenFolderInFileBrowserTest, RunsTheOpenerWithTheFolderAsItsOneArgument) {
  FakeOpener opener;
  // A shell would split this at the spaces and the semicolon; the exact match shows that the path
  // arrives as one untouched argument.
  EXPECT_EQ(open_folder_in_file_browser("/tmp/a folder; with 'quotes'"), std::nullopt);
  EXPECT_EQ(opener.opened(), "/tmp/a folder; with 'quotes'\n");
}

TEST(OpenFolderInFileBrowserTest, OpenerThatCannotStartIsAFailure) {
  FakeOpener opener;
  testing::ScopedTempDir bin;
  // Found on PATH but not runnable.
  testing::write_file(bin / "xdg-open", "not a program");
  // 0644 has no execute bit, so the entry is found but cannot be run. That gives OSError, while an
  // absent entry gives FileNotFoundError below.
  fs::permissions(bin / "xdg-open", fs::perms(0644));
  // PATH is now this folder alone, so no other xdg-open can be picked up.
  setenv("PATH", bin.path().c_str(), 1);
  std::optional<Failure> cannot_start = open_folder_in_file_browser("/tmp");
  ASSERT_TRUE(cannot_start);
  EXPECT_EQ(cannot_start->kind, "OSError");
  EXPECT_EQ(cannot_start->description, "Permission denied: 'xdg-open'");

  opener.remove_from_path();
  std::optional<Failure> missing = open_folder_in_file_browser("/tmp");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, "FileNotFoundError");
  EXPECT_EQ(missing->description, "No such file or directory: 'xdg-open'");
}

// A name that is not absolute could be taken for an address, or for an option ("-e").
TEST(OpenFileInDefaultProgramTest, OnlyAnAbsolutePathReachesTheOpener) {
  FakeOpener opener;
  EXPECT_EQ(open_file_in_default_program("/home/u/outputs/夏 の.gif"), std::nullopt);
  EXPECT_EQ(opener.opened(), "/home/u/outputs/夏 の.gif\n");
  // Removes the record of the accepted path, which would otherwise fail the check after the loop.
  opener.forget();
  for (const char* path : {"outputs/a.gif", "https://example.org/a.gif", "-e", ""}) {
    std::optional<Failure> failure = open_file_in_default_program(path);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_EQ(failure->kind, "ValueError") << path;
  }
  EXPECT_FALSE(std::filesystem::exists(opener.record()));
}

}  // namespace
}  // namespace kalvoro
