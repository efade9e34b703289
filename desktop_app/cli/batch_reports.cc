/*
 * Tells a batch's events in one of three shapes: a JSON object per event, a plain line per ended
 * input, or a block of progress bars redrawn in place. The plain and terminal reports share
 * end_line and summary_line for their wording, and the terminal report adds progress_line. The
 * JSON and plain reports write as soon as an event arrives, whereas the terminal report's event()
 * only changes its state and tick() does the drawing. Its end() therefore draws once more before
 * the summary.
 */
#include "cli/batch_reports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "cli/convert_messages.h"
#include "platform/file_status.h"
#include "platform/path_rules.h"

namespace kalvoro {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t BAR_CELLS = 20;

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Dividing by the double 1e6 keeps the fraction: 24,600,000 bytes give "24.6 MB", and 40,000 give
// "0.0 MB".
std::string megabytes(std::uint64_t bytes) { return one_decimal(bytes / 1e6) + " MB"; }

// Rounds to whole seconds before splitting, so 59.6 becomes 60 and reads "1:00", never "0:60".
// There is no hours field: 3600 reads "60:00". The value must be finite and not negative, which
// progress_line checks first.
std::string clock_text(double seconds) {
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// The byte length and the terminal columns of the character at offset (invalid UTF-8: one byte,
// one column). East Asian wide characters take two columns.
std::pair<std::size_t, std::size_t> next_character(const std::string& text, std::size_t offset) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  // A lead below 0xC0 is ASCII or a stray continuation byte, and both count as one byte.
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A character cut off by the end of the text is taken one byte at a time, so the caller's offset
  // still advances and nothing is read past the end.
  if (length == 1 || offset + length > text.size()) return {1, 1};
  // The mask keeps the lead's payload bits, and each continuation byte adds six more. For E3 81 82
  // the length is 3, the lead gives 3, then 0xC1, then 0x3042, which lies in a wide range, so the
  // result is {3, 2}.
  char32_t code = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(offset + i) & 0xC0) != 0x80) return {1, 1};
    code = (code << 6) | (byte(offset + i) & 0x3F);
  }
  const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                    (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                    (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                    (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1F64F) ||
                    (code >= 0x20000 && code <= 0x3FFFD);
  return {length, wide ? 2 : 1};
}

}  // namespace

std::string summary_line(const BatchOutcome& outcome, double seconds) {
  std::string line = std::to_string(outcome.made) + (outcome.made == 1 ? " GIF, " : " GIFs, ") +
                     megabytes(outcome.bytes) + ", " + one_decimal(seconds) + " s";
  if (outcome.failed > 0) line += ", " + std::to_string(outcome.failed) + " failed";
  return line;
}

std::string progress_line(const std::string& name, double fraction,
                          std::optional<double> eta_seconds, std::size_t width) {
  // Without the clamp a fraction above 1 would make BAR_CELLS - filled wrap around to a huge count
  // of dashes.
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Both the cells and the percentage round down, so 0.999 shows 19 cells and 99%; the full bar
  // waits for 1.0.
  const auto filled = static_cast<std::size_t>(fraction * BAR_CELLS);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  // An estimate that is missing, infinite, NaN or negative shows as dashes, since clock_text
  // cannot round such values sensibly.
  const std::string eta =
      eta_seconds && std::isfinite(*eta_seconds) && *eta_seconds >= 0 ? clock_text(*eta_seconds)
                                                                      : "--:--";
  std::string line = "[" + std::string(filled, '#') + std::string(BAR_CELLS - filled, '-') +
                     "] " + percent + "  ETA " + eta + "  ";
  // Columns are counted as characters; what is left of the width goes to the end of the name.
  const std::size_t used = line.size();
  // The line is pure ASCII up to here, so bytes equal columns and a cut at any byte is harmless.
  // With an ETA of "0:42" it takes 39 columns, so a width of 40 or less leaves the name out.
  if (width <= used + 1) return line.substr(0, width);
  const std::size_t room = width - used;
  std::size_t columns = 0;
  // Keeping each character's byte offset beside its columns lets the name be cut at the start of a
  // character rather than inside a UTF-8 sequence.
  std::vector<std::pair<std::size_t, std::size_t>> characters;  // {byte offset, columns}
  for (std::size_t at = 0; at < name.size();) {
    const auto [length, width] = next_character(name, at);
    characters.emplace_back(at, width);
    columns += width;
    at += length;
  }
  if (columns <= room) return line + name;
  // The name loses its start, so that its end, which tells inputs apart, stays.
  std::size_t first = 0;
  for (columns += 1; columns > room; ++first) columns -= characters[first].second;  // "…"
  return line + "…" + name.substr(characters[first].first);
}

