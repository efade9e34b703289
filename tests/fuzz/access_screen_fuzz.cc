// The access screen's reading of the key from Cookie and Authorization fields, and its Host check.
// Input: the request target on the first line, then one header field a line, "Name: value"
// ("/tasks\nCookie: theme=dark; kalvoro_key=<key>"); a line without ":" is a field without a value.
// The key is KEY below.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "service/access.h"

namespace kalvoro::fuzz {
namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int PORT = 8765;

HttpRequest read_request(std::string_view input) {
  HttpRequest request;
  request.method = "GET";
  auto [target, rest] = split_first_line(input);
  request.target = std::string(target.value_or(rest));
  if (!target) return request;
  while (!rest.empty()) {
    const auto [line, after] = split_first_line(rest);
    const std::string_view field = line.value_or(rest);
    rest = line ? after : std::string_view{};
    const std::size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : trim_spaces_and_tabs(field.substr(colon + 1));
    request.headers.add(std::string(name), std::string(value));
  }
  return request;
}

// Whether a field of one of these names holds text.
bool some_field_holds(const HttpRequest& request, std::initializer_list<std::string_view> names,
                      std::string_view text) {
  for (const auto& [name, value] : request.headers.fields()) {
    for (std::string_view wanted : names) {
      if (equals_ignoring_case(name, wanted) && value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

bool has_field(const HttpRequest& request, std::string_view name) { return request.headers.has(name); }

void check_screen(std::string_view input) {
  const HttpRequest request = read_request(input);
  const std::string detail = std::string(input);
  const AccessRules web{std::nullopt, KEY};
  const std::optional<HttpReply> screened = screen_request(web, request);
  const bool favicon = request.path() == "/favicon.ico";

  if (screened && screened->status != 403 && screened->status != 303) {
    property_broken("a refusal is neither 403 nor the first page's 303", detail);
  }
  if (screened && screened->status == 303 &&
      (request.path() != "/" || request.query().find(KEY) == std::string_view::npos)) {
    property_broken("a 303 without the key in the first page's address", detail);
  }
  // Nothing lets a request in but the key itself.
  if (!screened && !favicon && !some_field_holds(request, {"Cookie", "Authorization"}, KEY)) {
    property_broken("let in without the key in a Cookie or Authorization field", detail);
  }
  // Whatever else the fields say, one more field with the key lets a request of this origin in.
  if (request.path() != "/" && !has_field(request, "Origin") && !has_field(request, "Sec-Fetch-Site")) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"Cookie", "x=1; kalvoro_key=" + KEY},
                                      {"authorization", "bearer " + KEY}}) {
      HttpRequest with_key = request;
      with_key.headers.add(name, value);
      if (screen_request(web, with_key)) {
        property_broken("refused with \"" + name + ": " + value + "\" added", detail);
      }
    }
  }
  // The desktop endpoint answers only its own host, named once.
  const std::optional<HttpReply> desktop = screen_request(AccessRules{PORT, KEY}, request);
  const bool own_host = request.headers.count("Host") == 1 &&
                        (equals_ignoring_case(request.headers.value("Host"), "127.0.0.1:8765") ||
                         equals_ignoring_case(request.headers.value("Host"), "localhost:8765"));
  if (!own_host && (!desktop || desktop->body != R"({"error":"Forbidden host"})")) {
    property_broken("another host is not refused as a Forbidden host", detail);
  }
  if (own_host && (desktop.has_value() != screened.has_value())) {
    property_broken("the own host decides otherwise than a web service", detail);
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_screen(kalvoro::fuzz::input_text(data, size));
  return 0;
}
