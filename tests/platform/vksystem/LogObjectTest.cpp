#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/CapturingLog.h"
#include "vksystem/vkLogObject.h"

using zqtest::CapturingLog;

namespace {

// Replaces the standard-stream writer's output by what is captured from the
// process's streams; the test only needs to see that something was written.
std::string captureStd(void (*body)()) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(LogObject, WithoutInstanceWritesToStandardStreams) {
  ASSERT_EQ(vk::vkLog::msInstance, nullptr);
  const std::string out = captureStd([] { vk::vkDebug("cdb") << "Couchdb '" << "p1" << "' was deleted"; });
  EXPECT_NE(out.find("[cdb] Couchdb 'p1' was deleted"), std::string::npos) << out;
  EXPECT_NE(out.find(" D "), std::string::npos) << out;

  const std::string critical = captureStd([] { vk::vkCritical() << "boom " << 5; });
  EXPECT_NE(critical.find(" C boom 5"), std::string::npos) << critical;
}

TEST(LogObject, MessageIsWrittenOnceWhenTheObjectEnds) {
  CapturingLog log;
  {
    vk::vkLogObject object = vk::vkWarning();
    object << "part one, ";
    EXPECT_TRUE(log.entries().empty());
    object << "part two";
    EXPECT_TRUE(log.entries().empty());
  }
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].text, "part one, part two");
  EXPECT_EQ(log.entries()[0].level, vk::vkLogWarning);
  EXPECT_EQ(log.entries()[0].category, "");
}

TEST(LogObject, InsertionOfNullTextNumbersAndEmptyText) {
  CapturingLog log;
  const char* nothing = nullptr;
  vk::vkCritical() << "a" << nothing << -5 << 7L << 18446744073709551615UL << std::string("x\0y", 3);
  vk::vkInformation() << "";
  vk::vkInformation();  // no insertion: nothing written
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "a[NullPtr]-5718446744073709551615" + std::string("x\0y", 3));
  EXPECT_EQ(entries[0].level, vk::vkLogCritical);
  EXPECT_EQ(entries[1].text, "");
  EXPECT_EQ(entries[1].level, vk::vkLogInformation);
}

TEST(LogObject, SwitchedOffLevelWritesNothing) {
  CapturingLog log;
  log.setLevelEnabled(vk::vkLogWarning, false);
  vk::vkWarning() << "dropped";
  log.setLevelEnabled(vk::vkLogDebug, false);
  log.setPendingText("pending");
  vk::vkDebug("es") << "dropped too";
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(log.pendingText(), "pending");  // debug off: the pending text waits
  vk::vkCritical() << "kept";
  ASSERT_EQ(log.entries().size(), 1u);
}

TEST(LogObject, DebugWritesPendingTextFirstEvenWhenMuted) {
  CapturingLog log;
  log.setCategoryMuted("es", true);
  log.setPendingText("banner");
  vk::vkDebug("es") << "muted";
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "banner");
  EXPECT_EQ(entries[0].level, vk::vkLogDebug);
  EXPECT_EQ(entries[0].category, "");
  EXPECT_EQ(log.pendingText(), "");

  // Muting is exact and case-sensitive.
  vk::vkDebug("ES") << "not muted";
  vk::vkDebug("cdb") << "cdb line";
  vk::vkDebug(nullptr) << "no category";
  entries = log.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].category, "ES");
  EXPECT_EQ(entries[2].category, "cdb");
  EXPECT_EQ(entries[3].category, "");
  EXPECT_EQ(entries[3].text, "no category");
}

TEST(LogObject, PendingTextIsWrittenOnceAcrossThreads) {
  CapturingLog log;
  log.setPendingText("once");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 50; ++k) vk::vkDebug("conf") << "line";
    });
  }
  for (auto& thread : threads) thread.join();
  int pending = 0;
  for (const auto& entry : log.entries()) pending += entry.text == "once";
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(log.entries().size(), 401u);
}
