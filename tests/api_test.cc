/*
 * Drives the desktop bridge against a fake toolkit and a temporary data directory, so dialogs and
 * the clipboard are played by test objects. A test queues the answers the dialogs will give, calls
 * the bridge by method or by operation name through call(), then compares the result, the
 * arguments the toolkit recorded and often the exact bytes of the settings file. The bridge reads
 * that file when it is built and works from memory afterwards, so a test must write the file
 * before it makes an Api, and a second Api plays the next run. Two derived fixtures add an opener
 * script found through PATH and a folder of GIFs addressed by relative paths.
 */
#include "shell/api.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_opener.h"
#include "support/fake_toolkit.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FakeToolkit;
using testing::LogCapture;
using testing::names_in;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

// The search resumes one character after the last hit, not after its end, so overlapping matches
// count as well: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A data directory in a temporary folder, with the toolkit the bridge talks to.
class ApiTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path(); }
  fs::path config_file() const { return dir_ / "window_config.json"; }
  // The result is built straight in the caller's variable under C++17 rules, so Api need be
  // neither copyable nor movable. Answers queued on toolkit_ after this call still reach the
  // bridge.
  Api make_api() { return Api(toolkit_, data_dir(), config_file()); }
  // The first recorded argument of a dialog is the folder it starts in. An empty folder is a
  // legitimate value there, so a dialog that did not open is reported by a marker text that no
  // expected folder equals.
  std::string initial_of_last(const std::string& kind) {
    auto calls = toolkit_.calls_of(kind);
    return calls.empty() ? "<no dialog>" : calls.back().args.at(0);
  }

  // Members are built in this order and destroyed in reverse, so the log capture exists before the
  // folder and the toolkit do and outlives both.
  LogCapture log_;
  ScopedTempDir dir_;
  FakeToolkit toolkit_;
};

// The name is there to label failures. The content is the raw bytes of the file, compared later
// with the copy that was put aside.
struct UnusableCase {
  const char* name;
  std::string content;
};

// The cases share one settings path and run in turn, so the copies put aside by earlier cases are
// still lying there when a later file has to be moved away.
TEST_F(ApiTest, UnusableSettingsFileCountsAsEmptyIsKeptAsideAndReplacedByTheFirstChoice) {
  // Four different reasons to be refused: valid JSON that is not an object, a missing closing
  // brace, a lone 0xE9 byte that the following quote cannot complete as UTF-8, and a byte-order
  // mark before an otherwise good object.
  const UnusableCase cases[] = {
      {"array", R"(["/in", "/out"])"},
      {"invalid JSON", R"({"last_output_dir": "/out")"},
      {"not UTF-8", "{\"last_output_dir\": \"/caf\xE9\"}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"last_output_dir\": \"/out\"}"},
  };
  int number = 1;
  for (const UnusableCase& c : cases) {
    // The first copy has no number and later ones count from two: window_config.json.corrupt, then
    // .corrupt.2, .corrupt.3 and .corrupt.4 for the last case.
    const fs::path aside =
        config_file().string() + ".corrupt" + (number > 1 ? "." + std::to_string(number) : "");
    ++number;
    write_file(config_file(), c.content);
    // A toolkit per case keeps the count of calls below at one; the fixture's toolkit would add up
    // the dialogs of earlier cases.
    FakeToolkit toolkit;
    Api api(toolkit, data_dir(), config_file());
    EXPECT_EQ(api.get_last_output_dir(), "") << c.name;
    toolkit.answer_file_dialog({"/videos/a.mp4"});
    EXPECT_EQ(api.select_file(), "/videos/a.mp4") << c.name;
    ASSERT_EQ(toolkit.calls().size(), 1u) << c.name;
    EXPECT_EQ(toolkit.calls()[0].args.at(0), "") << c.name;
    // The new file is built from an empty map, so it holds the key of this choice and nothing
    // salvaged from the old content. The format is fixed as well: two spaces of indent and no
    // newline at the end.
    EXPECT_EQ(read_file(config_file()), "{\n  \"last_input_dir\": \"/videos\"\n}") << c.name;
    // What the user had is kept beside it, each unusable file under a name of its own.
    EXPECT_EQ(read_file(aside), c.content) << c.name;
  }
  // Looked at again after the loop, to show that three later unusable files did not overwrite the
  // first copy.
  EXPECT_EQ(read_file(config_file().string() + ".corrupt"), cases[0].content);
  // An unreadable settings file is a warning, since the bridge carries on without it; an ERROR
  // entry here would fail the test.
  EXPECT_EQ(log_.contents().find(" - ERROR - "), std::string::npos) << log_.contents();
  EXPECT_NE(log_.contents().find(" - root - WARNING - Could not read " + config_file().string()),
            std::string::npos)
      << log_.contents();
}

