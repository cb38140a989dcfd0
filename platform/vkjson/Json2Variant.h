#pragma once

#include <cstddef>
#include <string>

#include "vksystem/vkVariant.h"

namespace vk {
namespace json {

// JSON text to variants and back.
//
// Reading (standard JSON only: no comments, trailing commas, NaN or Infinity): an
// integer that fits in a signed 64-bit number becomes an Integer; any number with a
// fraction or an exponent becomes a Real ("1" and "1.0" differ); an integer outside
// the signed 64-bit range (an unsigned counter above INT64_MAX included) becomes a
// Real (the nearest double), so large counters keep their magnitude but not their
// last digits. A number too small for a double reads as zero; one too large is
// refused, as is any number written with a positive exponent that puts it past that
// range however its digits read ("0e400"). Objects become maps
// (the last of duplicate keys wins), arrays lists; "\u0000" gives a NUL inside the
// text. Invalid JSON, invalid UTF-8 (a lone surrogate escape such as "\udc00"
// included: it has no UTF-8 form), a byte-order mark and trailing garbage are
// refused. Nesting is limited to kMaxDepth arrays and objects so that hostile input
// cannot exhaust the stack, neither here nor when the value is later copied, compared
// or destroyed.
//
// Writing: compact JSON (no blanks) with keys in map order (byte order), reals in
// their shortest round-trip form (always with a "." or exponent, so they read back
// as reals), texts escaped as JSON requires ("/" is not escaped). Vector2/3/4 and
// StringList values are written as arrays. The same map always gives the same
// bytes. NaN and infinities, which JSON cannot hold, are written as null. Writing
// fails for a text that is not valid UTF-8 and for nesting deeper than kMaxDepth
// (a vector or string list counts as one level), so whatever is written reads back.
//
// Every function is thread safe (no shared state). On failure the output is empty
// (an empty map, list or text; a null variant).
class Json2Variant {
 public:
  static constexpr int kMaxDepth = 512;

  // True when the text is a JSON object (map form) or array (list form).
  static bool Convert(const std::string& text, vkVariant::vkVariantMapImpl& out);
  static bool Convert(const char* text, size_t length, vkVariant::vkVariantMapImpl& out);
  static bool Convert(const std::string& text, vkVariant::vkVariantListImpl& out);
  // Any JSON value.
  static bool Convert(const std::string& text, vkVariant& out);

  // Writes JSON text; `indented` adds line breaks and indentation for people to read.
  static bool Convert(const vkVariant::vkVariantMapImpl& map, std::string& out, bool indented = false);
  static bool Convert(const vkVariant::vkVariantListImpl& list, std::string& out, bool indented = false);
  static bool Convert(const vkVariant& value, std::string& out, bool indented = false);
};

}  // namespace json
}  // namespace vk
