#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversion/conversion_request.h"

namespace kalvoro {

// kalvoro-convert's command line, read.
struct ConvertOptions {
  std::vector<std::string> inputs;  // in the order given
  // The request keys the options give, input_path aside, as the service's reader takes them.
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  ConversionRequest settings;       // request as read by the service's reader; no input_path
  std::optional<std::size_t> jobs;  // --jobs; none: the service's bound
  bool json = false;                // --json: events on standard output
  bool help = false;
  bool version = false;
};

// An option the command line refuses: why, for standard error beside the usage line. refusal
// is set when the service's reader refused the value (its message then says why).
struct UsageError {
  std::string message;
  std::optional<RequestRefusal> refusal = std::nullopt;
};

// Reads the arguments after the program's name. Each value given for a request key is read by
// the service's reader on its own, so a refusal names its option. --help and --version need
// nothing else; otherwise at least one input is needed, --output only with one, and not with
// --output-dir. The GIFs go to the current folder unless told.
std::variant<ConvertOptions, UsageError> parse_convert_options(const std::vector<std::string>& args);

// A size as "10MB": a positive decimal number and a unit of B, KB, MB, GB (powers of 1000),
// KiB, MiB, GiB (powers of 1024), any case, no unit meaning bytes; whole bytes, rounded down, at
// least 1; nothing when refused.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// --jobs: a whole number from 1 to 1024.
std::optional<std::size_t> parse_jobs(std::string_view text);

}  // namespace kalvoro
