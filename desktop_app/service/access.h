#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace kalvoro {

// The cookie that carries the access key.
constexpr const char* ACCESS_COOKIE = "kalvoro_key";
// Bytes of a run's random access key (written as twice as many hex digits).
constexpr std::size_t ACCESS_KEY_BYTES = 32;

// Who may use the service.
struct AccessRules {
  // Desktop endpoint: only Host 127.0.0.1:<port> or localhost:<port> (checked first).
  std::optional<int> local_port;
  // The key every request must carry (but GET "/favicon.ico"); none lets anyone in.
  std::optional<std::string> key;
};

// The refusal of a request, told from its head alone, or nothing when it may go on. Refusals:
// a foreign Host (403 "Forbidden host"); without the key or from a page of another origin (403
// "Forbidden"). GET "/?key=<key>" is answered here too: 303 to "/" with the key in an HttpOnly,
// SameSite=Strict cookie, so that the key leaves the address bar.
std::optional<HttpReply> screen_request(const AccessRules& rules, const HttpRequest& head);

// a == b, in a time that does not depend on where they differ.
bool keys_match(std::string_view a, std::string_view b);

// 64 lower-case hex digits.
bool is_access_key_text(std::string_view text);

}  // namespace kalvoro
