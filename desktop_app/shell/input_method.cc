#include "shell/input_method.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvoro {

namespace {

constexpr std::string_view XIM = "xim";
constexpr std::string_view SIMPLE = "gtk-im-context-simple";
// The languages whose default module GTK's XIM module declares itself.
constexpr std::string_view XIM_LANGUAGES[] = {"ja", "ko", "th", "zh"};
// The GTK modules that talk to an input method daemon directly, by the name XMODIFIERS gives
// its XIM server; without a daemon they type as the simple module does.
const std::pair<std::string_view, std::vector<std::string_view>> DAEMON_MODULES[] = {
    {"ibus", {"ibus"}},
    {"fcitx", {"fcitx5", "fcitx"}},
    {"fcitx5", {"fcitx5", "fcitx"}},
    {"uim", {"uim"}},
    {"scim", {"scim"}},
};
constexpr std::string_view USUAL_DAEMONS[] = {"ibus", "fcitx"};

std::vector<std::string> split_modules(std::string_view list) {
  std::vector<std::string> modules;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view module = list.substr(0, colon);
    if (!module.empty()) modules.emplace_back(module);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return modules;
}

// The server name of "@im=NAME" among the modifiers, "" for none.
std::string_view xim_server(std::string_view xmodifiers) {
  constexpr std::string_view KEY = "@im=";
  const size_t at = xmodifiers.find(KEY);
  if (at == std::string_view::npos) return {};
  std::string_view name = xmodifiers.substr(at + KEY.size());
  return name.substr(0, name.find('@'));
}

void add_daemon_modules(std::string_view daemon, std::vector<std::string>& modules) {
  for (const auto& [name, daemon_modules] : DAEMON_MODULES) {
    if (name != daemon) continue;
    for (std::string_view module : daemon_modules) modules.emplace_back(module);
  }
}

// What stands for XIM: the named server's own modules first, as it is the daemon running.
std::vector<std::string> xim_replacement(std::string_view xmodifiers) {
  std::vector<std::string> modules;
  add_daemon_modules(xim_server(xmodifiers), modules);
  for (std::string_view daemon : USUAL_DAEMONS) add_daemon_modules(daemon, modules);
  modules.emplace_back(SIMPLE);
  return modules;
}

std::string join_unique(const std::vector<std::string>& modules) {
  std::vector<std::string> seen;
  std::string list;
  for (const std::string& module : modules) {
    if (std::find(seen.begin(), seen.end(), module) != seen.end()) continue;
    seen.push_back(module);
    if (!list.empty()) list += ':';
    list += module;
  }
  return list;
}

bool xim_is_language_default(std::string_view locale) {
  const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  return std::find(std::begin(XIM_LANGUAGES), std::end(XIM_LANGUAGES), language) !=
         std::end(XIM_LANGUAGES);
}

}  // namespace

std::optional<std::string> input_module_instead_of_xim(const InputMethodSetup& setup) {
  if (!setup.x11) return std::nullopt;
  const std::string named = setup.env_module && !setup.env_module->empty()
                                ? *setup.env_module
                                : setup.setting_module;
  std::vector<std::string> modules = split_modules(named);
  if (modules.empty()) {
    if (!xim_is_language_default(setup.ctype_locale)) return std::nullopt;
    return join_unique(xim_replacement(setup.xmodifiers));
  }
  if (std::find(modules.begin(), modules.end(), XIM) == modules.end()) return std::nullopt;
  std::vector<std::string> chosen;
  for (const std::string& module : modules) {
    if (module != XIM) {
      chosen.push_back(module);
      continue;
    }
    for (std::string& replacement : xim_replacement(setup.xmodifiers)) {
      chosen.push_back(std::move(replacement));
    }
  }
  return join_unique(chosen);
}

}  // namespace kalvoro
