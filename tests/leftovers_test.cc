// What a conversion would leave behind if its process died: the record each process keeps, what
// a start clears of records whose process has ended, and older GIFs put back from kept files.
#include "conversion/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_identity.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::names_in;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// The lower-case, hyphenated form is the one that marks a kept file. The put-back test also uses
// this id in upper case and with underscores, as names that must not be taken for one.
constexpr const char* UUID = "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b";

// The id of a process that has ended and been reaped.
long ended_process_id() {
  // The child leaves through _exit, so none of the test program's exit work runs twice. Without
  // the waitpid that follows, it would stay a zombie and its id would still name a process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A process that runs until the end of the test.
class RunningProcess {
 public:
  // If sleep cannot be run, the child ends with 127. Its id stays taken either way until the
  // destructor reaps it, so no other process can get that id during the test.
  RunningProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The mask 07777 drops the file type bits and keeps the permission bits. The struct starts zeroed,
// so a path that cannot be read gives 0, which fails the comparisons below.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Uses the file name and key order that Leftovers itself writes, as the first test checks. The
// identity is a free argument, so a test can pair a live id with the identity of another process.
void write_record(const fs::path& folder, long pid, const std::string& identity,
                  const std::vector<std::string>& paths) {
  write_file(folder / (std::to_string(pid) + ".json"),
             ordered_json{{"pid", pid}, {"process", identity}, {"paths", paths}}.dump());
}

TEST(Leftovers, TheRecordListsWhatWouldBeLeftUntilItIsForgotten) {
  ScopedTempDir dir;
  // The relative paths given below must be recorded as absolute ones, so that they mean the same
  // file to a later process started in another folder.
  testing::ScopedCurrentDir here(dir.path());
  const fs::path folder = dir / "running";
  const fs::path record = folder / (std::to_string(::getpid()) + ".json");
  Leftovers leftovers;
  leftovers.add("before/the record");  // listed once a record is kept
  leftovers.keep_record_in(folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Added twice in all, yet listed once. The count still matters: the first forget below leaves
  // the path listed and the second one removes it.
  leftovers.add("uploads/copy.mp4");
  leftovers.add((dir / "outputs" / ".a.part.gif").string());
  leftovers.add("uploads/copy.mp4");
  leftovers.add("work/frames.nut");
  leftovers.add("work");  // the folder goes with all in it
  leftovers.add("work/segment-1.gif");
  leftovers.add("workbench");
  // Paths stand in the order they were added. "work" takes the place of the file added before it
  // and covers the one added after it, while "workbench" stays, because it only shares leading
  // letters and does not lie inside that folder.
  const ordered_json expected = {
      {"pid", ::getpid()},
      {"process", this_process_identity()},
      {"paths",
       {(dir / "before" / "the record").string(), (dir / "uploads" / "copy.mp4").string(),
        (dir / "outputs" / ".a.part.gif").string(), (dir / "work").string(),
        (dir / "workbench").string()}}};
  EXPECT_EQ(ordered_json::parse(read_file(record)), expected);
  EXPECT_EQ(mode_of(record), 0600u);

  // Listed until forgotten as often as added; a file inside goes when its folder is forgotten.
  for (const char* path : {"./uploads/copy.mp4", "never listed", "work", "workbench"}) {
    // "./uploads/copy.mp4" must match the path added without "./", and a path that was not listed
    // is ignored. Forgetting "work" brings back the two files inside it, since they were added in
    // their own right and not yet forgotten.
    leftovers.forget(path);
  }
  EXPECT_EQ(ordered_json::parse(read_file(record))["paths"],
            (ordered_json{(dir / "before" / "the record").string(),
                          (dir / "uploads" / "copy.mp4").string(),
                          (dir / "outputs" / ".a.part.gif").string(),
                          (dir / "work" / "frames.nut").string(),
                          (dir / "work" / "segment-1.gif").string()}));
  for (const char* path : {"uploads/copy.mp4", "outputs/.a.part.gif", "before/the record",
                           "work/frames.nut", "work/segment-1.gif"}) {
    // This is the second forget for uploads/copy.mp4, so its count reaches zero. With the last
    // path gone the record file goes too, and the folder must not hold a temporary file either.
    leftovers.forget(path);
  }
  EXPECT_FALSE(fs::exists(record)) << "a record that lists nothing is not kept";
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST(Leftovers, AStartClearsWhatEndedProcessesLeftAndNothingOfRunningOnes) {
  ScopedTempDir dir;
  LogCapture log;
  const fs::path folder = dir / "running";
  const fs::path left = dir / "left";
  auto made = [&](const std::string& name) {
    write_file(left / name, "x");
    return (left / name).string();
  };
  RunningProcess running;
  const long ended = ended_process_id();
  const long ended_unreadable = ended_process_id();

  // A file two levels down shows that a listed folder is removed with its contents.
  write_file(left / "work folder" / "frames" / "1.png", "x");
  // One record mixes a file, a folder, a path that no longer exists, a relative path and one path
  // listed twice. None of these may stop the others from being cleared.
  write_record(folder, ended, "its identity",
               {made("copy.mp4"), (left / "work folder").string(), (left / "gone").string(),
                "relative/path", made("twice"), (left / "twice").string()});
  // The id is alive, being that of the process doing the clearing, but the identity differs. So
  // the record counts as that of an ended process.
  write_record(folder, this_process_id(), "an earlier process with this id", {made("mine")});
  write_record(folder, running.pid(), "", {made("running's")});
  // An unreadable record is dropped with a warning, and a half-written temporary record of an
  // ended process goes as well. The two names after them are not an id followed by .json, so those
  // files are not touched.
  write_file(folder / (std::to_string(ended_unreadable) + ".json"), "{not JSON");
  write_file(folder / ("." + std::to_string(ended) + ".json.tmp-abc123"), "cut short");
  write_file(folder / "notes.txt", "");
  write_file(folder / "12x.json", "");
  // The start below runs with dir as its current folder, so resolving "relative/path" there would
  // hit this file and delete it.
  fs::create_directories(dir / "relative");
  write_file(dir / "relative" / "path", "kept");
  {
    testing::ScopedCurrentDir here(dir.path());
    Leftovers().keep_record_in(folder);
  }

  EXPECT_EQ(names_in(left), std::vector<std::string>{"running's"});
  EXPECT_EQ(read_file(dir / "relative" / "path"), "kept") << "a relative path was read here";
  // Where the running id sorts depends on its digits: 1187.json comes before 12x.json and
  // 4312.json after it. Hence the sort before comparing.
  std::vector<std::string> kept = {"12x.json", std::to_string(running.pid()) + ".json",
                                   "notes.txt"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(folder), kept);
  const std::string logged = log.contents();
  for (const std::string& path : {(left / "copy.mp4").string(), (left / "work folder").string(),
                                  (left / "mine").string(), (left / "twice").string()}) {
    EXPECT_NE(logged.find(" - app - INFO - Removed " + path + ", left by an earlier run.\n"),
              std::string::npos)
        << path << "\n" << logged;
  }
  // Nothing was there to remove, so the log must not claim a removal.
  EXPECT_EQ(logged.find("Removed " + (left / "gone").string()), std::string::npos) << logged;
  EXPECT_NE(logged.find(" - app - WARNING - The record " +
                        (folder / (std::to_string(ended_unreadable) + ".json")).string() +
                        " of an earlier run is unusable ("),
            std::string::npos)
      << logged;
}

// A record whose id a process that started later has taken is cleared; the process's own
// record, once running, is left alone by a start beside it.
TEST(Leftovers, ARecordIsTheProcessOfItsIdAndStart) {
  ScopedTempDir dir;
  LogCapture log;
  const fs::path folder = dir / "running";
  // A live process whose id stands in a record with a foreign identity, as when the system hands
  // an old id out again.
  RunningProcess reusing;
  write_record(folder, reusing.pid(), "the process that had this id before",
               {(dir / "reused").string()});
  write_file(dir / "reused", "x");
  Leftovers mine;
  // Clearing happens in this call, so "reused" goes now. The record of this process appears with
  // the add that follows.
  mine.keep_record_in(folder);
  mine.add((dir / "in use").string());
  write_file(dir / "in use", "x");
  // A start beside this one, in a process of its own.
  const pid_t beside = ::fork();
  if (beside == 0) {
    // In the child, the record of the parent belongs to another running process whose identity
    // matches. Leaving through _exit skips the destructors copied from the parent, which would
    // delete the folder and kill the sleeping process.
    Leftovers().keep_record_in(folder);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(beside, &status, 0), beside);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in use", "running"}));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{std::to_string(::getpid()) + ".json"});
}

TEST(PutBackKeptFiles, OlderGifsComeBackWhereTheirNameIsFree) {
  ScopedTempDir dir;
  LogCapture log;
  const std::string id = UUID;
  // A kept name is a dot, the GIF's name, a dot, the id and ".kept", so this one comes back as
  // old.gif.
  write_file(dir / (".old.gif." + id + ".kept"), "older GIF");
  write_file(dir / (".busy.gif." + id + ".kept"), "older busy GIF");
  write_file(dir / "busy.gif", "the newer one");
  // Names of no kept file.
  const std::vector<std::string> others = {
      "plain.gif." + id + ".kept", ".x.gif.0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B.kept",
      ".x.gif.0f8e2c1a_5b7d_4e3f_9a6b_1c2d3e4f5a6b.kept", "." + id + ".kept",
      ".x.gif." + id + ".kept.tmp"};
  // Each of these breaks one part of the pattern: no leading dot, upper-case id, underscores in
  // the id, no GIF name before the id, and a further suffix after ".kept".
  for (const std::string& name : others) write_file(dir / name, "not kept");

  put_back_kept_files(dir.path().string());

  EXPECT_EQ(read_file(dir / "old.gif"), "older GIF");
  EXPECT_FALSE(fs::exists(dir / (".old.gif." + id + ".kept")));
  // The taken name wins: the newer GIF is not overwritten and the older one stays under its kept
  // name, so neither is lost.
  EXPECT_EQ(read_file(dir / "busy.gif"), "the newer one");
  EXPECT_EQ(read_file(dir / (".busy.gif." + id + ".kept")), "older busy GIF");
  for (const std::string& name : others) EXPECT_EQ(read_file(dir / name), "not kept") << name;
  // The three are old.gif, busy.gif and the kept file of busy.gif.
  EXPECT_EQ(names_in(dir.path()).size(), 3 + others.size());
  const std::string logged = log.contents();
  EXPECT_NE(logged.find(" - app - INFO - Put " + (dir / "old.gif").string() + " back from " +
                        (dir / (".old.gif." + id + ".kept")).string() +
                        ", left by an earlier run.\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" - app - WARNING - Could not put " + (dir / "busy.gif").string() +
                        " back from " + (dir / (".busy.gif." + id + ".kept")).string() +
                        " (left by an earlier run): File exists\n"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace kalvoro
