#include <gtest/gtest.h>

#include "vksystem/vkVariant.h"

using vk::vkVariant;
using Map = vkVariant::vkVariantMapImpl;
using List = vkVariant::vkVariantListImpl;

namespace {

Map nested() {
  Map couchdb;
  couchdb["mappingrevision"] = vkVariant("3-abc");
  Map source;
  source["couchdb"] = vkVariant(couchdb);
  Map root;
  root["_source"] = vkVariant(source);
  root["count"] = vkVariant(42);
  root["name"] = vkVariant("text");
  return root;
}

}  // namespace

TEST(VariantMapValue, TextNumberAndMissingKey) {
  Map map = nested();
  EXPECT_EQ(map.value<std::string>("name", "d"), "text");
  EXPECT_EQ(map.value<std::string>("count", "d"), vkVariant(42).toString());
  EXPECT_EQ(map.value<std::string>("count", "d"), "42");
  EXPECT_EQ(map.value<std::string>("missing", "d"), "d");
  // Top level only: a nested key is not found by its own name.
  EXPECT_EQ(map.value<std::string>("couchdb", "d"), "d");
}

TEST(VariantMapPath, SplitsIntoPartsIncludingEmptyOnes) {
  struct Case {
    const char* path;
    std::vector<std::string> keys;  // the chain of keys create mode builds
  } cases[] = {
      {"a/b", {"a", "b"}},
      {"/x", {"", "x"}},
      {"a/", {"a", ""}},
      {"a//b", {"a", "", "b"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    Map map;
    const vkVariant marker("leaf");
    ASSERT_NE(map.findPathImpl(c.path, '/', true, &marker), nullptr) << c.path;
    const Map* current = &map;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_EQ(current->size(), 1u) << c.path;
      auto it = current->find(c.keys[i]);
      ASSERT_NE(it, current->end()) << c.path << " part " << i;
      if (i + 1 == c.keys.size()) {
        EXPECT_EQ(it->second, marker) << c.path;
      } else {
        ASSERT_TRUE(it->second.isMap()) << c.path;
        current = it->second.mapPtr();
      }
    }
    // Read mode finds what create mode made.
    const vkVariant* found = map.findPathImpl(c.path, '/', false, nullptr);
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(*found, marker);
  }
}

TEST(VariantMapPath, NulSeparatorMakesTheWholePathOnePart) {
  Map map;
  map["a/b"] = vkVariant(1);
  const vkVariant* found = map.findPathImpl("a/b", '\0', false, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->toInteger(), 1);
  EXPECT_NE(map.findPathImpl("x", '\0', true, nullptr), nullptr);
  EXPECT_EQ(map.size(), 2u);
}

TEST(VariantMapPath, ReadModeNeverChangesTheMap) {
  Map map = nested();
  const Map before = map;
  EXPECT_EQ(map.findPathImpl("_source/couchdb/mappingrevision", '/', false, nullptr)->asString(), "3-abc");
  EXPECT_EQ(map.findPathImpl("_source/missing/x", '/', false, nullptr), nullptr);
  EXPECT_EQ(map.findPathImpl("name/x", '/', false, nullptr), nullptr);  // non-map in the middle
  EXPECT_EQ(map.findPathImpl("_source/couchdb", '/', false, nullptr)->type(), vkVariant::Map);
  EXPECT_EQ(map, before);
}

TEST(VariantMapPath, NullPathGivesNullInBothModes) {
  Map map = nested();
  const Map before = map;
  const vkVariant value(1);
  EXPECT_EQ(map.findPathImpl(nullptr, '/', false, nullptr), nullptr);
  EXPECT_EQ(map.findPathImpl(nullptr, '/', true, &value), nullptr);
  EXPECT_EQ(map, before);
}

TEST(VariantMapPath, GetValuePathReturnsCopyOrDefault) {
  const Map map = nested();
  EXPECT_EQ(map.getValuePath("_source/couchdb/mappingrevision", vkVariant("d")).asString(), "3-abc");
  EXPECT_EQ(map.getValuePath("_source/couchdb/other", vkVariant("d")).asString(), "d");

  // "couchdb" holds a text: the path cannot go through it.
  Map source;
  source["couchdb"] = vkVariant("not a map");
  Map root;
  root["_source"] = vkVariant(source);
  EXPECT_EQ(root.getValuePath("_source/couchdb/mappingrevision", vkVariant("d")).asString(), "d");
}

TEST(VariantMapPath, CreateModeReplacesNonMapInTheMiddle) {
  Map map;
  map["a"] = vkVariant("text that is lost");
  vkVariant* leaf = map.findPathImpl("a/b", '/', true, nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->isNull());
  ASSERT_TRUE(map["a"].isMap());
  EXPECT_EQ(map["a"].asMap().size(), 1u);

  Map withValue;
  withValue["a"] = vkVariant(List{vkVariant(1)});
  const vkVariant given(7);
  EXPECT_EQ(*withValue.findPathImpl("a/b", '/', true, &given), given);
}

TEST(VariantMapPath, CreateModeKeepsAnExistingLastValue) {
  Map map = nested();
  const vkVariant given("new");
  vkVariant* found = map.findPathImpl("_source/couchdb/mappingrevision", '/', true, &given);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->asString(), "3-abc");
  // An existing map at the last part is returned as it is, too.
  EXPECT_TRUE(map.findPathImpl("_source/couchdb", '/', true, &given)->isMap());
}

