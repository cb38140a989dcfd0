/*
 * Checks hex encoding in both cases and decoding, which writes whole pairs and returns how many it
 * wrote before the first bad one.
 */
#include <gtest/gtest.h>

#include <string>

#include "vksystem/vkHex.h"

TEST(Hex, EveryByteRoundTripsInEitherCase) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  const std::string lower = vk::ToHexString(all.data(), all.size());
  const std::string upper = vk::ToHexString(all.data(), all.size(), true);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 6), "000102");
  // Two digits a byte put 0x7f at position 254; the six digits cross into 0x80, where a signed
  // char turns negative.
  EXPECT_EQ(lower.substr(0x7f * 2, 6), "7f8081");
  EXPECT_EQ(lower.substr(506), "fdfeff");
  EXPECT_EQ(upper.substr(506), "FDFEFF");
  EXPECT_EQ(vk::ToHexString(nullptr, 0), "");
  for (const std::string& text : {lower, upper}) {
    std::string back(256, '\0');
    EXPECT_EQ(vk::DecodeHexPairs(text.data(), 256, &back[0]), 256u);
    EXPECT_EQ(back, all);
  }
}

TEST(Hex, DecodingStopsBeforeTheFirstPairThatIsNotHex) {
  const struct {
    const char* text;
    size_t written;
    const char* bytes;  // what `out` holds afterwards, from "...."
  } cases[] = {
      {"0aFf", 2, "\x0a\xff.."},
      {"0ag0", 1, "\x0a..."},
      {"0a0 ", 1, "\x0a..."},
      {"x0", 0, "...."},
      {"0A:;", 1, "\x0a..."},  // the characters right after '9' and before 'A' are no digits
      {"@G`g", 0, "...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "....";
    // In "0ag0" the pair 0a is written and g stops the rest: 1 is returned and the other three
    // dots stay.
    EXPECT_EQ(vk::DecodeHexPairs(c.text, std::string(c.text).size() / 2, &out[0]), c.written);
    EXPECT_EQ(out, std::string(c.bytes, 4));
  }
  EXPECT_EQ(vk::HexDigitValue('/'), -1);
  EXPECT_EQ(vk::HexDigitValue('9'), 9);
  EXPECT_EQ(vk::HexDigitValue('f'), 15);
  EXPECT_EQ(vk::HexDigitValue('\0'), -1);
}
