/*
 * Chooses the message language from locale variables and puts the tasks' Japanese errors into
 * English. in_language looks for a whole-text match first, then for the conversion error sentence,
 * whose kind is looked up apart; a text that fits neither comes back unchanged. The Japanese table
 * entries must equal the incoming texts byte for byte to match.
 */
#include "cli/convert_messages.h"

#include <cstdlib>
#include <string_view>

#include "conversion/conversion_errors.h"

namespace kalvoro {
namespace {

struct Forms {
  std::string_view japanese;
  std::string_view english;
};

// The tasks' own error texts are Japanese.
constexpr Forms TASK_ERRORS[] = {
    {CANCELLED_MESSAGE, "The conversion was cancelled."},
    {TOO_LARGE_MESSAGE, "The GIF does not fit in the size asked for."},
    {NO_VIDEO_MESSAGE, "No video found in this file."},
    {NO_GIF_MESSAGE,
     "No GIF could be made. Check that the start is not too close to the end of the video."},
};

// The kinds that conversion_error_message names in Japanese.
constexpr Forms ERROR_KINDS[] = {
    {"アクセス権がありません", "no permission"},
    {"ディスクの空き容量が足りません", "not enough disk space"},
    {"開いているファイルが多すぎます", "too many open files"},
};

// "変換エラー (<kind>)。..." as "Conversion error (<kind>). ...", or nothing for another text.
std::optional<std::string> english_conversion_error(const std::string& message) {
  constexpr std::string_view BEFORE = "変換エラー (";
  // tail is a view into after, so after has to outlive it.
  const std::string after = conversion_error_message("");  // the text with an empty kind
  const std::string_view tail = std::string_view(after).substr(BEFORE.size());  // ")。詳細…"
  // The size check stops the prefix and the ending from overlapping in a short text, which would
  // make the length given to substr below wrap around.
  if (!message.starts_with(BEFORE) || !message.ends_with(tail) ||
      message.size() < BEFORE.size() + tail.size()) {
    return std::nullopt;
  }
  std::string kind = message.substr(BEFORE.size(), message.size() - BEFORE.size() - tail.size());
  // A kind that is not in the table is kept as it came, inside the English sentence.
  for (const Forms& forms : ERROR_KINDS) {
    if (kind == forms.japanese) kind = forms.english;
  }
  return "Conversion error (" + kind + "). See the log file for details.";
}

}  // namespace

bool wants_japanese(const std::function<std::optional<std::string>(const char*)>& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env(name);
    // The first non-empty variable decides even when it is not Japanese: LC_ALL=C with
    // LANG=ja_JP.UTF-8 gives false.
    if (value && !value->empty()) return value->starts_with("ja");
  }
  return false;
}

bool wants_japanese() {
  return wants_japanese([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::string in_language(const std::string& message, bool japanese) {
  if (japanese) return message;
  for (const Forms& forms : TASK_ERRORS) {
    if (message == forms.japanese) return std::string(forms.english);
  }
  if (std::optional<std::string> english = english_conversion_error(message)) return *english;
  return message;
}

}  // namespace kalvoro
