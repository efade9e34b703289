#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

constexpr const char* ENDPOINT = "http://127.0.0.1:8765/?key=abc";

struct NavigationCase {
  std::string target;
  bool new_window;
  bool by_user;
  NavigationVerdict verdict;
  std::string endpoint = ENDPOINT;
};

const char* name_of(NavigationVerdict verdict) {
  switch (verdict) {
    case NavigationVerdict::Allow: return "Allow";
    case NavigationVerdict::OpenInBrowser: return "OpenInBrowser";
    case NavigationVerdict::Refuse: return "Refuse";
  }
  return "?";
}

TEST(NavigationTest, OnlyTheEndpointsPagesLoadAndOnlyUsersLinksReachTheBrowser) {
  using enum NavigationVerdict;
  const NavigationCase cases[] = {
      // The endpoint's own pages, whatever the path, query or fragment.
      {"http://127.0.0.1:8765/", false, false, Allow},
      {"http://127.0.0.1:8765/licenses", false, true, Allow},
      {"http://127.0.0.1:8765/?key=other#top", false, false, Allow},
      {"http://127.0.0.1:8765", false, false, Allow},
      {"HTTP://127.0.0.1:8765/", false, false, Allow},
      {"http://127.0.0.1:08765/", false, false, Allow},
      {"http://user:secret@127.0.0.1:8765/", false, false, Allow},
      {"http://[::1]:8765/x", false, false, Allow, "http://[::1]:8765/"},
      {"http://127.0.0.1/", false, false, Allow, "http://127.0.0.1:80/"},
      {"http://127.0.0.1:/", false, false, Allow, "http://127.0.0.1/"},
      {"https://LOCALHOST/", false, false, Allow, "https://localhost:443/"},
      // Never as a second window.
      {"http://127.0.0.1:8765/licenses", true, true, Refuse},
      // Another port, host or scheme is another site: the browser's when the user asked.
      {"http://127.0.0.1:8766/", false, false, Refuse},
      {"http://127.0.0.1:8766/", false, true, OpenInBrowser},
      {"http://localhost:8765/", false, false, Refuse},
      {"https://127.0.0.1:8765/", false, false, Refuse},
      {"http://127.0.0.1/", false, false, Refuse},
      {"http://[::1]/", false, false, Refuse, "http://[::1]:8765/"},
      {"http://127.0.0.1:8765@evil.example/", false, false, Refuse},
      {"http://127.0.0.1:8765@evil.example/", false, true, OpenInBrowser},
      {"https://example.org/page", false, true, OpenInBrowser},
      {"https://example.org/page", true, true, OpenInBrowser},
      {"https://example.org/page", false, false, Refuse},
      {"https://example.org/page", true, false, Refuse},
      // What is not a web address is never opened, by anyone.
      {"file:///home/u/clip.mp4", false, false, Refuse},
      {"file:///home/u/clip.mp4", false, true, Refuse},
      {"about:blank", false, false, Refuse},
      {"data:text/html,hi", false, true, Refuse},
      {"javascript:alert(1)", false, true, Refuse},
      {"blob:http://127.0.0.1:8765/0c8f", false, false, Refuse},
      {"http:///path", false, true, Refuse},
      {"http://127.0.0.1:87a5/", false, true, Refuse},
      {"http://[::1/", false, true, Refuse},
      {"", false, true, Refuse},
  };
  for (const NavigationCase& c : cases) {
    EXPECT_EQ(name_of(decide_navigation(c.target, c.endpoint, c.new_window, c.by_user)),
              std::string(name_of(c.verdict)))
        << c.target << " (new window " << c.new_window << ", by user " << c.by_user
        << ", endpoint " << c.endpoint << ")";
  }
}

}  // namespace
}  // namespace kalvoro
