#include <gtest/gtest.h>

#include <set>

#include "common/ClockControl.h"
#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

using vk::vkSystemUtils;

namespace {

// Lower-case 8-4-4-4-12 hexadecimal groups, version 4, variant 1.
bool isUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

}  // namespace

TEST(SystemUtils, UuidForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string plain = vkSystemUtils::CreateUuid(false);
    EXPECT_TRUE(isUuid(plain)) << plain;
    const std::string braced = vkSystemUtils::CreateUuid(true);
    ASSERT_EQ(braced.size(), 38u);
    EXPECT_EQ(braced.front(), '{');
    EXPECT_EQ(braced.back(), '}');
    EXPECT_TRUE(isUuid(braced.substr(1, 36))) << braced;
    seen.insert(plain);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SystemUtils, TimeBaseIsMonotonicAndTestControllable) {
  const int64_t start = vkSystemUtils::GetTimeBaseMs();
  vk::vkThread::msleep(20);
  const int64_t afterSleep = vkSystemUtils::GetTimeBaseMs();
  EXPECT_GE(afterSleep - start, 20);

  zqtest::AdvanceClockForTests(120000);
  EXPECT_GE(vkSystemUtils::GetTimeBaseMs() - afterSleep, 120000);

  // At scale 100 a 2 s sleep takes about 20 ms of real time but 2 s of time base.
  zqtest::SetClockScaleForTests(100);
  const int64_t before = vkSystemUtils::GetTimeBaseMs();
  const auto realBefore = std::chrono::steady_clock::now();
  vk::vkThread::msleep(2000);
  const auto realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realBefore).count();
  const int64_t elapsed = vkSystemUtils::GetTimeBaseMs() - before;
  zqtest::SetClockScaleForTests(1);
  EXPECT_GE(elapsed, 2000);
  EXPECT_LT(realMs, 1000);
  // Changing the scale never moves the time base back.
  EXPECT_GE(vkSystemUtils::GetTimeBaseMs(), before + elapsed);
}

TEST(SystemUtils, ThreadCountAndEpoch) {
  EXPECT_GE(vkSystemUtils::GetIdealThreadCount(), 1);
  EXPECT_GT(vkSystemUtils::GetSecElapsedSinceEpoch(), 1700000000u);
}
