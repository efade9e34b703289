// Who gets in: the access key (cookie, Bearer header, the first "/?key="), the Host check of the
// desktop endpoint, and requests made by pages of another origin.
#include "service/access.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

const std::string KEY(64, 'a');
// Both wrong keys have the right length and differ from KEY in one character, the last here and
// the first below, so a comparison that misses either end is caught.
const std::string OTHER_KEY = std::string(63, 'a') + "b";
const std::string OTHER_FIRST_BYTE = "b" + std::string(63, 'a');

// Adds the fields one by one in the given order, so a name may come twice; the rows with two Host
// fields depend on that, which is why fields is a vector of pairs and not a map.
HttpRequest head(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  for (const auto& [name, value] : fields) request.headers.add(name, value);
  return request;
}

// One row of a screening table: a request and the answer it must get. input is only the label
// printed when the row fails. With a status other than 0, an empty error limits the check to the
// status.
struct ScreenCase {
  std::string input;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  int status;  // 0: let through
  std::string error;
};

// Relies on screen_request giving no value for a request that may go on, and the finished refusal
// for one that may not.
void check_screen(const AccessRules& rules, const std::vector<ScreenCase>& cases) {
  for (const ScreenCase& c : cases) {
    std::optional<HttpReply> reply = screen_request(rules, head(c.method, c.target, c.fields));
    if (c.status == 0) {
      EXPECT_FALSE(reply.has_value()) << c.input << ": " << (reply ? reply->body : "");
      continue;
    }
    // Leaves check_screen when there is no reply, so the dereferences below always have one. The
    // remaining rows are then skipped, while the calling test goes on after the call.
    ASSERT_TRUE(reply.has_value()) << c.input;
    EXPECT_EQ(reply->status, c.status) << c.input;
    if (!c.error.empty()) {
      // Compares the whole body as text: "Forbidden" must give {"error":"Forbidden"}. The error is
      // pasted in unescaped, so a row's text must hold no quote or backslash.
      EXPECT_EQ(reply->body, R"({"error":")" + c.error + "\"}") << c.input;
      EXPECT_EQ(reply->headers.value("Content-Type"), "application/json") << c.input;
    }
  }
}

