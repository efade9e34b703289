// How a stored file is answered from the request's preconditions and range, in the order they
// are evaluated: 412, then 304, then the range (honouring If-Range).
#include "http/conditional_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalvoro {
namespace {

using Kind = FileReplyDecision::Kind;

// Half a second past second 1614834367, the whole second that LAST_MODIFIED spells as an HTTP
// date. The fraction reaches only the entity tag, so date comparisons in the rows work on whole
// seconds.
constexpr std::int64_t MODIFIED_NS = 1614834367500000000;
constexpr const char* LAST_MODIFIED = "Thu, 04 Mar 2021 05:06:07 GMT";

// Describes one file of 1000 bytes. Its four values belong together: a change to the length or the
// time has to be made in the tag, the seconds and the date alike, or the rows no longer speak of
// the same file.
FileValidators validators() {
  return FileValidators{entity_tag_for(1000, MODIFIED_NS), 1614834367, LAST_MODIFIED, 1000};
}

struct Case {
  std::string input;
  ConditionalFields fields;
  Kind kind;
};

// Compares the kind alone, so a row cannot notice wrong byte positions; the range test checks
// those separately at its end.
void check(const Case& c) {
  const FileReplyDecision decision = decide_file_reply(c.fields, validators());
  EXPECT_EQ(decision.kind, c.kind) << c.input;
}

TEST(ConditionalRequestTest, PreconditionsInTheirOrder) {
  // The tag already carries its double quotes, so putting W/ in front of it yields a well-formed
  // weak tag.
  const std::string tag = validators().etag;
  // Sets GET first and lets the row's setter run afterwards, so a setter may replace the method,
  // as the HEAD and POST rows do. Fields a setter leaves alone keep their defaults.
  const auto get = [](auto set) {
    ConditionalFields fields;
    fields.method = "GET";
    set(fields);
    return fields;
  };
  using F = ConditionalFields;
  // Rows that set one field fix what that field does alone; rows that set two show which one wins,
  // and make sense only next to the single-field rows.
  const Case cases[] = {
      {"no precondition", get([](F&) {}), Kind::Full},
      {"If-None-Match: own tag", get([&](F& f) { f.if_none_match = tag; }), Kind::NotModified},
      {"If-None-Match: weak form of own tag", get([&](F& f) { f.if_none_match = "W/" + tag; }),
       Kind::NotModified},
      {"If-None-Match: *", get([](F& f) { f.if_none_match = "*"; }), Kind::NotModified},
      {"If-None-Match: list", get([&](F& f) { f.if_none_match = "\"x\", W/\"y,z\" ," + tag; }),
       Kind::NotModified},
      {"If-None-Match: other tag", get([](F& f) { f.if_none_match = "\"other\""; }), Kind::Full},
      {"If-None-Match: own tag after a malformed member",
       get([&](F& f) { f.if_none_match = "nonsense, " + tag; }), Kind::Full},
      {"If-None-Match on HEAD", get([&](F& f) {
         f.method = "HEAD";
         f.if_none_match = tag;
       }),
       Kind::NotModified},
      {"If-None-Match on POST fails instead", get([&](F& f) {
         // The tag matches just as in the GET and HEAD rows, but for another method the match
         // gives 412 instead of 304.
         f.method = "POST";
         f.if_none_match = tag;
       }),
       Kind::PreconditionFailed},
      {"If-Modified-Since: the same second", get([](F& f) { f.if_modified_since = LAST_MODIFIED; }),
       Kind::NotModified},
      {"If-Modified-Since: later",
       get([](F& f) { f.if_modified_since = "Fri, 05 Mar 2021 00:00:00 GMT"; }), Kind::NotModified},
      {"If-Modified-Since: a second earlier",
       get([](F& f) { f.if_modified_since = "Thu, 04 Mar 2021 05:06:06 GMT"; }), Kind::Full},
      {"If-Modified-Since: not a date", get([](F& f) { f.if_modified_since = "yesterday"; }),
       Kind::Full},
      {"If-Modified-Since: ignored beside a failing If-None-Match", get([](F& f) {
         // The later date alone would give NotModified, so Full shows that the date is not
         // consulted once If-None-Match is present.
         f.if_none_match = "\"other\"";
         f.if_modified_since = "Fri, 05 Mar 2099 00:00:00 GMT";
       }),
       Kind::Full},
      {"If-Match: own tag", get([&](F& f) { f.if_match = tag; }), Kind::Full},
      {"If-Match: *", get([](F& f) { f.if_match = "*"; }), Kind::Full},
      {"If-Match: other tag", get([](F& f) { f.if_match = "\"other\""; }), Kind::PreconditionFailed},
      {"If-Match: weak tag never matches strongly", get([&](F& f) { f.if_match = "W/" + tag; }),
       Kind::PreconditionFailed},
      {"If-Match before If-None-Match", get([&](F& f) {
         // Each field here would decide differently alone: 412 for If-Match, 304 for
         // If-None-Match. The result tells which is evaluated first.
         f.if_match = "\"other\"";
         f.if_none_match = tag;
       }),
       Kind::PreconditionFailed},
      {"If-Unmodified-Since: earlier",
       get([](F& f) { f.if_unmodified_since = "Thu, 04 Mar 2021 05:06:06 GMT"; }),
       Kind::PreconditionFailed},
      {"If-Unmodified-Since: the same second",
       get([](F& f) { f.if_unmodified_since = LAST_MODIFIED; }), Kind::Full},
      {"If-Unmodified-Since: ignored beside a matching If-Match", get([&](F& f) {
         // This date alone gives 412, as in the row for an earlier date, so Full shows that the
         // matching If-Match settles the question.
         f.if_match = tag;
         f.if_unmodified_since = "Thu, 04 Mar 2021 05:06:06 GMT";
       }),
       Kind::Full},
  };
  for (const Case& c : cases) check(c);
}

TEST(ConditionalRequestTest, RangesForGetOnlyAndIfRangeDecidesBetweenPartAndWhole) {
  const std::string tag = validators().etag;
  // Asks for the first ten bytes each time; std::nullopt leaves If-Range out altogether, which
  // differs from sending one that does not match.
  const auto ranged = [](std::string method, std::optional<std::string> if_range) {
    ConditionalFields fields;
    fields.method = std::move(method);
    fields.range = "bytes=0-9";
    fields.if_range = std::move(if_range);
    return fields;
  };
  // A date in If-Range has to equal the file's own: a second earlier and a day later both give the
  // whole file, whereas If-Modified-Since accepts a later date.
  const Case cases[] = {
      {"GET with a range", ranged("GET", std::nullopt), Kind::Part},
      {"HEAD with a range", ranged("HEAD", std::nullopt), Kind::Full},
      {"If-Range: own tag", ranged("GET", tag), Kind::Part},
      {"If-Range: the date", ranged("GET", LAST_MODIFIED), Kind::Part},
      {"If-Range: stale tag", ranged("GET", "\"stale\""), Kind::Full},
      {"If-Range: weak tag", ranged("GET", "W/" + tag), Kind::Full},
      {"If-Range: a second earlier", ranged("GET", "Thu, 04 Mar 2021 05:06:06 GMT"), Kind::Full},
      {"If-Range: later", ranged("GET", "Fri, 05 Mar 2021 00:00:00 GMT"), Kind::Full},
      {"a range past the end", [] {
         // Built by hand because the helper's range is fixed. Position 5000 lies beyond the last
         // byte, 999, of the 1000-byte file.
         ConditionalFields f;
         f.method = "GET";
         f.range = "bytes=5000-";
         return f;
       }(), Kind::Unsatisfiable},
  };
  for (const Case& c : cases) check(c);
  // Both positions are inclusive, so 0 and 9 stand for ten bytes.
  const FileReplyDecision part = decide_file_reply(ranged("GET", tag), validators());
  EXPECT_EQ(part.first, 0u);
  EXPECT_EQ(part.last, 9u);
}

TEST(ConditionalRequestTest, EntityTagsTellLengthsAndTimesApart) {
  EXPECT_EQ(entity_tag_for(1000, MODIFIED_NS).front(), '"');
  EXPECT_EQ(entity_tag_for(1000, MODIFIED_NS).back(), '"');
  EXPECT_NE(entity_tag_for(1000, MODIFIED_NS), entity_tag_for(1001, MODIFIED_NS));
  // One nanosecond more stays within the same second, so these two files would share a
  // Last-Modified date and only the tag tells them apart.
  EXPECT_NE(entity_tag_for(1000, MODIFIED_NS), entity_tag_for(1000, MODIFIED_NS + 1));
}

}  // namespace
}  // namespace kalvoro
