#pragma once

#include <cstdint>

namespace zqtest {

// Controls for code that waits on the platform's time base (vkSystemUtils::
// GetTimeBaseMs, vkThread::msleep). A scale of N makes both run N times faster than
// real time; an advance moves the time base forward at once. Both hold for the
// whole process. Only test programs have them: the shipped libraries cannot.
void SetClockScaleForTests(int scale);
void AdvanceClockForTests(int64_t milliseconds);

}  // namespace zqtest
