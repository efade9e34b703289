/*
 * Answers requests for the HTML pages, the icon and the static files. Templates are read from disk
 * again on each request, and one that cannot be read ends in an exception, not a reply. The path
 * of a static file is first resolved segment by segment in memory; the disk is touched only once
 * the result names something below the static folder.
 */
#include "service/page_routes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/file_reply.h"
#include "http/url_text.h"
#include "platform/ascii.h"
#include "platform/file_status.h"
#include "service/page_tables.h"

namespace kalvoro {
namespace {

// Binary mode keeps the line ends as stored. An empty template gives an empty string, since
// inserting no characters marks text as failed but not in as bad.
std::string read_template(const PageRouteContext& context, const char* name) {
  std::filesystem::path path = context.template_folder / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("template not found: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("template cannot be read: " + path.string());
  return text.str();
}

HttpReply page(std::string text) {
  HttpReply reply;
  reply.body = std::move(text);
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
  return reply;
}

// The extension decides, in either case: "logo.SVG" is sent as image/svg+xml, and a name matching
// no row as plain bytes.
const char* static_content_type(std::string_view name) {
  constexpr std::pair<std::string_view, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".gif", "image/gif"},
      {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : TYPES) {
    if (ends_with_ignoring_case(name, extension)) return type;
  }
  return "application/octet-stream";
}

// A decoded path segment that can name an entry inside its folder: no separator, no NUL or
// other control character.
bool is_plain_segment(std::string_view segment) {
  // "a//b" and a trailing slash as in "css/" produce an empty segment.
  if (segment.empty()) return false;
  for (char c : segment) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as control characters and non-ASCII names would be refused.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

HttpReply index(const PageRouteContext& context, const HttpRequest&) {
  return page(with_page_tables(read_template(context, "index.html"), context.tables));
}

HttpReply licenses(const PageRouteContext& context, const HttpRequest&) {
  return page(read_template(context, "licenses.html"));
}

HttpReply favicon(const HttpRequest&) { return HttpReply::with_status(204); }

// "." and ".." segments are resolved as a client would before sending (never above the folder).
HttpReply static_file(const PageRouteContext& context, const HttpRequest& req) {
  std::vector<std::string> names;
  std::string_view rest = req.path_params.at(0);
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Decoded only after the split, so "%2F" stays inside its segment and is refused below, while
    // "%2e%2e" still counts as "..".
    std::string segment = percent_decode(rest.substr(0, slash));
    if (segment == "..") {
      // "css/../app.js" resolves to "app.js", but "css/../../app.js" has nothing left to drop at
      // its second "..".
      if (names.empty()) return HttpReply::with_status(404);
      names.pop_back();
    } else if (segment != ".") {
      if (!is_plain_segment(segment)) return HttpReply::with_status(404);
      names.push_back(std::move(segment));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "." or "css/.." leaves the folder itself, which is not a file to send.
  if (names.empty()) return HttpReply::with_status(404);
  std::filesystem::path path = context.static_folder;
  for (const std::string& name : names) path /= utf8_path(name);
  try {
    return stored_file_reply(req, path, static_content_type(names.back()));
  } catch (const std::filesystem::filesystem_error&) {
    // Other exceptions pass on to the caller.
    return HttpReply::with_status(404);
  }
}

}  // namespace kalvoro
