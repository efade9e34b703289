#include "shell/navigation.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/ascii.h"

namespace kalvoro {
namespace {

// Views into the URL it was read from.
struct Origin {
  std::string_view scheme;  // "http" or "https", in any case
  std::string_view host;    // an IPv6 address keeps its brackets
  std::string_view port;    // digits without leading zeros; the scheme's default when none is given
};

bool same_origin(const Origin& a, const Origin& b) {
  return equals_ignoring_case(a.scheme, b.scheme) && equals_ignoring_case(a.host, b.host) &&
         a.port == b.port;
}

// The origin of an absolute http or https URL; nothing for any other scheme or a malformed
// authority.
std::optional<Origin> web_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Origin origin{url.substr(0, scheme_end), {}, {}};
  std::string_view default_port;
  if (equals_ignoring_case(origin.scheme, "http")) {
    default_port = "80";
  } else if (equals_ignoring_case(origin.scheme, "https")) {
    default_port = "443";
  } else {
    return std::nullopt;
  }

  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user name and password come before the last "@": "http://127.0.0.1:80@elsewhere/".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  origin.host = host;
  if (port.empty()) {
    origin.port = default_port;  // "http://host:/" is the default port too
  } else {
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
    origin.port = port;
  }
  return origin;
}

}  // namespace

NavigationVerdict decide_navigation(std::string_view target, std::string_view endpoint,
                                    bool new_window, bool by_user) {
  const std::optional<Origin> to = web_origin(target);
  if (!to) return NavigationVerdict::Refuse;
  const std::optional<Origin> own = web_origin(endpoint);
  const bool own_page = own && same_origin(*to, *own);
  if (own_page && !new_window) return NavigationVerdict::Allow;
  if (!own_page && by_user) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

}  // namespace kalvoro
