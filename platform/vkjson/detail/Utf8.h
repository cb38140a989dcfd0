#pragma once

// Internal to vkjson: the one UTF-8 check of the reader and the writers.

#include <cstddef>

namespace vk {
namespace json {
namespace detail {

// True when the bytes are well-formed UTF-8: no overlong form, no surrogate
// (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut at the end and no
// continuation byte without its lead. NUL bytes are characters like any other.
bool IsUtf8(const char* text, size_t length);

}  // namespace detail
}  // namespace json
}  // namespace vk
