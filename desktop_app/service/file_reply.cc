#include "service/file_reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvoro {
namespace {

// 1 MiB reads keep a loopback transfer level with a sendfile server (256 KiB fell 5-30 % short);
// the buffer exists only while a body is being sent.
constexpr std::size_t READ_PIECE_BYTES = 1024 * 1024;

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* LONG_DAY_NAMES[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// A cursor over a header value for the small grammars below.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Exactly count digits (or, with count 0, one or more) as a number.
  std::optional<int> digits(std::size_t count) {
    std::size_t start = pos_;
    int value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' &&
           (count == 0 || pos_ - start < count) && value < 100000) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start || (count != 0 && pos_ - start != count)) return std::nullopt;
    return value;
  }
  // Index of the first of names found here.
  template <std::size_t N>
  std::optional<int> one_of(const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Clock {
  int hour, minute, second;
};

std::optional<Clock> scan_clock(Scanner& in) {
  auto hour = in.digits(2);
  if (!hour || !in.literal(":")) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.literal(":")) return std::nullopt;
  auto second = in.digits(2);
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return Clock{*hour, *minute, *second};
}

std::optional<std::time_t> to_seconds(int year, int month, int day, const Clock& clock) {
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return static_cast<std::time_t>(days_from_civil(year, static_cast<unsigned>(month),
                                                  static_cast<unsigned>(day)) *
                                      86400 +
                                  clock.hour * 3600 + clock.minute * 60 + clock.second);
}

struct DateFields {
  int day, month, year;
  Clock clock;
};

// "<day><sep><month name><sep><year> <clock> GMT" up to the end of the text, the year
// year_digits long.
std::optional<DateFields> scan_date_and_clock(Scanner& in, std::string_view sep,
                                              std::size_t year_digits) {
  auto day = in.digits(2);
  if (!day || !in.literal(sep)) return std::nullopt;
  auto month = in.one_of(MONTH_NAMES);
  if (!month || !in.literal(sep)) return std::nullopt;
  auto year = in.digits(year_digits);
  if (!year || !in.literal(" ")) return std::nullopt;
  auto clock = scan_clock(in);
  if (!clock || !in.literal(" GMT") || !in.at_end()) return std::nullopt;
  return DateFields{*day, *month + 1, *year, *clock};
}

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), as seconds since the
// epoch; nothing when the text is not one.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  {
    Scanner in(text);  // Sun, 06 Nov 1994 08:49:37 GMT
    if (in.one_of(DAY_NAMES) && in.literal(", ")) {
      if (auto date = scan_date_and_clock(in, " ", 4)) {
        return to_seconds(date->year, date->month, date->day, date->clock);
      }
    }
  }
  {
    Scanner in(text);  // Sunday, 06-Nov-94 08:49:37 GMT
    if (in.one_of(LONG_DAY_NAMES) && in.literal(", ")) {
      if (auto date = scan_date_and_clock(in, "-", 2)) {
        // A two-digit year more than 50 years ahead belongs to the previous century.
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        int this_year = utc.tm_year + 1900;
        int full_year = this_year / 100 * 100 + date->year;
        if (full_year > this_year + 50) full_year -= 100;
        return to_seconds(full_year, date->month, date->day, date->clock);
      }
    }
  }
  {
    Scanner in(text);  // Sun Nov  6 08:49:37 1994
    if (in.one_of(DAY_NAMES) && in.literal(" ")) {
      int month = 0;
      std::optional<int> day;
      std::optional<Clock> clock;
      std::optional<int> year;
      if (auto m = in.one_of(MONTH_NAMES)) month = *m + 1;
      if (month && in.literal(" ")) day = in.literal(" ") ? in.digits(1) : in.digits(2);
      if (day && in.literal(" ")) clock = scan_clock(in);
      if (clock && in.literal(" ")) year = in.digits(4);
      if (year && in.at_end()) return to_seconds(*year, month, *day, *clock);
    }
  }
  return std::nullopt;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// All field lines of a header joined as one list value ("" when absent).
std::string combined_header(const httplib::Request& req, const char* name) {
  std::string value;
  std::size_t count = req.get_header_value_count(name);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) value += ", ";
    value += req.get_header_value(name, i);
  }
  return value;
}

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// The members of an entity-tag list ("*" gives any_tag); a malformed member ends the list.
struct EntityTagList {
  bool any_tag = false;
  std::vector<EntityTag> tags;
};

