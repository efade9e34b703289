// The settings file's reader and both JSON writers. Input: the file's bytes.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/json_forms.h"
#include "platform/utf8.h"

namespace kalvoro::fuzz {
namespace {

using ordered_json = nlohmann::ordered_json;

// Arrays and objects nested in value, itself counted.
int nesting_of(const ordered_json& value) {
  // A scalar counts 0 and an empty array 1, so {"a":[1]} counts 2.
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const ordered_json& member : value) deepest = std::max(deepest, nesting_of(member));
  return deepest + 1;
}

// Sends a writer's text through the same reader as the input, so the text must also keep that
// reader's rules. ordered_json compares objects member by member in order, so a changed member
// order fails too.
void expect_written_back(const std::string& text, const ordered_json& value,
                         std::string_view form, std::string_view input) {
  const std::filesystem::path written = scratch_folder() / "written.json";
  write_bytes(written, text);
  const JsonFileRead read = read_json_object_file(written);
  if (read.status != JsonFileRead::Status::Object || read.value != value) {
    property_broken(std::string(form) + " does not read back as the object: " + text,
                    input);
  }
}

void check_settings_file(std::string_view input) {
  const std::filesystem::path file = scratch_folder() / "window_config.json";
  write_bytes(file, input);
  const JsonFileRead read = read_json_object_file(file);
  // The file was written just above, so Missing is wrong whatever the bytes, even for none.
  if (read.status == JsonFileRead::Status::Missing) {
    property_broken("a file read as missing", input);
  }

  // The parser's own verdict, apart from the reader's rules (it would stop at a zero byte).
  const bool has_mark = input.starts_with("\xEF\xBB\xBF");
  const bool has_zero_byte = input.find('\0') != std::string_view::npos;
  // With exceptions off, broken text gives a discarded value, whose is_object() is false. The
  // parser skips a leading byte-order mark, which is why has_mark is tested apart.
  const ordered_json parsed = ordered_json::parse(input, nullptr, /*allow_exceptions=*/false);
  const bool strict_utf8 = !find_invalid_utf8(input);

  if (read.status == JsonFileRead::Status::Unusable) {
    if (!has_mark && !has_zero_byte && strict_utf8 && parsed.is_object()) {
      property_broken("an object file read as unusable", input);
    }
    return;
  }
  if (has_mark || has_zero_byte || !strict_utf8) {
    property_broken("a byte-order mark, a zero byte or bad UTF-8 read", input);
  }
  // What is read: the parsed object less the members that nest too deep, which are named.
  ordered_json expected = parsed;
  std::vector<std::string> too_deep;
  for (const auto& [key, member] : parsed.items()) {
    // The 1 is the enclosing object: were the limit 3, [[1]] would stay (2 + 1) and [[[1]]] would
    // go (3 + 1).
    if (nesting_of(member) + 1 > JSON_MAX_DEPTH) too_deep.push_back(key);
  }
  // Erasing waits until the loop above is over, as it moves the later members and would invalidate
  // the iterator.
  for (const std::string& key : too_deep) expected.erase(key);
  if (read.dropped != too_deep) property_broken("other members named as too deep", input);
  if (nesting_of(read.value) > JSON_MAX_DEPTH) {
    property_broken("an object nested deeper than allowed read", input);
  }
  if (read.value != expected) property_broken("the object read is not the parsed one", input);

  const std::string settings_text = settings_file_text(read.value);
  // The bytes are taken as unsigned because, where char is signed, those from 0x80 up are negative
  // and would pass the test.
  for (unsigned char c : settings_text) {
    if (c >= 0x80) property_broken("the settings text is not ASCII: " + settings_text, input);
  }
  // Both calls write the same scratch file; each reads it back before the next replaces it.
  expect_written_back(settings_text, read.value, "the settings text", input);
  expect_written_back(history_file_text(read.value), read.value, "the history text", input);
}

}  // namespace
}  // namespace kalvoro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvoro::fuzz::check_settings_file(kalvoro::fuzz::input_text(data, size));
  return 0;
}
