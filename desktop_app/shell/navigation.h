#pragma once

#include <string_view>

namespace kalvoro {

// What the window does with a navigation its web view is about to make.
enum class NavigationVerdict {
  Allow,          // one of the endpoint's own pages: load it in the window
  OpenInBrowser,  // another web site the user asked for: the system browser shows it
  Refuse,         // nothing happens
};

// The window's rule for a navigation to target, given endpoint, the URL the window was opened on.
// Only a page of the endpoint's origin (scheme, host and port; any path and query) loads in the
// window, and never as a new window. An http or https address elsewhere goes to the browser
// when the user followed a link (by_user) in the page or to a new window; anything else, such as
// a script sending the page away, a file or a data URL, is refused.
NavigationVerdict decide_navigation(std::string_view target, std::string_view endpoint,
                                    bool new_window, bool by_user);

}  // namespace kalvoro
