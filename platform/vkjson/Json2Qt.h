#pragma once

#include <QVariantMap>
#include <string>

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
};

}  // namespace json
}  // namespace vk
