#include "service/access.h"

#include "http/url_text.h"
#include "platform/ascii.h"
#include "service/messages.h"

namespace kalvoro {
namespace {

bool is_local_host(const HttpRequest& head, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // Exactly one Host is accepted: with two, the one checked here might not be the one read
  // elsewhere.
  if (head.headers.count("Host") != 1) return false;
  const std::string host = head.headers.value("Host");
  // For port 5000, "localhost:5000" leaves the name "localhost". A Host without the port is
  // refused, and so is ":5000" alone, whose name would be empty.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string_view name = std::string_view(host).substr(0, host.size() - suffix.size());
  return equals_ignoring_case(name, "127.0.0.1") || equals_ignoring_case(name, "localhost");
}

// A request a page of another origin made: browsers say so in Sec-Fetch-Site (an image or a
// video of another page included) or, for forms and scripts, in Origin. Cookies do not keep
// ports apart, so another local server's page would otherwise send ours.
bool comes_from_another_origin(const HttpRequest& head) {
  if (head.headers.has("Sec-Fetch-Site")) {
    const std::string site = to_lower_ascii(trim_spaces_and_tabs(head.headers.value("Sec-Fetch-Site")));
    // "none" marks a visit the user started, such as a typed address. "same-site" is refused
    // because a site takes no account of ports.
    if (site != "same-origin" && site != "none") return true;
  }
  if (head.headers.has("Origin")) {
    return head.headers.value("Origin") != "http://" + head.headers.value("Host");
  }
  return false;
}

bool carries_key(const HttpRequest& head, const std::string& key) {
  bool found = false;
  // Every field is looked at, so the time taken says nothing of which one held the key.
  for (const auto& [name, value] : head.headers.fields()) {
    if (equals_ignoring_case(name, "Authorization")) {
      const std::string_view credentials = trim_spaces_and_tabs(value);
      if (credentials.size() > 7 && equals_ignoring_case(credentials.substr(0, 7), "Bearer ")) {
        // |= runs keys_match even when found is already true, where || would skip it.
        found |= keys_match(trim_spaces_and_tabs(credentials.substr(7)), key);
      }
    } else if (equals_ignoring_case(name, "Cookie")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view pair = trim_spaces_and_tabs(rest.substr(0, end));
        // The last pair has no ';' after it, so rest becomes empty and ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == ACCESS_COOKIE) {
          found |= keys_match(pair.substr(eq + 1), key);
        }
      }
    }
  }
  return found;
}

HttpReply forbidden() { return service_error_reply(403, ServiceError::Forbidden); }

}  // namespace

bool keys_match(std::string_view a, std::string_view b) {
  // A length difference is marked here because the zero padding below can hide it: "a" and "a"
  // plus a NUL byte differ in no step of the loop.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

bool is_access_key_text(std::string_view text) {
  if (text.size() != 2 * ACCESS_KEY_BYTES) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::optional<HttpReply> screen_request(const AccessRules& rules, const HttpRequest& head) {
  if (rules.local_port && !is_local_host(head, *rules.local_port)) {
    return service_error_reply(403, ServiceError::ForbiddenHost);
  }
  if (!rules.key) return std::nullopt;
  const std::string_view path = head.path();
  if (path == "/favicon.ico" && (head.method == "GET" || head.method == "HEAD")) {
    return std::nullopt;
  }
  if (comes_from_another_origin(head)) return forbidden();
  if (path == "/" && head.method == "GET") {
    if (std::optional<std::string> given = first_query_value(head.query(), "key")) {
      if (!keys_match(*given, *rules.key)) return forbidden();
      HttpReply redirect = HttpReply::with_status(303);
      redirect.headers.set("Location", "/");
      redirect.headers.set("Set-Cookie", std::string(ACCESS_COOKIE) + "=" + *rules.key +
                                             "; HttpOnly; SameSite=Strict; Path=/");
      redirect.headers.set("Cache-Control", "no-store");
      return redirect;
    }
  }
  if (!carries_key(head, *rules.key)) return forbidden();
  return std::nullopt;
}

}  // namespace kalvoro
