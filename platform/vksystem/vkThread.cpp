#include "vksystem/vkThread.h"

#include <pthread.h>
#include <sched.h>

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

bool vkWaitCondition::wait(vkMutex& mutex, unsigned long milliseconds) {
  // The caller holds the mutex: adopt it for the wait and hand it back held.
  std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
  bool woken = true;
  if (milliseconds >= kNoLimitFrom) {
    mCondition.wait(lock);
  } else {
    woken = mCondition.wait_for(lock, std::chrono::milliseconds(milliseconds)) == std::cv_status::no_timeout;
  }
  lock.release();
  return woken;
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
    std::lock_guard<std::mutex> lock(thread->mStateMutex);
    if (!thread->mName.empty()) pthread_setname_np(pthread_self(), thread->mName.c_str());
    if (thread->mIdle) {
      const sched_param parameters{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters);
    }
  }
  thread->run();
  std::lock_guard<std::mutex> lock(thread->mStateMutex);
  thread->mRunning = false;
  thread->mEnded.notify_all();
  return nullptr;
}

bool vkThread::startThread(vkPriority priority, const char* name, size_t stackSize) {
  std::lock_guard<std::mutex> lock(mStateMutex);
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
    std::unique_lock<std::mutex> lock(mStateMutex);
    if (mHandle == nullptr) return true;
    const auto ended = [this] { return !mRunning; };
    if (milliseconds >= kNoLimitFrom) {
      mEnded.wait(lock, ended);
    } else if (!mEnded.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
      return false;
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
  std::lock_guard<std::mutex> lock(mStateMutex);
  return mRunning;
}

void vkThread::msleep(unsigned long milliseconds) {
  const int scale = detail::Clock::instance().scale();
  std::this_thread::sleep_for(std::chrono::microseconds(milliseconds * 1000 / unsigned(scale)));
}

}  // namespace vk
