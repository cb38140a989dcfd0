#pragma once

#include <cstddef>
#include <string>

#include "vksystem/vkVariant.h"

namespace vk {
namespace json {

// JSON text to variants and back.
//
// Reading: an integer that fits in a signed 64-bit number becomes an Integer; any
// number with a fraction or an exponent becomes a Real ("1" and "1.0" differ); an
// integer outside the signed 64-bit range becomes a Real (the nearest double), so
// large counters keep their magnitude but not their last digits. Objects become
// maps (the last of duplicate keys wins), arrays lists. Invalid JSON, invalid
// UTF-8 and trailing garbage are refused. Nesting is limited (kMaxDepth) so that
// hostile input cannot exhaust the stack.
//
// Writing: compact JSON (no blanks) with keys in map order (byte order), reals in
// their shortest round-trip form (always with a "." or exponent, so they read back
// as reals), texts escaped as JSON requires. The same map always gives the same
// bytes. NaN and infinities, which JSON cannot hold, are written as null.
//
// Every function is thread safe (no shared state). On failure the output is empty.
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
