#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <string>

#include "vksystem/vkThread.h"

namespace {

// A thread whose run waits until the test lets it end, and records what it saw of
// its own thread.
class GatedThread : public vk::vkThread {
 public:
  ~GatedThread() override {
    release();
    waitThread(ULONG_MAX);
  }
  void release() {
    vk::vkMutexLocker locker(mMutex);
    mReleased = true;
    mCondition.wakeAll();
  }
  int runs() const { return mRuns.load(); }
  std::string seenName() {
    vk::vkMutexLocker locker(mMutex);
    return mName;
  }
  size_t seenStack() {
    vk::vkMutexLocker locker(mMutex);
    return mStack;
  }

 protected:
  void run() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    vk::vkMutexLocker locker(mMutex);
    mName = name;
    mStack = stack;
    ++mRuns;
    while (!mReleased) mCondition.wait(mMutex, ULONG_MAX);
  }

 private:
  vk::vkMutex mMutex;
  vk::vkWaitCondition mCondition;
  bool mReleased = false;
  std::atomic<int> mRuns{0};
  std::string mName;
  size_t mStack = 0;
};

}  // namespace

TEST(Thread, RunsOnceAndIsWaitedForToItsEnd) {
  GatedThread thread;
  EXPECT_TRUE(thread.waitThread(0)) << "nothing started: nothing to wait for";
  ASSERT_TRUE(thread.startThread(vk::vkThread::InheritPriority, nullptr, 0));
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.startThread(vk::vkThread::InheritPriority, nullptr, 0)) << "one thread per object";
  EXPECT_FALSE(thread.waitThread(50)) << "run has not returned";
  thread.release();
  EXPECT_TRUE(thread.waitThread(ULONG_MAX));
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(thread.runs(), 1);
  // Waited for to its end, the object starts again.
  ASSERT_TRUE(thread.startThread(vk::vkThread::NormalPriority, nullptr, 0));
  EXPECT_TRUE(thread.waitThread(ULONG_MAX));
  EXPECT_EQ(thread.runs(), 2);
}

TEST(Thread, TakesTheNameAndTheStackSize) {
  GatedThread thread;
  // The worker's stack size of the conf updater, and a name longer than the system keeps.
  ASSERT_TRUE(thread.startThread(vk::vkThread::IdlePriority, "a-name-longer-than-fifteen", 1232896));
  thread.release();
  ASSERT_TRUE(thread.waitThread(ULONG_MAX));
  EXPECT_EQ(thread.seenName(), "a-name-longer-t");
  EXPECT_GE(thread.seenStack(), 1232896u);
  EXPECT_LT(thread.seenStack(), 2u * 1232896u);
}

TEST(WaitCondition, TimesOutWithoutAWakeUpAndWakesAllWaiters) {
  vk::vkMutex mutex;
  vk::vkWaitCondition condition;
  {
    vk::vkMutexLocker locker(mutex);
    EXPECT_FALSE(condition.wait(mutex, 20));
  }
  // Two waiters, one wakeAll: both see the flag.
  struct Waiter : vk::vkThread {
    vk::vkMutex* mutex;
    vk::vkWaitCondition* condition;
    bool* flag;
    bool saw = false;
    ~Waiter() override { waitThread(ULONG_MAX); }
    void run() override {
      vk::vkMutexLocker locker(*mutex);
      while (!*flag) condition->wait(*mutex, ULONG_MAX);
      saw = true;
    }
  };
  bool flag = false;
  Waiter first, second;
  for (Waiter* waiter : {&first, &second}) {
    waiter->mutex = &mutex;
    waiter->condition = &condition;
    waiter->flag = &flag;
    ASSERT_TRUE(waiter->startThread(vk::vkThread::InheritPriority, nullptr, 0));
  }
  {
    vk::vkMutexLocker locker(mutex);
    flag = true;
    condition.wakeAll();
  }
  EXPECT_TRUE(first.waitThread(ULONG_MAX));
  EXPECT_TRUE(second.waitThread(ULONG_MAX));
  EXPECT_TRUE(first.saw);
  EXPECT_TRUE(second.saw);
}