// A member that nests too deep goes; the remembered folders stay.
TEST_F(ApiTest, SettingsMemberNestedTooDeepIsLeftOutAndTheFoldersStay) {
  // The 5000 nested arrays are far beyond the 64 levels named in the warning. The deep member
  // stands between the two folders, so reading has to go on past it to reach last_input_dir.
  write_file(config_file(), "{\"last_output_dir\": \"/out\", \"theme\": " +
                                std::string(5000, '[') + std::string(5000, ']') +
                                ", \"last_input_dir\": \"/in\"}");
  Api api = make_api();
  EXPECT_EQ(api.get_last_output_dir(), "/out");
  toolkit_.answer_file_dialog({});
  EXPECT_EQ(api.select_file(), std::nullopt);
  EXPECT_EQ(initial_of_last("open_file_dialog"), "/in");
  EXPECT_NE(log_.contents().find(" - root - WARNING - Left out of " + config_file().string() +
                                 " what nests deeper than 64 levels: \"theme\"; the rest is read."),
            std::string::npos)
      << log_.contents();
  // Dropping one member is not the same as refusing the file, so no copy is put aside.
  EXPECT_FALSE(fs::exists(config_file().string() + ".corrupt"));
}

// Building the bridge and asking for the folder must leave the directory without a settings file;
// the first answered dialog creates it.
TEST_F(ApiTest, NoSettingsFileUntilTheFirstChoice) {
  Api api = make_api();
  EXPECT_EQ(api.get_last_output_dir(), "");
  EXPECT_FALSE(fs::exists(config_file()));
  toolkit_.answer_folder_dialog({"/gifs"});
  EXPECT_EQ(api.select_folder(), "/gifs");
  EXPECT_EQ(initial_of_last("folder_dialog"), "");
  EXPECT_EQ(read_file(config_file()), "{\n  \"last_output_dir\": \"/gifs\"\n}");
  EXPECT_EQ(api.get_last_output_dir(), "/gifs");
}

TEST_F(ApiTest, OpenFileDialogListsTheVideoFiltersAndGivesTheFirstPathUnchanged) {
  Api api = make_api();
  // Two paths are queued for one dialog: the first is returned with its space intact, and the
  // second leaves no trace in the stored folder either.
  toolkit_.answer_file_dialog({"/v/first clip.mp4", "/w/second.mp4"});
  EXPECT_EQ(api.select_file(), "/v/first clip.mp4");
  auto calls = toolkit_.calls_of("open_file_dialog");
  ASSERT_EQ(calls.size(), 1u);
  // The recorded arguments are the initial folder followed by pairs of a filter's label and its
  // extensions, so the order of the filters is checked too.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"", "動画ファイル", ".mp4 .m4v .mov .webm .mkv .avi",
                                      "MP4 Files (*.mp4)", ".mp4"}));
  EXPECT_EQ(read_file(config_file()), "{\n  \"last_input_dir\": \"/v\"\n}");
}

TEST_F(ApiTest, ForeignMemberStaysFirstAndUnchanged) {
  // Members the bridge has no use for must survive a save. The accented letter comes in as an
  // escape and must go out as one, because the writer escapes what is not ASCII.
  write_file(config_file(), R"({"window": {"size": [640, 960], "zoom": 1.5}, "note": "h\u00e9"})");
  Api api = make_api();
  toolkit_.answer_folder_dialog({"/out"});
  toolkit_.answer_file_dialog({"/in/a.mp4"});
  api.select_folder();
  api.select_file();
  // Keys that are new to the file are appended in the order of the choices, output before input
  // here, behind the members that were already there.
  EXPECT_EQ(read_file(config_file()), R"({
  "window": {
    "size": [
      640,
      960
    ],
    "zoom": 1.5
  },
  "note": "h\u00e9",
  "last_output_dir": "/out",
  "last_input_dir": "/in"
})");
}

// Giving an existing key a new value must not move it to the end: last_input_dir stays in front of
// "other", which keeps its number.
TEST_F(ApiTest, ChangedKeyKeepsItsPlace) {
  write_file(config_file(), R"({"last_input_dir": "/old", "other": 1})");
  Api api = make_api();
  toolkit_.answer_file_dialog({"/new/a.mp4"});
  api.select_file();
  EXPECT_EQ(initial_of_last("open_file_dialog"), "/old");
  EXPECT_EQ(read_file(config_file()), "{\n  \"last_input_dir\": \"/new\",\n  \"other\": 1\n}");
}

TEST_F(ApiTest, ChoosingTheSameFileTwiceRewritesTheSameContent) {
  Api api = make_api();
  const std::string expected = "{\n  \"last_input_dir\": \"/v\"\n}";
  toolkit_.answer_file_dialog({"/v/a.mp4"});
  toolkit_.answer_file_dialog({"/v/a.mp4"});
  api.select_file();
  EXPECT_EQ(read_file(config_file()), expected);
  // The content is the same after both choices, so it cannot show whether the second one wrote.
  // Setting the file's time back a day makes a rewrite visible even where file times are coarse.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(config_file(), old_time);
  api.select_file();
  EXPECT_EQ(read_file(config_file()), expected);
  EXPECT_NE(fs::last_write_time(config_file()), old_time) << "the second choice wrote nothing";
  EXPECT_EQ(initial_of_last("open_file_dialog"), "/v");
  // The directory must hold the settings file alone, so a temporary file left over from saving
  // would be noticed here.
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"window_config.json"});
}

