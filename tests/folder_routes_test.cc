// The folder routes: POST /open-folder in both modes and GET /cwd.
#include "service/folder_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/folder_opener.h"
#include "support/fake_opener.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpener;
using testing::ServiceFixture;

// Posts to /open-folder on a test service and compares the reply with what reached the fake
// opener. Tests that expect desktop behaviour must set is_desktop_app before they post; the web
// mode test leaves the flag as the fixture sets it.
class OpenFolderRouteTest : public ::testing::Test {
 protected:
  httplib::Result post(const std::string& body, const std::string& type = "application/json") {
    return service_.client().Post("/open-folder", body, type);
  }
  // Relative paths in a request are expected to resolve against this folder.
  fs::path work() const { return service_.work_dir().path(); }

  ServiceFixture service_;
  FakeOpener opener_;
};

TEST_F(OpenFolderRouteTest, OpensTheParentOfThePath) {
  service_.app().config.is_desktop_app = true;
  // The entries must exist, because a path that leads nowhere is answered with 400.
  testing::write_file(work() / "outputs" / "clip.gif", "GIF89a");
  testing::write_file(work() / "bare.gif", "GIF89a");
  struct Case {
    std::string input;  // `path`
    std::string opened;
  };
  // What is opened is the part before the last slash, even when the path names a folder: "outputs"
  // opens its parent, while "outputs/" has an empty last part and opens outputs itself. The ".."
  // case must arrive resolved, and "/" is its own parent.
  const Case cases[] = {
      {(work() / "outputs").string(), work().string()},
      {(work() / "outputs").string() + "/", (work() / "outputs").string()},
      {(work() / "outputs" / "clip.gif").string(), (work() / "outputs").string()},
      // The opener always gets an absolute folder: a relative one could read as an address.
      {"outputs/clip.gif", (work() / "outputs").string()},
      {"bare.gif", work().string()},
      {"./outputs/../bare.gif", work().string()},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    opener_.forget();
    auto res = post(ordered_json{{"path", c.input}}.dump());
    ASSERT_TRUE(res) << c.input;
    EXPECT_EQ(res->status, 200) << c.input;
    // With exceptions turned off, a reply that is not JSON parses to a discarded value, so the
    // comparison fails and shows the body instead of throwing.
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false), (ordered_json{{"status", "success"}}))
        << c.input << ": " << res->body;
    EXPECT_EQ(opener_.opened(), c.opened + "\n") << c.input;
  }
}

TEST_F(OpenFolderRouteTest, InvalidPathsAreRefusedWithoutOpening) {
  service_.app().config.is_desktop_app = true;
  const std::string cases[] = {
      R"({"path": ""})",
      R"({})",
      R"({"other": "/"})",
      R"({"path": null})",
      R"({"path": false})",
      R"({"path": 0})",
      R"({"path": 5})",
      R"({"path": ["/"]})",
      R"({"path": {"p": "/"}})",
      R"({"path": "/no/such/entry"})",
      R"({"path": "/no/such/folder/clip.gif"})",
      // An address is no path: the opener would browse to it.
      R"({"path": "http://127.0.0.1:9"})",
      R"({"path": "http://127.0.0.1:9/x.gif"})",
      R"({"path": "/\u0000"})",
      R"(["/"])",
      R"("/")",
      R"(null)",
  };
  for (const std::string& c : cases) {
    auto res = post(c);
    ASSERT_TRUE(res) << c;
    EXPECT_EQ(res->status, 400) << c;
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false), (ordered_json{{"error", "Invalid path"}}))
        << c << ": " << res->body;
  }
  EXPECT_FALSE(fs::exists(opener_.record()));
}

TEST_F(OpenFolderRouteTest, BodiesThatAreNotJsonGetTheGenericReplies) {
  // Web mode would answer 403 before the body mattered, so the 415 and 400 replies show only in
  // desktop mode.
  service_.app().config.is_desktop_app = true;
  auto wrong_type = post(R"({"path": "/"})", "text/plain");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415);
  auto broken = post("{\"path\": ", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  // An invalid path gives 400 as well; the missing "error" key is what tells the generic reply
  // from the route's own.
  EXPECT_EQ(broken->body.find("\"error\""), std::string::npos) << broken->body;
  EXPECT_FALSE(fs::exists(opener_.record()));
}

TEST_F(OpenFolderRouteTest, WebModeRefusesWhateverTheBody) {
  // In desktop mode the first three would give 200, 415 and 400. Getting 403 for each shows that
  // the mode is checked before the content type and the JSON.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path": "/"})", "application/json"},
      {"not json at all", "text/plain"},
      {"{\"path\": ", "application/json"},
      {"", "application/json"},
  };
  for (const auto& [body, type] : cases) {
    auto res = post(body, type);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 403) << body;
    EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
              (ordered_json{{"error", "This feature is only available in the desktop app."}}))
        << body << ": " << res->body;
  }
  EXPECT_FALSE(fs::exists(opener_.record()));
}

TEST_F(OpenFolderRouteTest, MissingOpenerIsAnErrorThatIsLogged) {
  // Must exist before the request, so that the entry written while it is handled is captured.
  testing::LogCapture log;
  service_.app().config.is_desktop_app = true;
  opener_.remove_from_path();
  testing::write_file(work() / "outputs" / "clip.gif", "GIF89a");
  auto res = post(ordered_json{{"path", (work() / "outputs" / "clip.gif").string()}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(ordered_json::parse(res->body, nullptr, false),
            (ordered_json{{"error", "Could not open folder. See logs for details."}}))
      << res->body;
  // The log names the folder that was to be opened, not the posted file, and gives the cause; the
  // reply only points to the logs.
  std::string expected = " - app - ERROR - Failed to open folder '" + (work() / "outputs").string() +
                         "': No such file or directory: 'xdg-open'";
  std::string text = log.contents();
  std::size_t entry = text.find(expected);
  EXPECT_NE(entry, std::string::npos) << text;
  // The same description already ends the entry above, so the search starts behind it to find the
  // separate line that names the failure kind.
  EXPECT_NE(text.find("FileNotFoundError: No such file or directory: 'xdg-open'", entry + expected.size()),
            std::string::npos)
      << text;
}

TEST(WorkingFolderRouteTest, BothFoldersAreAbsolute) {
  ServiceFixture service;
  auto res = service.client().Get("/cwd");
  ASSERT_TRUE(res);
  const ordered_json reply = ordered_json::parse(res->body, nullptr, false);
  // A missing key falls back to an empty string, which cannot equal the absolute current folder,
  // so it fails here too.
  EXPECT_EQ(fs::path(reply.value("cwd", "")), fs::current_path());
  EXPECT_EQ(fs::path(reply.value("output_folder", "")), fs::current_path() / OUTPUT_FOLDER);
}

}  // namespace
}  // namespace kalvoro