TEST(AccessTest, EveryRouteWantsTheKeyInAWebService) {
  const std::string host = "example.test:8765";
  // With no port in the rules the Host is not checked, so rows without one can pass. KEY.substr(1)
  // is 63 letters and KEY + "a" is 65, so one is a prefix of the other side in both cases and must
  // still fail. One right key is enough beside a wrong one, in a second cookie or in the other
  // field. The query counts only for GET on "/".
  check_screen(AccessRules{std::nullopt, KEY}, {
      {"no key", "GET", "/status/x", {{"Host", host}}, 403, "Forbidden"},
      {"no key on the page", "GET", "/", {{"Host", host}}, 403, "Forbidden"},
      {"no key on a POST", "POST", "/convert", {{"Host", host}}, 403, "Forbidden"},
      {"a wrong key", "GET", "/status/x", {{"Cookie", "kalvoro_key=" + OTHER_KEY}}, 403, "Forbidden"},
      {"a key wrong in its first byte", "GET", "/status/x",
       {{"Cookie", "kalvoro_key=" + OTHER_FIRST_BYTE}}, 403, "Forbidden"},
      {"the key one character short", "GET", "/status/x",
       {{"Cookie", "kalvoro_key=" + KEY.substr(1)}}, 403, "Forbidden"},
      {"the key with one more", "GET", "/status/x", {{"Cookie", "kalvoro_key=" + KEY + "a"}}, 403,
       "Forbidden"},
      {"the key under another cookie's name", "GET", "/status/x", {{"Cookie", "key=" + KEY}}, 403,
       "Forbidden"},
      {"cookie", "GET", "/status/x", {{"Cookie", "kalvoro_key=" + KEY}}, 0, ""},
      {"cookie among others", "POST", "/convert",
       {{"Cookie", "theme=dark; kalvoro_key=" + KEY + "; x=1"}}, 0, ""},
      {"the key beside an older run's", "GET", "/tasks",
       {{"Cookie", "kalvoro_key=" + KEY + "; kalvoro_key=" + OTHER_KEY}}, 0, ""},
      {"a Bearer beside a stale cookie", "GET", "/tasks",
       {{"Authorization", "Bearer " + KEY}, {"Cookie", "kalvoro_key=" + OTHER_KEY}}, 0, ""},
      {"Bearer header", "POST", "/convert", {{"Authorization", "Bearer " + KEY}}, 0, ""},
      {"Bearer in other letter case", "GET", "/", {{"Authorization", "bearer " + KEY}}, 0, ""},
      {"a wrong Bearer", "GET", "/", {{"Authorization", "Bearer " + OTHER_KEY}}, 403, "Forbidden"},
      {"Basic is no Bearer", "GET", "/", {{"Authorization", "Basic " + KEY}}, 403, "Forbidden"},
      {"the key in the query of another route", "GET", "/status/x?key=" + KEY, {}, 403,
       "Forbidden"},
      {"the key in the query of a POST to the page", "POST", "/?key=" + KEY, {}, 403, "Forbidden"},
      {"a wrong key in the page's query", "GET", "/?key=" + OTHER_KEY, {}, 403, "Forbidden"},
      {"the favicon stays open", "GET", "/favicon.ico", {}, 0, ""},
      {"but not its other methods", "POST", "/favicon.ico", {}, 403, "Forbidden"},
      // Pages of another origin do not get in, even with the cookie their browser adds.
      {"an image of another loopback port", "GET", "/load-video?path=/etc/passwd.mp4",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", "same-site"}}, 403,
       "Forbidden"},
      {"another site", "POST", "/convert",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", "cross-site"}}, 403,
       "Forbidden"},
      {"a form of another origin", "POST", "/open-folder",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Origin", "http://127.0.0.1:9999"}},
       403, "Forbidden"},
      {"a sandboxed page", "POST", "/convert",
       {{"Host", host}, {"Authorization", "Bearer " + KEY}, {"Origin", "null"}}, 403, "Forbidden"},
      {"the page itself", "POST", "/convert",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", "same-origin"},
        {"Origin", "http://" + host}},
       0, ""},
      {"a typed address", "GET", "/",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", "none"}}, 0, ""},
      // The field's value is a token: its letter case and the space around it do not count.
      {"the page itself, in capitals", "GET", "/tasks",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", " Same-Origin "}}, 0,
       ""},
      {"a typed address, in capitals", "GET", "/",
       {{"Host", host}, {"Cookie", "kalvoro_key=" + KEY}, {"Sec-Fetch-Site", "NONE"}}, 0, ""},
  });
}

