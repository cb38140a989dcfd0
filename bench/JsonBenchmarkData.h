/*
 * Builds CouchDB-like documents as variant maps from fixed seeds and turns them into JSON text
 * held in memory. Documents draws the maps from one random engine; DocumentTexts and AllDocsPieces
 * both serialise them through DocumentText, so the single texts and the large body carry the same
 * content. Number-heavy documents come from a separate generator with its own seed. The large body
 * is emitted piece by piece, so a consumer need not hold it whole, and AllDocsTexts joins the
 * pieces into one text. A value that cannot be written aborts the program, so a benchmark never
 * runs on a partial set.
 */
#pragma once

// The JSON texts the JSON benchmarks read: generated, always the same for a seed.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vkjson/Json2Variant.h"

namespace bench {

using vk::vkVariant;
using Map = vkVariant::vkVariantMapImpl;
using List = vkVariant::vkVariantListImpl;

// Also the range of the child ids and the cycle length of the rows in AllDocsPieces.
constexpr int kDocuments = 3000;
constexpr int kNumberDocuments = 1000;

// bytes is the sum of the text sizes and serves as the throughput base, so texts should be added
// through add only.
struct TextSet {
  std::vector<std::string> texts;
  int64_t bytes = 0;
  void add(std::string text) {
    // The size is read before the move, which leaves text unspecified.
    bytes += static_cast<int64_t>(text.size());
    texts.push_back(std::move(text));
  }
};

// A project metadata document of about 800 bytes.
inline Map MakeDocument(int index, std::mt19937_64& random) {
  // The pick calls below repeat the lengths of these tables (5, 5 and 7), so a table and its calls
  // must change together. Some entries hold multi-byte UTF-8, which gives the readers non-ASCII
  // text.
  static const char* const kMaterials[] = {"steel/S235", "aluminium 6061", "PA6-GF30", "Messing CuZn39Pb3", "oak"};
  static const char* const kUsers[] = {"lena", "j\xC3\xB6rg", "amir", "sofia", "wei"};
  static const char* const kTags[] = {"bracket", "fastener", "housing", "shaft", "reviewed", "export", "\xE2\x82\xAC-cost"};
  std::uniform_real_distribution<double> real(0.001, 2500.0);
  // Gives 0 to count - 1; count must be above zero.
  auto pick = [&random](int count) { return static_cast<int>(random() % static_cast<uint64_t>(count)); };
  char buffer[64];

  Map properties;
  // The quotes around the tag have to be escaped in the JSON, as do the newline, tab and backslash
  // in the description.
  std::snprintf(buffer, sizeof buffer, "Part %d \"%s\"", index, kTags[pick(7)]);
  properties["name"] = vkVariant(buffer);
  properties["material"] = vkVariant(kMaterials[pick(5)]);
  properties["mass"] = vkVariant(real(random));
  properties["count"] = vkVariant(pick(500));
  properties["visible"] = vkVariant(pick(2) == 1);
  properties["revision"] = vkVariant(pick(40));
  properties["tolerance"] = vkVariant(0.05);
  properties["dimensions"] = vkVariant(Map{{"x", vkVariant(real(random))}, {"y", vkVariant(real(random))},
                                           {"z", vkVariant(real(random))}, {"unit", vkVariant("mm")}});
  properties["supplier"] = vkVariant(Map{{"code", vkVariant(static_cast<long long>(100000 + pick(900000)))},
                                         {"name", vkVariant("Supplier / Lieferant " + std::to_string(pick(60)))}});
  properties["description"] =
      vkVariant("Line one of the note,\nline two with a tab\tand a backslash \\ for part " + std::to_string(index));
  List tags;
  // Counting down to and including 0 gives one to five tags, possibly with repeats.
  for (int i = pick(5); i >= 0; --i) tags.push_back(vkVariant(kTags[pick(7)]));
  properties["tags"] = vkVariant(std::move(tags));

  List history;
  const long long created = 1700000000000LL + index * 997LL;
  // The entries run from newest to oldest and end with "created" at i = 0. If pick gives 2, the
  // times are created + 120000, created + 60000 and created.
  for (int i = pick(5); i >= 0; --i) {
    history.push_back(vkVariant(Map{{"action", vkVariant(i == 0 ? "created" : "edited")},
                                    {"ts", vkVariant(created + i * 60000LL)},
                                    {"user", vkVariant(kUsers[pick(5)])}}));
  }
  List children;
  // Stops before 0, so there are zero to eight children and the list may be empty.
  for (int i = pick(9); i > 0; --i) {
    std::snprintf(buffer, sizeof buffer, "pm-%06d", pick(kDocuments));
    children.push_back(vkVariant(buffer));
  }

  Map document;
  std::snprintf(buffer, sizeof buffer, "pm-%06d", index);
  document["_id"] = vkVariant(buffer);
  std::snprintf(buffer, sizeof buffer, "%d-%016llx%016llx", 1 + pick(9), static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  document["_rev"] = vkVariant(buffer);
  document["type"] = vkVariant("partmetadata");
  document["ts"] = vkVariant(created);
  document["project"] = vkVariant("prj-" + std::to_string(index % 17));
  document["properties"] = vkVariant(std::move(properties));
  document["history"] = vkVariant(std::move(history));
  document["children"] = vkVariant(std::move(children));
  return document;
}

// One engine runs through all the documents, so each depends on the draws before it, and a smaller
// count yields the first documents of a larger one.
inline std::vector<Map> Documents(int count) {
  std::mt19937_64 random(20240611);
  std::vector<Map> maps;
  for (int i = 0; i < count; ++i) maps.push_back(MakeDocument(i, random));
  return maps;
}

// Writes with the keys of every object in reverse byte order, as a peer that does
// not sort its keys could send them.
inline void WriteReversed(rapidjson::Writer<rapidjson::StringBuffer>& writer, const vkVariant& value) {
  // Nested objects are reversed too, through the recursion, while lists keep their order because
  // it is part of the value.
  if (const Map* map = value.mapPtr()) {
    writer.StartObject();
    for (auto it = map->rbegin(); it != map->rend(); ++it) {
      writer.Key(it->first.data(), static_cast<rapidjson::SizeType>(it->first.size()));
      WriteReversed(writer, it->second);
    }
    writer.EndObject();
  } else if (const List* list = value.listPtr()) {
    writer.StartArray();
    for (const vkVariant& item : *list) WriteReversed(writer, item);
    writer.EndArray();
  } else {
    std::string text;
    // Scalars are spelled by the same converter as in the sorted texts, so the two sets differ in
    // key order and not in how numbers or strings are written. RawValue copies that text as it
    // stands, and the type argument adds no quotes.
    if (!vk::json::Json2Variant::Convert(value, text)) std::abort();
    writer.RawValue(text.data(), text.size(), rapidjson::kStringType);
  }
}

enum class KeyOrder { Sorted, Reversed };

inline std::string DocumentText(const Map& map, KeyOrder order) {
  if (order == KeyOrder::Sorted) {
    std::string text;
    if (!vk::json::Json2Variant::Convert(map, text)) std::abort();
    return text;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  WriteReversed(writer, vkVariant(map));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The maps are generated anew from the same seed on each call, so the sorted and the reversed set
// hold the same documents.
inline TextSet DocumentTexts(int count, KeyOrder order) {
  TextSet set;
  for (const Map& map : Documents(count)) set.add(DocumentText(map, order));
  return set;
}

// Measurement documents: a few fields and long arrays of reals and integers.
inline TextSet NumberDocumentTexts(int count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  TextSet set;
  for (int i = 0; i < count; ++i) {
    Map document;
    document["_id"] = vkVariant("samples-" + std::to_string(i));
    document["sensor"] = vkVariant(static_cast<int>(i % 40));
    List reals;
    List integers;
    List points;
    for (int k = 0; k < 64; ++k) reals.push_back(vkVariant(real(random)));
    // The remainder is unsigned, so it is cast before the subtraction; otherwise values below
    // 1000000 would wrap. The range is -1000000 to 999999.
    for (int k = 0; k < 64; ++k) integers.push_back(vkVariant(static_cast<long long>(random() % 2000000) - 1000000));
    for (int k = 0; k < 16; ++k) {
      points.push_back(vkVariant(List{vkVariant(real(random)), vkVariant(real(random)), vkVariant(real(random))}));
    }
    document["values"] = vkVariant(std::move(reals));
    document["counts"] = vkVariant(std::move(integers));
    document["points"] = vkVariant(std::move(points));
    std::string text;
    if (!vk::json::Json2Variant::Convert(document, text)) std::abort();
    set.add(std::move(text));
  }
  return set;
}

// The rows of an _all_docs body with include_docs, as CouchDB writes them, until
// the body holds at least `bytes` bytes; `emit` receives the text piece by piece.
template <class Emit>
void AllDocsPieces(int64_t bytes, Emit emit) {
  const std::vector<Map> maps = Documents(kDocuments);
  std::vector<std::string> documents;
  for (const Map& map : maps) documents.push_back(DocumentText(map, KeyOrder::Sorted));
  // An estimate from the first document plus about 100 bytes of row wrapper: 10,000,000 bytes at
  // 800 per document give 10000000 / 900 + 1 = 11112. The loop below stops by bytes and not by
  // this number.
  const int64_t rows = bytes / static_cast<int64_t>(documents[0].size() + 100) + 1;
  emit("{\"total_rows\":" + std::to_string(rows) + ",\"offset\":0,\"rows\":[\r\n");
  int64_t written = 0;
  for (int64_t i = 0; written < bytes; ++i) {
    const Map& map = maps[static_cast<size_t>(i % kDocuments)];
    std::string row = i ? ",\r\n{\"id\":\"" : "{\"id\":\"";
    // The documents repeat after kDocuments rows, and the suffix keeps the row ids distinct: row
    // 3001 uses document 1 and gets "pm-000001-1". The embedded document keeps its own _id.
    const std::string id = map.at("_id").asString() + "-" + std::to_string(i / kDocuments);
    row += id + "\",\"key\":\"" + id + "\",\"value\":{\"rev\":\"" + map.at("_rev").asString() + "\"},\"doc\":";
    row += documents[static_cast<size_t>(i % kDocuments)];
    row += "}";
    // Counts row bytes only, so the whole body exceeds the request by the header, the tail and
    // part of the last row.
    written += static_cast<int64_t>(row.size());
    emit(row);
  }
  emit("\r\n]}\n");
}

inline TextSet AllDocsTexts(int64_t bytes) {
  std::string body;
  // The extra 2 percent, 200,000 bytes for a body of 10,000,000, leaves room for that excess
  // without another allocation.
  body.reserve(static_cast<size_t>(bytes + bytes / 50));
  AllDocsPieces(bytes, [&body](const std::string& piece) { body += piece; });
  TextSet set;
  set.add(std::move(body));
  return set;
}

}  // namespace bench
