#pragma once

#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "vksystem/vkExport.h"

namespace vk {

class vkWaitCondition;

// A mutex that is not recursive: the thread that holds it must not take it again.
class VK_API vkMutex {
 public:
  vkMutex() = default;
  vkMutex(const vkMutex&) = delete;
  vkMutex& operator=(const vkMutex&) = delete;

  void lock() { mMutex.lock(); }
  void unlock() { mMutex.unlock(); }

 private:
  friend class vkWaitCondition;
  std::mutex mMutex;
};

// Holds a mutex for its scope. unlock and relock let a holder release the mutex
// around a wait of its own; the destructor releases it only when held.
class VK_API vkMutexLocker {
 public:
  explicit vkMutexLocker(vkMutex& mutex) : mMutex(mutex) { mMutex.lock(); }
  ~vkMutexLocker() {
    if (mLocked) mMutex.unlock();
  }
  vkMutexLocker(const vkMutexLocker&) = delete;
  vkMutexLocker& operator=(const vkMutexLocker&) = delete;

  void unlock() {
    if (!mLocked) return;
    mMutex.unlock();
    mLocked = false;
  }
  void relock() {
    if (mLocked) return;
    mMutex.lock();
    mLocked = true;
  }

 private:
  vkMutex& mMutex;
  bool mLocked = true;
};

// Threads wait on it with a mutex they hold; others wake them. Time limits run on
// the monotonic clock, so a change of the wall clock neither shortens nor extends
// a wait.
class VK_API vkWaitCondition {
 public:
  vkWaitCondition();
  ~vkWaitCondition();
  vkWaitCondition(const vkWaitCondition&) = delete;
  vkWaitCondition& operator=(const vkWaitCondition&) = delete;

  // Releases `mutex` (held by the caller), waits for a wake-up or at most
  // `milliseconds` (the largest unsigned long: no limit), and takes the mutex again
  // before returning. False when the time ran out. Like every condition variable it
  // may also return true without a wake-up, so the caller tests its own condition.
  bool wait(vkMutex& mutex, unsigned long milliseconds);
  void wakeOne();
  void wakeAll();

 private:
  pthread_cond_t mCondition;
};

// One thread running the virtual run(). A derived class must end run (and wait for
// it with waitThread) in its own destructor: the thread must not outlive the object
// whose run it executes. The destructor here only joins a thread that has ended.
//
// startThread, waitThread and isRunning may be called from any thread but the one
// started (a thread waiting for itself would never see its end).
class VK_API vkThread {
 public:
  // Scheduling classes. Linux's normal scheduler has one static priority for all
  // its threads, so Idle (the kernel's idle class, where the system allows it) and
  // Inherit (the starter's policy and priority) are the only values with an effect
  // of their own; the others run the thread in the normal class.
  enum vkPriority : int {
    IdlePriority = 0,
    LowestPriority = 1,
    LowPriority = 2,
    NormalPriority = 3,
    HighPriority = 4,
    HighestPriority = 5,
    TimeCriticalPriority = 6,
    InheritPriority = 7,
  };

  vkThread();
  virtual ~vkThread();
  vkThread(const vkThread&) = delete;
  vkThread& operator=(const vkThread&) = delete;

  // Starts run on a new thread with the priority, a name (null: none; the system
  // keeps its first 15 bytes) and a stack size in bytes (0: the system's default;
  // a smaller size than the system's minimum is raised to it). False when a thread
  // of this object was started and has not been waited for to its end, or the
  // system refused to make one.
  bool startThread(vkPriority priority, const char* name, size_t stackSize);

  // Waits until the thread has ended or `milliseconds` have passed (the largest
  // unsigned long: no limit). True when no thread runs any more (also when none was
  // ever started); the ended thread is then joined.
  bool waitThread(unsigned long milliseconds);

  // True from a successful startThread until run has returned.
  bool isRunning() const;

  // Sleeps the calling thread. Under a test clock scale (vkSystemUtils) the real
  // sleep is shortened by the same factor, so waits keep their meaning on the
  // time base.
  static void msleep(unsigned long milliseconds);

 protected:
  virtual void run() = 0;

 private:
  struct Handle;
  static void* trampoline(void* self);

  mutable vkMutex mStateMutex;
  vkWaitCondition mEnded;
  Handle* mHandle = nullptr;  // the started thread, until it is joined
  bool mRunning = false;
  std::string mName;
  bool mIdle = false;
};

}  // namespace vk