TEST_F(ApiTest, CancelledDialogsLeaveTheFileAlone) {
  const std::string content = "{\n  \"last_input_dir\": \"/in\",\n  \"last_output_dir\": \"/out\"\n}";
  write_file(config_file(), content);
  // With the time set back a day, a write would show in the timestamp even if it produced the same
  // bytes.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(config_file(), old_time);
  // Taken before the bridge is built, so the comparison at the end covers its construction as well
  // as the two cancelled dialogs.
  auto names_before = names_in(data_dir());
  Api api = make_api();
  toolkit_.answer_file_dialog({});
  toolkit_.answer_folder_dialog({});
  EXPECT_EQ(api.select_file(), std::nullopt);
  EXPECT_EQ(api.select_folder(), std::nullopt);
  EXPECT_EQ(read_file(config_file()), content);
  EXPECT_EQ(fs::last_write_time(config_file()), old_time);
  EXPECT_EQ(names_in(data_dir()), names_before);
  EXPECT_EQ(api.get_last_output_dir(), "/out");
}

// The counterpart without a file to begin with: a cancelled dialog must not leave an empty
// settings file behind.
TEST_F(ApiTest, CancelledDialogsMakeNoFile) {
  Api api = make_api();
  toolkit_.answer_file_dialog({});
  toolkit_.answer_folder_dialog({});
  EXPECT_EQ(api.select_file(), std::nullopt);
  EXPECT_EQ(api.select_folder(), std::nullopt);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(api.get_last_output_dir(), "");
}

TEST_F(ApiTest, JapaneseFolderIsStoredAsEscapesAndOfferedAgainNextRun) {
  {
    // This bridge is gone before the file is read back, so the folder can reach the next run
    // through the file and by no other way.
    Api api = make_api();
    toolkit_.answer_folder_dialog({"/home/u/動画"});
    toolkit_.answer_file_dialog({"/home/u/動画/クリップ😀.mp4"});
    EXPECT_EQ(api.select_folder(), "/home/u/動画");
    EXPECT_EQ(api.select_file(), "/home/u/動画/クリップ😀.mp4");
  }
  std::string content = read_file(config_file());
  // The two characters of the folder's name are U+52D5 and U+753B, written as six-character
  // escapes. The emoji of the clip's name does not appear, because the parent folder is what gets
  // stored.
  EXPECT_EQ(content,
            "{\n  \"last_output_dir\": \"/home/u/\\u52d5\\u753b\",\n"
            "  \"last_input_dir\": \"/home/u/\\u52d5\\u753b\"\n}");
  // The loop variable is unsigned on purpose: where char is signed, a UTF-8 byte would be negative
  // and pass the comparison with 0x80.
  for (unsigned char byte : content) ASSERT_LT(byte, 0x80) << content;

  // A toolkit of its own starts with an empty list of calls, so index 0 is the folder dialog and
  // index 1 the file dialog of this run.
  FakeToolkit next_run;
  Api api(next_run, data_dir(), config_file());
  EXPECT_EQ(api.get_last_output_dir(), "/home/u/動画");
  next_run.answer_folder_dialog({});
  next_run.answer_file_dialog({});
  api.select_folder();
  api.select_file();
  ASSERT_EQ(next_run.calls().size(), 2u);
  EXPECT_EQ(next_run.calls()[0].args.at(0), "/home/u/動画");
  EXPECT_EQ(next_run.calls()[1].args.at(0), "/home/u/動画");
}

