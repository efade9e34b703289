#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/local_time.h"
#include "platform/private_files.h"
#include "platform/stack_frames.h"
#include "platform/utf8.h"

namespace kalvoro {
namespace {

#ifdef _WIN32
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

// Text with every "\n" turned into the platform's line ending, closed by one.
void append_lines(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += LINE_END;
    } else {
      out.push_back(c);
    }
  }
  out += LINE_END;
}

// The caller's stack, outermost call first, without the logger's own frames.
std::string trace_text(const boost::stacktrace::stacktrace& stack, const Failure& failure) {
  std::vector<FrameInfo> frames;
  for (const auto& frame : stack.as_vector()) describe_frame(frame.address(), frames);
  std::size_t first_caller = 0;
  while (first_caller < frames.size() &&
         (frames[first_caller].function.find("boost::stacktrace::") != std::string::npos ||
          frames[first_caller].function.find("kalvoro::Logger::") != std::string::npos)) {
    ++first_caller;
  }
  std::string text = "Traceback (most recent call last):\n";
  for (std::size_t i = frames.size(); i-- > first_caller;) {
    const FrameInfo& frame = frames[i];
    if (frame.file.empty()) {
      text += "  In " + frame.function + "\n";
    } else {
      text += "  File \"" + frame.file + "\", line " + std::to_string(frame.line) + ", in " +
              frame.function + "\n";
    }
  }
  // The description often quotes a path or a child's words.
  text += failure.kind + ": " + log_value(failure.description);
  return text;
}

// A text longer than room keeps its start and, where the reason for a failure usually stands,
// its end.
std::string fit_entry_text(std::string text, std::size_t room) {
  if (text.size() <= room) return text;
  // room must be greater than HEAD_BYTES + NOTE_ROOM (4160), or the unsigned subtraction for the
  // tail wraps around.
  constexpr std::size_t HEAD_BYTES = 4096;
  // Covers the note with its digits, and the up to 3 bytes by which the head may pass HEAD_BYTES
  // to finish a UTF-8 character.
  constexpr std::size_t NOTE_ROOM = 64;
  // UTF-8 continuation bytes have the form 10xxxxxx. Moving forward past them keeps a cut from
  // splitting a character.
  auto on_character_start = [&text](std::size_t at) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  // For 50000 ASCII bytes and a room of 10000, the head ends at 4096, the tail starts at 50000 -
  // 5840 = 44160, and the note reports 40064 bytes left out.
  const std::size_t head_end = on_character_start(HEAD_BYTES);
  const std::size_t tail_start =
      on_character_start(text.size() - (room - HEAD_BYTES - NOTE_ROOM));
  const std::string note =
      "\n[... " + std::to_string(tail_start - head_end) + " bytes left out ...]\n";
  return text.substr(0, head_end) + note + text.substr(tail_start);
}

// The one process-wide log. Before setup_logging runs, WARNING and above reach standard error.
class LogSink {
 public:
  static LogSink& instance() {
    static LogSink* sink = new LogSink();  // never destroyed: threads may log during exit
    return *sink;
  }

  bool enabled(LogLevel level) const {
    // Relaxed order is enough because no other data depends on this value; the file is read under
    // the mutex.
    return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
  }

  void setup(bool is_debug, const std::filesystem::path& log_file) {
    std::lock_guard<std::mutex> lock(mutex_);
    threshold_.store(static_cast<int>(is_debug ? LogLevel::Debug : LogLevel::Info));
    close_file();
    path_ = log_file;
    file_ = open_private_file_for_append(path_);
    if (file_ == nullptr) {
      std::string why = std::generic_category().message(errno) + ": '" + path_.string() + "'";
      std::fprintf(stderr, "CRITICAL: Could not create log file handler: %s\n", why.c_str());
      std::fflush(stderr);
    }
  }

