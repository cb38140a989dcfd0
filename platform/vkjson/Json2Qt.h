#pragma once

#include <QVariant>
#include <QVariantMap>
#include <string>

#include "vksystem/vkVariant.h"

namespace vk {
namespace json {

// Qt variant maps to JSON text, for request bodies built with Qt types.
//
// Writes compact JSON with keys in map order (QString order). Values may be QString,
// bool, int, uint, qlonglong, qulonglong (written exactly), double (as Json2Variant
// writes reals: shortest round-trip form, always with a "." or exponent; NaN and
// infinities as null), QVariantMap, QVariantList and QStringList; an invalid
// QVariant or a null pointer is written as null. Nesting is limited to
// Json2Variant::kMaxDepth.
//
// True when every value could be written; on false (a value of another type, or
// nesting too deep) `out` is empty. Thread safe.
class Json2Qt {
 public:
  static bool Convert(const QVariantMap& map, std::string& out);

  // Replaces `target` with the Qt form of `source`: an integer as long, a real
  // as double, a text as QString (from UTF-8), a boolean as bool, a vector as a list
  // of its reals, a string list as QStringList, a map as QVariantMap and a list as
  // QVariantList (element by element); null gives an invalid variant.
  static void Convert(const vkVariant& source, QVariant& target);
  static void Convert(const vkVariant::vkVariantMapImpl& source, QVariantMap& target);
};

}  // namespace json
}  // namespace vk