TEST_F(ApiTest, NoActiveWindowGivesNullWithoutADialog) {
  toolkit_.set_active_window(false);
  Api api = make_api();
  EXPECT_EQ(api.select_file(), std::nullopt);
  EXPECT_EQ(api.select_folder(), std::nullopt);
  // Through call() the missing choice becomes JSON null, which is how the direct method's nullopt
  // looks to the page.
  EXPECT_EQ(api.call("select_file"), nullptr);
  EXPECT_TRUE(toolkit_.calls().empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

struct ParentCase {
  std::string chosen;
  std::string stored;
};

TEST_F(ApiTest, ChosenFileStoresItsParentFolder) {
  // The parent is worked out from the text: a file in the root stores "/", the doubled slash
  // before a.mp4 disappears, and a bare name has no parent and stores empty text.
  const ParentCase cases[] = {
      {"/home/u/a.mp4", "/home/u"},
      {"/a.mp4", "/"},
      {"/home/u//a.mp4", "/home/u"},
      {"/home/u/clip.v2.MP4", "/home/u"},
      {"clip.mp4", ""},
  };
  Api api = make_api();
  for (const ParentCase& c : cases) {
    toolkit_.answer_file_dialog({c.chosen});
    EXPECT_EQ(api.select_file(), c.chosen) << c.chosen;
    EXPECT_EQ(read_file(config_file()), "{\n  \"last_input_dir\": \"" + c.stored + "\"\n}")
        << c.chosen;
    // The cancelled second dialog shows which folder is now offered without changing it, so the
    // next case can go on with the same bridge.
    toolkit_.answer_file_dialog({});
    api.select_file();
    EXPECT_EQ(initial_of_last("open_file_dialog"), c.stored) << c.chosen;
  }
}

struct InputCase {
  const char* name;
  std::vector<std::string> given;  // relative to the test folder; "" stays ""
  bool accepted;
};

// A path handed in without a dialog has to pass the checks a dialog's filters would make, and is
// then remembered under the same key as a dialog's choice.
TEST_F(ApiTest, ChosenInputMustBeOneVideoFileAndIsRememberedAsADialogChoiceIs) {
  const fs::path videos = dir_ / "videos";
  // None of these files holds video data, so a case that is accepted shows that name and kind of
  // file decide, not the content.
  for (const char* name : {"clip.mp4", "CAMERA.MP4", "x.Mp4", "IMG_0001.MOV", "screen.webm",
                           "rec.MKV", "old.avi", "tv.m4v", "clip.gif", "clip.mp4.txt"}) {
    write_file(videos / name, "not really a video");
  }
  // The folder has an accepted extension and must still be refused, while the link beside it is
  // followed to a regular file and accepted.
  fs::create_directories(videos / "folder.mp4");
  fs::create_symlink(videos / "clip.mp4", videos / "link.mp4");
  const InputCase cases[] = {
      {"an .mp4 file", {"videos/clip.mp4"}, true},
      {"upper-case extension", {"videos/CAMERA.MP4"}, true},
      {"mixed-case extension", {"videos/x.Mp4"}, true},
      {"a link to an .mp4 file", {"videos/link.mp4"}, true},
      {"a phone's MOV", {"videos/IMG_0001.MOV"}, true},
      {"a screen recording", {"videos/screen.webm"}, true},
      {"MKV", {"videos/rec.MKV"}, true},
      {"AVI", {"videos/old.avi"}, true},
      {"M4V", {"videos/tv.m4v"}, true},
      {"another kind", {"videos/clip.gif"}, false},
      {".mp4 inside the name", {"videos/clip.mp4.txt"}, false},
      {"a folder named .mp4", {"videos/folder.mp4"}, false},
      {"a file that does not exist", {"videos/gone.mp4"}, false},
      {"two files", {"videos/clip.mp4", "videos/CAMERA.MP4"}, false},
      {"no file", {}, false},
      {"not a local file", {""}, false},
  };
  for (const InputCase& c : cases) {
    // Each case gets an empty data directory; otherwise a file saved by an accepted case would
    // spoil the check that a refused one creates none.
    ScopedTempDir data;
    const fs::path config = data / "window_config.json";
    Api api(toolkit_, data.path(), config);
    std::vector<std::string> paths;
    for (const std::string& given : c.given) {
      // Empty text is passed on as it is. Joined to the test folder it would name that folder,
      // which is a different case.
      paths.push_back(given.empty() ? "" : (dir_ / given).string());
    }
    json detail = api.choose_input(paths);
    if (!c.accepted) {
      // The same message answers each refusal, whether the cause is the extension, a folder, a
      // missing file or the number of paths.
      EXPECT_EQ(detail, json({{"error", "動画ファイルをドロップしてください。"}})) << c.name;
      EXPECT_FALSE(fs::exists(config)) << c.name;
      continue;
    }
    EXPECT_EQ(detail, json({{"path", paths.front()}})) << c.name;
    EXPECT_EQ(read_file(config), "{\n  \"last_input_dir\": \"" + videos.string() + "\"\n}")
        << c.name;
    // The open-file dialog starts where the dropped video was.
    toolkit_.answer_file_dialog({});
    api.select_file();
    EXPECT_EQ(initial_of_last("open_file_dialog"), videos.string()) << c.name;
  }
}

struct StoredValueCase {
  const char* stored;  // JSON text of the value under both keys
  std::string offered;
};

TEST_F(ApiTest, OnlyNonEmptyTextIsOfferedAsFolder) {
  // The first value shows that a remembered folder is offered without checking that it exists. The
  // rest are empty text or JSON of another type, and both count as no folder.
  const StoredValueCase cases[] = {
      {R"("/no/longer/there")", "/no/longer/there"},
      {R"("")", ""},
      {"null", ""},
      {"false", ""},
      {"true", ""},
      {"0", ""},
      {"7", ""},
      {R"(["/x"])", ""},
      {R"({"path": "/x"})", ""},
  };
  for (const StoredValueCase& c : cases) {
    // One value is stored under both keys, so a single file tests the file dialog and the folder
    // dialog together.
    write_file(config_file(), std::string("{\"last_input_dir\": ") + c.stored +
                                  ", \"last_output_dir\": " + c.stored + "}");
    FakeToolkit toolkit;
    Api api(toolkit, data_dir(), config_file());
    EXPECT_EQ(api.get_last_output_dir(), c.offered) << c.stored;
    toolkit.answer_file_dialog({});
    toolkit.answer_folder_dialog({});
    api.select_file();
    api.select_folder();
    ASSERT_EQ(toolkit.calls().size(), 2u) << c.stored;
    EXPECT_EQ(toolkit.calls()[0].args.at(0), c.offered) << c.stored;
    EXPECT_EQ(toolkit.calls()[1].args.at(0), c.offered) << c.stored;
  }
}

TEST_F(ApiTest, SaveFailureIsLoggedAndTheChoiceStillCounts) {
  // A plain file where the data directory should be: nothing can be written inside it.
  write_file(dir_ / "data", "not a folder");
  const fs::path unwritable_config = dir_ / "data" / "window_config.json";
  Api api(toolkit_, dir_ / "data", unwritable_config);
  toolkit_.answer_folder_dialog({"/out"});
  toolkit_.answer_folder_dialog({"/out2"});
  EXPECT_EQ(api.select_folder(), "/out");
  EXPECT_EQ(api.get_last_output_dir(), "/out");
  EXPECT_EQ(api.select_folder(), "/out2");
  // The second dialog starts in the first choice although it was not saved, so the folder must
  // have come from memory.
  EXPECT_EQ(initial_of_last("folder_dialog"), "/out");
  EXPECT_EQ(api.get_last_output_dir(), "/out2");

  std::string log = log_.contents();
  // One entry for each of the two failed saves: the first failure does not keep the second choice
  // from trying again.
  EXPECT_EQ(count_of(log, " - root - ERROR - Error saving config: "), 2) << log;
  EXPECT_NE(log.find("Not a directory"), std::string::npos) << log;
  EXPECT_NE(log.find("filesystem_error: "), std::string::npos) << "no stack trace: " << log;
  EXPECT_EQ(read_file(dir_ / "data"), "not a folder");
}

TEST_F(ApiTest, SaveConfigNeverThrows) {
  // A regular file can neither be opened for writing nor be renamed onto a directory, so the save
  // fails however it goes about it, also for root.
  fs::create_directories(config_file());  // a folder in the file's place
  EXPECT_NO_THROW(save_config(config_file(), {{"last_output_dir", "/out"}}));
  EXPECT_TRUE(fs::is_directory(config_file()));
  EXPECT_EQ(count_of(log_.contents(), " - root - ERROR - Error saving config: "), 1)
      << log_.contents();
}

// A dialog that breaks is kept apart from one that is cancelled: the exception reaches the caller
// instead of nullopt, and no file appears.
TEST_F(ApiTest, FailingDialogFailsTheCallAndStoresNothing) {
  Api api = make_api();
  toolkit_.fail_dialog("no display");
  EXPECT_THROW(api.select_file(), std::runtime_error);
  toolkit_.fail_dialog("no display");
  EXPECT_THROW(api.select_folder(), std::runtime_error);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(api.get_last_output_dir(), "");
}

// Both dialogs are held open on threads of their own while the settings are read from a third. A
// lock held across a dialog would stall one of the bounded waits, so the test fails instead of
// hanging.
TEST_F(ApiTest, SettingsAreNotLockedWhileADialogIsOpen) {
  write_file(config_file(), R"({"last_output_dir": "/before"})");
  Api api = make_api();
  toolkit_.answer_folder_dialog({"/after"});
  toolkit_.answer_file_dialog({"/v/a.mp4"});
  std::future<std::optional<std::string>> folder, file;
  std::future<json> last;
  // Declared after the futures so that a failed check lets the dialogs end before their
  // destructors wait for them.
  struct Release {
    FakeToolkit& toolkit;
    ~Release() { toolkit.release_dialogs(); }
  } release{toolkit_};
  toolkit_.hold_dialogs();

  folder = std::async(std::launch::async, [&] { return api.select_folder(); });
  // The next step means something only while a dialog is really open, so the test waits for the
  // toolkit to report one.
  ASSERT_TRUE(toolkit_.wait_for_open_dialogs(1));
  last = std::async(std::launch::async, [&] { return api.get_last_output_dir(); });
  ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "get_last_output_dir waited for the dialog";
  // The folder dialog has not been answered yet, so the old folder is still the right one.
  EXPECT_EQ(last.get(), "/before");
  // A second bridge call reads its initial folder and opens its dialog meanwhile.
  file = std::async(std::launch::async, [&] { return api.select_file(); });
  EXPECT_TRUE(toolkit_.wait_for_open_dialogs(2)) << "select_file waited for the other dialog";

  toolkit_.release_dialogs();
  EXPECT_EQ(folder.get(), "/after");
  EXPECT_EQ(file.get(), "/v/a.mp4");
  EXPECT_EQ(api.get_last_output_dir(), "/after");
  // Both threads save after the release, in either order, and the file must end up with both keys.
  json saved = json::parse(read_file(config_file()));
  EXPECT_EQ(saved["last_output_dir"], "/after");
  EXPECT_EQ(saved["last_input_dir"], "/v");
}

TEST_F(ApiTest, ConcurrentChoicesEachSaveAWholeMap) {
  Api api = make_api();
  constexpr int ROUNDS = 50;
  for (int i = 0; i < ROUNDS; ++i) {
    // File and folder answers are queued by kind, so each thread works through its own fifty in
    // order, however the two interleave.
    toolkit_.answer_folder_dialog({"/out/" + std::to_string(i)});
    toolkit_.answer_file_dialog({"/in/" + std::to_string(i) + "/a.mp4"});
  }
  std::thread folders([&] {
    for (int i = 0; i < ROUNDS; ++i) api.select_folder();
  });
  std::thread files([&] {
    for (int i = 0; i < ROUNDS; ++i) api.select_file();
  });
  folders.join();
  files.join();
  // Parsing fails on a half-written file. Two keys must be there at the end, since a save from an
  // outdated map would lose the other thread's key, and round 49 must be the last value of both.
  json saved = json::parse(read_file(config_file()));
  EXPECT_EQ(saved.size(), 2u) << saved.dump();
  EXPECT_EQ(saved["last_output_dir"], "/out/49");
  EXPECT_EQ(saved["last_input_dir"], "/in/49");
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"window_config.json"});
}

