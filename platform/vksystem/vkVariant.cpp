/*
 * Implements a tagged value whose type follows from the active alternative of its std::variant,
 * along with its copies, conversions, comparison and edits of nested maps. Conversions switch on
 * type() and give a neutral result such as 0, false or "" where a type has no such form. Maps and
 * lists sit behind unique_ptr, which cannot be copied and compares by address, so copyFrom and
 * operator== treat them apart from the other types. Path reads and path edits share one walker,
 * findPathImpl; the edits then pass the entry to editEntry, which makes sure it holds the wanted
 * container.
 */
#include "vksystem/vkVariant.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vk {

// Indexed by mData.index(), so the order must match the alternatives of Storage one for one. The
// position is not the type code: code 9 is unused, so index 9 gives Map (10) and index 10 gives
// List (11).
const vkVariant::Type vkVariant::kTypeOfAlternative[std::variant_size_v<vkVariant::Storage>] = {
    Null, Integer, Real, String, Bool, Vector2, Vector3, Vector4, StringList, Map, List};

namespace {

// NaN and infinities get fixed spellings before to_chars runs. It writes no terminating NUL, so
// the text is built from the pointer range. A whole real shows no decimal point: 1.0 gives "1".
std::string realToText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// from_chars does not take a leading '+', so it is stepped over first. The parse must also end at
// the last character: "+42" gives 42, while "42x", "1.5", " 42" and numbers outside 64 bits return
// false.
bool textToInteger(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (*begin == '+') ++begin;
  auto result = std::from_chars(begin, end, out);
  return result.ec == std::errc() && result.ptr == end;
}

// `count` keeps the zero padding of vectorValues out of the text: a Vector2 of 1 and 2.5 arrives
// as {1, 2.5, 0, 0} and gives "1,2.5".
std::string joinReals(const std::array<double, 4>& values, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += realToText(values[i]);
  }
  return text;
}

size_t vectorSize(vkVariant::Type type) {
  switch (type) {
    case vkVariant::Vector2: return 2;
    case vkVariant::Vector3: return 3;
    case vkVariant::Vector4: return 4;
    default: return 0;
  }
}

}  // namespace

// Trees of millions of values: keep a value at five words.
static_assert(sizeof(void*) != 8 || sizeof(vkVariant) == 40, "a variant takes 40 bytes");

vkVariant::vkVariant() noexcept : mData() {}
vkVariant::vkVariant(int value) : mData(int64_t(value)) {}
vkVariant::vkVariant(long value) : mData(int64_t(value)) {}
vkVariant::vkVariant(long long value) : mData(int64_t(value)) {}
vkVariant::vkVariant(unsigned int value) : mData(int64_t(value)) {}
vkVariant::vkVariant(unsigned long value) : vkVariant(static_cast<unsigned long long>(value)) {}
vkVariant::vkVariant(unsigned long long value) {
  // The largest value kept as an Integer is 9223372036854775807. One more becomes a Real, which
  // may round, since a double has 53 bits of precision.
  if (value <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    mData = int64_t(value);
  } else {
    mData = double(value);
  }
}
vkVariant::vkVariant(double value) : mData(value) {}
vkVariant::vkVariant(bool value) : mData(value) {}
// Without this overload a text literal would pick the bool constructor, because pointer to bool is
// a built-in conversion and ranks ahead of one to std::string.
vkVariant::vkVariant(const char* value) : mData(std::in_place_type<std::string>, value ? value : "") {}
vkVariant::vkVariant(const std::string& value) : mData(value) {}
vkVariant::vkVariant(std::string&& value) : mData(std::move(value)) {}
vkVariant::vkVariant(const std::array<double, 2>& value) : mData(value) {}
vkVariant::vkVariant(const std::array<double, 3>& value) : mData(value) {}
vkVariant::vkVariant(const std::array<double, 4>& value) : mData(value) {}
vkVariant::vkVariant(const std::vector<std::string>& value) : mData(value) {}
vkVariant::vkVariant(const vkVariantMapImpl& value) : mData(std::make_unique<vkVariantMapImpl>(value)) {}
vkVariant::vkVariant(vkVariantMapImpl&& value) : mData(std::make_unique<vkVariantMapImpl>(std::move(value))) {}
vkVariant::vkVariant(const vkVariantListImpl& value) : mData(std::make_unique<vkVariantListImpl>(value)) {}
vkVariant::vkVariant(vkVariantListImpl&& value) : mData(std::make_unique<vkVariantListImpl>(std::move(value))) {}

