#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "vksystem/vkSystemUtils.h"
#include "vksystem/vkThread.h"

using vk::vkSystemUtils;

TEST(SystemUtils, UuidForms) {
  const std::regex plain("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex braced("\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string a = vkSystemUtils::CreateUuid(false);
    EXPECT_TRUE(std::regex_match(a, plain)) << a;
    EXPECT_TRUE(std::regex_match(vkSystemUtils::CreateUuid(true), braced));
    seen.insert(a);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SystemUtils, TimeBaseIsMonotonicAndTestControllable) {
  const int64_t start = vkSystemUtils::GetTimeBaseMs();
  vk::vkThread::msleep(20);
  const int64_t afterSleep = vkSystemUtils::GetTimeBaseMs();
  EXPECT_GE(afterSleep - start, 20);

  vkSystemUtils::AdvanceClockForTests(120000);
  EXPECT_GE(vkSystemUtils::GetTimeBaseMs() - afterSleep, 120000);

  // At scale 100 a 2 s sleep takes about 20 ms of real time but 2 s of time base.
  vkSystemUtils::SetClockScaleForTests(100);
  const int64_t before = vkSystemUtils::GetTimeBaseMs();
  const auto realBefore = std::chrono::steady_clock::now();
  vk::vkThread::msleep(2000);
  const auto realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - realBefore).count();
  const int64_t elapsed = vkSystemUtils::GetTimeBaseMs() - before;
  vkSystemUtils::SetClockScaleForTests(1);
  EXPECT_GE(elapsed, 2000);
  EXPECT_LT(realMs, 1000);
  // Changing the scale never moves the time base back.
  EXPECT_GE(vkSystemUtils::GetTimeBaseMs(), before + elapsed);
}

TEST(SystemUtils, ThreadCountAndEpoch) {
  EXPECT_GE(vkSystemUtils::GetIdealThreadCount(), 1);
  EXPECT_GT(vkSystemUtils::GetSecElapsedSinceEpoch(), 1700000000u);
}
