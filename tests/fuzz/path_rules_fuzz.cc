// The POSIX and Windows path rules. Input: a path on the first line and a name to join to it
// after; without a line break the whole input is the path and the name is "x.gif".
#include <string>

#include "fuzz_support.h"
#include "platform/path_rules.h"

namespace kalvoro::fuzz {
namespace {

struct PathRules {
  const char* platform;
  std::string_view separators;
  bool drives;  // "C:" and the like begin a path of their own
  std::string (*parent)(std::string_view);
  std::string (*base_name)(std::string_view);
  std::string (*join)(std::string_view, std::string_view);
};

const PathRules POSIX{"POSIX", "/", false, posix_parent, posix_base_name, posix_join};
const PathRules WINDOWS{"Windows", "\\/", true, windows_parent, windows_base_name, windows_join};

bool is_separator(char c, const PathRules& rules) {
  return rules.separators.find(c) != std::string_view::npos;
}

// The path as the file system reads it: every separator written as the first one, and runs of
// them made single, but for two at the start ("//" and "\\" may mean something of their own).
std::string normalised(std::string_view path, const PathRules& rules) {
  std::string result;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!is_separator(path[i], rules)) {
      result += path[i];
    } else if (i < 2 || result.back() != rules.separators[0]) {
      result += rules.separators[0];
    }
  }
  return result;
}

void check_rules(const PathRules& rules, std::string_view path, std::string_view name) {
  const std::string detail = std::string(rules.platform) + " path " + std::string(path) +
                             ", name " + std::string(name);
  const std::string parent = rules.parent(path);
  const std::string base = rules.base_name(path);
  if (base.find_first_of(rules.separators) != std::string::npos) {
    property_broken("the base name " + base + " holds a separator", detail);
  }
  if (!path.starts_with(parent) || !path.ends_with(base)) {
    property_broken("parent " + parent + " and base " + base + " are not the path's own ends",
                    detail);
  }
  // A base that begins like a drive ("b:c") would be read as one when joined.
  const bool base_is_drive_like = rules.drives && base.size() >= 2 && base[1] == ':';
  if (!base.empty() && !base_is_drive_like) {
    const std::string rejoined = rules.join(parent, base);
    if (normalised(rejoined, rules) != normalised(path, rules)) {
      property_broken("parent and base join to " + rejoined, detail);
    }
  }

  // A UNC drive short of its share ("\\server") takes the first name joined to it as the share.
  const bool unc_without_share = rules.drives && path.size() >= 2 && is_separator(path[0], rules) &&
                                 is_separator(path[1], rules) &&
                                 rules.base_name(rules.join(path, "x")) != "x";
  const std::string joined = rules.join(path, name);
  if (!name.empty() && !unc_without_share && rules.base_name(joined) != rules.base_name(name)) {
    property_broken("the join " + joined + " has another base name than the name", detail);
  }
  // A relative name, with no drive of its own, goes below the path.
  const bool relative = !name.empty() &&
                        !is_separator(name.front(), rules) &&
                        !(rules.drives && name.find(':') != std::string_view::npos);
  if (relative && !(joined.starts_with(path) && joined.ends_with(name))) {
    property_broken("the join " + joined + " does not put the name below the path", detail);
  }
}

void check_paths(std::string_view input) {
  const auto [first_line, rest] = split_first_line(input);
  const std::string_view path = first_line.value_or(input);
  const std::string_view name = first_line ? rest : "x.gif";
  check_rules(POSIX, path, name);
  check_rules(WINDOWS, path, name);
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_paths(kalvoro::fuzz::input_text(data, size));
  return 0;
}
