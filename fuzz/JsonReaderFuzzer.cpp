// Feeds arbitrary bytes to every reader form of Json2Variant. The forms must agree
// with one another, a refused text must leave the output empty, and an accepted
// value must write (compact and indented) to text that reads back equal and writes
// again to the same bytes. The row reader, fed the same bytes in small pieces,
// must accept exactly the texts that read as an object with a "rows" array, and
// hand out that array's elements. The compact re-writer must accept exactly what
// the reader accepts, and write text that reads as the same value and that it
// writes again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vkjson/Json2Variant.h"
#include "vkjson/JsonRowReader.h"
#include "vkjson/JsonText.h"
#include "vkjson/detail/RapidJson.h"

using vk::vkVariant;
using vk::json::Json2Variant;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_json_reader: %s\n", what);
    std::abort();
  }
}

// Counts the members named "rows" of the root object (the row reader refuses a
// repeated one, where the whole-text reader keeps the last).
struct RootRowsKeys : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootRowsKeys> {
  int depth = 0;
  int count = 0;
  bool Default() { return true; }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth == 1 && length == 4 && std::memcmp(text, "rows", 4) == 0) ++count;
    return true;
  }
  bool StartObject() { return ++depth, true; }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool StartArray() { return ++depth, true; }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

int CountRootRowsKeys(const std::string& text) {
  RootRowsKeys counter;
  rapidjson::StringStream stream(text.c_str());
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, counter);
  return counter.count;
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

  // Pieces of 1 to 8 bytes, so that multi-byte sequences and tokens are cut.
  const size_t piece = size ? 1 + data[0] % 8 : 1;
  size_t given = 0;
  std::vector<vkVariant> rows;
  const bool rowsRead = vk::json::JsonRowReader::Read(
      [&](char* buffer, size_t capacity) {
        const size_t count = std::min({piece, capacity, size - given});
        std::memcpy(buffer, bytes + given, count);
        given += count;
        return count;
      },
      "rows",
      [&rows](vkVariant& row) {
        rows.push_back(std::move(row));
        return true;
      });
  const auto found = isMap ? map.find("rows") : map.end();
  const bool hasRows = found != map.end() && found->second.isList();
  if (rowsRead) {
    Check(hasRows, "row reader accepts a text without rows");
    Check(vkVariant::vkVariantListImpl(rows.begin(), rows.end()) == found->second.asList(),
          "row reader read other rows");
  } else if (hasRows) {
    Check(CountRootRowsKeys(text) > 1, "row reader refuses a text with rows");
  }
  std::string compact = "stale";
  const bool compacted = vk::json::JsonText::Compact(text, compact);
  Check(compacted == any, "the re-writer and the reader disagree on the text");
  Check(compacted || compact.empty(), "refused text left compact text");
  if (!any) return 0;
  vkVariant fromCompact;
  Check(Json2Variant::Convert(compact, fromCompact) && fromCompact == value, "compact text reads as another value");
  std::string compactAgain;
  Check(vk::json::JsonText::Compact(compact, compactAgain) && compactAgain == compact, "compact text changes again");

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
