#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kalvoro::fuzz {

// The fuzzer's bytes as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// text cut at its first line break: {the first line, the rest}; without one, {nothing, text}.
inline std::pair<std::optional<std::string_view>, std::string_view> split_first_line(
    std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {std::nullopt, text};
  return {text.substr(0, end), text.substr(end + 1)};
}

// The whole number that text starts with (digits only, saturating), or fallback without digits.
inline std::uint64_t leading_number(std::string_view text, std::uint64_t fallback) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return fallback;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const unsigned digit = static_cast<unsigned>(c - '0');
    value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// Bytes shown on one line: printable ASCII as it is, the rest as \xNN.
inline std::string shown(std::string_view bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text;
}

// A property that does not hold: libFuzzer reports the abort as a crash and keeps the input.
[[noreturn]] inline void property_broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "PROPERTY BROKEN: %.*s\n  %s\n", static_cast<int>(what.size()),
               what.data(), shown(detail).c_str());
  std::abort();
}

// A folder of this process's own for the files a target writes (in memory where the system has
// /dev/shm, since every run writes and flushes them), removed when the run ends.
inline const std::filesystem::path& scratch_folder() {
  struct Folder {
    Folder() {
      const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
      std::string name = (base / "kalvoro-fuzz-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) std::abort();
      path = name;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Folder folder;
  return folder.path;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
}

}  // namespace kalvoro::fuzz
