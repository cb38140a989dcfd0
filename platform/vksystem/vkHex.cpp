/*
 * Converts bytes to hexadecimal text and back, one byte or digit pair at a time, using only
 * arithmetic and a digit table, so no locale plays a part.
 */
#include "vksystem/vkHex.h"

namespace vk {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string& out, unsigned char byte, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

std::string ToHexString(const char* data, std::size_t size, bool upperCase) {
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) AppendHexByte(text, static_cast<unsigned char>(data[i]), upperCase);
  return text;
}

std::size_t DecodeHexPairs(const char* text, std::size_t count, char* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    // Both digits are tested before anything is stored: "3fzz" with count 2 writes 63 (3 << 4 |
    // 15) and returns 1.
    if (high < 0 || low < 0) return i;
    out[i] = static_cast<char>((high << 4) | low);
  }
  return count;
}

}  // namespace vk
