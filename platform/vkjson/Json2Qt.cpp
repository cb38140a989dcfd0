#include "vkjson/Json2Qt.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantList>

#include "vkjson/Json2Variant.h"
#include "vkjson/detail/JsonWriting.h"
#include "vkjson/detail/RapidJson.h"

namespace vk {
namespace json {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

bool WriteQString(Writer& writer, const QString& text, bool key) {
  // toUtf8 replaces unpaired surrogates, so the bytes are always valid UTF-8.
  const QByteArray utf8 = text.toUtf8();
  const size_t length = static_cast<size_t>(utf8.size());
  return key ? detail::WriteKey(writer, utf8.constData(), length)
             : detail::WriteText(writer, utf8.constData(), length);
}

bool WriteValue(Writer& writer, const QVariant& value, int depth);

bool WriteMap(Writer& writer, const QVariantMap& map, int depth) {
  if (depth >= Json2Variant::kMaxDepth || !writer.StartObject()) return false;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    if (!WriteQString(writer, it.key(), true) || !WriteValue(writer, it.value(), depth + 1)) return false;
  }
  return writer.EndObject();
}

bool WriteValue(Writer& writer, const QVariant& value, int depth) {
  switch (value.metaType().id()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return writer.Null();
    case QMetaType::Bool: return writer.Bool(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong: return writer.Int64(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong: return writer.Uint64(value.toULongLong());
    case QMetaType::Double: return detail::WriteReal(writer, value.toDouble());
    case QMetaType::QString: return WriteQString(writer, value.toString(), false);
    case QMetaType::QVariantMap: return WriteMap(writer, value.toMap(), depth);
    case QMetaType::QVariantList: {
      if (depth >= Json2Variant::kMaxDepth || !writer.StartArray()) return false;
      const QVariantList list = value.toList();
      for (const QVariant& item : list) {
        if (!WriteValue(writer, item, depth + 1)) return false;
      }
      return writer.EndArray();
    }
    case QMetaType::QStringList: {
      if (depth >= Json2Variant::kMaxDepth || !writer.StartArray()) return false;
      const QStringList list = value.toStringList();
      for (const QString& item : list) {
        if (!WriteQString(writer, item, false)) return false;
      }
      return writer.EndArray();
    }
    default: return false;
  }
}

}  // namespace

bool Json2Qt::Convert(const QVariantMap& map, std::string& out) {
  out.clear();
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  if (!WriteMap(writer, map, 0) || !writer.IsComplete()) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

}  // namespace json
}  // namespace vk
