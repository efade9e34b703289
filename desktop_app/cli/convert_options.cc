/*
 * Turns the argument list into ConvertOptions, or into a UsageError for the first thing refused.
 * parse_convert_options walks the arguments once, sorting inputs from options; an option is found
 * in one table and handed to apply, which fills the request JSON or a plain field. Rules that need
 * the whole line, such as how many inputs --output allows, wait until the walk is over. The
 * gathered request is then read as a whole to give the settings.
 */
#include "cli/convert_options.h"

#include <cmath>
#include <filesystem>
#include <utility>

#include "platform/ascii.h"
#include "platform/decimal_text.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

// Decides what apply does with an option. A new meaning needs a case there and, if it has a value,
// a place in takes_value.
enum class Meaning { RequestKey, MaxSize, Output, OutputDir, Overwrite, Jobs, Json, Help, Version };

struct Option {
  const char* long_name;
  char short_name;  // 0: none
  Meaning meaning;
  const char* key = nullptr;  // RequestKey: the key the value is given to
};

// A RequestKey row must carry a key, since apply uses it as the JSON key; the other rows leave it
// null.
constexpr Option OPTIONS[] = {
    {"start", 's', Meaning::RequestKey, "start_time"},
    {"end", 'e', Meaning::RequestKey, "end_time"},
    {"fps", 'r', Meaning::RequestKey, "fps"},
    {"width", 'w', Meaning::RequestKey, "width"},
    {"quality", 'q', Meaning::RequestKey, "quality"},
    {"level", 'l', Meaning::RequestKey, "level"},
    {"max-size", 0, Meaning::MaxSize},
    {"output", 'o', Meaning::Output},
    {"output-dir", 'd', Meaning::OutputDir},
    {"overwrite", 0, Meaning::Overwrite},
    {"jobs", 'j', Meaning::Jobs},
    {"json", 0, Meaning::Json},
    {"help", 'h', Meaning::Help},
    {"version", 0, Meaning::Version},
};

bool takes_value(Meaning meaning) {
  return meaning == Meaning::RequestKey || meaning == Meaning::MaxSize ||
         meaning == Meaning::Output || meaning == Meaning::OutputDir || meaning == Meaning::Jobs;
}

// Matches the full name only, case included: "--out" does not stand for "--output".
const Option* long_option(std::string_view name) {
  for (const Option& option : OPTIONS) {
    if (name == option.long_name) return &option;
  }
  return nullptr;
}

const Option* short_option(char name) {
  for (const Option& option : OPTIONS) {
    if (option.short_name != 0 && name == option.short_name) return &option;
  }
  return nullptr;
}

std::string shown(const Option& option) { return std::string("--") + option.long_name; }

UsageError refused_value(const Option& option, const std::string& value,
                         std::optional<RequestRefusal> refusal = std::nullopt) {
  return UsageError{"invalid value for " + shown(option) + ": '" + value + "'", refusal};
}

