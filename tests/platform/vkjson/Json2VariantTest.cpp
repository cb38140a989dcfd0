/*
 * Holds Json2Variant to its contract in both directions: JSON text read into a vkVariant, a map or
 * a list, and such values written back as text. Several tests run a table through one loop that
 * reads, compares, writes and reads again, so a value has to survive the round trip together with
 * its type. Where a call must fail, the output is often prefilled, because a refusal has to clear
 * it and not merely return false. The tests share no state, and ReadValue and WriteValue turn a
 * refusal into a test failure and carry on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;
using Map = vkVariant::vkVariantMapImpl;
using List = vkVariant::vkVariantListImpl;

namespace {

// Reads `text` as any value, failing the test when it does not parse.
vkVariant ReadValue(const std::string& text) {
  vkVariant value;
  // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns a
  // value. After a refusal the caller goes on with what Convert left in `value`.
  EXPECT_TRUE(Json2Variant::Convert(text, value)) << text;
  return value;
}

// Writes `value` in the compact form unless `indented` is set, failing the test when the writer
// refuses it.
std::string WriteValue(const vkVariant& value, bool indented = false) {
  std::string text;
  EXPECT_TRUE(Json2Variant::Convert(value, text, indented));
  return text;
}

// Puts `depth` opening characters before as many closing ones: Nested(2, '[', ']') gives "[[]]".
// `depth` must not be negative, because the cast to size_t would turn it into a huge length.
std::string Nested(int depth, char open, char close) {
  return std::string(size_t(depth), open) + std::string(size_t(depth), close);
}

}  // namespace

// Integers stay integers up to the int64 limits; one step past them the value becomes a real. 2^64
// - 1 has no exact double, so 18446744073709551615 becomes the nearest one, 2^64, and is written
// as 18446744073709551616.0.
TEST(Json2Variant, NumbersKeepTheirKindAndWriteBackAsTheyRead) {
  struct Case {
    const char* text;
    // Carries the type as well as the value: vkVariant(0) and vkVariant(0.0) are different
    // expectations here.
    vkVariant expected;
    // The writer's own spelling, which may differ from `text`: "1E2" comes back as "100.0".
    const char* written;
  } cases[] = {
      {"0", vkVariant(0), "0"},
      {"-1", vkVariant(-1), "-1"},
      {"-0", vkVariant(0), "0"},
      {"-9223372036854775808", vkVariant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"9223372036854775807", vkVariant(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      // Past the signed range integers keep their magnitude as reals.
      {"9223372036854775808", vkVariant(9223372036854775808.0), "9223372036854775808.0"},
      {"18446744073709551615", vkVariant(18446744073709551615.0), "18446744073709551616.0"},
      {"-9223372036854775809", vkVariant(-9223372036854775808.0), "-9223372036854775808.0"},
      {"123456789012345678901234567890", vkVariant(1.2345678901234568e29), "1.2345678901234568e+29"},
      // A fraction or an exponent makes a real, and a real always writes back as one.
      {"1.0", vkVariant(1.0), "1.0"},
      {"1E2", vkVariant(100.0), "100.0"},
      {"0.1", vkVariant(0.1), "0.1"},
      {"-2.5e-3", vkVariant(-0.0025), "-0.0025"},
      {"1e300", vkVariant(1e300), "1e+300"},
      {"1.7976931348623157e308", vkVariant(1.7976931348623157e308), "1.7976931348623157e+308"},
      {"5e-324", vkVariant(5e-324), "5e-324"},
      {"2.2250738585072011e-308", vkVariant(2.2250738585072011e-308), "2.225073858507201e-308"},
      // Correct rounding, also past 17 digits and around the smallest denormal.
      {"0.1000000000000000055511151231257827021181583404541015625", vkVariant(0.1), "0.1"},
      {"2.4703282292062328e-324", vkVariant(5e-324), "5e-324"},
      {"2.4703282292062327e-324", vkVariant(0.0), "0.0"},
      {"1e-400", vkVariant(0.0), "0.0"},
      {"1e-99999999999", vkVariant(0.0), "0.0"},
      // A zero significand with a large exponent once read as -2.2e-75.
      {"0e300", vkVariant(0.0), "0.0"},
      {"0.0e-300", vkVariant(0.0), "0.0"},
  };
  for (const Case& c : cases) {
    const vkVariant value = ReadValue(c.text);
    // Compared apart from the value, so that an integer read where a real is expected fails here,
    // however operator== treats mixed numbers.
    EXPECT_EQ(value.type(), c.expected.type()) << c.text;
    EXPECT_EQ(value, c.expected) << c.text;
    EXPECT_EQ(WriteValue(value), c.written) << c.text;
    // The written text has to give the same value again. The ".0" matters for this: 1E2 written as
    // "100" would come back as an integer.
    EXPECT_EQ(ReadValue(c.written), value) << c.text;
  }
  // Negative zero keeps its sign both ways.
  for (const char* text : {"-0.0", "-0e300", "-1e-400"}) {
    // -0.0 and 0.0 compare equal as doubles, so the table above could not see a lost sign; signbit
    // does. Without a fraction or exponent, "-0" is the integer 0 and has no sign to keep.
    const vkVariant negativeZero = ReadValue(text);
    ASSERT_EQ(negativeZero.type(), vkVariant::Real) << text;
    EXPECT_TRUE(std::signbit(negativeZero.toReal())) << text;
    EXPECT_EQ(WriteValue(negativeZero), "-0.0") << text;
  }
}

TEST(Json2Variant, TextsDecodeEscapesAndKeepEmbeddedNul) {
  struct Case {
    const char* json;
    // A std::string, because one row holds a NUL in the middle: a plain char pointer would end
    // "a\0b" after the "a".
    std::string bytes;
    const char* written;
  } cases[] = {
      {R"("\u00e9")", "\xC3\xA9", "\"\xC3\xA9\""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\"", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC",
       "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\""},
      {R"("a\u0000b")", std::string("a\0b", 3), R"("a\u0000b")"},
      {R"("\/\"\\\b\f\n\r\t")", "/\"\\\b\f\n\r\t", R"("/\"\\\b\f\n\r\t")"},
      {R"("\u0001\u001f\u007f")", "\x01\x1f\x7f", "\"\\u0001\\u001F\x7f\""},
  };
  for (const Case& c : cases) {
    const vkVariant value = ReadValue(c.json);
    ASSERT_TRUE(value.isString()) << c.json;
    EXPECT_EQ(value.asString(), c.bytes) << c.json;
    EXPECT_EQ(WriteValue(value), c.written) << c.json;
  }
  // NUL in a key as well.
  Map map;
  ASSERT_TRUE(Json2Variant::Convert(std::string(R"({"k\u0000":1})"), map));
  // The key is built with its length of 2; without it the literal would end at the NUL and look up
  // "k".
  EXPECT_EQ(map.count(std::string("k\0", 2)), 1u);
}

TEST(Json2Variant, InvalidTextsAreRefusedByEveryFormWithEmptyOutput) {
  // std::string keeps the bytes after an embedded NUL. A reader that took the text as a C string
  // would see a valid "[1]" in the rows that continue with a NUL.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,2",
      "{\"a\":",
      "\"abc",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "{a:1}",
      "[tru]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[NaN]",
      "NaN",
      "[Infinity]",
      "[-Infinity]",
      "[1e400]",            // beyond the range of a double
      "[1.8e308]",
      "[-1.8e308]",
      "[0e400]",            // exponent past the range, whatever the digits
      "[\"\\x41\"]",        // invalid escape
      "[\"a\nb\"]",         // raw control character
      "[\"\\ud800\"]",      // lone high surrogate
      "[\"\\ud800\\u0041\"]",
      "[\"\\udc00\"]",      // lone low surrogate: no UTF-8 form
      "{\"\\udfff\":1}",
      "[\"\xFF\"]",         // invalid UTF-8 bytes
      "[\"\xC3\"]",         // cut sequence
      "[\"\xC0\xAF\"]",     // overlong "/"
      "[\"\xED\xA0\x80\"]", // raw surrogate
      "[\"\xF4\x90\x80\x80\"]",  // above U+10FFFF
      "\xEF\xBB\xBF[1]",    // byte-order mark
      "[1] x",
      "[1] [2]",
      "{}}",
      std::string("[1]\0", 4),
      std::string("[1]\0junk", 8),
      std::string("[\"a\0b\"]", 7),
      "/*c*/[1]",
      "[1] // c",
  };
  for (const std::string& text : cases) {
    // A stale entry goes in first, so an empty map afterwards shows that the refusing call cleared
    // it.
    Map map{{"stale", vkVariant(1)}};
    EXPECT_FALSE(Json2Variant::Convert(text, map)) << text;
    EXPECT_TRUE(map.empty()) << text;
    Map fromPointer{{"stale", vkVariant(1)}};
    EXPECT_FALSE(Json2Variant::Convert(text.data(), text.size(), fromPointer)) << text;
    EXPECT_TRUE(fromPointer.empty()) << text;
    List list{vkVariant(1)};
    EXPECT_FALSE(Json2Variant::Convert(text, list)) << text;
    EXPECT_TRUE(list.empty()) << text;
    vkVariant value(1);
    // This form accepts any kind of root, so a refusal here comes from the text itself. The map
    // form would refuse "[1,]" for its array root alone, and the list form "{a:1}" for its object
    // root.
    EXPECT_FALSE(Json2Variant::Convert(text, value)) << text;
    EXPECT_TRUE(value.isNull()) << text;
  }
}

