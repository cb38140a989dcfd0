#pragma once

#include <chrono>
#include <thread>

namespace zqtest {

// Asks `done` until it answers true or `timeoutMs` have passed, sleeping `stepMs`
// (real time, whatever the clock scale of the code under test) between two asks;
// `done` is asked once more at the end. True when it answered true. For what
// another session or process does at its own pace (a notification, a session
// leaving the server's list, a replication); a wait for something that must not
// happen gives it `timeoutMs` to show up.
template <class Predicate>
bool WaitFor(Predicate done, int timeoutMs = 10000, int stepMs = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

}  // namespace zqtest
