#pragma once

// Internal to vkjson: the rapidjson handler that builds variants, shared by the
// whole-text reader and the row reader.

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vkjson/Json2Variant.h"
#include "vkjson/detail/RapidJson.h"

namespace vk {
namespace json {
namespace detail {

using MapImpl = vkVariant::vkVariantMapImpl;
using ListImpl = vkVariant::vkVariantListImpl;

// Standard JSON only: NaN and Infinity literals, comments and trailing commas are
// refused because the peers (CouchDB, our own stored texts) never produce them.
// rapidjson checks the grammar of numbers but hands over their text: its own
// full-precision conversion (kParseFullPrecisionFlag) in 1.1 reads "0e300" as
// -2.2e-75, so numbers are converted here with std::from_chars, which rounds
// exactly and ignores the process locale. The text is checked for UTF-8 once, as a
// whole, before rapidjson sees it (its own check goes character by character).
inline constexpr unsigned kReadFlags = rapidjson::kParseNumbersAsStringsFlag;

// An integer within the signed 64-bit range stays an Integer; anything else becomes
// the nearest double, zero for what is too small. False only for a value too large
// for a double.
bool NumberFromText(const char* text, size_t length, vkVariant& out);

// rapidjson encodes a lone low surrogate escape ("\udc00") as the three bytes
// ED B0 80, which are not UTF-8. Raw input with ED A0..BF is refused before parsing,
// so such bytes in a parsed text come from an escape.
inline bool HoldsEncodedSurrogate(const char* text, size_t length) {
  const char* end = text + length;
  while (const void* found = std::memchr(text, 0xED, static_cast<size_t>(end - text))) {
    const char* lead = static_cast<const char*>(found);
    if (lead + 1 < end && static_cast<unsigned char>(lead[1]) >= 0xA0) return true;
    text = lead + 1;
  }
  return false;
}


// Builds the variant while rapidjson reads, without an intermediate DOM. Finished
// values wait on a stack until their container closes; rapidjson then gives the
// container's size, so a list is made at its exact size and a map from members
// that mostly arrive in key order (our writer and CouchDB sort them), each placed
// with a hint at the end.
class VariantBuilder {
 public:
  // `maxDepth`: how many more arrays and objects may open.
  explicit VariantBuilder(int maxDepth = Json2Variant::kMaxDepth) : mMaxDepth(maxDepth) {}

  bool Null() { return add(vkVariant()); }
  bool Bool(bool value) { return add(vkVariant(value)); }
  // Under kParseNumbersAsStringsFlag every number arrives as RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    mValues.emplace_back();
    return NumberFromText(text, length, mValues.back());
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (HoldsEncodedSurrogate(text, length)) return false;
    mValues.emplace_back(std::string(text, length));
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (HoldsEncodedSurrogate(text, length)) return false;
    mKeys.emplace_back(text, length);
    return true;
  }
  // rapidjson calls these before it descends, so refusing here bounds both its own
  // recursion and the depth of the variant.
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(rapidjson::SizeType count) {
    MapImpl map;
    const size_t first = mValues.size() - count;
    const size_t firstKey = mKeys.size() - count;
    for (size_t i = 0; i < count; ++i) {
      std::string& key = mKeys[firstKey + i];
      vkVariant& value = mValues[first + i];
      if (map.empty() || map.rbegin()->first < key) {
        map.emplace_hint(map.end(), std::move(key), std::move(value));
      } else {
        // Duplicate keys: the last one wins.
        auto placed = map.try_emplace(std::move(key), std::move(value));
        if (!placed.second) placed.first->second = std::move(value);
      }
    }
    mKeys.resize(firstKey);
    return close(first, vkVariant(std::move(map)));
  }
  bool EndArray(rapidjson::SizeType count) {
    ListImpl list;
    const size_t first = mValues.size() - count;
    list.reserve(count);
    for (size_t i = first; i < mValues.size(); ++i) list.push_back(std::move(mValues[i]));
    return close(first, vkVariant(std::move(list)));
  }

  // The value read, once the whole text is read; the builder is empty afterwards.
  vkVariant take() {
    vkVariant value;
    if (mValues.size() == 1) value = std::move(mValues.back());
    mValues.clear();
    mKeys.clear();
    mDepth = 0;
    return value;
  }
  // The number of arrays and objects open.
  int depth() const { return mDepth; }

 private:
  bool add(vkVariant&& value) {
    mValues.push_back(std::move(value));
    return true;
  }
  bool open() {
    if (mDepth >= mMaxDepth) return false;
    ++mDepth;
    return true;
  }
  bool close(size_t first, vkVariant&& container) {
    mValues.resize(first);
    mValues.push_back(std::move(container));
    --mDepth;
    return true;
  }

  std::vector<vkVariant> mValues;
  std::vector<std::string> mKeys;
  int mMaxDepth;
  int mDepth = 0;
};

}  // namespace detail
}  // namespace json
}  // namespace vk