// A valid text with the wrong root counts as a failure and clears the output, just like invalid
// JSON.
TEST(Json2Variant, FormsAcceptOnlyTheirKindOfRoot) {
  Map map{{"stale", vkVariant(1)}};
  EXPECT_FALSE(Json2Variant::Convert(std::string("[1]"), map));
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(Json2Variant::Convert(std::string("1"), map));
  List list{vkVariant(1)};
  EXPECT_FALSE(Json2Variant::Convert(std::string("{\"a\":1}"), list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(Json2Variant::Convert(std::string("\"x\""), list));

  // Success with an empty result: the return value, not the emptiness of the map, tells "{}" from
  // a refusal.
  EXPECT_TRUE(Json2Variant::Convert(std::string(" {} "), map));
  EXPECT_TRUE(map.empty());
  // JSON whitespace is allowed before, inside and after the root.
  EXPECT_TRUE(Json2Variant::Convert(std::string("\t[ ]\r\n"), list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ReadValue("null"), vkVariant());
  EXPECT_EQ(ReadValue("true"), vkVariant(true));
  EXPECT_EQ(ReadValue("\"x\""), vkVariant("x"));

  // The pointer form reads exactly `length` bytes, whatever follows them.
  const char buffer[] = "{\"a\":1}trailing";
  // The first 7 bytes are {"a":1}, so the trailing text is not looked at. With 6 the closing brace
  // is cut off and the same buffer is refused.
  ASSERT_TRUE(Json2Variant::Convert(buffer, 7, map));
  EXPECT_EQ(map, (Map{{"a", vkVariant(1)}}));
  EXPECT_FALSE(Json2Variant::Convert(buffer, 6, map));
  // A null pointer with length 0 counts as empty text, which is not valid JSON.
  EXPECT_FALSE(Json2Variant::Convert(nullptr, 0, map));
}

TEST(Json2Variant, DuplicateKeysLastOneWins) {
  Map map;
  // The later value replaces the earlier one whole and is not merged into it: "c" starts as an
  // object and ends as a list.
  ASSERT_TRUE(Json2Variant::Convert(std::string(R"({"a":1,"b":2,"a":3,"c":{"x":1},"c":[true]})"), map));
  EXPECT_EQ(map, (Map{{"a", vkVariant(3)}, {"b", vkVariant(2)}, {"c", vkVariant(List{vkVariant(true)})}}));
}

// Depth counts nested containers, with kMaxDepth itself still accepted and one more refused, both
// reading and writing. The texts with 100000 levels would use up the stack of a recursive reader
// that had no such limit.
TEST(Json2Variant, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const int limit = Json2Variant::kMaxDepth;
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string(100000, '['), false},
      {Nested(100000, '[', ']'), false},
      {Nested(limit + 1, '[', ']'), false},
      {Nested(limit, '[', ']'), true},
  };
  for (const Case& c : cases) {
    vkVariant value;
    EXPECT_EQ(Json2Variant::Convert(c.text, value), c.accepted) << c.text.size();
    List list;
    EXPECT_EQ(Json2Variant::Convert(c.text, list), c.accepted) << c.text.size();
  }
  // Objects have to count as levels too, not just arrays. These are never closed, so the reader
  // meets the depth limit long before it could notice the missing ends.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  Map map;
  EXPECT_FALSE(Json2Variant::Convert(objects, map));

  // What is written reads back, so the writer keeps the same limit; a vector is
  // written as an array and counts as a level.
  vkVariant deepest(List{vkVariant(1)});
  vkVariant deepestVector(std::array<double, 2>{1, 2});
  // Starts at 1 because both values already have one level. With a limit of 3, two rounds would
  // wrap them to three levels.
  for (int i = 1; i < limit; ++i) {
    deepest = vkVariant(List{deepest});
    deepestVector = vkVariant(List{deepestVector});
  }
  EXPECT_EQ(ReadValue(WriteValue(deepest)), deepest);
  // The vector supplies the innermost pair of brackets, so `limit` levels take 2 * limit
  // characters, and "1.0,2.0" adds 7.
  EXPECT_EQ(WriteValue(deepestVector).size(), size_t(2 * limit + 7));  // [[...[1.0,2.0]...]]
  // One more list around each value gives limit + 1 levels, which the writer must refuse while
  // clearing the stale text.
  for (const vkVariant& tooDeep : {vkVariant(List{deepest}), vkVariant(List{deepestVector})}) {
    std::string text = "stale";
    EXPECT_FALSE(Json2Variant::Convert(tooDeep, text));
    EXPECT_TRUE(text.empty());
  }
}

TEST(Json2Variant, WriterIsCompactSortedAndEscapes) {
  Map first;
  first["z"] = vkVariant("a\"b\\c/d");
  // The explicit length of 7 keeps the final NUL, which the literal alone would lose.
  first["ctl"] = vkVariant(std::string("\x01\b\f\n\r\t\0", 7));
  first["a"] = vkVariant(List{vkVariant(), vkVariant(true), vkVariant(false), vkVariant(-7), vkVariant(2.5)});
  // An empty key is valid and sorts first. Keys sort by byte value, so "B" (0x42) comes before "b"
  // (0x62).
  first[""] = vkVariant(Map{{"b", vkVariant(2)}, {"B", vkVariant(1)}});
  // Arrays of 2, 3 and 4 doubles become JSON arrays of reals, so a whole 1 is written as 1.0.
  first["vec"] = vkVariant(List{vkVariant(std::array<double, 2>{1, 2.5}), vkVariant(std::array<double, 3>{0, -1, 3}),
                                vkVariant(std::array<double, 4>{1e300, 0.1, 4, 5})});
  first["names"] = vkVariant(std::vector<std::string>{"x", "\xC3\xA9"});
  // JSON has no spelling for NaN or infinity. The writer puts null in their place, so these values
  // do not come back when the text is read.
  first["nan"] = vkVariant(List{vkVariant(std::nan("")), vkVariant(std::numeric_limits<double>::infinity()),
                                vkVariant(-std::numeric_limits<double>::infinity())});

  // Same content, other insertion order: same bytes.
  Map second;
  // Inserts from the last key to the first, so `expected` can match both maps only if the output
  // order does not depend on insertion.
  for (auto it = first.rbegin(); it != first.rend(); ++it) second.emplace(it->first, it->second);

  const std::string expected =
      R"({"":{"B":1,"b":2},"a":[null,true,false,-7,2.5],"ctl":"\u0001\b\f\n\r\t\u0000",)"
      R"("names":["x","é"],"nan":[null,null,null],)"
      R"("vec":[[1.0,2.5],[0.0,-1.0,3.0],[1e+300,0.1,4.0,5.0]],"z":"a\"b\\c/d"})";
  std::string text;
  ASSERT_TRUE(Json2Variant::Convert(first, text));
  EXPECT_EQ(text, expected);
  // `text` still holds the first result, so this also shows that Convert replaces the output and
  // does not append to it.
  ASSERT_TRUE(Json2Variant::Convert(second, text));
  EXPECT_EQ(text, expected);

  List list{vkVariant(1), vkVariant("x")};
  ASSERT_TRUE(Json2Variant::Convert(list, text));
  EXPECT_EQ(text, R"([1,"x"])");
  EXPECT_EQ(WriteValue(vkVariant()), "null");
  EXPECT_EQ(WriteValue(vkVariant(Map())), "{}");
}

