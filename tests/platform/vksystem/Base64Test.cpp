/*
 * Checks that vk::base64Encode and vk::base64Decode undo each other and that malformed text yields
 * an empty result.
 */
#include <gtest/gtest.h>

#include "vksystem/vkBase64.h"

TEST(Base64, RoundTripsAllLengthsAndBytes) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const std::string text = vk::base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string back;
    ASSERT_TRUE(vk::base64Decode(text, back)) << i;
    EXPECT_EQ(back, bytes);
    // The step 37 is odd, so the first 256 appended bytes take every value once; lengths 0 to 299
    // cover each remainder by three.
    bytes += char(i * 37);
  }
  EXPECT_EQ(vk::base64Encode("{\"a\":1}"), "eyJhIjoxfQ==");
  EXPECT_EQ(vk::base64Decode("eyJhIjoxfQ=="), "{\"a\":1}");
}

TEST(Base64, MalformedGivesEmpty) {
  for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "ab==cd==", "=abc", "ab\ncd=="}) {
    std::string out = "stale";
    EXPECT_FALSE(vk::base64Decode(bad, out)) << bad;
    EXPECT_EQ(out, "") << bad;
    EXPECT_EQ(vk::base64Decode(std::string(bad)), "");
  }
  std::string out = "stale";
  EXPECT_TRUE(vk::base64Decode("", out));
  EXPECT_EQ(out, "");
}
