#include "platform/json_forms.h"

#include "platform/decimal_text.h"
#include "platform/file_status.h"

#include <charconv>
#include <exception>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kalvoro {
namespace {

#ifdef _WIN32
constexpr std::string_view NEWLINE = "\r\n";
#else
constexpr std::string_view NEWLINE = "\n";
#endif

using json = nlohmann::ordered_json;

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    // nlohmann's own dump switches to an exponent one decade early (1e15 -> "1e+15").
    out += format_shortest_decimal(value, /*exponent_far_out=*/true);
  }
}

void write_string(std::string& out, const std::string& text, bool ascii_only) {
  // nlohmann's string escaping already is the form wanted (lowercase \u, surrogate pairs, DEL
  // escaped only with ensure_ascii, "/" left alone); replace keeps bad UTF-8 from throwing.
  out += json(text).dump(-1, ' ', ascii_only, json::error_handler_t::replace);
}

void write_value(std::string& out, const json& value, int depth, bool ascii_only) {
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (value.type()) {
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      out += NEWLINE;
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) {
          out += ',';
          out += NEWLINE;
        }
        first = false;
        indent(depth + 1);
        write_string(out, key, ascii_only);
        out += ": ";
        write_value(out, member, depth + 1, ascii_only);
      }
      out += NEWLINE;
      indent(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      out += NEWLINE;
      bool first = true;
      for (const auto& element : value) {
        if (!first) {
          out += ',';
          out += NEWLINE;
        }
        first = false;
        indent(depth + 1);
        write_value(out, element, depth + 1, ascii_only);
      }
      out += NEWLINE;
      indent(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), ascii_only);
      return;
    case json::value_t::number_float:
      write_float(out, value.get<double>());
      return;
    default:  // integers, booleans, null: nlohmann writes them as wanted
      out += value.dump();
      return;
  }
}

// Builds the document from the parser's events. nlohmann's own builder finds each new key of an
// ordered object by a linear search, which made a history of many tasks load in quadratic time;
// here objects past a few members get an index. As there, a key given twice keeps its first
// place and its last value. Nothing nested deeper than max_depth is built: such a value fails
// the parse, or, when told, only the member of the root object that holds it is left out.
class DocumentBuilder : public nlohmann::json_sax<json> {
 public:
  DocumentBuilder(int max_depth, std::vector<std::string>* dropped_members)
      : max_depth_(max_depth), dropped_members_(dropped_members) {}

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& value) override {
    if (!dropping_) open_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool done() const { return has_root_ && open_.empty(); }
  json take() { return std::move(root_); }

 private:
  // Objects up to this size are searched; larger ones are indexed.
  static constexpr std::size_t SEARCHED_UP_TO = 16;

  struct Open {
    json* value;
    std::string key;  // of the member that comes next (objects)
    std::unordered_map<std::string, std::size_t> index;  // key -> position, once indexed
  };

  using Members = json::object_t::Container;

  // Puts value where the parser is and gives it its place.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      has_root_ = true;
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    auto& members = static_cast<Members&>(parent.value->get_ref<json::object_t&>());
    std::optional<std::size_t> at;
    if (members.size() > SEARCHED_UP_TO && parent.index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) parent.index.emplace(members[i].first, i);
    }
    if (!parent.index.empty()) {
      auto found = parent.index.find(parent.key);
      if (found != parent.index.end()) at = found->second;
    } else {
      for (std::size_t i = 0; i < members.size() && !at; ++i) {
        if (members[i].first == parent.key) at = i;
      }
    }
    if (at) {
      members[*at].second = std::move(value);
      return &members[*at].second;
    }
    if (!parent.index.empty()) parent.index.emplace(parent.key, members.size());
    members.emplace_back(std::move(parent.key), std::move(value));
    return &members.back().second;
  }

  bool add(json value) {
    if (!dropping_) place(std::move(value));
    return true;
  }
  bool open(json value) {
    ++depth_;
    if (dropping_) return true;
    if (depth_ > max_depth_) {
      if (dropped_members_ == nullptr || open_.empty() || !open_.front().value->is_object()) {
        return false;
      }
      // The member of the root being read is marked and the rest of its value passed over; a
      // later value of the same key takes its place, as a key given twice does.
      if (open_.size() == 1) {
        place(json(json::value_t::discarded));
      } else {
        *open_[1].value = json(json::value_t::discarded);
        open_.resize(1);
      }
      dropping_ = true;
      return true;
    }
    open_.push_back({place(std::move(value)), {}, {}});
    return true;
  }
  bool close() {
    --depth_;
    if (dropping_) {
      dropping_ = depth_ > 1;
      return true;
    }
    open_.pop_back();
    if (open_.empty()) drop_marked_members();
    return true;
  }

  // Takes the members still marked out of the finished root object, naming them.
  void drop_marked_members() {
    if (dropped_members_ == nullptr || !root_.is_object()) return;
    for (const auto& [key, member] : root_.items()) {
      if (member.is_discarded()) dropped_members_->push_back(key);
    }
    for (const std::string& key : *dropped_members_) root_.erase(key);
  }

  const int max_depth_;
  std::vector<std::string>* const dropped_members_;  // null: depth fails the parse
  int depth_ = 0;          // arrays and objects open where the parser is
  bool dropping_ = false;  // inside a member of the root that nests too deep
  json root_;
  bool has_root_ = false;
  std::vector<Open> open_;
};

// text as JSON with no zero byte (see parse_json_text); dropped_members as for DocumentBuilder.
std::optional<json> parse_text(std::string_view text, int max_depth,
                               std::vector<std::string>* dropped_members) {
  // No JSON text holds a raw zero byte, and nlohmann's parser would take one for the end of the
  // text and accept whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  DocumentBuilder builder(max_depth, dropped_members);
  if (!json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true) ||
      !builder.done()) {
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace

std::string settings_file_text(const nlohmann::ordered_json& settings) {
  std::string out;
  write_value(out, settings, 0, /*ascii_only=*/true);
  return out;
}

std::string history_file_text(const nlohmann::ordered_json& tasks) {
  std::string out;
  write_value(out, tasks, 0, /*ascii_only=*/false);
  return out;
}

std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text, int max_depth) {
  return parse_text(text, max_depth, nullptr);
}

JsonFileRead read_json_object_file(const std::filesystem::path& path) {
  JsonFileRead read;
  if (!entry_stands(path)) return read;
  read.status = JsonFileRead::Status::Unusable;
  std::string text;
  read.problem = "it cannot be read";
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return read;
    // libstdc++ throws from the read itself for some errors (a folder in the file's place).
    std::ostringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return read;
    text = std::move(whole).str();
  } catch (const std::exception&) {
    return read;
  }
  // A UTF-8 decoder keeps a byte-order mark as U+FEFF, which no JSON text may begin with;
  // nlohmann would skip it silently.
  read.problem = "it begins with a byte-order mark";
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return read;
  // The parser rejects every byte sequence that is not strict UTF-8 (overlong forms, surrogates,
  // code points past U+10FFFF), inside strings and out.
  std::optional<json> value = parse_text(text, JSON_MAX_DEPTH, &read.dropped);
  read.problem = "it is not JSON in UTF-8, or nests deeper than " + std::to_string(JSON_MAX_DEPTH) +
                 " levels";
  if (!value) {
    read.dropped.clear();
    return read;
  }
  read.problem = "it holds no JSON object";
  if (!value->is_object()) return read;
  read.problem.clear();
  read.status = JsonFileRead::Status::Object;
  read.value = std::move(*value);
  return read;
}

}  // namespace kalvoro
