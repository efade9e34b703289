#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace kalvoro {

// Why a conversion is to stop before its end.
enum class StopReason {
  None,
  Cancelled,  // by the user: the task fails as cancelled
  Abandoned,  // the program ends: records and files are left to the one who abandons
};

// Where the children of conversions run: the system's processes, or a test's fake.
class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // As run_process.
  virtual ProcessResult run(const std::vector<std::string>& args, const RunOptions& options) = 0;
  // As kill_child.
  virtual void kill(ChildHandle child) = 0;
};

// run_process and kill_child.
ChildRunner& system_child_runner();

// What a running conversion tells its owner, and learns from it.
class ConversionControl {
 public:
  virtual ~ConversionControl() = default;
  // Where the conversion's children run; every kill of one goes there too.
  virtual ChildRunner& runner() { return system_child_runner(); }
  // A child has started; false when the conversion is stopping (the child has been killed).
  virtual bool child_started(ChildHandle child) = 0;
  virtual void child_ended(ChildHandle child) = 0;
  virtual StopReason stop_reason() const = 0;
  // A file or folder this conversion makes and removes when it ends; if the program ends first,
  // the one who abandons removes it (a folder with all in it).
  virtual void owns_file(const std::string& path) = 0;
  // The part of the whole conversion done, 0 to 1.
  virtual void progress(double fraction) = 0;
  // The progress from here goes at a pace of its own (another pass, or drawing after reading):
  // the time left is measured afresh; without timed it cannot be told from this pace (reading
  // before a palette whose cost is not known yet) until the next change.
  virtual void pace_changes(bool /*timed*/) {}
};

// A conversion that nobody stops and whose progress nobody hears of.
class NoControl : public ConversionControl {
 public:
  bool child_started(ChildHandle) override { return true; }
  void child_ended(ChildHandle) override {}
  StopReason stop_reason() const override { return StopReason::None; }
  void owns_file(const std::string&) override {}
  void progress(double) override {}
};

// Passes everything on to another control: the base of a control that changes a part of it.
class ForwardingControl : public ConversionControl {
 public:
  explicit ForwardingControl(ConversionControl& whole) : whole_(whole) {}
  ChildRunner& runner() override { return whole_.runner(); }
  bool child_started(ChildHandle child) override { return whole_.child_started(child); }
  void child_ended(ChildHandle child) override { whole_.child_ended(child); }
  StopReason stop_reason() const override { return whole_.stop_reason(); }
  void owns_file(const std::string& path) override { whole_.owns_file(path); }
  void progress(double fraction) override { whole_.progress(fraction); }
  void pace_changes(bool timed) override { whole_.pace_changes(timed); }

 protected:
  ConversionControl& whole_;
};

}  // namespace kalvoro