// The opener is a script on PATH that notes its arguments.
class OpenLogFolderTest : public ApiTest {
 protected:
  // PATH is replaced, not extended, so an opener installed on the machine cannot be started. Until
  // install_fake_opener() runs, the directory is empty and stands for a system without one.
  void SetUp() override {
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // The script writes one argument per line, so a path with a space that arrived split would show
  // as two lines. printf is built into the shell and needs nothing from the reduced PATH.
  void install_fake_opener() {
    testing::write_script(bin_ / "xdg-open",
                          "printf '%s\\n' \"$@\" > '" + (bin_ / "opened").string() + "'\n");
  }
  // Tests read this right after the bridge call and without waiting, so they rely on the script
  // having finished by then.
  std::string opened() const { return read_file(bin_ / "opened"); }

  ScopedTempDir bin_;
  std::string saved_path_;
};

TEST_F(OpenLogFolderTest, OpensTheDataDirectoryWithLinksResolved) {
  install_fake_opener();
  fs::create_directories(dir_ / "real data");
  fs::create_directory_symlink(dir_ / "real data", dir_ / "link");
  // The detour goes through the link, up to its target's parent and through the link again. The
  // opener must get the plain path of "real data", not the text given here.
  Api api(toolkit_, dir_ / "link" / ".." / "link", dir_ / "link" / "window_config.json");
  EXPECT_EQ(api.call("open_log_folder"), nullptr);
  EXPECT_EQ(opened(), fs::canonical(dir_ / "real data").string() + "\n");
  EXPECT_EQ(log_.contents().find(" - ERROR - "), std::string::npos) << log_.contents();
  EXPECT_TRUE(toolkit_.calls().empty());
}

TEST_F(OpenLogFolderTest, RelativeDataDirectoryIsMadeAbsolute) {
  install_fake_opener();
  testing::ScopedCurrentDir here(dir_.path());
  Api api(toolkit_, ".", "window_config.json");
  api.open_log_folder();
  // The dot is gone from the expected path: it is the canonical current directory, followed by the
  // newline the script adds.
  EXPECT_EQ(opened(), fs::canonical(dir_.path()).string() + "\n");
}

// Resolving the path does not ask for the folder to exist; what the opener makes of a folder
// that has gone is its own affair, as with any other folder it cannot show.
TEST_F(OpenLogFolderTest, DataDirectoryThatHasGoneStillGoesToTheOpener) {
  install_fake_opener();
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The part that exists is resolved through the link and the missing "gone" is appended to it, so
  // the opener gets real/gone.
  Api api(toolkit_, dir_ / "link" / "gone", dir_ / "link" / "gone" / "window_config.json");
  api.open_log_folder();
  EXPECT_EQ(opened(), (fs::canonical(dir_ / "real") / "gone").string() + "\n");
  EXPECT_EQ(log_.contents().find(" - ERROR - "), std::string::npos) << log_.contents();
}

struct OpenFailureCase {
  const char* name;
  bool opener_installed;
  bool current_dir_removed;  // a relative data directory can then not be made absolute
  std::string data_dir;      // as the shell holds it, relative to the current directory
  std::string error_part;
};

TEST_F(OpenLogFolderTest, FailureIsLoggedWithTheDataDirectoryAsHeld) {
  // The first data directory is written with a detour to show that the log quotes it as it was
  // given, not resolved. The order matters: the script installed by the second case stays in bin_,
  // so the case without an opener has to run first.
  const OpenFailureCase cases[] = {
      {"no opener on PATH", false, false, "data/../data", "xdg-open"},
      {"current directory removed", true, true, ".", "No such file or directory"},
  };
  for (const OpenFailureCase& c : cases) {
    LogCapture log;
    const fs::path work = dir_ / c.name;
    fs::create_directories(work / "data");
    testing::ScopedCurrentDir here(work);
    // Linux lets a process remove its own current directory. Asking for that directory fails
    // afterwards, which is the error this case needs.
    if (c.current_dir_removed) fs::remove_all(work);
    if (c.opener_installed) install_fake_opener();
    Api api(toolkit_, c.data_dir, fs::path(c.data_dir) / "window_config.json");
    EXPECT_NO_THROW(api.open_log_folder()) << c.name;
    std::string text = log.contents();
    std::string line = " - root - ERROR - Failed to open log folder '" + c.data_dir + "': ";
    auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << text;
    auto line_end = text.find('\n', at);
    // The description is the rest of the line behind the fixed beginning, up to the newline. It is
    // cut out so that the same words can be looked for again at the end of the stack trace.
    std::string description = text.substr(at + line.size(), line_end - at - line.size());
    EXPECT_NE(description.find(c.error_part), std::string::npos) << c.name << "\n" << text;
    // The stack trace ends with the failure's kind and the same description.
    EXPECT_NE(text.find(": " + description + "\n", line_end), std::string::npos)
        << c.name << "\n" << text;
    // In the second case an opener is installed and would have left this file, so its absence
    // shows that the failure came before the opener was started.
    EXPECT_FALSE(fs::exists(bin_ / "opened")) << c.name;
  }
}

TEST_F(ApiTest, PageSettingsAreKeptForTheNextRunBesideTheFolders) {
  write_file(config_file(), R"({"last_output_dir": "/out", "page_settings": "hand-edited"})");
  const json settings = {{"fps", "12"}, {"width", "320"}, {"quality", "high"}};
  {
    Api api = make_api();
    // Only an object is the page's: a hand-edited value counts as none.
    EXPECT_EQ(api.call("kept_page_settings"), nullptr);
    EXPECT_EQ(api.call("keep_page_settings", settings), nullptr);
    EXPECT_EQ(api.call("kept_page_settings"), settings);
  }
  const std::string saved = read_file(config_file());
  EXPECT_EQ(json::parse(saved), (json{{"last_output_dir", "/out"}, {"page_settings", settings}}));
  EXPECT_EQ(make_api().call("kept_page_settings"), settings) << "the next run";

  // The same settings again leave the file alone; a file removed meanwhile is not written anew.
  {
    Api again = make_api();
    fs::remove(config_file());
    again.keep_page_settings(settings);
    EXPECT_FALSE(fs::exists(config_file()));
  }

  // The block above removed the file, so the saved text is put back as the starting point for the
  // refusals.
  write_file(config_file(), saved);
  Api api = make_api();
  // Null, text and an array are not objects. The last value is one, but its key and punctuation
  // add 11 characters to a text that already fills the limit.
  const json refused[] = {nullptr, "fps=12", json::array({1}),
                          {{"text", std::string(PAGE_SETTINGS_LIMIT, 'x')}}};
  for (const json& value : refused) {
    EXPECT_THROW(api.call("keep_page_settings", value), std::invalid_argument) << value.dump(0);
  }
  EXPECT_EQ(read_file(config_file()), saved);
  // The empty shell {"t":""} takes 8 characters, so this value serialises to exactly the limit. It
  // must be accepted, which makes the limit inclusive.
  const json largest = {{"t", std::string(PAGE_SETTINGS_LIMIT - 8, 'x')}};
  ASSERT_EQ(largest.dump().size(), PAGE_SETTINGS_LIMIT);
  api.keep_page_settings(largest);
  EXPECT_EQ(make_api().call("kept_page_settings"), largest);
}

struct CallCase {
  const char* operation;
  json expected;
};

TEST_F(ApiTest, CallRunsTheNamedOperation) {
  write_file(config_file(), R"({"last_output_dir": "/out"})");
  Api api = make_api();
  toolkit_.answer_file_dialog({"/v/a.mp4"});
  toolkit_.answer_folder_dialog({});
  const CallCase cases[] = {
      {"get_last_output_dir", "/out"},
      {"select_file", "/v/a.mp4"},
      {"select_folder", nullptr},
  };
  for (const CallCase& c : cases) EXPECT_EQ(api.call(c.operation), c.expected) << c.operation;
  // Three operations ran but two dialogs opened, since get_last_output_dir answers from the
  // settings.
  EXPECT_EQ(toolkit_.calls().size(), 2u);

  // Names must match exactly: other capitals, a trailing space, empty text and names that are no
  // operation are refused with an exception instead of being ignored.
  for (const char* unknown : {"", "SELECT_FILE", "select_file ", "load_config", "config"}) {
    EXPECT_THROW(api.call(unknown), std::invalid_argument) << unknown;
  }
}

TEST_F(ApiTest, FolderDialogStartsWhereTheGifsGoWhenNoFolderIsRemembered) {
  FakeToolkit toolkit;
  // The fourth argument is the folder to fall back on while none is remembered. The second dialog
  // shows that a choice takes precedence over it.
  Api api(toolkit, data_dir(), config_file(), "/home/u/outputs");
  toolkit.answer_folder_dialog({"/home/u/gifs"});
  toolkit.answer_folder_dialog({});
  api.select_folder();
  api.select_folder();
  const auto calls = toolkit.calls_of("folder_dialog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.at(0), "/home/u/outputs");
  EXPECT_EQ(calls[1].args.at(0), "/home/u/gifs") << "the folder chosen wins";
}

// A GIF beside the test, named as users name them, and the bridge on it.
class FileOperationsTest : public ApiTest {
 protected:
  // Four entries that tell name from content: a GIF with a Japanese name and a space, a .gif with
  // other bytes, a .txt that begins like a GIF, and a folder named like one.
  void SetUp() override {
    write_file(dir_ / "outputs" / "夏の 思い出.gif", "GIF89a...");
    write_file(dir_ / "outputs" / "not really.gif", "PNG");
    write_file(dir_ / "outputs" / "notes.txt", "GIF89a");
    fs::create_directories(dir_ / "outputs" / "folder.gif");
  }
  // The path relative to the working folder, as the service writes it.
  testing::ScopedCurrentDir here_{dir_.path()};
  const std::string gif_ = "outputs/夏の 思い出.gif";
  // The URI carries the UTF-8 bytes of the name percent-encoded, three per Japanese character, and
  // the space as %20, while slashes and the extension stay readable.
  const std::string gif_uri_ =
      "file://" + dir_.path().string() + "/outputs/%E5%A4%8F%E3%81%AE%20%E6%80%9D%E3%81%84%E5%87%BA.gif";
};

TEST_F(FileOperationsTest, NoFileThereSaysSoInJapanese) {
  testing::FakeOpener opener;
  Api api = make_api();
  const json not_found = {{"error", "ファイルが見つかりません"}};
  for (const char* operation : {"copy_file_to_clipboard", "open_file"}) {
    // The last path goes on below a regular file, so the lookup fails with another error than for
    // a missing name; the user sees the same message.
    for (const char* path : {"outputs/gone.gif", "outputs/folder.gif", "", "outputs/夏の 思い出.gif/x"}) {
      EXPECT_EQ(api.call(operation, path), not_found) << operation << " " << path;
    }
    // A wrong or missing argument is a mistake of the caller and throws, while a missing file is
    // an ordinary result returned as an error object.
    EXPECT_THROW(api.call(operation, 7), std::invalid_argument) << operation;
    EXPECT_THROW(api.call(operation), std::invalid_argument) << operation;
  }
  // Only a GIF is opened: the opener would start whatever another kind of file names.
  EXPECT_EQ(api.open_file("outputs/notes.txt"), not_found);
  EXPECT_TRUE(toolkit_.calls().empty());
  EXPECT_EQ(opener.opened(), "");
}

TEST_F(FileOperationsTest, CopyPutsTheFileOnTheClipboardAsAFileAndAGifAsItsBytesToo) {
  Api api = make_api();
  EXPECT_EQ(api.call("copy_file_to_clipboard", gif_), nullptr);
  EXPECT_EQ(api.copy_file_to_clipboard((dir_ / "outputs" / "not really.gif").string()), nullptr);
  EXPECT_EQ(api.copy_file_to_clipboard("./outputs/../outputs/notes.txt"), nullptr);
  const auto calls = toolkit_.calls_of("copy_file_to_clipboard");
  ASSERT_EQ(calls.size(), 3u);
  // The recorded arguments are the absolute path, its file URI, and "gif" or "-" for whether the
  // bytes are offered as an image.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{(dir_ / gif_).string(), gif_uri_, "gif"}));
  EXPECT_EQ(calls[1].args.at(2), "-") << "a .gif that is no GIF is not offered as one";
  // notes.txt begins with GIF89a, so it is offered as a GIF despite its extension: the content
  // decides. The dots in the path that was passed in are resolved.
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{(dir_ / "outputs" / "notes.txt").string(),
                                                     "file://" + dir_.path().string() +
                                                         "/outputs/notes.txt",
                                                     "gif"}));

