#include "conversion/gif_codes.h"

namespace kalvoro {
namespace {

constexpr int MAX_ENTRIES = 4096;
constexpr int MAX_WIDTH = 12;

// The state a decoder keeps between codes: the width of the next code, which grows with its
// table, and the next entry it will add.
class CodeTable {
 public:
  explicit CodeTable(int min_code_size) : min_code_size_(min_code_size) { reset(); }

  int width() const { return width_; }
  int clear_code() const { return 1 << min_code_size_; }
  int end_code() const { return clear_code() + 1; }
  int next_entry() const { return next_entry_; }
  bool has_previous() const { return has_previous_; }

  // Moves past a code just read or written at width().
  void passed(int code) {
    if (code == clear_code()) {
      reset();
      return;
    }
    // Every code but the first after a clear adds an entry, until the table holds 4096.
    if (has_previous_ && next_entry_ < MAX_ENTRIES) {
      ++next_entry_;
      if (next_entry_ == (1 << width_) && width_ < MAX_WIDTH) ++width_;
    }
    has_previous_ = true;
  }

 private:
  void reset() {
    width_ = min_code_size_ + 1;
    next_entry_ = clear_code() + 2;
    has_previous_ = false;
  }

  int min_code_size_;
  int width_ = 0;
  int next_entry_ = 0;
  bool has_previous_ = false;
};

// Calls visit(code) with each code of the sub-blocks, read at the table's widths, until visit
// returns false, the end code has been visited or the data ends.
template <typename Visit>
void for_each_code(std::string_view sub_blocks, CodeTable& table, Visit visit) {
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t at = 0;
  while (at < sub_blocks.size()) {
    const std::size_t size = static_cast<unsigned char>(sub_blocks[at]);
    if (size == 0 || at + 1 + size > sub_blocks.size()) return;
    for (std::size_t i = at + 1; i <= at + size; ++i) {
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(sub_blocks[i])) << bit_count;
      bit_count += 8;
      while (bit_count >= table.width()) {
        const int code = static_cast<int>(bits & ((1u << table.width()) - 1));
        bits >>= table.width();
        bit_count -= table.width();
        if (!visit(code) || code == table.end_code()) return;
        table.passed(code);
      }
    }
    at += 1 + size;
  }
}

// Packs codes into sub-blocks at the widths a decoder expects.
class CodeWriter {
 public:
  explicit CodeWriter(int min_code_size) : table_(min_code_size) {}

  void put(int code) {
    bits_ |= static_cast<std::uint32_t>(code) << bit_count_;
    bit_count_ += table_.width();
    while (bit_count_ >= 8) {
      block_ += static_cast<char>(bits_ & 0xFF);
      bits_ >>= 8;
      bit_count_ -= 8;
      if (block_.size() == MAX_BLOCK) end_block();
    }
    table_.passed(code);
  }

  std::string finish() {
    if (bit_count_ > 0) block_ += static_cast<char>(bits_ & 0xFF);
    if (!block_.empty()) end_block();
    data_ += '\0';
    return std::move(data_);
  }

 private:
  static constexpr std::size_t MAX_BLOCK = 255;

  void end_block() {
    data_ += static_cast<char>(block_.size());
    data_ += block_;
    block_.clear();
  }

  CodeTable table_;
  std::uint32_t bits_ = 0;
  int bit_count_ = 0;
  std::string block_;
  std::string data_;
};

bool usable_code_size(int min_code_size) { return min_code_size >= 2 && min_code_size <= 8; }

}  // namespace

GifCodesCheck check_gif_codes(int min_code_size, std::string_view sub_blocks,
                              std::uint64_t pixels) {
  GifCodesCheck result;
  if (!usable_code_size(min_code_size)) {
    result.problem = "its code size is not one a GIF can have";
    return result;
  }
  CodeTable table(min_code_size);
  // The length of each entry's string: a literal is one pixel, each entry one more than the
  // entry it extends.
  std::array<std::uint16_t, MAX_ENTRIES> length{};
  length.fill(1);
  int previous = -1;
  std::uint64_t decoded = 0;
  for_each_code(sub_blocks, table, [&](int code) {
    if (code == table.clear_code()) {
      previous = -1;
      return true;
    }
    if (code == table.end_code()) return true;
    std::uint64_t produced = 0;
    if (code < table.clear_code()) {
      produced = 1;
      result.indices.set(static_cast<std::size_t>(code));
    } else if (code < table.next_entry()) {
      produced = length[static_cast<std::size_t>(code)];
    } else if (code == table.next_entry() && previous >= 0) {
      produced = length[static_cast<std::size_t>(previous)] + 1u;
    } else {
      result.problem = "its codes are broken";
      return false;
    }
    if (previous >= 0 && table.next_entry() < MAX_ENTRIES) {
      length[static_cast<std::size_t>(table.next_entry())] =
          static_cast<std::uint16_t>(length[static_cast<std::size_t>(previous)] + 1);
    }
    previous = code;
    decoded += produced;
    if (decoded > pixels) {
      result.problem = "its codes give more pixels than it has";
      return false;
    }
    return true;
  });
  if (result.problem.empty() && decoded < pixels) {
    result.problem = "its codes give fewer pixels than it has";
  }
  return result;
}

std::optional<std::string> relabel_gif_codes(int min_code_size, std::string_view sub_blocks,
                                             const std::array<int, 256>& index_map) {
  if (!usable_code_size(min_code_size)) return std::nullopt;
  CodeTable table(min_code_size);
  CodeWriter writer(min_code_size);
  bool fits = true;
  for_each_code(sub_blocks, table, [&](int code) {
    if (code < table.clear_code()) {
      code = index_map[static_cast<std::size_t>(code)];
      if (code < 0 || code >= table.clear_code()) {
        fits = false;
        return false;
      }
    }
    writer.put(code);
    return true;
  });
  if (!fits) return std::nullopt;
  return writer.finish();
}

}  // namespace kalvoro