EntityTagList parse_entity_tags(std::string_view text) {
  EntityTagList list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ',' || is_ows(c)) {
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
    std::size_t close = text.find('"', pos + 1);
    if (close == std::string_view::npos) break;
    tag.opaque = text.substr(pos, close - pos + 1);
    list.tags.push_back(tag);
    pos = close + 1;
  }
  return list;
}

// Our tag is strong, so a strong match needs a strong tag from the client.
bool list_matches(const EntityTagList& list, std::string_view etag, bool strong) {
  if (list.any_tag) return true;
  for (const EntityTag& tag : list.tags) {
    if (tag.opaque == etag && !(strong && tag.weak)) return true;
  }
  return false;
}

struct ByteRange {
  enum class Kind { Ignore, Whole, Part, Unsatisfiable };
  Kind kind = Kind::Ignore;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Positions beyond any file length behave alike, so saturate instead of overflowing.
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The one byte range of a Range header against a representation of length bytes; more than
// one range gets the whole file, and text that is no range set is ignored.
ByteRange parse_range(std::string_view header, std::uint64_t length) {
  constexpr std::string_view UNIT = "bytes=";
  if (header.size() < UNIT.size()) return {};
  for (std::size_t i = 0; i < UNIT.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != UNIT[i]) return {};
  }
  std::string_view set = header.substr(UNIT.size());
  std::vector<std::string_view> ranges;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view range = trim_ows(set.substr(0, comma));
    if (!range.empty()) ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return {};
  ByteRange whole{ByteRange::Kind::Whole};
  ByteRange result;
  for (std::string_view range : ranges) {
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view first_text = range.substr(0, dash);
    std::string_view last_text = range.substr(dash + 1);
    if (first_text.empty()) {
      auto suffix = parse_position(last_text);
      if (!suffix) return {};
      if (*suffix == 0) {
        result = {ByteRange::Kind::Unsatisfiable};
      } else if (length == 0) {
        result = whole;  // an empty file has no byte to name; send it as it is
      } else {
        result = {ByteRange::Kind::Part, *suffix >= length ? 0 : length - *suffix, length - 1};
      }
    } else {
      auto first = parse_position(first_text);
      auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX)
                                    : parse_position(last_text);
      if (!first || !last || *last < *first) return {};
      if (*first >= length) {
        result = {ByteRange::Kind::Unsatisfiable};
      } else {
        result = {ByteRange::Kind::Part, *first, std::min(*last, length - 1)};
      }
    }
  }
  return ranges.size() == 1 ? result : whole;
}

// Sends bytes [first, first + count) of the open file, read piece by piece as the client takes them.
void set_file_body(httplib::Response& res, std::shared_ptr<ReplyFile> file, std::uint64_t first,
                   std::uint64_t count, const std::string& content_type) {
  if (count == 0) {
    res.set_content("", content_type);
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(count), content_type,
      [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::optional<std::string_view> piece =
            file->read_at(first + offset, std::min(length, READ_PIECE_BYTES));
        // A file cut short since the headers went out cannot keep the promised length.
        if (!piece || piece->empty()) return false;
        return sink.write(piece->data(), piece->size());
      });
}

}  // namespace

ReplyFile::~ReplyFile() { ::close(fd_); }

std::optional<std::string_view> ReplyFile::read_at(std::uint64_t offset, std::size_t max_bytes) {
  // Made at the first read, so a reply that never sends its body costs no buffer.
  if (buffer_.size() < max_bytes) buffer_.resize(max_bytes);
  ssize_t got;
  do {
    got = ::pread(fd_, buffer_.data(), max_bytes, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
}

std::shared_ptr<ReplyFile> open_reply_file(const std::filesystem::path& path, bool refuse_link,
                                           std::error_code& error) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it does nothing to regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuse_link ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return nullptr;
  }
  struct stat info {};
  int failure = ::fstat(fd, &info) != 0 ? errno
                : S_ISDIR(info.st_mode) ? EISDIR
                : !S_ISREG(info.st_mode) ? EINVAL
                                         : 0;
  if (failure != 0) {
    ::close(fd);
    error.assign(failure, std::generic_category());
    return nullptr;
  }
  error.clear();
  return std::make_shared<ReplyFile>(fd, info);
}