  toolkit_.set_clipboard_available(false);
  EXPECT_EQ(api.copy_file_to_clipboard(gif_), (json{{"error", "クリップボードを使えませんでした"}}));
}

TEST_F(FileOperationsTest, OpenHandsTheGifToTheOpenerByItsAbsolutePath) {
  testing::FakeOpener opener;
  // The capital extension checks that the test for a GIF's name ignores case.
  write_file(dir_ / "outputs" / "CAMERA.GIF", "GIF89a");
  Api api = make_api();
  EXPECT_EQ(api.call("open_file", gif_), nullptr);
  EXPECT_EQ(api.open_file("outputs/CAMERA.GIF"), nullptr);
  EXPECT_EQ(opener.opened(),
            (dir_ / gif_).string() + "\n" + (dir_ / "outputs" / "CAMERA.GIF").string() + "\n");

  // With the opener gone the user gets a short message, and the log gets the absolute path and the
  // reason.
  opener.remove_from_path();
  EXPECT_EQ(api.open_file(gif_), (json{{"error", "ファイルを開けませんでした"}}));
  EXPECT_NE(log_.contents().find(" - root - ERROR - Failed to open file '" + (dir_ / gif_).string() +
                                 "': "),
            std::string::npos)
      << log_.contents();
}

TEST_F(ApiTest, TaskSettingsGoThroughTheBridgeIntoAFileOfTheirOwn) {
  const std::string id = "0b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f";
  const json body = {{"input_path", "/v/a.mp4"}, {"fps", 12}};
  {
    Api api = make_api();
    EXPECT_EQ(api.call("keep_task_settings", {{"task_id", id}, {"settings", body}}), nullptr);
    // The four wrong shapes are null, a missing settings member, a missing task_id and an id that
    // is a number.
    for (const json& wrong : {json(nullptr), json{{"task_id", id}}, json{{"settings", body}},
                              json{{"task_id", 5}, {"settings", body}}}) {
      EXPECT_THROW(api.call("keep_task_settings", wrong), std::invalid_argument) << wrong.dump();
    }
  }
  EXPECT_FALSE(fs::exists(config_file())) << "the settings file keeps no task";
  EXPECT_TRUE(fs::exists(data_dir() / "task_settings.json"));
  Api next_run = make_api();
  // Two ids are asked for and one was kept. The unknown one is left out of the reply instead of
  // appearing with null.
  EXPECT_EQ(next_run.call("kept_task_settings", json::array({id, "other"})), (json{{id, body}}));
}

}  // namespace
}  // namespace kalvoro