  void write(LogLevel level, const std::string& name, std::string_view message,
             const std::string* trace) {
    std::string stamp = log_timestamp(std::chrono::system_clock::now());
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
      std::string entry = stamp + " - " + name + " - " + level_name(level) + " - ";
      std::string text(message);
      if (trace != nullptr) (text += '\n') += *trace;
      // The whole entry fits: its first line's fields and every line end count too.
      const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      // A text holding two newlines counts as three lines, so 6 bytes with the two-byte line end
      // and 3 with the other.
      const std::size_t overhead = entry.size() + lines * std::char_traits<char>::length(LINE_END);
      // Capping the overhead at half the limit leaves the text at least the other half, however
      // long the logger's name is, and keeps the subtraction from wrapping.
      append_lines(entry, fit_entry_text(std::move(text), LOG_ENTRY_MAX_BYTES - std::min(overhead, LOG_ENTRY_MAX_BYTES / 2)));
      // Reaching the limit exactly also rotates.
      if (current_size() + entry.size() >= LOG_MAX_BYTES) rotate();
      // Rotation may fail to reopen the file; the entry then falls through to standard error
      // instead of being lost.
      if (file_ != nullptr) {
        std::fwrite(entry.data(), 1, entry.size(), file_);
        std::fflush(file_);
        return;
      }
    }
    // Built again from message, since the file branch may have moved its own copy away.
    std::string text(message);
    if (trace != nullptr) (text += '\n') += *trace;
    std::string entry = std::string(level_name(level)) + ":" + name + ":";
    // The one byte held back is for the closing newline.
    entry += fit_entry_text(std::move(text), LOG_ENTRY_MAX_BYTES - entry.size() - 1) + "\n";
    std::fwrite(entry.data(), 1, entry.size(), stderr);
    std::fflush(stderr);
  }

 private:
  LogSink() = default;

  // Asked of the file each time, so another process appending to the same log is counted.
  std::uintmax_t current_size() {  // EXCLUSIVE_LOCKS_REQUIRED(mutex_)
    // An unknown size counts as 0, so a failed seek does not set off a rotation.
    if (std::fseek(file_, 0, SEEK_END) != 0) return 0;
    long position = std::ftell(file_);
    return position < 0 ? 0 : static_cast<std::uintmax_t>(position);
  }

  void rotate() {  // EXCLUSIVE_LOCKS_REQUIRED(mutex_)
    close_file();
    std::error_code ignored;
    auto backup = [this](int n) {
      return std::filesystem::path(path_.string() + "." + std::to_string(n));
    };
    std::filesystem::remove(backup(LOG_BACKUP_COUNT), ignored);
    for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
      if (std::filesystem::exists(backup(n), ignored)) {
        std::filesystem::rename(backup(n), backup(n + 1), ignored);
      }
    }
    std::filesystem::rename(path_, backup(1), ignored);
    file_ = open_private_file_for_append(path_);
    if (file_ == nullptr) {
      std::fprintf(stderr, "CRITICAL: Could not reopen log file after rotation: %s: '%s'\n",
                   std::generic_category().message(errno).c_str(), path_.string().c_str());
    }
  }

  void close_file() {  // EXCLUSIVE_LOCKS_REQUIRED(mutex_)
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  std::atomic<int> threshold_{static_cast<int>(LogLevel::Warning)};
  std::mutex mutex_;
  std::filesystem::path path_;  // GUARDED_BY(mutex_)
  std::FILE* file_ = nullptr;   // GUARDED_BY(mutex_); null: entries go to standard error
};

}  // namespace

void Logger::log(LogLevel level, std::string_view message, const Failure* failure) const {
  LogSink& sink = LogSink::instance();
  if (!sink.enabled(level)) return;
  if (failure == nullptr) {
    sink.write(level, name_, message, nullptr);
    return;
  }
  // Built before the sink takes its mutex, so looking up frames does not hold up other threads'
  // entries. The stack is captured inside the logger, which is why trace_text has frames to strip.
  std::string trace = trace_text(boost::stacktrace::stacktrace(), *failure);
  sink.write(level, name_, message, &trace);
}

std::string log_value(std::string_view value) { return escape_control_characters(value); }

std::string log_lines(std::string_view text) {
  std::string lines = to_lf_line_ends(text);
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  std::string indented;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (!indented.empty()) indented += '\n';
    indented += "  ";
    indented += escape_control_characters(std::string_view(lines).substr(start, end - start));
    start = end + 1;
  }
  return indented;
}

// Created on first use, so it can be called before main.
const Logger& root_logger() {
  static const Logger logger("root");
  return logger;
}

const Logger& app_logger() {
  static const Logger logger("app");
  return logger;
}

void setup_logging(bool is_debug, const std::filesystem::path& log_file) {
  LogSink::instance().setup(is_debug, log_file);
  // Logged after setup, since the initial Warning threshold would drop an Info entry.
  root_logger().info("--- Application Starting ---");
}

}  // namespace kalvoro