// Any kind but Done is worded as a failure, so the reports call this for Done and Failed events
// only.
std::string end_line(const BatchEvent& event, bool japanese) {
  if (event.kind == BatchEvent::Kind::Done) {
    return event.input + " -> " + event.output + " (" + megabytes(event.bytes) + ", " +
           one_decimal(event.seconds) + " s)";
  }
  return event.input + ": " + in_language(event.error, japanese);
}

void JsonReport::event(const BatchEvent& event) {
  ordered_json line;
  switch (event.kind) {
    case BatchEvent::Kind::Start:
      line = {{"event", "start"}, {"index", event.index}, {"input", event.input}};
      break;
    case BatchEvent::Kind::Progress:
      // The null holds the key's place, so a reader finds eta_seconds in every progress line even
      // while there is no estimate.
      line = {{"event", "progress"}, {"index", event.index}, {"input", event.input},
              {"fraction", event.fraction}, {"eta_seconds", nullptr}};
      if (event.eta_seconds) line["eta_seconds"] = *event.eta_seconds;
      break;
    case BatchEvent::Kind::Done:
      line = {{"event", "done"},        {"index", event.index},  {"input", event.input},
              {"output", event.output}, {"bytes", event.bytes}, {"seconds", event.seconds}};
      break;
    case BatchEvent::Kind::Failed:
      line = {{"event", "failed"}, {"index", event.index}, {"input", event.input},
              {"error", in_language(event.error, japanese_)}};
      break;
  }
  // Names that are no UTF-8 are written with replacement characters rather than refused.
  out_ << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n' << std::flush;
}

// Start and Progress are dropped, because output that cannot be redrawn would fill up with stale
// progress.
void PlainReport::event(const BatchEvent& event) {
  if (event.kind == BatchEvent::Kind::Done || event.kind == BatchEvent::Kind::Failed) {
    out_ << end_line(event, japanese_) << '\n' << std::flush;
  }
}

void PlainReport::end(const BatchOutcome& outcome, double seconds) {
  out_ << summary_line(outcome, seconds) << '\n' << std::flush;
}

void TerminalReport::event(const BatchEvent& event) {
  switch (event.kind) {
    case BatchEvent::Kind::Start:
      running_[event.index] = Line{base_name(event.input), 0, std::nullopt};
      break;
    case BatchEvent::Kind::Progress: {
      // Progress for an input that has no line is ignored rather than given a nameless one.
      auto line = running_.find(event.index);
      if (line == running_.end()) break;
      line->second.fraction = event.fraction;
      line->second.eta_seconds = event.eta_seconds;
      break;
    }
    case BatchEvent::Kind::Done:
    case BatchEvent::Kind::Failed:
      // An input refused before it started has no line here, and erasing a missing index does
      // nothing.
      running_.erase(event.index);
      // Held back until the next tick, which must write it above the progress lines rather than at
      // the cursor below them.
      ended_ += end_line(event, japanese_);
      ended_ += '\n';
      break;
  }
}

void TerminalReport::tick() {
  // Back to the first progress line, then everything anew over it: no line is cleared before
  // its new text is written, so nothing flickers.
  std::string frame = "\r";
  // Zero is left out because terminals take a move of 0 rows as a move of 1, which would overwrite
  // the line above the block.
  if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "A";
  std::size_t lines = 0;
  const auto put = [&frame, &lines](const std::string& text) {
    frame += text;
    frame += "\x1b[K\n";
    ++lines;
  };
  std::size_t start = 0;
  while (start < ended_.size()) {
    // A newline is found each time, since event() ends every entry with one.
    const std::size_t end = ended_.find('\n', start);
    put(ended_.substr(start, end - start));
    start = end + 1;
  }
  ended_.clear();
  // One column short of the width, so that a full line never wraps.
  const std::size_t width = std::max<std::size_t>(columns_(), 2) - 1;
  // Only progress lines are counted, as only they are drawn over next time. With three running,
  // the next tick moves up three rows; end lines stay above for good, even if they wrap.
  drawn_ = 0;
  for (const auto& [index, line] : running_) {
    put(progress_line(line.name, line.fraction, line.eta_seconds, width));
    ++drawn_;
  }
  frame += "\x1b[J";  // what an earlier, longer block left below
  out_ << frame << std::flush;
}

void TerminalReport::end(const BatchOutcome& outcome, double seconds) {
  // Inputs still running after a stop lose their bars here, and the tick then writes the last end
  // lines and erases the old block, so the summary follows directly.
  running_.clear();
  tick();
  out_ << summary_line(outcome, seconds) << '\n' << std::flush;
}

}  // namespace kalvoro