TEST(VariantMapEdit, EditAsTypeReplacesNonMapByCopyOfDefault) {
  Map defaults;
  defaults["x"] = vkVariant(1);

  Map map;
  map["properties"] = vkVariant("text");
  Map& edited = map.editAsType<Map>("properties", defaults);
  EXPECT_EQ(edited, defaults);
  edited["y"] = vkVariant(2);
  EXPECT_EQ(defaults.size(), 1u);  // a copy, not the default itself

  // An existing map comes back unchanged; the default is not merged.
  Map& again = map.editAsType<Map>("properties", Map{{"z", vkVariant(3)}});
  EXPECT_EQ(&again, &edited);
  EXPECT_EQ(again.count("z"), 0u);
  EXPECT_EQ(again.size(), 2u);

  Map empty;
  EXPECT_EQ(empty.editAsType<Map>("new", defaults), defaults);
}

TEST(VariantMapEdit, EditAsTypePathCreatesListChain) {
  Map map;
  List& values = map.editAsTypePath<List>("query/ids/values", List());
  EXPECT_TRUE(values.empty());
  values.push_back(vkVariant("id1"));
  ASSERT_TRUE(map["query"].isMap());
  ASSERT_TRUE(map["query"].asMap()["ids"].isMap());
  EXPECT_EQ(map["query"].asMap()["ids"].asMap()["values"].asList().size(), 1u);

  // An existing list comes back with its elements.
  List& existing = map.editAsTypePath<List>("query/ids/values", List{vkVariant(9), vkVariant(8)});
  EXPECT_EQ(&existing, &values);
  EXPECT_EQ(existing.size(), 1u);

  // "query" holding a number becomes a map, and the rest is created.
  Map numeric;
  numeric["query"] = vkVariant(5);
  List& fresh = numeric.editAsTypePath<List>("query/ids/values", List{vkVariant("d")});
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(numeric["query"].isMap());

  // A non-list at the end is replaced by a copy of the default.
  Map other;
  other.findPathImpl("a/b", '/', true, nullptr);
  other["a"].asMap()["b"] = vkVariant("x");
  EXPECT_EQ(other.editAsTypePath<List>("a/b", List{vkVariant(1)}).size(), 1u);
}

TEST(VariantMapEdit, ReferencesSurviveInsertions) {
  Map map;
  List& list = map.editAsTypePath<List>("m/list", List());
  vkVariant* leaf = map.findPathImpl("k/leaf", '/', true, nullptr);
  for (int i = 0; i < 200; ++i) map["key" + std::to_string(i)] = vkVariant(i);
  list.push_back(vkVariant(1));
  *leaf = vkVariant(2);
  EXPECT_EQ(map["m"].asMap()["list"].asList().size(), 1u);
  EXPECT_EQ(map["k"].asMap()["leaf"].toInteger(), 2);
}
