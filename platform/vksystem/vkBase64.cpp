/*
 * Converts between bytes and text in groups: three bytes are packed into a 24-bit number and cut
 * into four 6-bit alphabet indexes, and decoding reverses this. The order of kAlphabet and the
 * ranges in decodeChar must agree.
 */
#include "vksystem/vkBase64.h"

#include <cstdint>

namespace vk {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps a byte above 127 from being sign-extended over its neighbours
    // where char is signed.
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest) {
    // One or two bytes are left. For "A" (0x41), n is 0x410000, both indexes are 16, and the text
    // is "QQ==".
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

bool base64Decode(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // An "=" anywhere else falls through to decodeChar, which rejects it with -1.
      if (c == '=' && lastGroup && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding) return false;  // data after padding
      values[k] = decodeChar(c);
      if (values[k] < 0) return false;
    }
    const uint32_t n = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                       (uint32_t(values[2]) << 6) | uint32_t(values[3]);
    bytes += char((n >> 16) & 0xff);
    // Each "=" drops one byte: "QQ==" has padding 2 and yields only 0x41.
    if (padding < 2) bytes += char((n >> 8) & 0xff);
    if (padding < 1) bytes += char(n & 0xff);
  }
  out.swap(bytes);
  return true;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  base64Decode(text, out);
  return out;
}

}  // namespace vk
