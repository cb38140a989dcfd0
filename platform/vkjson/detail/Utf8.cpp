#include "vkjson/detail/Utf8.h"

#include <cstdint>
#include <cstring>

namespace vk {
namespace json {
namespace detail {

bool IsUtf8(const char* text, size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  while (p != end) {
    // Documents are mostly ASCII: pass eight such bytes at a time.
    if (end - p >= 8) {
      uint64_t block;
      std::memcpy(&block, p, sizeof block);
      if (!(block & 0x8080808080808080ULL)) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The range of the second byte depends on the lead (overlongs, surrogates and
    // the end of the code space are ruled out there); later ones are 80..BF.
    size_t size;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;  // a stray continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (static_cast<size_t>(end - p) < size) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < size; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += size;
  }
  return true;
}

}  // namespace detail
}  // namespace json
}  // namespace vk
