#pragma once

#include <optional>
#include <string>

namespace kalvoro {

// How GTK would choose the window's input method module, as the shell reads it after GTK has
// started and before any widget has asked for one.
struct InputMethodSetup {
  bool x11 = false;                         // the display is an X11 one
  std::optional<std::string> env_module;    // GTK_IM_MODULE, when set
  std::string setting_module;               // GTK's "gtk-im-module" setting, "" when unset
  std::string xmodifiers;                   // XMODIFIERS, "" when unset ("@im=ibus")
  std::string ctype_locale;                 // LC_CTYPE as the C library has it ("ja_JP.UTF-8")
};

// The list of GTK input method modules ("ibus:fcitx5:fcitx:gtk-im-context-simple", the first
// one installed is taken) the window must use instead of GTK's own choice, or nullopt to leave
// that choice alone. XIM is never kept: its module turns the web view's drawing area into an X
// window of its own, which the web view then no longer paints, with or without an XIM server.
// XIM is GTK's choice on X11 when named (GTK_IM_MODULE before the setting, as GTK reads them),
// or, with neither, for the languages it is the default of (ja, ko, zh, th). In its place come
// the modules of the daemon XMODIFIERS names, those of the usual daemons, then GTK's simple one.
std::optional<std::string> input_module_instead_of_xim(const InputMethodSetup& setup);

}  // namespace kalvoro
