#pragma once

#include <cstddef>

#include "torvane/cipher/CipherNamespace.h"

namespace zq::proxy {
inline namespace ZQ_CIPHER_NS {

// The value of one hexadecimal digit (0-9, A-F, a-f), or -1 for any other character.
int HexDigitValue(char c);

// Decodes up to `count` bytes from `text`, two digits per byte, the first digit of
// a pair giving the high four bits, either case. Stops before the first pair that
// holds a character other than a hexadecimal digit and writes nothing for it.
// `text` must hold 2 * count characters and `out` room for count bytes. Returns the
// number of bytes written; bytes of `out` after them are left as they were.
std::size_t DecodeHexPairs(const char* text, std::size_t count, char* out);

}  // namespace ZQ_CIPHER_NS
}  // namespace zq::proxy
