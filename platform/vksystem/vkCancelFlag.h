#pragma once

namespace vk {

// Cancel flags. Long calls take a `const bool*` that their caller may set from
// another thread while the call runs. Both sides must access the flag atomically,
// or the read and the write race: the call reads it only through IsCancelled, and a
// thread that sets it must store it with SetCancelFlag (or, in code that cannot
// include this header, __atomic_store_n(flag, value, __ATOMIC_RELEASE)). A plain
// assignment, or one through `volatile`, is not enough.

// True when `flag` is given and set. Never blocks.
inline bool IsCancelled(const bool* flag) { return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

// Sets (or clears) a flag that another thread may be reading through IsCancelled.
inline void SetCancelFlag(bool* flag, bool value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

}  // namespace vk
