#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/convert_batch.h"

namespace kalvoro {

// How a batch's events are told: each event, then a look at the whole after each poll, then
// the end.
class BatchReport {
 public:
  virtual ~BatchReport() = default;
  virtual void event(const BatchEvent& event) = 0;
  virtual void tick() {}
  virtual void end(const BatchOutcome& outcome, double seconds) = 0;
};

// The end of a batch in one line: "3 GIFs, 24.6 MB, 12.4 s", with ", 1 failed" when any did
// (MB of 10^6 bytes, one decimal).
std::string summary_line(const BatchOutcome& outcome, double seconds);

// One running input's line: a bar, the percentage, "ETA m:ss" (or "ETA --:--") and the name,
// cut to at most width terminal columns (the name loses its start first; East Asian wide
// characters count two).
std::string progress_line(const std::string& name, double fraction,
                          std::optional<double> eta_seconds, std::size_t width);

// The line that tells an input's end: "<input> -> <output> (<MB>, <s>)" or "<input>: <error>";
// the error in the language asked (see in_language).
std::string end_line(const BatchEvent& event, bool japanese);

// One JSON object per line on out for every event ("start", "progress", "done", "failed"), and
// nothing at the end.
class JsonReport : public BatchReport {
 public:
  JsonReport(std::ostream& out, bool japanese) : out_(out), japanese_(japanese) {}
  void event(const BatchEvent& event) override;
  void end(const BatchOutcome&, double) override {}

 private:
  std::ostream& out_;
  bool japanese_;
};

// For standard error that is no terminal: each input's end_line as it ends, then the summary.
class PlainReport : public BatchReport {
 public:
  PlainReport(std::ostream& out, bool japanese) : out_(out), japanese_(japanese) {}
  void event(const BatchEvent& event) override;
  void end(const BatchOutcome& outcome, double seconds) override;

 private:
  std::ostream& out_;
  bool japanese_;
};

// For a terminal: below the lines of the inputs that have ended, one progress_line per running
// input, the whole block redrawn in place at each tick ("\r", cursor up, erase to the end of
// the line and below) in one write, then the summary. columns tells the terminal's width.
class TerminalReport : public BatchReport {
 public:
  TerminalReport(std::ostream& out, bool japanese, std::function<std::size_t()> columns)
      : out_(out), japanese_(japanese), columns_(std::move(columns)) {}
  void event(const BatchEvent& event) override;
  void tick() override;
  void end(const BatchOutcome& outcome, double seconds) override;

 private:
  struct Line {
    std::string name;
    double fraction = 0;
    std::optional<double> eta_seconds;
  };
  std::ostream& out_;
  bool japanese_;
  std::function<std::size_t()> columns_;
  std::map<std::size_t, Line> running_;  // by input index, so the lines keep their order
  std::string ended_;                    // end lines not yet drawn
  std::size_t drawn_ = 0;                // progress lines on the screen below the cursor's row
};

}  // namespace kalvoro