vkVariant::vkVariant(const vkVariant& other) { copyFrom(other); }
// Moving a unique_ptr out leaves the source's alternative in place with a null pointer. Resetting
// the source to null keeps the rule that a variant of type Map or List has a container behind it,
// which asMap and asList rely on when they dereference.
vkVariant::vkVariant(vkVariant&& other) noexcept : mData(std::move(other.mData)) { other.mData = std::monostate(); }
vkVariant& vkVariant::operator=(const vkVariant& other) {
  if (this != &other) {
    // Copy first: `other` may live inside the container this variant holds.
    vkVariant copy(other);
    *this = std::move(copy);
  }
  return *this;
}
vkVariant& vkVariant::operator=(vkVariant&& other) noexcept {
  if (this != &other) {
    // Take first: `other` may live inside the container this variant holds.
    Storage taken = std::move(other.mData);
    other.mData = std::monostate();
    mData = std::move(taken);
  }
  return *this;
}
vkVariant::~vkVariant() = default;

// Copying the map or list copies each element through the copy constructor, which comes back here,
// so the recursion goes as deep as the nesting.
void vkVariant::copyFrom(const vkVariant& other) {
  if (const vkVariantMapImpl* map = other.mapPtr()) {
    mData = std::make_unique<vkVariantMapImpl>(*map);
  } else if (const vkVariantListImpl* list = other.listPtr()) {
    mData = std::make_unique<vkVariantListImpl>(*list);
  } else {
    std::visit(
        [this](const auto& held) {
          using Held = std::decay_t<decltype(held)>;
          // The visitor is compiled for every alternative, and assigning a const unique_ptr would
          // not compile. The two container cases were handled above, so nothing is lost by leaving
          // them empty here.
          if constexpr (!std::is_same_v<Held, std::unique_ptr<vkVariantMapImpl>> &&
                        !std::is_same_v<Held, std::unique_ptr<vkVariantListImpl>>) {
            mData = held;
          }
        },
        other.mData);
  }
}

std::string vkVariant::toString() const {
  switch (type()) {
    case Integer: return std::to_string(std::get<int64_t>(mData));
    case Real: return realToText(std::get<double>(mData));
    case String: return std::get<std::string>(mData);
    case Bool: return std::get<bool>(mData) ? "true" : "false";
    case Vector2:
    case Vector3:
    case Vector4: return joinReals(vectorValues(), vectorSize(type()));
    case StringList: {
      std::string text;
      const auto& list = std::get<std::vector<std::string>>(mData);
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ',';
        text += list[i];
      }
      return text;
    }
    default: return std::string();
  }
}

int64_t vkVariant::toInteger() const {
  switch (type()) {
    case Integer: return std::get<int64_t>(mData);
    case Real: {
      double value = std::get<double>(mData);
      if (std::isnan(value)) return 0;
      // The literal rounds to 2^63 as a double, one past the largest int64_t, so >= also catches
      // 2^63 itself. The cast below is undefined for values outside the range, hence NaN and both
      // ends are dealt with first. Inside it, -2.7 gives -2.
      if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(value);
    }
    case Bool: return std::get<bool>(mData) ? 1 : 0;
    case String: {
      int64_t value = 0;
      return textToInteger(std::get<std::string>(mData), value) ? value : 0;
    }
    default: return 0;
  }
}

double vkVariant::toReal() const {
  switch (type()) {
    case Integer: return double(std::get<int64_t>(mData));
    case Real: return std::get<double>(mData);
    case Bool: return std::get<bool>(mData) ? 1.0 : 0.0;
    case String: {
      const std::string& text = std::get<std::string>(mData);
      double value = 0;
      auto result = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number: "1.5" gives 1.5, but "1.5x" stops early and gives 0.0.
      return (result.ec == std::errc() && result.ptr == text.data() + text.size()) ? value : 0.0;
    }
    default: return 0.0;
  }
}

bool vkVariant::toBool() const {
  switch (type()) {
    case Bool: return std::get<bool>(mData);
    case Integer: return std::get<int64_t>(mData) != 0;
    case Real: return std::get<double>(mData) != 0.0;
    case String: {
      const std::string& text = std::get<std::string>(mData);
      return text == "true" || text == "1";
    }
    default: return false;
  }
}

