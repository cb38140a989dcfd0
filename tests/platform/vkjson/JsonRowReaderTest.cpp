/*
 * Checks the reader that pulls JSON text from a source in pieces and hands the elements of the
 * array at a given path to a callback, while the rest of the document goes to an envelope.
 * Json2Variant reading the same text whole serves as the yardstick for rows, envelope and
 * refusals. Chunks plays the source with a chosen piece size, and ReadRows runs one reading and
 * gathers the result in an Outcome. Small pieces matter because they cut tokens and UTF-8
 * sequences in two.
 */
#include "vkjson/JsonRowReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vkjson/Json2Variant.h"

using vk::vkVariant;
using vk::json::Json2Variant;
using vk::json::JsonRowReader;

namespace {

// Hands out `text` in pieces of `chunk` bytes and counts what it handed out.
struct Chunks {
  std::string text;
  size_t chunk;
  size_t given = 0;
  JsonRowReader::Source source() {
    // The lambda keeps `this`, so the Chunks object must stay in place until the reading is over.
    return [this](char* buffer, size_t capacity) {
      // Takes the smallest of piece size, room in the buffer and bytes left. Once the text is used
      // up this is 0, which tells the reader that the input has ended.
      const size_t count = std::min({chunk, capacity, text.size() - given});
      std::memcpy(buffer, text.data() + given, count);
      given += count;
      return count;
    };
  }
};

struct Outcome {
  bool read = false;
  std::vector<vkVariant> rows;
  vkVariant::vkVariantMapImpl envelope;
};

Outcome ReadRows(const std::string& text, size_t chunk, const std::string& path = "rows") {
  Chunks chunks{text, chunk};
  Outcome outcome;
  outcome.read = JsonRowReader::Read(
      chunks.source(), path,
      [&outcome](vkVariant& row) {
        // The callback gets the row as a non-const reference, so it may move the value out instead
        // of copying it.
        outcome.rows.push_back(std::move(row));
        // true asks for the next row; false would end the reading.
        return true;
      },
      &outcome.envelope);
  return outcome;
}

TEST(JsonRowReader, RowsAndEnvelopeAsTheWholeTextReadsThemInAnyChunking) {
  const std::string body =
      "{\"total_rows\":3,\"offset\":0,\"rows\":[\r\n"
      "{\"id\":\"a\",\"key\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"value\":{\"rev\":\"1-x\",\"n\":[1,2.5,-0]}},\r\n"
      "{\"id\":\"b\",\"key\":null,\"value\":\"\\ud83d\\ude00\",\"value\":7},\r\n"
      "42,[],{}\r\n],\"update_seq\":\"12-g1AA\"}";
  vkVariant whole;
  ASSERT_TRUE(Json2Variant::Convert(body, whole));
  const auto& expectedRows = whole.asMap().at("rows").asList();
  vkVariant::vkVariantMapImpl expectedEnvelope = whole.asMap();
  // The envelope keeps the member at the path, but as an empty list, because its elements went to
  // the callback.
  expectedEnvelope["rows"] = vkVariant(vkVariant::vkVariantListImpl());

  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64 * 1024)}) {
    SCOPED_TRACE(chunk);
    const Outcome outcome = ReadRows(body, chunk);
    ASSERT_TRUE(outcome.read);
    ASSERT_EQ(outcome.rows.size(), expectedRows.size());
    for (size_t i = 0; i < expectedRows.size(); ++i) EXPECT_TRUE(outcome.rows[i] == expectedRows[i]) << i;
    EXPECT_TRUE(outcome.envelope == expectedEnvelope);
  }

  const Outcome hits = ReadRows("{\"took\":1,\"hits\":{\"total\":2,\"hits\":[{\"_id\":\"1\"},{\"_id\":\"2\"}]},"
                                "\"rows\":[9]}",
                                4, "hits/hits");
  ASSERT_TRUE(hits.read);
  ASSERT_EQ(hits.rows.size(), 2u);
  EXPECT_EQ(hits.rows[1].asMap().at("_id").asString(), "2");
  // With the path "hits/hits" the top-level "rows" is an ordinary member and keeps its element.
  EXPECT_EQ(hits.envelope.at("rows").asList().size(), 1u);
}