std::string format_http_date(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[utc.tm_wday],
                utc.tm_mday, MONTH_NAMES[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

void disable_framework_ranges(const httplib::Request& req) {
  // The framework hands handlers a const view of a Request it owns as mutable, so this is
  // well-defined; it reads req.ranges again when it writes the reply.
  const_cast<httplib::Request&>(req).ranges.clear();
}

void send_stored_file(const httplib::Request& req, httplib::Response& res,
                      const std::filesystem::path& path, const std::string& content_type) {
  disable_framework_ranges(req);

  std::error_code error;
  std::shared_ptr<ReplyFile> body = open_reply_file(path, /*refuse_link=*/false, error);
  if (!body) {
    const bool wrong_kind = error == std::errc::is_a_directory || error == std::errc::invalid_argument;
    throw std::filesystem::filesystem_error(wrong_kind ? "cannot send file" : "cannot open file",
                                            path, error);
  }
  const struct stat& info = body->info();
  const auto length = static_cast<std::uint64_t>(info.st_size);
#ifdef __APPLE__
  const struct timespec mtime = info.st_mtimespec;
#else
  const struct timespec mtime = info.st_mtim;
#endif
  const std::time_t modified = mtime.tv_sec;
  const auto modified_ns = static_cast<std::uint64_t>(mtime.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(mtime.tv_nsec);
  char etag_text[48];
  std::snprintf(etag_text, sizeof etag_text, "\"%llx-%llx\"",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(modified_ns));
  const std::string etag = etag_text;
  const std::string last_modified = format_http_date(modified);

  res.set_header("ETag", etag);
  res.set_header("Last-Modified", last_modified);
  res.set_header("Accept-Ranges", "bytes");

  const bool safe_method = req.method == "GET" || req.method == "HEAD";
  auto not_modified = [&] {
    res.status = safe_method ? 304 : 412;
    // Without it the framework would announce "Content-Length: 0", which a 304 must not do
    // unless the whole file is empty.
    if (res.status == 304) res.set_header("Content-Length", std::to_string(length));
  };

  if (req.has_header("If-Match")) {
    if (!list_matches(parse_entity_tags(combined_header(req, "If-Match")), etag, true)) {
      res.status = 412;
      return;
    }
  } else if (req.get_header_value_count("If-Unmodified-Since") == 1) {
    auto since = parse_http_date(req.get_header_value("If-Unmodified-Since"));
    if (since && modified > *since) {
      res.status = 412;
      return;
    }
  }
  if (req.has_header("If-None-Match")) {
    if (list_matches(parse_entity_tags(combined_header(req, "If-None-Match")), etag, false)) {
      not_modified();
      return;
    }
  } else if (safe_method && req.get_header_value_count("If-Modified-Since") == 1) {
    auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
    if (since && modified <= *since) {
      not_modified();
      return;
    }
  }

  ByteRange range;
  if (req.method == "GET" && req.has_header("Range")) {
    bool range_applies = true;
    if (req.has_header("If-Range")) {
      std::string validator(trim_ows(req.get_header_value("If-Range")));
      if (!validator.empty() && (validator.front() == '"' || validator.rfind("W/", 0) == 0)) {
        range_applies = validator == etag;
      } else {
        range_applies = validator == last_modified;
      }
    }
    if (range_applies) range = parse_range(req.get_header_value("Range"), length);
  }

  switch (range.kind) {
    case ByteRange::Kind::Part:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.last) + "/" +
                                          std::to_string(length));
      set_file_body(res, std::move(body), range.first, range.last - range.first + 1, content_type);
      return;
    case ByteRange::Kind::Unsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(length));
      return;
    case ByteRange::Kind::Ignore:
    case ByteRange::Kind::Whole:
      break;
  }
  res.status = 200;
  set_file_body(res, std::move(body), 0, length, content_type);
}

void date_every_reply(httplib::Server& server) {
  // Runs once the reply is complete, for the framework's own replies too.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header("Date")) return;
    // Formatting costs more than the rest of a status reply; a second's replies share the text.
    thread_local std::time_t formatted_second = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_second) {
      formatted = format_http_date(now);
      formatted_second = now;
    }
    res.set_header("Date", formatted);
  });
}

}  // namespace kalvoro