// A List turns each item into text with toString, so nested maps, lists and nulls become "" and
// the count stays the same. A String gives a list of one, even when it is empty; the remaining
// types give an empty list.
std::vector<std::string> vkVariant::toStringList() const {
  if (type() == StringList) return std::get<std::vector<std::string>>(mData);
  if (type() == List) {
    std::vector<std::string> texts;
    for (const vkVariant& item : *std::get<std::unique_ptr<vkVariantListImpl>>(mData)) {
      texts.push_back(item.toString());
    }
    return texts;
  }
  if (type() == String) return {std::get<std::string>(mData)};
  return {};
}

std::array<double, 4> vkVariant::vectorValues() const {
  std::array<double, 4> values{};
  std::visit(
      [&values](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::array<double, 2>> || std::is_same_v<Held, std::array<double, 3>> ||
                      std::is_same_v<Held, std::array<double, 4>>) {
          std::copy(held.begin(), held.end(), values.begin());
        }
      },
      mData);
  return values;
}

// Points into the variant's own storage, so unlike the results of mapPtr and listPtr it must not
// be kept across a move of or an assignment to this variant.
const std::string* vkVariant::stringPtr() const {
  return type() == String ? &std::get<std::string>(mData) : nullptr;
}
const vkVariant::vkVariantMapImpl* vkVariant::mapPtr() const {
  return type() == Map ? std::get<std::unique_ptr<vkVariantMapImpl>>(mData).get() : nullptr;
}
vkVariant::vkVariantMapImpl* vkVariant::mapPtr() {
  return type() == Map ? std::get<std::unique_ptr<vkVariantMapImpl>>(mData).get() : nullptr;
}
const vkVariant::vkVariantListImpl* vkVariant::listPtr() const {
  return type() == List ? std::get<std::unique_ptr<vkVariantListImpl>>(mData).get() : nullptr;
}
vkVariant::vkVariantListImpl* vkVariant::listPtr() {
  return type() == List ? std::get<std::unique_ptr<vkVariantListImpl>>(mData).get() : nullptr;
}
// Where assertions are compiled out, std::get still throws std::bad_variant_access for another
// type. The same holds for asMap and asList.
const std::string& vkVariant::asString() const {
  assert(type() == String);
  return std::get<std::string>(mData);
}
const vkVariant::vkVariantMapImpl& vkVariant::asMap() const {
  assert(type() == Map);
  return *std::get<std::unique_ptr<vkVariantMapImpl>>(mData);
}
vkVariant::vkVariantMapImpl& vkVariant::asMap() {
  assert(type() == Map);
  return *std::get<std::unique_ptr<vkVariantMapImpl>>(mData);
}
const vkVariant::vkVariantListImpl& vkVariant::asList() const {
  assert(type() == List);
  return *std::get<std::unique_ptr<vkVariantListImpl>>(mData);
}
vkVariant::vkVariantListImpl& vkVariant::asList() {
  assert(type() == List);
  return *std::get<std::unique_ptr<vkVariantListImpl>>(mData);
}

// Types are compared before contents, so Integer 1 and Real 1.0 differ. Maps and lists are
// compared through their references, since comparing mData would only compare the addresses of the
// containers. A NaN makes a value unequal even to its own copy.
bool vkVariant::operator==(const vkVariant& other) const {
  if (mData.index() != other.mData.index()) return false;
  switch (type()) {
    case Null: return true;
    case Map: return asMap() == other.asMap();
    case List: return asList() == other.asList();
    default: return mData == other.mData;
  }
}

// ---------------------------------------------------------------------------
// Map members: paths and typed edits.

template <>
std::string vkVariant::vkVariantMapImpl::value<std::string>(const std::string& key,
                                                            const std::string& defaultValue) const {
  // find, unlike operator[], does not insert. Only a missing key gives the default: a key that
  // holds null, a map or a list gives "".
  auto it = find(key);
  if (it == end()) return defaultValue;
  if (it->second.type() == vkVariant::String) return it->second.asString();
  return it->second.toString();
}

