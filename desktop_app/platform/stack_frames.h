#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kalvoro {

// One call on a logged stack; file is empty (and line 0) when the symbols do not place it.
struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
};

// Appends the calls at address (a frame's return address), innermost first: inlined functions
// count as calls of their own. An address the debug information does not place gives one entry
// named "<symbol or ??> at <address>".
void describe_frame(const void* address, std::vector<FrameInfo>& frames);

inline FrameInfo unplaced_frame(const std::string& symbol, const void* address) {
  char where[32];
  std::snprintf(where, sizeof where, " at %p", address);
  return {(symbol.empty() ? std::string("??") : symbol) + where, "", 0};
}

}  // namespace kalvoro
