#include "vkjson/detail/VariantBuilder.h"

#include <charconv>
#include <cstdint>

namespace vk {
namespace json {
namespace detail {

namespace {

// The decimal exponent of the first significant digit of a JSON number, roughly
// (clamped); only its sign is used, to tell overflow from underflow.
long LeadingExponent(const char* begin, const char* end) {
  const char* p = begin;
  if (p != end && *p == '-') ++p;
  long position = 0;  // digits before the point, minus leading zeros
  bool significant = false;
  bool fraction = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      fraction = true;
    } else if (!significant && *p == '0') {
      if (fraction) --position;
    } else {
      significant = true;
      if (!fraction && position < 100000) ++position;
      if (fraction) break;
    }
  }
  while (p != end && *p != 'e' && *p != 'E') ++p;
  long exponent = 0;
  if (p != end) {
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p != end && exponent < 100000; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  return position - 1 + exponent;
}

}  // namespace

bool NumberFromText(const char* text, size_t length, vkVariant& out) {
  const char* end = text + length;
  bool integer = true;
  for (const char* p = text; p != end; ++p) {
    if (*p == '.' || *p == 'e' || *p == 'E') {
      integer = false;
      break;
    }
  }
  if (integer) {
    int64_t value = 0;
    auto result = std::from_chars(text, end, value);
    if (result.ec == std::errc() && result.ptr == end) {
      out = vkVariant(static_cast<long long>(value));
      return true;
    }
  }
  double value = 0;
  auto result = std::from_chars(text, end, value);
  if (result.ptr != end) return false;
  if (result.ec == std::errc::result_out_of_range) {
    if (LeadingExponent(text, end) >= 0) return false;
    value = *text == '-' ? -0.0 : 0.0;
  } else if (result.ec != std::errc()) {
    return false;
  }
  out = vkVariant(value);
  return true;
}


}  // namespace detail
}  // namespace json
}  // namespace vk
