#include <gtest/gtest.h>

#include <climits>
#include <locale>

#include "vksystem/vkStringUtils.h"

using vk::vkStringUtils;

TEST(StringUtils, FromIntPadsWithZerosBeforeTheSign) {
  EXPECT_EQ(vkStringUtils::fromInt(7, 2), "07");
  EXPECT_EQ(vkStringUtils::fromInt(123, 2), "123");
  EXPECT_EQ(vkStringUtils::fromInt(5, 1), "5");
  EXPECT_EQ(vkStringUtils::fromInt(5, 0), "5");
  EXPECT_EQ(vkStringUtils::fromInt(-5, 3), "0-5");
  EXPECT_EQ(vkStringUtils::fromUInt64(ULONG_MAX, 0), "18446744073709551615");
  EXPECT_EQ(vkStringUtils::fromUInt64(9, 3), "009");
}

namespace {
struct Grouping : std::numpunct<char> {
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(StringUtils, IgnoresTheGlobalLocale) {
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  EXPECT_EQ(vkStringUtils::fromInt(1234567, 0), "1234567");
  unsigned long out = 0;
  EXPECT_TRUE(vkStringUtils::parseVal("1234567", out));
  EXPECT_EQ(out, 1234567ul);
  std::locale::global(previous);
}

TEST(StringUtils, ParseValReportsWhetherTheWholeTextWasRead) {
  struct Case {
    const char* text;
    bool result;
    unsigned long out;
  } cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"42 ", false, 42},
      {"4x", false, 4},
      {"abc", false, 0},
      {"18446744073709551616", true, ULONG_MAX},
      {"99999999999999999999999", true, ULONG_MAX},
      {"-1", true, ULONG_MAX},
      {"+7", true, 7},
  };
  for (const Case& c : cases) {
    unsigned long out = 12345;
    EXPECT_EQ(vkStringUtils::parseVal(c.text, out), c.result) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  unsigned long untouched = 12345;
  EXPECT_TRUE(vkStringUtils::parseVal(std::string(), untouched));
  EXPECT_EQ(untouched, 12345ul);
}