// Whatever the whole-text reader refuses inside the rows, or around them, the row
// reader refuses too; with a chunking that cuts every multi-byte sequence.
TEST(JsonRowReader, RefusesWhatTheWholeTextReaderRefuses) {
  using namespace std::string_literals;
  // A row already sits two levels deep, in the object and in the array. kMaxDepth - 2 more reach
  // the limit exactly, and the "[" + inner + "]" row goes one past it.
  const std::string inner = std::string(Json2Variant::kMaxDepth - 2, '[') + std::string(Json2Variant::kMaxDepth - 2, ']');
  const std::vector<std::string> rows = {
      "\"\xC3\xA9\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\"", "\"\x80\"",
      "\"\\udc00\"", "\"\\ud800\"", "\"a\0b\""s, "1e400", "1e-400", "18446744073709551616", "NaN", "[1,]",
      inner, "[" + inner + "]", "{\"a\":1,\"a\":2}", "01", "\"\xEF\xBB\xBF\""};
  for (const std::string& row : rows) {
    for (const std::string& body : {"{\"rows\":[" + row + "]}", "{\"rows\":[1," + row + ",2]}"}) {
      for (size_t chunk : {size_t(1), size_t(7)}) {
        SCOPED_TRACE(body.substr(0, 60) + " / chunk " + std::to_string(chunk));
        vkVariant whole;
        const bool accepted = Json2Variant::Convert(body, whole);
        const Outcome outcome = ReadRows(body, chunk);
        ASSERT_EQ(outcome.read, accepted);
        if (!accepted) {
          // After a refusal the envelope is empty. The rows are not compared, since the 1 ahead of
          // a bad row may already have been handed out.
          EXPECT_TRUE(outcome.envelope.empty());
          continue;
        }
        const auto& expected = whole.asMap().at("rows").asList();
        ASSERT_EQ(outcome.rows.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(outcome.rows[i] == expected[i]);
      }
    }
  }
  for (const std::string& body : {"{\"rows\":[]}\0"s, "{\"rows\":[]} x"s, "\xEF\xBB\xBF{\"rows\":[]}"s,
                                  "{\"rows\":[1]"s, "{\"rows\":[1]}\xC3"s, "{\"rows\":{}}"s, "{\"other\":[]}"s,
                                  "[{\"rows\":[]}]"s, "{\"a\":{\"rows\":[1]}}"s, ""s,
                                  // read whole, the second would win over rows handed out already
                                  "{\"rows\":[1],\"rows\":[2]}"s, "{\"rows\":[1],\"r\\u006fws\":null}"s}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(ReadRows(body, 3).read);
  }
  EXPECT_TRUE(ReadRows("{\"rows\":[]}\n", 3).read);
  // Accepted, because the first "rows" is no array and so gave no rows, and the one inside "a" is
  // not at the path.
  EXPECT_TRUE(ReadRows("{\"rows\":5,\"rows\":[1],\"a\":{\"rows\":2}}", 3).read);
  // A repeated parent is refused as well: read whole, the second "hits" would replace the one
  // whose row was already handed out.
  EXPECT_FALSE(ReadRows("{\"hits\":{\"hits\":[1]},\"hits\":{}}", 3, "hits/hits").read);
}

TEST(JsonRowReader, StoppingEndsTheReadingWithoutTakingTheRest) {
  std::string body = "{\"rows\":[";
  for (int i = 0; i < 10000; ++i) body += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
  body += "],\"truncated\":";  // never reached: the rest need not even be valid
  Chunks chunks{body, 4096};
  int seen = 0;
  // The callback returns false on its third call. Stopping this way still counts as success, so
  // Read returns true.
  EXPECT_TRUE(JsonRowReader::Read(chunks.source(), "rows", [&seen](vkVariant&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
  // The body has about 109,000 bytes, so the bound leaves room for two full pieces of 4096 but not
  // for three.
  EXPECT_LT(chunks.given, body.size() / 10);
}

}  // namespace