TEST(AccessTest, TheFirstPageTradesTheKeyForACookie) {
  // The right key in the query yields a reply and not a pass, so this case cannot go through
  // check_screen with status 0.
  std::optional<HttpReply> reply =
      screen_request(AccessRules{std::nullopt, KEY}, head("GET", "/?key=" + KEY, {}));
  ASSERT_TRUE(reply.has_value());
  // 303 makes the browser fetch the Location with GET; that address has no query, so the key
  // leaves the address bar.
  EXPECT_EQ(reply->status, 303);
  EXPECT_EQ(reply->headers.value("Location"), "/");
  // Compared as exact text, attributes and their order included. HttpOnly hides the cookie from
  // page scripts, SameSite=Strict keeps it off requests that other sites start, and Path=/ sends
  // it to every route. Without an expiry it lasts for the browser session.
  EXPECT_EQ(reply->headers.value("Set-Cookie"),
            "kalvoro_key=" + KEY + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(reply->body.find(KEY), std::string::npos);
}

// The error text shows which check answered: a foreign host without a key gets "Forbidden host",
// not "Forbidden", even for the favicon, which needs no key.
TEST(AccessTest, TheDesktopEndpointChecksTheHostFirst) {
  check_screen(AccessRules{4321, KEY}, {
      {"own host and key", "GET", "/status/x",
       {{"Host", "127.0.0.1:4321"}, {"Cookie", "kalvoro_key=" + KEY}}, 0, ""},
      {"localhost and key", "GET", "/status/x",
       {{"Host", "localhost:4321"}, {"Authorization", "Bearer " + KEY}}, 0, ""},
      {"own host, no key", "GET", "/status/x", {{"Host", "127.0.0.1:4321"}}, 403, "Forbidden"},
      {"foreign host with the key", "GET", "/status/x",
       {{"Host", "evil.test:4321"}, {"Cookie", "kalvoro_key=" + KEY}}, 403, "Forbidden host"},
      {"foreign host, no key", "GET", "/favicon.ico", {{"Host", "evil.test:4321"}}, 403,
       "Forbidden host"},
      {"our host, then a foreign one", "GET", "/status/x",
       {{"Host", "127.0.0.1:4321"}, {"Host", "evil.test:4321"}, {"Cookie", "kalvoro_key=" + KEY}},
       403, "Forbidden host"},
      {"our host twice", "GET", "/status/x",
       {{"Host", "127.0.0.1:4321"}, {"Host", "127.0.0.1:4321"}, {"Cookie", "kalvoro_key=" + KEY}},
       403, "Forbidden host"},
      {"no host", "GET", "/status/x", {{"Cookie", "kalvoro_key=" + KEY}}, 403, "Forbidden host"},
      {"the favicon on the own host", "GET", "/favicon.ico", {{"Host", "127.0.0.1:4321"}}, 0, ""},
  });
}

TEST(AccessTest, WithoutAKeyEveryoneGetsIn) {
  // Neither a port nor a key is set, so the Host, the key and the origin all go unchecked; the
  // cross-site row passes here and is refused in the table with a key.
  check_screen(AccessRules{std::nullopt, std::nullopt}, {
      {"nothing at all", "POST", "/convert", {}, 0, ""},
      {"another origin", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 0, ""},
  });
}

TEST(AccessTest, KeysCompareWholly) {
  EXPECT_TRUE(keys_match(KEY, KEY));
  EXPECT_FALSE(keys_match(KEY, OTHER_KEY));
  EXPECT_FALSE(keys_match(KEY, OTHER_FIRST_BYTE));
  // The first 63 characters agree, so only the length tells these two apart.
  EXPECT_FALSE(keys_match(KEY, KEY.substr(0, 63)));
  EXPECT_FALSE(keys_match("", KEY));
  // Equality is all that keys_match tests; whether a text has the form of a key is for
  // is_access_key_text.
  EXPECT_TRUE(keys_match("", ""));
  EXPECT_TRUE(is_access_key_text(KEY));
  // The right length is not enough: capitals are refused, and so is 'g' below, while 63 accepted
  // letters fail on length alone.
  EXPECT_FALSE(is_access_key_text(std::string(64, 'A')));
  EXPECT_FALSE(is_access_key_text(std::string(63, 'a')));
  EXPECT_FALSE(is_access_key_text(std::string(64, 'g')));
}

// Over a real server: the refusal comes before the body is read, and the cookie the first page
// sets lets every later request in.
TEST(AccessTest, ARealServerRefusesWithoutTheKeyAndTakesTheCookie) {
  testing::ServiceFixture service(
      [](App& app) { set_access_rules(app, AccessRules{std::nullopt, KEY}); });
  using testing::http_request;
  using testing::raw_exchange;
  // Content-Length: 2 matches the two bytes of {}, so the request is well formed and the 403 comes
  // from the missing key.
  const testing::RawReply refused =
      raw_exchange(service.port(), "POST /convert HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                   "application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Forbidden"})");

  const testing::RawReply first = raw_exchange(service.port(), http_request("GET", "/?key=" + KEY));
  EXPECT_EQ(first.status, 303);
  const std::string cookie = first.header("Set-Cookie");
  // A Cookie field carries only the name and value, so the Set-Cookie text is cut at its first
  // semicolon: "kalvoro_key=aaa...; HttpOnly; ..." becomes "kalvoro_key=aaa...".
  const testing::RawReply page = raw_exchange(
      service.port(), http_request("GET", "/", {"Cookie: " + cookie.substr(0, cookie.find(';'))}));
  EXPECT_EQ(page.status, 200);
  // Shows that the cookie leads to the real page, not merely to some reply with status 200.
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(page.body.find(KEY), std::string::npos) << "the key must not be in a page";
}

}  // namespace
}  // namespace kalvoro
