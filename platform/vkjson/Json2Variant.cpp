/*
 * Reads JSON text into vkVariant values and writes such values back as JSON. The reading overloads
 * go through Read, which parses into a builder; the map and list forms then refuse a root of
 * another kind. The writing overloads go through Write, which picks the compact or indented writer
 * and lets WriteMap, WriteList and WriteValue recurse over the value. Outputs are emptied first
 * and filled only after success.
 */
#include "vkjson/Json2Variant.h"

#include <array>
#include <string>

#include "vkjson/detail/JsonWriting.h"
#include "vkjson/detail/RapidJson.h"
#include "vkjson/detail/ReadWhole.h"
#include "vkjson/detail/VariantBuilder.h"

namespace vk {
namespace json {

namespace {

using detail::ListImpl;
using detail::MapImpl;
using detail::VariantBuilder;

bool Read(const char* text, size_t length, vkVariant& out) {
  // `text` must not lie inside `out`, which is emptied before parsing starts. The builder keeps a
  // half-read value to itself, so a failure leaves `out` null.
  out = vkVariant();
  VariantBuilder builder;
  if (!detail::ReadWhole(text, length, builder)) return false;
  out = builder.take();
  return true;
}

template <class Writer>
bool WriteValue(Writer& writer, const vkVariant& value, int depth);

template <class Writer>
bool WriteMap(Writer& writer, const MapImpl& map, int depth) {
  // Counted from 0 at the root: depths 0 to 511 pass and a container at 512 fails. Values that are
  // not containers are not checked, so they may sit inside the deepest one.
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
    // On failure the text written so far is left unfinished; Write throws its buffer away.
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
      // The type alone tells how many of the four reals count: a Vector3 writes the first three.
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
    // The rapidjson writers' methods are not virtual, so the exact writer type must reach `emit`;
    // through a plain Writer reference the indentation would be lost.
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
  // Text such as "[1]" is valid JSON but not a map, so it is refused here with `out` left empty.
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

// A root that is a plain value, such as true or 12, is accepted here.
bool Json2Variant::Convert(const std::string& text, vkVariant& out) {
  return Read(text.data(), text.size(), out);
}

bool Json2Variant::Convert(const vkVariant::vkVariantMapImpl& map, std::string& out, bool indented) {
  // The generic lambda is instantiated for both writer types; depth 0 makes the map itself the
  // first level.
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
