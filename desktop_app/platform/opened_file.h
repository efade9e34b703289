#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvoro {

// A regular file opened read-only for one reply body and read piece by piece into a buffer of
// its own; closed when the last owner lets it go. One reader at a time.
class OpenedFile {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;    // file descriptor
#endif
  OpenedFile(Native native, std::uint64_t size, std::int64_t modified_ns)
      : native_(native), size_(size), modified_ns_(modified_ns) {}
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // The length in bytes and the modification time (nanoseconds since the epoch) when opened.
  std::uint64_t size() const { return size_; }
  std::int64_t modified_ns() const { return modified_ns_; }
  Native native() const { return native_; }
  // Up to max_bytes read at offset (empty at the end of the file), or nothing when the read
  // fails; the view lasts until the next read.
  std::optional<std::string_view> read_at(std::uint64_t offset, std::size_t max_bytes);

 private:
  Native native_;
  std::uint64_t size_;
  std::int64_t modified_ns_;
  std::vector<char> buffer_;
};

// Opens path as a regular file, following links unless refuse_link (then a link as the last
// component is refused), without blocking on a FIFO. Gives nullptr and sets error when it
// cannot: the system's reason, is_a_directory for a folder, invalid_argument for any other
// entry that is not a regular file (a device, a FIFO, a socket).
std::shared_ptr<OpenedFile> open_regular_file(const std::filesystem::path& path, bool refuse_link,
                                              std::error_code& error);

}  // namespace kalvoro
