/*
 * Makes random identifiers as lower-case hex text and checks the form of such text. Both makers
 * fill a byte buffer through fill_random, then write each byte as two digits, high half first. A
 * failing system source surfaces as std::system_error, so no id is made from a partly filled
 * buffer.
 */
#include "platform/random_id.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

namespace kalvoro {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Ids and keys appear in URLs and guard the service: straight from the system's secure source,
// never from a predictable generator.
void fill_random(std::uint8_t* bytes, std::size_t count) {
#ifdef _WIN32
  if (::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom");
  }
#else
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until count is 0.
  while (count > 0) {
    const ssize_t got = ::getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
#endif
}

}  // namespace

std::string random_uuid4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // Only the high bits are replaced: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0F]);
  }
  return text;
}

std::string random_hex_key(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  fill_random(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * byte_count);
  for (std::uint8_t byte : bytes) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0x0F]);
  }
  return text;
}

// The version and variant digits are not examined, and upper-case hex is refused.
bool is_uuid4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kalvoro
