#pragma once

// Internal to vkjson: the pieces of JSON writing that Json2Variant and Json2Qt share,
// so that both write reals and texts byte for byte alike.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

#include "vkjson/detail/RapidJson.h"
#include "vkjson/detail/Utf8.h"

namespace vk {
namespace json {
namespace detail {

// A real in its shortest form that reads back to the same double. A form without "."
// or exponent gets ".0", otherwise it would read back as an integer. JSON has no NaN
// or infinity: those become null.
template <class Writer>
bool WriteReal(Writer& writer, double value) {
  if (!std::isfinite(value)) return writer.Null();
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer - 2, value);
  if (result.ec != std::errc()) return false;
  char* end = result.ptr;
  bool plain = true;
  for (const char* p = buffer; p != end; ++p) {
    if (*p == '.' || *p == 'e') {
      plain = false;
      break;
    }
  }
  if (plain) {
    *end++ = '.';
    *end++ = '0';
  }
  return writer.RawValue(buffer, static_cast<size_t>(end - buffer), rapidjson::kNumberType);
}

// rapidjson measures texts in 32 bits; a longer one cannot be written whole.
inline bool FitsSizeType(size_t length) {
  return length <= std::numeric_limits<rapidjson::SizeType>::max();
}

// Invalid UTF-8 makes writing fail instead of producing text no reader accepts;
// the check is the reader's own, so what passes here reads back.
template <class Writer>
bool WriteText(Writer& writer, const char* text, size_t length) {
  return FitsSizeType(length) && IsUtf8(text, length) && writer.String(text, static_cast<rapidjson::SizeType>(length));
}

template <class Writer>
bool WriteKey(Writer& writer, const char* text, size_t length) {
  return FitsSizeType(length) && IsUtf8(text, length) && writer.Key(text, static_cast<rapidjson::SizeType>(length));
}

}  // namespace detail
}  // namespace json
}  // namespace vk
