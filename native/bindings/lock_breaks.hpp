// A long walk over host objects, which needs the interpreter lock, lets the
// host's other threads (an event loop above all) run between its steps, as
// the interpreter does between its own: every kLockBreak steps the lock is
// given up for a moment, and a thread that has waited for it takes it then.
//
//   LockBreaks breaks;
//   for (...) { breaks.step(); ...read a host object... }
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tesra::bindings {

// Steps between two breaks: a break costs a lock hand-over when a thread
// waits, next to nothing when none does.
inline constexpr std::size_t kLockBreak = 256;

class LockBreaks {
 public:
  void step() {
    if (++steps_ % kLockBreak == 0) {
      pybind11::gil_scoped_release let_others_run;
    }
  }

 private:
  std::size_t steps_ = 0;
};

// Called without the lock once a large batch of engine records is freed:
// the allocator merges the many small blocks freed then at the next large
// free, whoever makes it; made here, that work (a third of a second after
// 300,000 records) holds up no thread waiting for the lock.
inline void settle_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tesra::bindings