// Each round cuts one key and steps into the map it names. Creating "a/b" in an empty map inserts
// "a" as null, turns it into an empty map, then inserts "b" with a copy of `value`. Empty parts
// are real keys: "" is the single key "", and "a/" ends at key "" inside "a".
vkVariant* vkVariant::vkVariantMapImpl::findPathImpl(const char* path, char separator, bool create,
                                                     const vkVariant* value) {
  if (!path) return nullptr;
  vkVariantMapImpl* current = this;
  const char* partBegin = path;
  for (;;) {
    // A NUL separator cannot occur inside the path: the whole path is one part.
    const char* partEnd = separator ? std::strchr(partBegin, separator) : nullptr;
    const bool last = partEnd == nullptr;
    if (last) partEnd = partBegin + std::strlen(partBegin);
    std::string key(partBegin, partEnd);

    vkVariant* found = nullptr;
    bool inserted = false;
    if (create) {
      // emplace leaves an existing entry as it is, and `inserted` records which case applied, so
      // that `value` never overwrites a last key that was already there, not even one holding
      // null.
      auto result = current->emplace(std::move(key), vkVariant());
      found = &result.first->second;
      inserted = result.second;
    } else {
      auto it = current->find(key);
      if (it == current->end()) return nullptr;
      found = &it->second;
    }

    if (last) {
      if (inserted && value) *found = *value;
      return found;
    }
    // In create mode this drops whatever the middle key held: with "a" set to 5, creating "a/b"
    // loses the 5.
    if (!found->isMap()) {
      if (!create) return nullptr;
      *found = vkVariant(vkVariantMapImpl());
    }
    current = found->mapPtr();
    partBegin = partEnd + 1;
  }
}

vkVariant vkVariant::vkVariantMapImpl::getValuePath(const char* path, const vkVariant& defaultValue,
                                                    char separator) const {
  // Read mode never changes the map, so the const_cast does not write through.
  const vkVariant* found = const_cast<vkVariantMapImpl*>(this)->findPathImpl(path, separator, false, nullptr);
  // Returns a deep copy, so changing the result does not touch the map. A null path gives the
  // default, while a null stored at the path is returned as null.
  return found ? *found : defaultValue;
}

namespace {

// containerOf and holds pick the map or list accessors by type, so that editEntry is written once
// for both.
template <class T>
T& containerOf(vkVariant& variant);
template <>
vkVariant::vkVariantMapImpl& containerOf<vkVariant::vkVariantMapImpl>(vkVariant& variant) {
  return variant.asMap();
}
template <>
vkVariant::vkVariantListImpl& containerOf<vkVariant::vkVariantListImpl>(vkVariant& variant) {
  return variant.asList();
}

template <class T>
bool holds(const vkVariant& variant);
template <>
bool holds<vkVariant::vkVariantMapImpl>(const vkVariant& variant) {
  return variant.isMap();
}
template <>
bool holds<vkVariant::vkVariantListImpl>(const vkVariant& variant) {
  return variant.isList();
}

// The returned reference is to the container the entry owns, and ends when the entry is given
// another value. A null entry counts as another type and so receives the default.
template <class T>
T& editEntry(vkVariant& entry, const T& defaultValue) {
  if (!holds<T>(entry)) entry = vkVariant(defaultValue);
  return containerOf<T>(entry);
}

}  // namespace

// A missing key is first inserted as null, which editEntry then replaces by the default; an
// existing entry goes to editEntry untouched.
template <>
vkVariant::vkVariantMapImpl& vkVariant::vkVariantMapImpl::editAsType<vkVariant::vkVariantMapImpl>(
    const std::string& key, const vkVariantMapImpl& defaultValue) {
  auto result = emplace(key, vkVariant());
  return editEntry(result.first->second, defaultValue);
}

template <>
vkVariant::vkVariantListImpl& vkVariant::vkVariantMapImpl::editAsType<vkVariant::vkVariantListImpl>(
    const std::string& key, const vkVariantListImpl& defaultValue) {
  auto result = emplace(key, vkVariant());
  return editEntry(result.first->second, defaultValue);
}

template <>
vkVariant::vkVariantMapImpl& vkVariant::vkVariantMapImpl::editAsTypePath<vkVariant::vkVariantMapImpl>(
    const char* path, const vkVariantMapImpl& defaultValue, char separator) {
  const vkVariant initial(defaultValue);
  // A null path is read as "", the empty key, because findPathImpl gives null for a null path and
  // the entry is dereferenced next. `initial` fills a newly inserted last key; editEntry replaces
  // an older value of another type.
  vkVariant* entry = findPathImpl(path ? path : "", separator, true, &initial);
  return editEntry(*entry, defaultValue);
}

template <>
vkVariant::vkVariantListImpl& vkVariant::vkVariantMapImpl::editAsTypePath<vkVariant::vkVariantListImpl>(
    const char* path, const vkVariantListImpl& defaultValue, char separator) {
  const vkVariant initial(defaultValue);
  vkVariant* entry = findPathImpl(path ? path : "", separator, true, &initial);
  return editEntry(*entry, defaultValue);
}

}  // namespace vk
