#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/toolkit.h"

namespace kalvoro::testing {

// A window toolkit for the bridge, the close guard and the conversion watch: records every call,
// answers from scripted queues, and can hold dialogs open until released (to show what runs while
// a dialog is open).
class FakeToolkit : public Toolkit {
 public:
  struct Call {
    // "open_file_dialog", "folder_dialog", "confirm", "copy_file_to_clipboard", "keep_awake" or
    // "conversion_ended"
    std::string kind;
    std::vector<std::string> args;  // the arguments as given, in the order of their declaration
  };

  // Whether there is an active window (true unless told).
  void set_active_window(bool active) {
    std::lock_guard lock(mutex_);
    active_window_ = active;
  }
  // The next open-file dialog gives these paths ({} = cancelled).
  void answer_file_dialog(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    dialog_answers_["open_file_dialog"].push_back(std::move(paths));
  }
  // The next folder dialog gives these paths ({} = cancelled).
  void answer_folder_dialog(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    dialog_answers_["folder_dialog"].push_back(std::move(paths));
  }
  // The next dialog fails with std::runtime_error(message).
  void fail_dialog(std::string message) {
    std::lock_guard lock(mutex_);
    dialog_failures_.push_back(std::move(message));
  }
  void answer_confirm(bool answer) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(answer);
  }
  // Whether the clipboard can be taken (true unless told).
  void set_clipboard_available(bool available) {
    std::lock_guard lock(mutex_);
    clipboard_available_ = available;
  }
  // From now on every dialog (confirm included) stays open until release_dialogs().
  void hold_dialogs() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_dialogs() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` dialogs are open at once; false after the timeout.
  bool wait_for_open_dialogs(int count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_dialogs_ >= count; });
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& kind) const {
    std::vector<Call> found;
    for (const Call& call : calls()) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }

  bool has_active_window() override {
    std::lock_guard lock(mutex_);
    return active_window_;
  }

  // Recorded as the initial folder, then each filter's label and its extensions joined by " ".
  std::vector<std::string> open_file_dialog(const std::string& initial_directory,
                                            const std::vector<FileFilter>& filters) override {
    std::vector<std::string> args = {initial_directory};
    for (const FileFilter& filter : filters) {
      std::string extensions;
      for (const std::string& extension : filter.extensions) {
        extensions += (extensions.empty() ? "" : " ") + extension;
      }
      args.insert(args.end(), {filter.label, extensions});
    }
    return run_dialog({"open_file_dialog", args});
  }

  std::vector<std::string> folder_dialog(const std::string& initial_directory) override {
    return run_dialog({"folder_dialog", {initial_directory}});
  }

  bool copy_file_to_clipboard(const ClipboardFile& file) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"copy_file_to_clipboard", {file.path, file.uri, file.is_gif ? "gif" : "-"}});
    return clipboard_available_;
  }
  void keep_awake(const std::string& why) override { record({"keep_awake", {why}}); }
  void conversion_ended(const ConversionNotice& notice) override {
    record({"conversion_ended",
            {notice.title, notice.body, notice.gif_path, notice.folder_action}});
  }

  bool confirm(const std::string& title, const std::string& message,
               const std::string& confirm_label, const std::string& cancel_label) override {
    std::unique_lock lock(mutex_);
    enter(lock, {"confirm", {title, message, confirm_label, cancel_label}});
    bool answer = false;
    if (confirm_answers_.empty()) {
      ADD_FAILURE() << "confirm shown without a scripted answer: " << title;
    } else {
      answer = confirm_answers_.front();
      confirm_answers_.pop_front();
    }
    leave();
    return answer;
  }

 private:
  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Records the call and, while dialogs are held, waits for release_dialogs().
  void enter(std::unique_lock<std::mutex>& lock, Call call) {
    calls_.push_back(std::move(call));
    ++open_dialogs_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }
  void leave() {
    --open_dialogs_;
    changed_.notify_all();
  }

  std::vector<std::string> run_dialog(Call call) {
    std::unique_lock lock(mutex_);
    std::string kind = call.kind;
    enter(lock, std::move(call));
    if (!dialog_failures_.empty()) {
      std::string message = dialog_failures_.front();
      dialog_failures_.pop_front();
      leave();
      throw std::runtime_error(message);
    }
    std::vector<std::string> answer;
    auto& answers = dialog_answers_[kind];
    if (answers.empty()) {
      ADD_FAILURE() << kind << " shown without a scripted answer";
    } else {
      answer = answers.front();
      answers.pop_front();
    }
    leave();
    return answer;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool active_window_ = true;
  bool holding_ = false;
  bool clipboard_available_ = true;
  int open_dialogs_ = 0;
  std::map<std::string, std::deque<std::vector<std::string>>> dialog_answers_;
  std::deque<std::string> dialog_failures_;
  std::deque<bool> confirm_answers_;
  std::vector<Call> calls_;
};

}  // namespace kalvoro::testing
