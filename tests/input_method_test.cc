/*
 * Checks which list of GTK input modules, if any, input_module_instead_of_xim returns for a
 * session. A table pairs each setup with its expected list, and one loop runs them all. Nullopt
 * means the choice stays as it is. In these cases a list comes back only on X11, when XIM is named
 * or when nothing is named and the locale's language would lead GTK to it.
 */
#include "shell/input_method.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalvoro {
namespace {

struct InputMethodCase {
  std::string why;
  // Filled by position in the table: whether this is X11, GTK_IM_MODULE (nullopt when unset), the
  // setting, XMODIFIERS and the locale.
  InputMethodSetup setup;
  std::optional<std::string> modules;
};

// A daemon named in XMODIFIERS changes this order: @im=fcitx moves both fcitx modules ahead of
// ibus, and @im=uim puts uim, which is not in this list, in front of it.
constexpr const char* USUAL = "ibus:fcitx5:fcitx:gtk-im-context-simple";

TEST(InputMethodTest, XimIsNeverLeftToGtkAndAnyOtherChoiceStays) {
  // Only the xim entry of a user's list is exchanged, so foo and bar keep their sides in
  // foo:xim:bar. The language must match as a whole: ja_JP.UTF-8 counts and jam_JM does not.
  const InputMethodCase cases[] = {
      {"ja without a module named: GTK would take XIM",
       {true, std::nullopt, "", "", "ja_JP.UTF-8"}, USUAL},
      {"the other languages XIM is the default of", {true, std::nullopt, "", "", "ko_KR"}, USUAL},
      {"zh", {true, std::nullopt, "", "", "zh_TW.UTF-8@stroke"}, USUAL},
      {"th", {true, std::nullopt, "", "", "th"}, USUAL},
      {"a language XIM is not the default of", {true, std::nullopt, "", "", "de_DE.UTF-8"},
       std::nullopt},
      {"C", {true, std::nullopt, "", "", "C.UTF-8"}, std::nullopt},
      {"\"jam\" is no language of XIM's", {true, std::nullopt, "", "", "jam_JM"}, std::nullopt},
      {"the daemon XMODIFIERS names comes first",
       {true, std::nullopt, "", "@im=fcitx", "ja_JP.UTF-8"},
       "fcitx5:fcitx:ibus:gtk-im-context-simple"},
      {"a daemon without a module of its own",
       {true, std::nullopt, "", "@im=kinput2", "ja_JP.UTF-8"}, USUAL},
      {"uim", {true, std::nullopt, "", "@im=uim", "ja_JP.UTF-8"},
       "uim:ibus:fcitx5:fcitx:gtk-im-context-simple"},
      {"XIM named in GTK_IM_MODULE, in any language",
       {true, "xim", "", "@im=ibus", "C.UTF-8"}, USUAL},
      {"XIM in a list keeps the user's other modules in their places",
       {true, "foo:xim:bar", "", "", "C"}, "foo:ibus:fcitx5:fcitx:gtk-im-context-simple:bar"},
      {"a module of the user's other than XIM", {true, "ibus", "", "", "ja_JP.UTF-8"},
       std::nullopt},
      {"the simple module named", {true, "gtk-im-context-simple", "xim", "", "ja_JP.UTF-8"},
       std::nullopt},
      {"GTK_IM_MODULE before the setting, as GTK reads them",
       {true, "fcitx", "xim", "", "ja_JP.UTF-8"}, std::nullopt},
      {"an empty GTK_IM_MODULE names nothing: the setting counts",
       {true, "", "xim", "", "C"}, USUAL},
      {"XIM from the setting", {true, std::nullopt, "xim", "@im=ibus", "de_DE"}, USUAL},
      {"another module from the setting", {true, std::nullopt, "fcitx", "", "ja_JP"},
       std::nullopt},
      {"not X11: there is no XIM", {false, "xim", "", "", "ja_JP.UTF-8"}, std::nullopt},
      {"not X11, ja", {false, std::nullopt, "", "", "ja_JP.UTF-8"}, std::nullopt},
  };
  for (const InputMethodCase& c : cases) {
    EXPECT_EQ(input_module_instead_of_xim(c.setup), c.modules) << c.why;
  }
}

}  // namespace
}  // namespace kalvoro
