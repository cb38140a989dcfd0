#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vksystem/vkExport.h"

namespace vk {

// A tagged value: JSON documents, settings and messages travel as variants.
// Value semantics throughout: copying a variant copies a held map or list deeply.
// Not thread safe; a variant is owned by one thread at a time.
class VK_API vkVariant {
 public:
  class vkVariantMapImpl;
  class vkVariantListImpl;

  // Type codes. String (3), Map (10) and List (11) are fixed by the code that walks
  // JSON documents; the others only need to be distinct.
  enum Type : int {
    Null = 0,
    Integer = 1,   // signed 64-bit
    Real = 2,      // double
    String = 3,
    Bool = 4,
    Vector2 = 5,   // two reals
    Vector3 = 6,
    Vector4 = 7,
    StringList = 8,
    Map = 10,
    List = 11,
  };

  vkVariant() noexcept;
  vkVariant(int value);
  vkVariant(long value);
  vkVariant(long long value);
  vkVariant(unsigned int value);
  // Values above the signed 64-bit range are kept as reals, as the JSON reader does.
  vkVariant(unsigned long value);
  vkVariant(unsigned long long value);
  vkVariant(double value);
  vkVariant(bool value);
  vkVariant(const char* value);  // null gives an empty text
  vkVariant(const std::string& value);
  vkVariant(std::string&& value);
  vkVariant(const std::array<double, 2>& value);
  vkVariant(const std::array<double, 3>& value);
  vkVariant(const std::array<double, 4>& value);
  vkVariant(const std::vector<std::string>& value);
  vkVariant(const vkVariantMapImpl& value);
  vkVariant(vkVariantMapImpl&& value);
  vkVariant(const vkVariantListImpl& value);
  vkVariant(vkVariantListImpl&& value);

  vkVariant(const vkVariant& other);
  vkVariant(vkVariant&& other) noexcept;
  vkVariant& operator=(const vkVariant& other);
  vkVariant& operator=(vkVariant&& other) noexcept;
  ~vkVariant();

  Type type() const { return kTypeOfAlternative[mData.index()]; }
  bool isNull() const { return type() == Null; }
  bool isString() const { return type() == String; }
  bool isMap() const { return type() == Map; }
  bool isList() const { return type() == List; }
  bool isNumber() const { return type() == Integer || type() == Real; }

  // Text form: a text as it is, an integer in decimal, a real in its shortest form
  // that reads back to the same double, a boolean as "true"/"false", a string list
  // joined by ",", vectors as their reals joined by ",", null, map and list as "".
  std::string toString() const;
  // Integer form: integers as they are, reals truncated toward zero (clamped to the
  // 64-bit range), booleans as 0/1, texts read as a whole decimal number (0 if not).
  int64_t toInteger() const;
  double toReal() const;
  // Boolean form: a boolean as it is, a number when not zero, the texts "true" and
  // "1" (any other text is false); everything else false.
  bool toBool() const;
  std::vector<std::string> toStringList() const;

  // Typed access. The pointer forms give null when the type differs; the reference
  // forms require the type (checked with an assertion in debug builds).
  const std::string* stringPtr() const;
  const vkVariantMapImpl* mapPtr() const;
  vkVariantMapImpl* mapPtr();
  const vkVariantListImpl* listPtr() const;
  vkVariantListImpl* listPtr();
  // The reals of a vector (unused trailing ones are 0); all zeros for other types.
  std::array<double, 4> vectorValues() const;
  const std::string& asString() const;
  const vkVariantMapImpl& asMap() const;
  vkVariantMapImpl& asMap();
  const vkVariantListImpl& asList() const;
  vkVariantListImpl& asList();

  // Deep equality: same type and same content (reals compared with ==).
  bool operator==(const vkVariant& other) const;
  bool operator!=(const vkVariant& other) const { return !(*this == other); }

 private:
  void copyFrom(const vkVariant& other);

  // The held alternative is the type: no tag of its own, so a value takes 40 bytes
  // (JSON trees hold millions of them). Maps and lists live on the heap, so
  // pointers to them survive moves of the variant that holds them.
  using Storage = std::variant<std::monostate, int64_t, double, std::string, bool, std::array<double, 2>,
                               std::array<double, 3>, std::array<double, 4>, std::vector<std::string>,
                               std::unique_ptr<vkVariantMapImpl>, std::unique_ptr<vkVariantListImpl>>;
  // Defined in vkVariant.cpp, not inline: an inline copy would be emitted, and
  // exported, by every library whose code asks a variant for its type.
  static const Type kTypeOfAlternative[std::variant_size_v<Storage>];
  Storage mData;
};

// Map of variants, ordered by the byte order of the key; the empty key is valid.
// References and pointers into it stay valid while other keys are inserted.
class VK_API vkVariant::vkVariantMapImpl : public std::map<std::string, vkVariant> {
 public:
  using std::map<std::string, vkVariant>::map;

  template <class T>
  T value(const std::string& key, const T& defaultValue) const;

  // Walks a path of keys split at `separator`. Read mode (create false) never
  // changes the map and gives null for a missing key or a non-map in the middle.
  // Create mode inserts missing keys, replaces a non-map in the middle by an empty
  // map and gives a copy of `value` to a last key that it inserted.
  // A null path gives null in both modes.
  vkVariant* findPathImpl(const char* path, char separator, bool create, const vkVariant* value);

  // A copy of the value at the path, or of the default when there is none.
  vkVariant getValuePath(const char* path, const vkVariant& defaultValue, char separator = '/') const;

  // The container at `key` (or along `path`), created as a copy of the default when
  // missing and replacing a value of another type by a copy of the default. An
  // existing container of the right type is returned unchanged.
  template <class T>
  T& editAsType(const std::string& key, const T& defaultValue);
  template <class T>
  T& editAsTypePath(const char* path, const T& defaultValue, char separator = '/');
};

class VK_API vkVariant::vkVariantListImpl : public std::vector<vkVariant> {
 public:
  using std::vector<vkVariant>::vector;
};

template <>
std::string vkVariant::vkVariantMapImpl::value<std::string>(const std::string& key,
                                                            const std::string& defaultValue) const;
template <>
vkVariant::vkVariantMapImpl& vkVariant::vkVariantMapImpl::editAsType<vkVariant::vkVariantMapImpl>(
    const std::string& key, const vkVariant::vkVariantMapImpl& defaultValue);
template <>
vkVariant::vkVariantListImpl& vkVariant::vkVariantMapImpl::editAsType<vkVariant::vkVariantListImpl>(
    const std::string& key, const vkVariant::vkVariantListImpl& defaultValue);
template <>
vkVariant::vkVariantMapImpl& vkVariant::vkVariantMapImpl::editAsTypePath<vkVariant::vkVariantMapImpl>(
    const char* path, const vkVariant::vkVariantMapImpl& defaultValue, char separator);
template <>
vkVariant::vkVariantListImpl& vkVariant::vkVariantMapImpl::editAsTypePath<vkVariant::vkVariantListImpl>(
    const char* path, const vkVariant::vkVariantListImpl& defaultValue, char separator);

}  // namespace vk
