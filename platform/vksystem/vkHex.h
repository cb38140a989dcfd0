#pragma once

#include <cstddef>
#include <string>

namespace vk {

// The value of one hexadecimal digit (0-9, A-F, a-f), or -1 for any other character.
int HexDigitValue(char c);

// Appends the two hexadecimal digits of one byte, high digit first.
void AppendHexByte(std::string& out, unsigned char byte, bool upperCase = false);

// Two hexadecimal digits per byte, high digit first, no prefix or separator; the
// empty text for no bytes.
std::string ToHexString(const char* data, std::size_t size, bool upperCase = false);

// Decodes up to `count` bytes from `text`, two digits per byte, the first digit of
// a pair giving the high four bits, either case. Stops before the first pair that
// holds a character other than a hexadecimal digit and writes nothing for it.
// `text` must hold 2 * count characters and `out` room for count bytes. Returns the
// number of bytes written; bytes of `out` after them are left as they were.
std::size_t DecodeHexPairs(const char* text, std::size_t count, char* out);

}  // namespace vk
