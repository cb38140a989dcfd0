#include "vksystem/vkThread.h"

#include <pthread.h>
#include <sched.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "vksystem/detail/vkClock.h"

namespace vk {

namespace {

// Limits of a century and more (ULONG_MAX among them) are no limit: adding them to
// the clock could overflow.
constexpr unsigned long kNoLimitFrom = 100UL * 365 * 24 * 3600 * 1000;

}  // namespace

vkWaitCondition::vkWaitCondition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&mCondition, &attributes);
  pthread_condattr_destroy(&attributes);
}

vkWaitCondition::~vkWaitCondition() { pthread_cond_destroy(&mCondition); }

void vkWaitCondition::wakeOne() { pthread_cond_signal(&mCondition); }

void vkWaitCondition::wakeAll() { pthread_cond_broadcast(&mCondition); }

bool vkWaitCondition::wait(vkMutex& mutex, unsigned long milliseconds) {
  // The caller holds the mutex; the wait releases it and takes it again.
  pthread_mutex_t* handle = mutex.mMutex.native_handle();
  if (milliseconds >= kNoLimitFrom) return pthread_cond_wait(&mCondition, handle) == 0;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(milliseconds / 1000);
  deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&mCondition, handle, &deadline) != ETIMEDOUT;
}

struct vkThread::Handle {
  pthread_t thread;
};

vkThread::vkThread() = default;

vkThread::~vkThread() { waitThread(ULONG_MAX); }

void* vkThread::trampoline(void* self) {
  vkThread* thread = static_cast<vkThread*>(self);
  {
    // Set before the thread was created, and not changed while it runs.
    vkMutexLocker locker(thread->mStateMutex);
    if (!thread->mName.empty()) pthread_setname_np(pthread_self(), thread->mName.c_str());
    if (thread->mIdle) {
      const sched_param parameters{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters);
    }
  }
  thread->run();
  vkMutexLocker locker(thread->mStateMutex);
  thread->mRunning = false;
  thread->mEnded.wakeAll();
  return nullptr;
}

bool vkThread::startThread(vkPriority priority, const char* name, size_t stackSize) {
  vkMutexLocker locker(mStateMutex);
  if (mHandle != nullptr) return false;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ok = true;
  if (stackSize != 0) {
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    ok = pthread_attr_setstacksize(&attributes, stackSize < minimum ? minimum : stackSize) == 0;
  }
  if (ok && priority != InheritPriority) {
    // The attribute takes no SCHED_IDLE (glibc): an idle thread starts in the normal
    // class and moves itself to the idle class before run.
    sched_param parameters{};
    ok = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED) == 0 &&
         pthread_attr_setschedpolicy(&attributes, SCHED_OTHER) == 0 &&
         pthread_attr_setschedparam(&attributes, &parameters) == 0;
  }
  // Name and idle class are applied by the new thread itself, before run.
  mName = name != nullptr ? std::string(name).substr(0, 15) : std::string();
  mIdle = priority == IdlePriority;
  Handle* handle = new Handle;
  mRunning = true;
  if (ok) ok = pthread_create(&handle->thread, &attributes, &vkThread::trampoline, this) == 0;
  pthread_attr_destroy(&attributes);
  if (!ok) {
    mRunning = false;
    delete handle;
    return false;
  }
  mHandle = handle;
  return true;
}

bool vkThread::waitThread(unsigned long milliseconds) {
  Handle* handle = nullptr;
  {
    vkMutexLocker locker(mStateMutex);
    if (mHandle == nullptr) return true;
    if (milliseconds >= kNoLimitFrom) {
      while (mRunning) mEnded.wait(mStateMutex, ULONG_MAX);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      while (mRunning) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Rounded up, so that the last wait does not end just short of the deadline.
        mEnded.wait(mStateMutex,
                    static_cast<unsigned long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
    }
    handle = mHandle;
    mHandle = nullptr;
  }
  // run has returned; the thread is only leaving the trampoline.
  pthread_join(handle->thread, nullptr);
  delete handle;
  return true;
}

bool vkThread::isRunning() const {
  vkMutexLocker locker(mStateMutex);
  return mRunning;
}

void vkThread::msleep(unsigned long milliseconds) {
  const int scale = detail::Clock::instance().scale();
  std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 1000 / unsigned(scale)));
}

}  // namespace vk
