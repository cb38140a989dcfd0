// The reader against a reference built the straightforward way: rapidjson's own
// per-character UTF-8 validation over a memory stream, members inserted one by one
// (the last duplicate winning), lists grown element by element. Over the fuzzer's
// corpus, hand-picked edge cases and seeded mutations of both, the reader must
// accept and refuse exactly what the reference does, read the same value and write
// the same bytes back.

#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;

namespace {

bool HoldsEncodedSurrogate(const char* text, size_t length) {
  for (size_t i = 0; i + 1 < length; ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return true;
  }
  return false;
}

class ReferenceBuilder {
 public:
  vkVariant root;

  bool Null() { return add(vkVariant()); }
  bool Bool(bool value) { return add(vkVariant(value)); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Number conversion is not what differs: a number alone goes through the reader.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    vkVariant number;
    return Json2Variant::Convert(std::string(text, length), number) && number.isNumber() && add(std::move(number));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return !HoldsEncodedSurrogate(text, length) && add(vkVariant(std::string(text, length)));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (HoldsEncodedSurrogate(text, length)) return false;
    mKey.assign(text, length);
    return true;
  }
  bool StartObject() { return open(vkVariant(vkVariant::vkVariantMapImpl())); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(vkVariant(vkVariant::vkVariantListImpl())); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  vkVariant* insert(vkVariant&& value) {
    if (mOpen.empty()) {
      root = std::move(value);
      return &root;
    }
    vkVariant& parent = *mOpen.back();
    if (vkVariant::vkVariantListImpl* list = parent.listPtr()) {
      list->push_back(std::move(value));
      return &list->back();
    }
    vkVariant& slot = parent.asMap()[mKey];
    slot = std::move(value);
    return &slot;
  }
  bool add(vkVariant&& value) {
    insert(std::move(value));
    return true;
  }
  bool open(vkVariant&& container) {
    if (mOpen.size() >= static_cast<size_t>(Json2Variant::kMaxDepth)) return false;
    mOpen.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    mOpen.pop_back();
    return true;
  }
  std::vector<vkVariant*> mOpen;
  std::string mKey;
};

bool ReferenceRead(const std::string& text, vkVariant& out) {
  out = vkVariant();
  ReferenceBuilder builder;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(stream, builder).IsError() || stream.Tell() != text.size()) return false;
  out = std::move(builder.root);
  return true;
}

std::vector<std::string> CorpusTexts() {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(ZQ_JSON_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    texts.push_back(content.str());
  }
  return texts;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::string> EdgeCases() {
  using namespace std::string_literals;
  return {
      // UTF-8 inside texts: every kind of malformed sequence, next to valid ones.
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"]", "[\"\xC0\xAF\"]", "[\"\xC1\xBF\"]",
      "[\"\xE0\x80\xAF\"]", "[\"\xE0\x9F\xBF\"]", "[\"\xF0\x80\x80\xAF\"]", "[\"\xF0\x8F\xBF\xBF\"]",
      "[\"\xED\xA0\x80\"]", "[\"\xED\xBF\xBF\"]", "[\"\xED\x9F\xBF\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]", "[\"\xFF\"]", "[\"\x80\"]", "[\"\xBF\xBF\"]", "[\"\xC3\"]", "[\"\xE2\x82\"]",
      "[\"\xF0\x9F\x98\"]", "[\"\xC3\x28\"]", "[\"abcdefgh\xC3\xA9ijklmnop\"]", "[\"abcdefg\xC3\"]",
      "{\"\xC3\xA9\":1}", "{\"\xC0\xAF\":1}", "\xC3\xA9", "[1]\xC3",
      // Surrogates, raw and escaped.
      "[\"\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800x\"]", "[\"\\udc00\\ud800\"]",
      "[\"\\ud800\\u0041\"]", "{\"\\udfff\":1}", "[\"\\uDBFF\\uDFFF\"]",
      // NULs, BOM, blanks and trailing bytes.
      "[\"a\\u0000b\"]", "[\"a\0b\"]"s, "{}\0"s, "{}\0junk"s, "\0{}"s, "\xEF\xBB\xBF{}", " \t\r\n{} \n",
      "{} x", "{}{}", "", " ", "[", "]", "{\"a\"}", "{\"a\":}", "[1,]", "{\"a\":1,}", "/*c*/{}", "[NaN]",
      "[Infinity]", "[-Infinity]", "'a'", "[\"\t\"]",
      // Numbers.
      "[0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,1e400,-1e400,0e400,1e-400,-1e-400,0e-400]",
      "[1.0,1e0,1E+2,1e-2,0.1,-0.0,2.2250738585072014e-308,4.9e-324,1.7976931348623157e308]",
      "[01]", "[-]", "[1.]", "[.1]", "[1e]", "[1e+]", "[+1]", "[0x10]", "[1.5e308,1.8e308]",
      "[100000000000000000000000000000000000000000000000000000000000000000000e-300]",
      "[0.00000000000000000000000000000000000000000000000000001e400]",
      // Nesting at and past the limit, duplicates and key order.
      Nested(Json2Variant::kMaxDepth), Nested(Json2Variant::kMaxDepth + 1), Nested(100000),
      "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":{\"x\":1},\"a\":[2]}", "{\"\":1,\"\":{}}",
      "{\"z\":1,\"y\":2,\"x\":3,\"a\":{\"c\":1,\"b\":2}}", "{\"a\":1,\"b\":2,\"ab\":3,\"a\\u0000\":4}",
      "[{},[],{\"a\":[]},[{}]]", "true", "null", "\"text\"", "12",
  };
}

// Seeded mutations: bytes flipped, cut, or replaced by the troublesome pieces.
std::vector<std::string> Mutations(const std::vector<std::string>& seeds, int perSeed) {
  using namespace std::string_literals;
  static const std::string kPieces[] = {
      "\x80", "\xC0\xAF", "\xC3", "\xC3\xA9", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98\x80", "\xFF",
      "\0"s,  "\xEF\xBB\xBF", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\u0000", "1e400", "-0", "\"a\":",
      "{", "}", "[", "]", ",", "\"", "\\"};
  std::mt19937 random(19);
  std::vector<std::string> mutated;
  for (const std::string& seed : seeds) {
    if (seed.empty() || seed.size() > 100000) continue;
    for (int i = 0; i < perSeed; ++i) {
      std::string text = seed;
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = static_cast<char>(random() & 0xFF); break;
        case 1: text.resize(at); break;
        case 2: text.insert(at, kPieces[random() % (sizeof kPieces / sizeof kPieces[0])]); break;
        case 3: text.replace(at, 1, kPieces[random() % (sizeof kPieces / sizeof kPieces[0])]); break;
      }
      mutated.push_back(std::move(text));
    }
  }
  return mutated;
}

void ExpectSameAsReference(const std::string& text) {
  vkVariant expected;
  vkVariant read;
  const bool referenceAccepts = ReferenceRead(text, expected);
  const bool accepts = Json2Variant::Convert(text, read);
  ASSERT_EQ(accepts, referenceAccepts) << "text (" << text.size() << " bytes): " << text.substr(0, 200);
  if (!accepts) return;
  ASSERT_TRUE(read == expected) << text.substr(0, 200);
  std::string written;
  std::string expectedText;
  ASSERT_EQ(Json2Variant::Convert(read, written), Json2Variant::Convert(expected, expectedText));
  EXPECT_EQ(written, expectedText);
}

TEST(Json2VariantDifferential, ReaderAcceptsRefusesAndReadsLikeTheReference) {
  std::vector<std::string> seeds = CorpusTexts();
  ASSERT_FALSE(seeds.empty());
  const std::vector<std::string> edges = EdgeCases();
  seeds.insert(seeds.end(), edges.begin(), edges.end());
  for (const std::string& text : seeds) ExpectSameAsReference(text);
  for (const std::string& text : Mutations(seeds, 200)) ExpectSameAsReference(text);
}

// Texts above a megabyte are read without a copy: the same answers there.
TEST(Json2VariantDifferential, LargeTextsReadLikeTheReference) {
  std::string body = "{\"rows\":[";
  for (int i = 0; body.size() < (size_t(5) << 18); ++i) {
    if (i) body += ',';
    body += "{\"id\":\"row-" + std::to_string(i) + "\",\"b\":[1.5,-2,\"\xC3\xA9\\ud83d\\ude00\"],\"a\":null,\"b\":true}";
  }
  body += "]}";
  ExpectSameAsReference(body);
  using namespace std::string_literals;
  for (const std::string& fault : {"\xC3"s, "\xED\xA0\x80"s, "\\udc00"s, "\0"s, "\xF4\x90\x80\x80"s, "]"s}) {
    std::string faulty = body;
    faulty.insert(faulty.size() - 10, fault);
    ExpectSameAsReference(faulty);
  }
  ExpectSameAsReference(body + " \n");
  ExpectSameAsReference(body + "\0"s);
}

}  // namespace