// Applies one option; a refusal when its value is not taken.
std::optional<UsageError> apply(const Option& option, const std::string& value,
                                ConvertOptions& options, std::optional<std::string>& output_file,
                                bool& output_dir_given) {
  ordered_json& request = options.request;
  switch (option.meaning) {
    case Meaning::RequestKey: {
      // The key alone through the reader, so that its refusal is this option's.
      const ordered_json alone = {{option.key, value}};
      auto read = read_conversion_settings(alone);
      if (auto* refusal = std::get_if<RequestRefusal>(&read)) {
        return refused_value(option, value, *refusal);
      }
      // Stored as the text given, not as a number. A repeated option overwrites the earlier value,
      // so the last one wins.
      request[option.key] = value;
      return std::nullopt;
    }
    case Meaning::MaxSize: {
      std::optional<std::uint64_t> bytes = parse_byte_size(value);
      if (!bytes) return refused_value(option, value);
      // Stored as a number, unlike the keys above, and not tried alone: the reader first sees it
      // in the final read of the whole request.
      request["max_bytes"] = *bytes;
      return std::nullopt;
    }
    case Meaning::Output:
      if (value.empty()) return refused_value(option, value);
      // Kept out of the request until the number of inputs and the presence of --output-dir are
      // known.
      output_file = value;
      return std::nullopt;
    case Meaning::OutputDir:
      if (value.empty()) return refused_value(option, value);
      request["output_dir"] = value;
      output_dir_given = true;
      return std::nullopt;
    case Meaning::Overwrite: request["overwrite"] = true; return std::nullopt;
    case Meaning::Jobs:
      options.jobs = parse_jobs(value);
      if (!options.jobs) return refused_value(option, value);
      return std::nullopt;
    case Meaning::Json: options.json = true; return std::nullopt;
    case Meaning::Help: options.help = true; return std::nullopt;
    case Meaning::Version: options.version = true; return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::variant<ConvertOptions, UsageError> parse_convert_options(const std::vector<std::string>& args) {
  ConvertOptions options;
  std::optional<std::string> output_file;
  bool output_dir_given = false;
  bool only_inputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as inputs. Whatever passes this test has at least two
    // characters, which the arg[1] below relies on.
    if (only_inputs || arg == "-" || arg.empty() || arg[0] != '-') {
      options.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_inputs = true;
      continue;
    }
    const Option* option = nullptr;
    std::optional<std::string> value;  // given in the same argument
    std::string written = arg;
    if (arg.starts_with("--")) {
      // Only the first '=' splits: "--output=a=b.gif" gives the value "a=b.gif". "--fps=" gives an
      // empty value, which is still a value, so the next argument is not taken.
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                          : equals - 2);
      option = long_option(name);
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        written = arg.substr(0, equals);
      }
    } else {
      option = short_option(arg[1]);
      written = arg.substr(0, 2);
      // The rest of a short option is its value: "-r15" gives "15", but "-r=15" gives "=15". Flags
      // therefore cannot be bundled: "-hj" is refused because -h takes no value.
      if (arg.size() > 2) value = arg.substr(2);
    }
    if (option == nullptr) return UsageError{"unrecognized option '" + written + "'"};
    if (!takes_value(option->meaning)) {
      if (value) return UsageError{"option '" + written + "' takes no value"};
    } else if (!value) {
      if (i + 1 >= args.size()) return UsageError{"option '" + written + "' needs a value"};
      // The next argument is taken whatever it looks like, so "--output --json" names a file
      // "--json".
      value = args[++i];
    }
    if (auto refused = apply(*option, value.value_or(""), options, output_file,
                             output_dir_given)) {
      return *refused;
    }
  }
  // Reached only after the whole line was walked, so a bad option is refused even beside --help.
  // settings is left at its defaults here.
  if (options.help || options.version) return options;
  if (options.inputs.empty()) return UsageError{"no input video given"};
  if (output_file) {
    if (output_dir_given) return UsageError{"--output and --output-dir exclude each other"};
    if (options.inputs.size() > 1) {
      return UsageError{"--output names one GIF; give --output-dir for several inputs"};
    }
    const std::filesystem::path path = utf8_path(*output_file);
    // "out/a.gif" gives the folder "out" and the name "a.gif"; a bare "a.gif" has an empty parent,
    // which becomes ".".
    const std::string folder = path.parent_path().string();
    options.request["output_dir"] = folder.empty() ? "." : folder;
    options.request["output_filename"] = path.filename().string();
  } else if (!output_dir_given) {
    options.request["output_dir"] = ".";
  }
  // The one read that sees all the keys together. A refusal here cannot be tied to one option, so
  // the message is general and the refusal carries the reason.
  auto read = read_conversion_settings(options.request);
  if (auto* refusal = std::get_if<RequestRefusal>(&read)) {
    return UsageError{"invalid settings", *refusal};
  }
  options.settings = std::get<ConversionRequest>(std::move(read));
  return options;
}

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  struct Unit {
    std::string_view name;
    double bytes;
  };
  // "b" has to come last: tried first, it would match "10MB" and leave "10M", which is then
  // refused as not a number.
  constexpr Unit UNITS[] = {{"kib", 1024.0},        {"mib", 1024.0 * 1024},
                            {"gib", 1024.0 * 1024 * 1024}, {"kb", 1e3},
                            {"mb", 1e6},            {"gb", 1e9},
                            {"b", 1.0}};
  double unit = 1;
  for (const Unit& candidate : UNITS) {
    // The strict comparison leaves a bare "MB" whole, so the digit check below refuses it. In "5
    // MB" the space stays behind and is refused there too.
    if (text.size() > candidate.name.size() &&
        ends_with_ignoring_case(text, candidate.name)) {
      unit = candidate.bytes;
      text.remove_suffix(candidate.name.size());
      break;
    }
  }
  // The number itself: digits and a point only (no sign, exponent or white space).
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<double> number = parse_decimal_text(text);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // "1.5KiB" gives 1536, while "0.5" rounds down to 0 and is refused below. A product too large
  // for a double becomes infinity, which the upper bound refuses.
  const double bytes = std::floor(*number * unit);
  // Below 2^63, so that every size stays exact as the JSON number the reader takes.
  if (!(bytes >= 1) || bytes >= 9.2e18) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::size_t> parse_jobs(std::string_view text) {
  constexpr std::size_t MOST_JOBS = 1024;
  // At most four characters, so the sum below cannot overflow. Leading zeros count towards the
  // four: "0008" is 8, "00008" is refused.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t jobs = 0;
  for (char c : text) jobs = jobs * 10 + static_cast<std::size_t>(c - '0');
  if (jobs < 1 || jobs > MOST_JOBS) return std::nullopt;
  return jobs;
}

}  // namespace kalvoro
