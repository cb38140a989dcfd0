/*
 * Turns Qt variant maps into compact JSON text and vkVariant values into their Qt forms. For text,
 * WriteMap and WriteValue call each other down the tree, writing into a local buffer, and the
 * first failure travels up as false and drops what was written. For the Qt forms, two Convert
 * overloads call each other in the same way, filling containers in place. No state is kept between
 * calls.
 */
#include "vkjson/Json2Qt.h"

#include <array>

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
  // The length goes along with the bytes, so a NUL inside the text does not cut it short.
  const size_t length = static_cast<size_t>(utf8.size());
  return key ? detail::WriteKey(writer, utf8.constData(), length)
             : detail::WriteText(writer, utf8.constData(), length);
}

bool WriteValue(Writer& writer, const QVariant& value, int depth);

bool WriteMap(Writer& writer, const QVariantMap& map, int depth) {
  // The outermost map has depth 0, so with a limit of 512 the depths 0 to 511 pass. Only
  // containers check it, so a plain value inside the deepest one is still written.
  if (depth >= Json2Variant::kMaxDepth || !writer.StartObject()) return false;
  for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
    if (!WriteQString(writer, it.key(), true) || !WriteValue(writer, it.value(), depth + 1)) return false;
  }
  return writer.EndObject();
}

bool WriteValue(Writer& writer, const QVariant& value, int depth) {
  // The choice goes by the exact stored type, with no conversion: a type without a case, such as
  // QDate, makes the whole document fail.
  switch (value.metaType().id()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr: return writer.Null();
    case QMetaType::Bool: return writer.Bool(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong: return writer.Int64(value.toLongLong());
    case QMetaType::UInt:
    // Unsigned values need their own call: 18446744073709551615 would come out as -1 through
    // Int64.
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
  // `out` was emptied first, so a failure anywhere below leaves it empty; the text is copied over
  // only when the root object is closed.
  if (!WriteMap(writer, map, 0) || !writer.IsComplete()) return false;
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

void Json2Qt::Convert(const vkVariant& source, QVariant& target) {
  switch (source.type()) {
    case vkVariant::Integer:
      target = QVariant::fromValue(static_cast<long>(source.toInteger()));
      return;
    case vkVariant::Real:
      target = QVariant(source.toReal());
      return;
    case vkVariant::String:
      target = QVariant(QString::fromUtf8(source.asString().data(), qsizetype(source.asString().size())));
      return;
    case vkVariant::Bool:
      target = QVariant(source.toBool());
      return;
    case vkVariant::Vector2:
    case vkVariant::Vector3:
    case vkVariant::Vector4: {
      // vectorValues gives four numbers whatever the type; for a Vector2 only the first two are
      // listed.
      const int count = source.type() == vkVariant::Vector2 ? 2 : source.type() == vkVariant::Vector3 ? 3 : 4;
      const std::array<double, 4> values = source.vectorValues();
      QVariantList list;
      for (int i = 0; i < count; ++i) list << QVariant(values[size_t(i)]);
      target = QVariant(list);
      return;
    }
    case vkVariant::StringList: {
      QStringList list;
      for (const std::string& text : source.toStringList()) list << QString::fromUtf8(text.data(), qsizetype(text.size()));
      target = QVariant(list);
      return;
    }
    case vkVariant::Map: {
      QVariantMap map;
      Convert(source.asMap(), map);
      target = QVariant(map);
      return;
    }
    case vkVariant::List: {
      QVariantList list;
      for (const vkVariant& element : source.asList()) {
        // An empty element goes in first, and the recursive call then fills it where it lies.
        list.append(QVariant());
        Convert(element, list.last());
      }
      target = QVariant(list);
      return;
    }
    default:
      target = QVariant();
      return;
  }
}

void Json2Qt::Convert(const vkVariant::vkVariantMapImpl& source, QVariantMap& target) {
  target.clear();
  for (const auto& member : source) {
    // operator[] makes the entry and the value is converted straight into it, before the next key
    // is added.
    Convert(member.second, target[QString::fromUtf8(member.first.data(), qsizetype(member.first.size()))]);
  }
}

}  // namespace json
}  // namespace vk
