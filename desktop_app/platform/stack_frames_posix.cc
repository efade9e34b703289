#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>

#include "platform/stack_frames.h"

namespace kalvoro {
namespace {

// One symbolizer for the whole process. Boost's own per-thread one would read the debug
// information again, and keep it, in every request and conversion thread that logs a trace.
backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return result;
}

}  // namespace

void describe_frame(const void* address, std::vector<FrameInfo>& frames) {
  // A frame's address is where its call returns to; the call itself lies just before it.
  const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
  auto ignore_error = [](void*, const char*, int) {};
  const std::size_t first = frames.size();
  backtrace_pcinfo(
      symbolizer(), pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        if (file == nullptr && function == nullptr) return 0;
        static_cast<std::vector<FrameInfo>*>(data)->push_back(
            {function != nullptr ? demangle(function) : "??", file != nullptr ? file : "", line});
        return 0;
      },
      ignore_error, &frames);
  // The symbol table names the outermost function in full, where the line tables of an
  // optimised build may carry only its short name.
  std::string symbol;
  backtrace_syminfo(
      symbolizer(), pc,
      [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
        if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
      },
      ignore_error, &symbol);
  if (frames.size() > first) {
    if (!symbol.empty()) frames.back().function = symbol;
    return;
  }
  frames.push_back(unplaced_frame(symbol, address));
}

}  // namespace kalvoro
