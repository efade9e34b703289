// Claiming a GIF's path: the temporary file made with O_CREAT|O_EXCL is the claim, so names
// never collide, whichever way a folder is named and whichever process claims.
#include "conversion/output_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversion/gif_name.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ScopedTempDir;
using testing::write_file;

std::string claimed(const OutputClaim& claim) {
  return claim.outcome == OutputClaim::Outcome::Claimed ? claim.path : "(not claimed)";
}

TEST(ClaimOutputPath, NumbersPastEntriesOnDiskAndNamesBeingWritten) {
  ScopedTempDir dir;
  const std::string gifs = (dir / "gifs").string();
  write_file(dir / "gifs" / "file.gif", "a finished GIF");
  fs::create_directories(dir / "gifs" / "folder.gif");
  fs::create_symlink(dir / "nowhere", dir / "gifs" / "dangling.gif");
  write_file(dir / "gifs" / ".written.part.gif", "another task writes written.gif");
  write_file(dir / "gifs" / "plain", "no extension");
  const struct {
    std::string input;
    bool overwrite;
    std::string path;  // in gifs/; "" when refused as taken
  } cases[] = {
      {"new.gif", false, "new.gif"},
      {"new.gif", false, "new (2).gif"},  // the first claim still stands
      {"file.gif", false, "file (2).gif"},
      {"folder.gif", false, "folder (2).gif"},
      {"dangling.gif", false, "dangling (2).gif"},
      {"written.gif", false, "written (2).gif"},
      {"plain", false, "plain (2)"},
      {"file.gif", true, "file.gif"},
      {"file.gif", true, ""},  // the one before still writes it
      {"written.gif", true, ""},
      {"fresh.gif", true, "fresh.gif"},
      {"fresh.gif", true, ""},  // never numbered, though "fresh (2).gif" is free
  };
  for (const auto& c : cases) {
    const OutputClaim claim = claim_output_path(gifs, c.input, c.overwrite);
    if (c.path.empty()) {
      EXPECT_EQ(claim.outcome, OutputClaim::Outcome::Taken) << c.input;
      continue;
    }
    EXPECT_EQ(claimed(claim), (dir / "gifs" / c.path).string()) << c.input;
    EXPECT_EQ(fs::file_size(temporary_path_for(claim.path)), 0u) << c.input;
  }
  EXPECT_EQ(testing::read_file(dir / "gifs" / "file.gif"), "a finished GIF");
  EXPECT_EQ(testing::read_file(dir / "gifs" / ".written.part.gif"),
            "another task writes written.gif");

  // A released claim frees the name; a file made meanwhile under it still keeps it taken.
  release_output_path((dir / "gifs" / "new.gif").string());
  EXPECT_EQ(claimed(claim_output_path(gifs, "new.gif", false)),
            (dir / "gifs" / "new.gif").string());
  release_output_path((dir / "gifs" / "new (2).gif").string());
  write_file(dir / "gifs" / "new (2).gif", "made by another program");
  EXPECT_EQ(claimed(claim_output_path(gifs, "new.gif", false)),
            (dir / "gifs" / "new (3).gif").string());
}

// One folder reached by two names (a link to it, "." and "..") is one folder.
TEST(ClaimOutputPath, OneFileIsNeverClaimedTwiceThroughAnotherSpellingOfItsFolder) {
  ScopedTempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  testing::ScopedCurrentDir here(dir.path());
  const std::vector<std::string> folders = {(dir / "real").string(), (dir / "linked").string(),
                                            "real", "./linked/", "real/sub/.."};
  std::set<std::string> files;
  for (const std::string& folder : folders) {
    const OutputClaim claim = claim_output_path(folder, "same.gif", false);
    ASSERT_EQ(claim.outcome, OutputClaim::Outcome::Claimed) << folder;
    EXPECT_TRUE(claim.path.starts_with(folder)) << claim.path;  // as the caller spells it
    files.insert(fs::canonical(temporary_path_for(claim.path)).string());
  }
  EXPECT_EQ(files.size(), folders.size()) << "one file was claimed twice";
  EXPECT_EQ(claim_output_path("linked", "same.gif", true).outcome, OutputClaim::Outcome::Taken);
}

TEST(ClaimOutputPath, NumberingEndsAndFoldersThatCannotBeWrittenFail) {
  ScopedTempDir dir;
  write_file(dir / "x.gif", "");
  for (unsigned number = 2; number <= MOST_NAME_NUMBERS; ++number) {
    write_file(dir / numbered_name("x.gif", number), "");
  }
  EXPECT_EQ(claim_output_path(dir.path().string(), "x.gif", false).outcome,
            OutputClaim::Outcome::Taken);
  EXPECT_EQ(names_in(dir.path()).size(), MOST_NAME_NUMBERS) << "a claim was left behind";

  write_file(dir / "a file", "not a folder");
  for (const std::string& folder : {(dir / "a file").string(), (dir / "missing").string(),
                                    (dir / "a file").string() + std::string(1, '\0') + "x"}) {
    const OutputClaim claim = claim_output_path(folder, "y.gif", false);
    EXPECT_EQ(claim.outcome, OutputClaim::Outcome::Failed) << folder;
    EXPECT_TRUE(claim.error) << folder;
  }
}

// Claims race through the file system only: each of many at once gets a name of its own.
TEST(ClaimOutputPath, ClaimsAtOnceGetNamesOfTheirOwn) {
  ScopedTempDir dir;
  constexpr int CLAIMS = 24;
  std::vector<std::string> paths(CLAIMS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLAIMS; ++i) {
    threads.emplace_back([&, i] {
      paths[i] = claimed(claim_output_path(dir.path().string(), "same.gif", false));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(CLAIMS));
  EXPECT_TRUE(distinct.count((dir / "same (24).gif").string()));
}

}  // namespace
}  // namespace kalvoro
