#include "vkjson/Json2Variant.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "vkjson/detail/JsonWriting.h"
#include "vkjson/detail/RapidJson.h"

namespace vk {
namespace json {

namespace {

using MapImpl = vkVariant::vkVariantMapImpl;
using ListImpl = vkVariant::vkVariantListImpl;

// Standard JSON only: NaN and Infinity literals, comments and trailing commas are
// refused because the peers (CouchDB, our own stored texts) never produce them.
// rapidjson checks the grammar of numbers but hands over their text: its own
// full-precision conversion (kParseFullPrecisionFlag) in 1.1 reads "0e300" as
// -2.2e-75, so numbers are converted here with std::from_chars, which rounds
// exactly and ignores the process locale. The text is checked for UTF-8 once, as a
// whole, before rapidjson sees it (its own check goes character by character).
constexpr unsigned kReadFlags = rapidjson::kParseNumbersAsStringsFlag;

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

// An integer within the signed 64-bit range stays an Integer; anything else becomes
// the nearest double, zero for what is too small. False only for a value too large
// for a double.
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

// rapidjson encodes a lone low surrogate escape ("\udc00") as the three bytes
// ED B0 80, which are not UTF-8. Raw input with ED A0..BF is refused before parsing,
// so such bytes in a parsed text come from an escape.
bool HoldsEncodedSurrogate(const char* text, size_t length) {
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
  // The depth of open containers, and the number of finished values waiting.
  int depth() const { return mDepth; }

 private:
  bool add(vkVariant&& value) {
    mValues.push_back(std::move(value));
    return true;
  }
  bool open() {
    if (mDepth >= Json2Variant::kMaxDepth) return false;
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
  int mDepth = 0;
};

// Parsing in place on a copy is faster while the copy stays in the caches; for a
// large body it is not, and the copy would add the body's size to the peak memory.
constexpr size_t kLargestCopiedText = size_t(1) << 20;

template <unsigned Flags, class Stream>
bool Parse(Stream& stream, size_t length, vkVariant& out) {
  VariantBuilder builder;
  rapidjson::Reader reader;
  if (reader.Parse<Flags>(stream, builder).IsError()) return false;
  // The stream reads a NUL byte as its end, so "{}\0junk" parses: require that the
  // whole text was consumed.
  if (stream.Tell() != length) return false;
  out = builder.take();
  return true;
}

bool Read(const char* text, size_t length, vkVariant& out) {
  out = vkVariant();
  if (!text || !detail::FitsSizeType(length) || !detail::IsUtf8(text, length)) return false;
  if (length > kLargestCopiedText) {
    rapidjson::MemoryStream stream(text, length);
    return Parse<kReadFlags>(stream, length, out);
  }
  std::string copy(text, length);
  rapidjson::InsituStringStream stream(&copy[0]);
  return Parse<kReadFlags | rapidjson::kParseInsituFlag>(stream, length, out);
}

template <class Writer>
bool WriteValue(Writer& writer, const vkVariant& value, int depth);

template <class Writer>
bool WriteMap(Writer& writer, const MapImpl& map, int depth) {
  if (depth >= Json2Variant::kMaxDepth || !writer.StartObject()) return false;
  for (const auto& entry : map) {
    if (!detail::WriteKey(writer, entry.first.data(), entry.first.size()) ||
        !WriteValue(writer, entry.second, depth + 1)) {
      return false;
    }
  }
  return writer.EndObject();
}

template <class Writer>
bool WriteList(Writer& writer, const ListImpl& list, int depth) {
  if (depth >= Json2Variant::kMaxDepth || !writer.StartArray()) return false;
  for (const vkVariant& item : list) {
    if (!WriteValue(writer, item, depth + 1)) return false;
  }
  return writer.EndArray();
}

template <class Writer>
bool WriteValue(Writer& writer, const vkVariant& value, int depth) {
  switch (value.type()) {
    case vkVariant::Null: return writer.Null();
    case vkVariant::Integer: return writer.Int64(value.toInteger());
    case vkVariant::Real: return detail::WriteReal(writer, value.toReal());
    case vkVariant::Bool: return writer.Bool(value.toBool());
    case vkVariant::String: {
      const std::string& text = value.asString();
      return detail::WriteText(writer, text.data(), text.size());
    }
    case vkVariant::Vector2:
    case vkVariant::Vector3:
    case vkVariant::Vector4: {
      const int count = value.type() == vkVariant::Vector2 ? 2 : value.type() == vkVariant::Vector3 ? 3 : 4;
      if (depth >= Json2Variant::kMaxDepth || !writer.StartArray()) return false;
      const std::array<double, 4> reals = value.vectorValues();
      for (int i = 0; i < count; ++i) {
        if (!detail::WriteReal(writer, reals[i])) return false;
      }
      return writer.EndArray();
    }
    case vkVariant::StringList: {
      if (depth >= Json2Variant::kMaxDepth || !writer.StartArray()) return false;
      for (const std::string& text : value.toStringList()) {
        if (!detail::WriteText(writer, text.data(), text.size())) return false;
      }
      return writer.EndArray();
    }
    case vkVariant::Map: return WriteMap(writer, value.asMap(), depth);
    case vkVariant::List: return WriteList(writer, value.asList(), depth);
  }
  return false;
}

// `emit` writes one value through the writer it is given; compact and indented
// output share everything else.
template <class Emit>
bool Write(std::string& out, bool indented, Emit emit) {
  out.clear();
  rapidjson::StringBuffer buffer;
  bool written;
  if (indented) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    written = emit(writer) && writer.IsComplete();
  } else {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    written = emit(writer) && writer.IsComplete();
  }
  if (!written) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace

bool Json2Variant::Convert(const std::string& text, vkVariant::vkVariantMapImpl& out) {
  return Convert(text.data(), text.size(), out);
}

bool Json2Variant::Convert(const char* text, size_t length, vkVariant::vkVariantMapImpl& out) {
  out.clear();
  vkVariant value;
  if (!Read(text, length, value) || !value.isMap()) return false;
  out = std::move(value.asMap());
  return true;
}

bool Json2Variant::Convert(const std::string& text, vkVariant::vkVariantListImpl& out) {
  out.clear();
  vkVariant value;
  if (!Read(text.data(), text.size(), value) || !value.isList()) return false;
  out = std::move(value.asList());
  return true;
}

bool Json2Variant::Convert(const std::string& text, vkVariant& out) {
  return Read(text.data(), text.size(), out);
}

bool Json2Variant::Convert(const vkVariant::vkVariantMapImpl& map, std::string& out, bool indented) {
  return Write(out, indented, [&map](auto& writer) { return WriteMap(writer, map, 0); });
}

bool Json2Variant::Convert(const vkVariant::vkVariantListImpl& list, std::string& out, bool indented) {
  return Write(out, indented, [&list](auto& writer) { return WriteList(writer, list, 0); });
}

bool Json2Variant::Convert(const vkVariant& value, std::string& out, bool indented) {
  return Write(out, indented, [&value](auto& writer) { return WriteValue(writer, value, 0); });
}

}  // namespace json
}  // namespace vk
