/*
 * Chooses the reply for a stored file from the request's conditional fields and the file's
 * validators. The preconditions come first and can end the decision; only a GET that passes them
 * has its range looked at. In each pair of fields the entity tags outrank the date, which is read
 * only when the tag field is absent.
 */
#include "http/conditional_request.h"

#include <cstdio>
#include <vector>

#include "http/http_date.h"
#include "platform/ascii.h"

namespace kalvoro {
namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// The members of an entity-tag list ("*" gives any_tag); a malformed member ends the list.
struct EntityTagList {
  bool any_tag = false;
  std::vector<EntityTag> tags;
};

// The tags are views into text, which must outlive the list. Tags read before a malformed member
// still count.
EntityTagList parse_entity_tags(std::string_view text) {
  EntityTagList list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ',' || c == ' ' || c == '\t') {
      ++pos;
      continue;
    }
    if (c == '*') {
      list.any_tag = true;
      ++pos;
      continue;
    }
    EntityTag tag;
    if (text.substr(pos, 2) == "W/") {
      tag.weak = true;
      pos += 2;
    }
    if (pos >= text.size() || text[pos] != '"') break;
    // The closing quote is sought before any comma, so "a,b" in quotes is one tag.
    const std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) break;
    tag.opaque = text.substr(pos, close - pos + 1);
    list.tags.push_back(tag);
    pos = close + 1;
  }
  return list;
}

// Our tag is strong, so a strong match needs a strong tag from the client.
bool list_matches(std::string_view list_text, std::string_view etag, bool strong) {
  const EntityTagList list = parse_entity_tags(list_text);
  if (list.any_tag) return true;
  for (const EntityTag& tag : list.tags) {
    // In a weak comparison W/"x" matches "x"; in a strong one it does not.
    if (tag.opaque == etag && !(strong && tag.weak)) return true;
  }
  return false;
}

}  // namespace

FileReplyDecision decide_file_reply(const ConditionalFields& request,
                                    const FileValidators& file) {
  using Kind = FileReplyDecision::Kind;
  const bool safe_method = request.method == "GET" || request.method == "HEAD";

  if (request.if_match) {
    if (!list_matches(*request.if_match, file.etag, true)) return {Kind::PreconditionFailed};
  } else if (request.if_unmodified_since) {
    const auto since = parse_http_date(*request.if_unmodified_since);
    // An unreadable date is passed over, and a file modified in that very second passes.
    if (since && file.modified > *since) return {Kind::PreconditionFailed};
  }
  const Kind unchanged = safe_method ? Kind::NotModified : Kind::PreconditionFailed;
  if (request.if_none_match) {
    if (list_matches(*request.if_none_match, file.etag, false)) return {unchanged};
  } else if (safe_method && request.if_modified_since) {
    const auto since = parse_http_date(*request.if_modified_since);
    if (since && file.modified <= *since) return {Kind::NotModified};
  }

  // A HEAD request gets Full even when it names a range.
  if (request.method != "GET" || !request.range) return {Kind::Full};
  if (request.if_range) {
    const std::string_view validator = trim_spaces_and_tabs(*request.if_range);
    // The validator is compared as text: a W/ tag cannot equal the strong etag, and a date must be
    // spelled exactly like last_modified, so either mismatch sends the whole file.
    const bool is_tag = !validator.empty() && (validator.front() == '"' || validator.starts_with("W/"));
    // A stale validator means the client's part belongs to another version: send it all.
    if (validator != (is_tag ? std::string_view(file.etag) : std::string_view(file.last_modified))) {
      return {Kind::Full};
    }
  }
  const ByteRange range = parse_range(*request.range, file.length);
  switch (range.kind) {
    case ByteRange::Kind::Part:
      return {Kind::Part, range.first, range.last};
    case ByteRange::Kind::Unsatisfiable:
      return {Kind::Unsatisfiable};
    case ByteRange::Kind::Ignore:
    case ByteRange::Kind::Whole:
      break;
  }
  return {Kind::Full};
}

// Length 255 and modified_ns 16 give "ff-10", quotes included. Two 16-digit numbers, the dash, the
// quotes and the terminator take 36 of the 48 chars.
std::string entity_tag_for(std::uint64_t length, std::int64_t modified_ns) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(modified_ns));
  return text;
}

}  // namespace kalvoro
