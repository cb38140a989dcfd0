#pragma once

// Internal to vkjson: one whole JSON text read under the reading rules of
// Json2Variant, into any rapidjson handler (the variant builder, the compact
// re-writer), so that every whole-text reader accepts and refuses alike.

#include <cstddef>
#include <string>

#include "vkjson/detail/JsonWriting.h"
#include "vkjson/detail/RapidJson.h"
#include "vkjson/detail/Utf8.h"
#include "vkjson/detail/VariantBuilder.h"

namespace vk {
namespace json {
namespace detail {

// Parsing in place on a copy is faster while the copy stays in the caches; for a
// large body it is not, and the copy would add the body's size to the peak memory.
constexpr size_t kLargestCopiedText = size_t(1) << 20;

template <unsigned Flags, class Stream, class Handler>
bool ParseStream(Stream& stream, size_t length, Handler& handler) {
  rapidjson::Reader reader;
  if (reader.Parse<Flags>(stream, handler).IsError()) return false;
  // The stream reads a NUL byte as its end, so "{}\0junk" parses: require that the
  // whole text was consumed.
  return stream.Tell() == length;
}

// True when the text is one JSON value and the handler took every part of it.
template <class Handler>
bool ReadWhole(const char* text, size_t length, Handler& handler) {
  if (!text || !FitsSizeType(length) || !IsUtf8(text, length)) return false;
  if (length > kLargestCopiedText) {
    rapidjson::MemoryStream stream(text, length);
    return ParseStream<kReadFlags>(stream, length, handler);
  }
  std::string copy(text, length);
  rapidjson::InsituStringStream stream(&copy[0]);
  return ParseStream<kReadFlags | rapidjson::kParseInsituFlag>(stream, length, handler);
}

}  // namespace detail
}  // namespace json
}  // namespace vk