TEST(Json2Variant, WriterRefusesTextThatIsNotUtf8) {
  // One bad byte sequence per place where text can occur: a value, a key, an element of a string
  // vector, and a value nested in a list and a map.
  const Map cases[] = {
      {{"bad", vkVariant("caf\xE9")}},
      {{"caf\xE9", vkVariant(1)}},
      {{"list", vkVariant(std::vector<std::string>{"ok", "\xC3"})}},
      {{"deep", vkVariant(List{vkVariant(Map{{"x", vkVariant("\xED\xA0\x80")}})})}},
  };
  for (const Map& map : cases) {
    for (bool indented : {false, true}) {
      // Some output may already be produced when the bad text is met; the caller must see none of
      // it, nor the old content.
      std::string text = "stale";
      EXPECT_FALSE(Json2Variant::Convert(map, text, indented));
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST(Json2Variant, IndentedTextReadsBackEqual) {
  Map map{{"a", vkVariant(List{vkVariant(1), vkVariant(1.0)})}, {"b", vkVariant(Map{{"c", vkVariant("d")}})}};
  std::string text;
  ASSERT_TRUE(Json2Variant::Convert(map, text, true));
  // No string in the map holds a line break, so a newline in the text can only come from the
  // indentation.
  EXPECT_NE(text.find('\n'), std::string::npos);
  Map back;
  ASSERT_TRUE(Json2Variant::Convert(text, back));
  EXPECT_EQ(back, map);
  // 1.0 must stay a real in the indented form as well, so the ".0" has to be written there too.
  EXPECT_EQ(back["a"].asList()[1].type(), vkVariant::Real);
}

TEST(Json2Variant, CouchDbDocumentRoundTrips) {
  // Keys already in byte order, so the compact text is what the writer gives back.
  const std::string document =
      R"({"_attachments":{"thumb.png":{"content_type":"image/png","digest":"md5-2jmj7l5rSw0yVb/vlWAYkK/YBwk=",)"
      R"("length":0,"revpos":2,"stub":true}},"_id":"pm-000042","_rev":"3-917fa2381192822767f010b95b45325b",)"
      R"("history":[{"action":"created","ts":1700000000123,"user":"lena"},)"
      R"({"action":"edited \"name\"","ts":1700000999000,"user":"jörg"}],)"
      R"("properties":{"bbox":[0.0,-12.5,3.25e-05],"color":null,"layer":3,"mass":12.5,)"
      R"("material":"steel/S235","name":"Bracket \u00e9\u20ac\ud83d\ude00","visible":true},)"
      R"("size":18446744073709551615,"ts":1700000000123,"type":"partmetadata"})";
  Map map;
  ASSERT_TRUE(Json2Variant::Convert(document, map));
  EXPECT_EQ(map.value<std::string>("type", ""), "partmetadata");
  // A time in milliseconds does not fit 32 bits, hence the int64_t; it has to stay an integer.
  EXPECT_EQ(map["ts"], vkVariant(int64_t(1700000000123)));
  // 2^64 - 1 lies above the int64 range, so this member becomes a real.
  EXPECT_EQ(map["size"].type(), vkVariant::Real);
  EXPECT_EQ(map.getValuePath("properties/name", vkVariant()).asString(),
            "Bracket \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(map.getValuePath("properties/bbox", vkVariant()).asList()[0].type(), vkVariant::Real);

  std::string text;
  ASSERT_TRUE(Json2Variant::Convert(map, text));
  Map back;
  ASSERT_TRUE(Json2Variant::Convert(text, back));
  // Equality holds even though `text` differs from `document`: the rounding of "size" happens on
  // the first read, and 2^64 then survives unchanged.
  EXPECT_EQ(back, map);
  // The same text apart from the escapes now written raw and the counter now a real.
  std::string expected = document;
  const std::string escaped = R"(\u00e9\u20ac\ud83d\ude00)";
  // The three escapes stand for é, € and a character outside the 16-bit range; its surrogate pair
  // becomes a single 4-byte sequence.
  expected.replace(expected.find(escaped), escaped.size(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const std::string counter = "18446744073709551615";
  expected.replace(expected.find(counter), counter.size(), "18446744073709551616.0");
  EXPECT_EQ(text, expected);

  List tasks;
  ASSERT_TRUE(Json2Variant::Convert(
      std::string(R"([{"replication_id":"a1+continuous","checkpointed_source_seq":"12-g1AAAA"},{"type":"indexer"}])"),
      tasks));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].asMap().value<std::string>("replication_id", ""), "a1+continuous");
}
