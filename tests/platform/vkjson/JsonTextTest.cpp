/*
 * Checks JsonText::Compact, which rewrites JSON text without whitespace, against the behaviour of
 * Json2Variant. Numbers and strings come out as the variant writer spells them, but members keep
 * their order and duplicates, which a map would sort and merge. Texts that Json2Variant refuses
 * must be refused here too, with the output cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "vkjson/Json2Variant.h"
#include "vkjson/JsonText.h"

namespace {

using vk::json::JsonText;

std::string Nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

// 12345678901234567890 exceeds the int64 range, so it comes out as the nearest double,
// 12345678901234567168.0.
TEST(JsonText, CompactKeepsTheOrderAndWritesAsTheVariantWriter) {
  const struct {
    std::string text;
    std::string compact;
  } cases[] = {
      // Members in their order, duplicates included.
      {" {\"z\" : 1, \"a\" : {\"y\" : [ ], \"b\" : { }}, \"z\" : 2}\n", "{\"z\":1,\"a\":{\"y\":[],\"b\":{}},\"z\":2}"},
      {"[-0.0, 1E2, 0.10, 12345678901234567890, 1e-400]", "[-0.0,100.0,0.1,12345678901234567168.0,0.0]"},
      {"\"\\u0000\\u00e9\\/\\\"\"", "\"\\u0000\xc3\xa9/\\\"\""},
      {Nested(vk::json::Json2Variant::kMaxDepth), Nested(vk::json::Json2Variant::kMaxDepth)},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(JsonText::Compact(c.text, out)) << c.text.substr(0, 60);
    EXPECT_EQ(out, c.compact);
  }
}

TEST(JsonText, RefusesWhatTheVariantReaderRefuses) {
  const std::string refused[] = {
      "", "{} x", "[1,]", "NaN", "1e400", "\"\\udc00\"", "\xef\xbb\xbf{}", std::string("{}\0x", 4), "\"\xc3\"",
      Nested(vk::json::Json2Variant::kMaxDepth + 1),
  };
  for (const std::string& text : refused) {
    vk::vkVariant variant;
    // Runs the variant reader on the same text, so the two cannot drift apart unnoticed.
    EXPECT_FALSE(vk::json::Json2Variant::Convert(text, variant)) << text.substr(0, 60);
    std::string out = "stale";
    EXPECT_FALSE(JsonText::Compact(text, out)) << text.substr(0, 60);
    EXPECT_EQ(out, "");
  }
}

}  // namespace
