// The decision of a stored-file reply. Input: "METHOD LENGTH MODIFIED" on the first line (the
// file's length and modification time in seconds), then header lines "Name: value" for
// If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range and Range (any
// letter case; the last line of a name counts).
#include <string>

#include "fuzz_support.h"
#include "http/conditional_request.h"
#include "http/http_date.h"
#include "platform/ascii.h"

namespace kalvoro::fuzz {
namespace {

using Kind = FileReplyDecision::Kind;

// The two arguments of decide_file_reply, kept together so that a check can change a copy of the
// fields and ask again about the same file.
struct Request {
  ConditionalFields fields;
  FileValidators file;
};

// Cuts one word off the front of text. Without a space the rest is the word and text becomes
// empty, so further calls give empty words: "GET 100" gives "GET", then "100", then "".
std::string_view next_word(std::string_view& text) {
  const std::size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return word;
}

// Without a line break the whole input is read as header lines, for a GET of a 100-byte file. A
// number missing from the first line counts as 0.
Request read_request(std::string_view input) {
  Request request;
  auto [first_line, rest] = split_first_line(input);
  std::string_view line = first_line.value_or("GET 100 1614834367");
  request.fields.method = std::string(next_word(line));
  request.file.length = leading_number(next_word(line), 0);
  // Seconds whose nanoseconds fit the file system's 64 bits (up to the year 2262).
  request.file.modified = static_cast<std::time_t>(leading_number(line, 0) % 9223372036);
  // Both validators come from the same length and time, as check_decision later sends them back as
  // matching ones. The largest time, 9223372035 s, is still below the 64-bit limit in nanoseconds.
  request.file.etag = entity_tag_for(request.file.length, request.file.modified * 1000000000LL);
  request.file.last_modified = format_http_date(request.file.modified);

  const std::pair<const char*, std::optional<std::string> ConditionalFields::*> FIELDS[] = {
      {"if-match", &ConditionalFields::if_match},
      {"if-none-match", &ConditionalFields::if_none_match},
      {"if-modified-since", &ConditionalFields::if_modified_since},
      {"if-unmodified-since", &ConditionalFields::if_unmodified_since},
      {"if-range", &ConditionalFields::if_range},
      {"range", &ConditionalFields::range},
  };
  // The last line may lack its line break. split_first_line then gives no first line, so the rest
  // is taken as the header and emptied, or the loop would not end.
  while (!rest.empty()) {
    auto [header_line, after] = split_first_line(rest);
    const std::string_view header = header_line.value_or(rest);
    rest = header_line ? after : std::string_view{};
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the case is evened out: a space before the colon stays in the name, which then matches
    // no field.
    const std::string name = to_lower_ascii(header.substr(0, colon));
    for (const auto& [field_name, member] : FIELDS) {
      if (name == field_name) {
        // An empty value still sets the field, so "Range:" is a present, empty range and not an
        // absent one.
        request.fields.*member = std::string(trim_spaces_and_tabs(header.substr(colon + 1)));
      }
    }
  }
  return request;
}

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::Full: return "Full";
    case Kind::Part: return "Part";
    case Kind::NotModified: return "NotModified";
    case Kind::PreconditionFailed: return "PreconditionFailed";
    case Kind::Unsatisfiable: return "Unsatisfiable";
  }
  return "?";
}

// Asks for up to three decisions on one file: the request as read, the same request as HEAD when
// it is a GET, and the request with the file's own validators. The first is held to what its
// fields can justify, the other two to an expected kind.
void check_decision(std::string_view input) {
  const Request request = read_request(input);
  const ConditionalFields& fields = request.fields;
  const FileReplyDecision decision = decide_file_reply(fields, request.file);
  const std::string detail = kind_name(decision.kind) + " for " + std::string(input);
  const bool is_get = fields.method == "GET";
  const bool safe = is_get || fields.method == "HEAD";

  switch (decision.kind) {
    case Kind::Part:
      // last is inclusive: in a file of 100 bytes it is at most 99, and an empty file can have no
      // part.
      if (decision.first > decision.last || decision.last >= request.file.length) {
        property_broken("a part outside the file", detail);
      }
      // A part needs a GET with a Range field just as an unsatisfiable range does.
      [[fallthrough]];
    case Kind::Unsatisfiable:
      if (!is_get || !fields.range) property_broken("a range answer without a GET range", detail);
      break;
    case Kind::NotModified:
      // If-None-Match or If-Modified-Since must be present, since nothing else can lead to a 304.
      if (!safe || !(fields.if_none_match || fields.if_modified_since)) {
        property_broken("304 without a safe method and its condition", detail);
      }
      break;
    case Kind::PreconditionFailed:
      // A failed If-None-Match gives 412 only for methods other than GET and HEAD; for those two
      // it must give 304.
      if (!fields.if_match && !fields.if_unmodified_since && !(fields.if_none_match && !safe)) {
        property_broken("412 without a condition that fails", detail);
      }
      break;
    case Kind::Full:
      break;
  }

  // HEAD is answered as GET would be, but never with a part.
  if (is_get) {
    ConditionalFields head = fields;
    head.method = "HEAD";
    const Kind head_kind = decide_file_reply(head, request.file).kind;
    // Only the two range answers turn into Full; a 304 or 412 must stay the same for HEAD.
    const Kind expected =
        decision.kind == Kind::Part || decision.kind == Kind::Unsatisfiable ? Kind::Full
                                                                            : decision.kind;
    if (head_kind != expected) {
      property_broken("HEAD gives " + kind_name(head_kind) + " where GET gives " +
                          kind_name(decision.kind),
                      std::string(input));
    }
  }

  // The file's own validators always match: only the range decides.
  ConditionalFields current = fields;
  // Matching If-Match and If-Unmodified-Since cannot fail, the fields that could give a 304 are
  // removed, and a matching If-Range lets the range count. Only the method and Range are left from
  // the input.
  current.if_match = request.file.etag;
  current.if_unmodified_since = request.file.last_modified;
  current.if_none_match.reset();
  current.if_modified_since.reset();
  current.if_range = request.file.etag;
  const FileReplyDecision fresh = decide_file_reply(current, request.file);
  const ByteRange range = fields.range && is_get ? parse_range(*fields.range, request.file.length)
                                                 : ByteRange{};
  // A part must have the very ends parse_range gives, so "bytes=0-9" of 100 bytes has to come back
  // as 0 and 9. A range that is ignored or covers the whole file must give Full.
  const bool same = range.kind == ByteRange::Kind::Part
                        ? fresh.kind == Kind::Part && fresh.first == range.first &&
                              fresh.last == range.last
                        : fresh.kind == (range.kind == ByteRange::Kind::Unsatisfiable
                                             ? Kind::Unsatisfiable
                                             : Kind::Full);
  if (!same) {
    property_broken("the file's own validators give " + kind_name(fresh.kind), std::string(input));
  }
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_decision(kalvoro::fuzz::input_text(data, size));
  return 0;
}
