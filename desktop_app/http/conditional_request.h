#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/byte_range.h"

namespace kalvoro {

// The request's fields that decide a stored-file reply; nothing where a field is absent (the
// date fields also when sent more than once, which makes them invalid).
struct ConditionalFields {
  std::string method;
  std::optional<std::string> if_match;             // all field lines joined with ", "
  std::optional<std::string> if_none_match;        // likewise
  std::optional<std::string> if_unmodified_since;  // only when sent once
  std::optional<std::string> if_modified_since;    // only when sent once
  std::optional<std::string> if_range;
  std::optional<std::string> range;
};

// The stored file's validators.
struct FileValidators {
  std::string etag;           // strong, with its quotes
  std::time_t modified = 0;   // seconds since the epoch
  std::string last_modified;  // modified as an HTTP-date
  std::uint64_t length = 0;
};

// How to answer, in the order RFC 9110 evaluates the preconditions: 412, 304, then the range.
struct FileReplyDecision {
  enum class Kind { Full, Part, NotModified, PreconditionFailed, Unsatisfiable };
  Kind kind = Kind::Full;
  std::uint64_t first = 0;  // Part: bytes first..last, inside the file
  std::uint64_t last = 0;
};

FileReplyDecision decide_file_reply(const ConditionalFields& request,
                                    const FileValidators& file);

// The strong entity tag of a file of length bytes modified at modified_ns.
std::string entity_tag_for(std::uint64_t length, std::int64_t modified_ns);

}  // namespace kalvoro
