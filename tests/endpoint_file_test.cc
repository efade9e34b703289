// The file that tells the user's own programs where the window's service is and with which key.
#include "shell/endpoint_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::ScopedTempDir;
using testing::write_file;

constexpr const char* URL = "http://127.0.0.1:40123/";
constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(EndpointFileTest, KeyGoesToThePathItselfForTheOwnerAlone) {
  struct Case {
    const char* name;
    void (*arrange)(const ScopedTempDir&);
    std::vector<std::string> left_in_theirs;  // the names in the folder a link led to
  };
  const Case cases[] = {
      {"no file yet", [](const ScopedTempDir&) {}, {}},
      {"an earlier run's file open to all",
       [](const ScopedTempDir& d) {
         write_file(d / "endpoint.json", "{}");
         ::chmod((d / "endpoint.json").c_str(), 0644);
       },
       {}},
      // Planted so that the key would end up where another user reads it.
      {"a link to another file",
       [](const ScopedTempDir& d) {
         write_file(d / "theirs" / "loot.json", "their file");
         fs::create_symlink(d / "theirs" / "loot.json", d / "endpoint.json");
       },
       {"loot.json"}},
      {"a dangling link",
       [](const ScopedTempDir& d) {
         fs::create_symlink(d / "theirs" / "new.json", d / "endpoint.json");
       },
       {}},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    fs::create_directory(dir / "theirs");
    c.arrange(dir);
    const mode_t previous = ::umask(022);
    write_endpoint_file(dir / "endpoint.json", URL, KEY);
    ::umask(previous);
    EXPECT_FALSE(fs::is_symlink(dir / "endpoint.json")) << c.name;
    EXPECT_EQ(mode_of(dir / "endpoint.json"), 0600u) << c.name;
    const auto written = nlohmann::ordered_json::parse(read_file(dir / "endpoint.json"));
    EXPECT_EQ(written, (nlohmann::ordered_json{{"url", URL}, {"key", KEY}, {"pid", ::getpid()}}))
        << c.name;
    EXPECT_EQ(testing::names_in(dir / "theirs"), c.left_in_theirs) << c.name;
    if (!c.left_in_theirs.empty()) {
      EXPECT_EQ(read_file(dir / "theirs" / "loot.json"), "their file") << c.name;
    }
  }
}

// Two windows: the second writes its own file, and the first one's end must leave it be.
TEST(EndpointFileTest, OnlyTheFileOfThisProcessIsRemoved) {
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const std::string ours = std::to_string(::getpid());
  const Case cases[] = {
      {"ours", std::string("{\"url\": \"") + URL + "\", \"key\": \"k\", \"pid\": " + ours + "}",
       true},
      {"another window's", R"({"url": "u", "key": "k", "pid": 1})", false},
      {"pid as text", "{\"pid\": \"" + ours + "\"}", false},
      {"no pid", R"({"url": "u"})", false},
      {"not JSON", "garbage", false},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    write_file(dir / "endpoint.json", c.content);
    remove_endpoint_file(dir / "endpoint.json");
    EXPECT_EQ(!fs::exists(dir / "endpoint.json"), c.removed) << c.name;
  }
  ScopedTempDir dir;
  remove_endpoint_file(dir / "endpoint.json");  // already gone: nothing to do
  EXPECT_FALSE(fs::exists(dir / "endpoint.json"));

  // What two windows do, in order: the first writes, the second writes over it, the first ends.
  write_endpoint_file(dir / "endpoint.json", URL, KEY);
  write_file(dir / "endpoint.json", R"({"url": "http://127.0.0.1:40999/", "key": "k", "pid": 1})");
  remove_endpoint_file(dir / "endpoint.json");
  EXPECT_NE(read_file(dir / "endpoint.json").find("40999"), std::string::npos);
}

}  // namespace
}  // namespace kalvoro
