// Feeds arbitrary bytes to every reader form of Json2Variant. The forms must agree
// with one another, a refused text must leave the output empty, and an accepted
// value must write (compact and indented) to text that reads back equal and writes
// again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_json_reader: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pointer form gets libFuzzer's exact buffer, so a read past its end is seen.
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, size);

  vkVariant value;
  const bool any = Json2Variant::Convert(text, value);
  vkVariant::vkVariantMapImpl map;
  const bool isMap = Json2Variant::Convert(text, map);
  vkVariant::vkVariantMapImpl mapFromPointer;
  const bool isMapFromPointer = Json2Variant::Convert(bytes, size, mapFromPointer);
  vkVariant::vkVariantListImpl list;
  const bool isList = Json2Variant::Convert(text, list);

  Check(any || value.isNull(), "refused text left a value");
  Check(isMap || map.empty(), "refused text left a map");
  Check(isMapFromPointer || mapFromPointer.empty(), "refused text left a map (pointer form)");
  Check(isList || list.empty(), "refused text left a list");
  Check(isMap == isMapFromPointer && map == mapFromPointer, "map forms disagree");
  Check(isMap == (any && value.isMap()), "map form disagrees with the value form");
  Check(isList == (any && value.isList()), "list form disagrees with the value form");
  if (isMap) Check(vkVariant(map) == value, "map form read another map");
  if (isList) Check(vkVariant(list) == value, "list form read another list");
  if (!any) return 0;

  for (bool indented : {false, true}) {
    std::string written;
    Check(Json2Variant::Convert(value, written, indented), "an accepted value does not write");
    vkVariant back;
    Check(Json2Variant::Convert(written, back), "written text does not read back");
    Check(back == value, "written text reads back different");
    std::string again;
    Check(Json2Variant::Convert(back, again, indented) && again == written, "writing is not deterministic");
  }
  if (isMap) {
    std::string written;
    std::string fromValue;
    Check(Json2Variant::Convert(map, written) && Json2Variant::Convert(value, fromValue) && written == fromValue,
          "map writer and value writer disagree");
  }
  return 0;
}
