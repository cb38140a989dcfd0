#include <gtest/gtest.h>

#include <limits>

#include "vksystem/vkVariant.h"

using vk::vkVariant;
using Map = vkVariant::vkVariantMapImpl;
using List = vkVariant::vkVariantListImpl;

TEST(Variant, KindsAndFixedTypeCodes) {
  EXPECT_EQ(vkVariant().type(), vkVariant::Null);
  EXPECT_EQ(vkVariant(std::string("a")).type(), 3);
  EXPECT_EQ(vkVariant(Map()).type(), 10);
  EXPECT_EQ(vkVariant(List()).type(), 11);
  EXPECT_EQ(vkVariant(int64_t(1)).type(), vkVariant::Integer);
  EXPECT_EQ(vkVariant(1.0).type(), vkVariant::Real);
  EXPECT_EQ(vkVariant(true).type(), vkVariant::Bool);
  EXPECT_EQ(vkVariant(std::array<double, 2>{1, 2}).type(), vkVariant::Vector2);
  EXPECT_EQ(vkVariant(std::array<double, 3>{1, 2, 3}).type(), vkVariant::Vector3);
  EXPECT_EQ(vkVariant(std::array<double, 4>{1, 2, 3, 4}).type(), vkVariant::Vector4);
  EXPECT_EQ(vkVariant(std::vector<std::string>{"a"}).type(), vkVariant::StringList);
  // A text literal is a text, not a boolean.
  EXPECT_EQ(vkVariant("x").type(), vkVariant::String);
  EXPECT_EQ(vkVariant(static_cast<const char*>(nullptr)).asString(), "");
  // Beyond the signed range an unsigned value keeps its magnitude as a real.
  EXPECT_EQ(vkVariant(std::numeric_limits<uint64_t>::max()).type(), vkVariant::Real);
  EXPECT_EQ(vkVariant(uint64_t(std::numeric_limits<int64_t>::max())).type(), vkVariant::Integer);
}

TEST(Variant, TextFormIsDeterministic) {
  struct Case {
    vkVariant value;
    const char* text;
  } cases[] = {
      {vkVariant(), ""},
      {vkVariant(int64_t(-9223372036854775807LL - 1)), "-9223372036854775808"},
      {vkVariant(42), "42"},
      {vkVariant(0.1), "0.1"},
      {vkVariant(1.0), "1"},
      {vkVariant(3.3e38), "3.3e+38"},
      {vkVariant(true), "true"},
      {vkVariant(false), "false"},
      {vkVariant("5.0"), "5.0"},
      {vkVariant(Map{{"a", vkVariant(1)}}), ""},
      {vkVariant(List{vkVariant(1)}), ""},
      {vkVariant(std::array<double, 2>{1.5, 2}), "1.5,2"},
      {vkVariant(std::vector<std::string>{"a", "b"}), "a,b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.toString(), c.text);
}

TEST(Variant, NumberAndBooleanConversions) {
  EXPECT_EQ(vkVariant("123").toInteger(), 123);
  EXPECT_EQ(vkVariant("12x").toInteger(), 0);
  EXPECT_EQ(vkVariant(2.9).toInteger(), 2);
  EXPECT_EQ(vkVariant(-2.9).toInteger(), -2);
  EXPECT_EQ(vkVariant(1e300).toInteger(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(vkVariant(true).toInteger(), 1);
  EXPECT_TRUE(vkVariant("true").toBool());
  EXPECT_TRUE(vkVariant("1").toBool());
  EXPECT_FALSE(vkVariant("yes").toBool());
  EXPECT_TRUE(vkVariant(3).toBool());
  EXPECT_FALSE(vkVariant(0.0).toBool());
  EXPECT_FALSE(vkVariant(Map()).toBool());
  EXPECT_DOUBLE_EQ(vkVariant("2.5").toReal(), 2.5);
}

TEST(Variant, CopiesAreDeepAndMovesLeaveNull) {
  Map inner{{"k", vkVariant("v")}};
  vkVariant original(Map{{"inner", vkVariant(inner)}});
  vkVariant copy = original;
  copy.asMap()["inner"].asMap()["k"] = vkVariant("changed");
  EXPECT_EQ(original.asMap().at("inner").asMap().at("k").asString(), "v");
  EXPECT_NE(copy, original);

  vkVariant moved = std::move(copy);
  EXPECT_TRUE(copy.isNull());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(moved.asMap().at("inner").asMap().at("k").asString(), "changed");

  // Assigning a value held inside the variant's own container.
  vkVariant self(Map{{"child", vkVariant(Map{{"x", vkVariant(1)}})}});
  self = self.asMap()["child"];
  EXPECT_EQ(self.asMap().at("x").toInteger(), 1);
}

TEST(Variant, MapOrderIsByteOrder) {
  Map map;
  for (const char* key : {"b", "B", "a", "", "\xc3\xa9", "aa"}) map[key] = vkVariant(1);
  std::vector<std::string> keys;
  for (const auto& item : map) keys.push_back(item.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "aa", "b", "\xc3\xa9"}));
}
