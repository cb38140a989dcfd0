/*
 * Hexadecimal decoding in which the -1 of the digit test is what ends the pair loop early.
 */
#include "torvane/cipher/HexText.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t DecodeHexPairs(const char* text, std::size_t count, char* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexDigitValue(text[2 * i]);
    const int low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return i;
    // "a7" gives 10 and 7: 10 << 4 is 160, and 7 in the low bits makes 167.
    out[i] = static_cast<char>((high << 4) | low);
  }
  return count;
}

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
