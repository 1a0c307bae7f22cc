// Letting the interpreter lock go so that the host's other threads (an event
// loop above all) run while the engine works.
//
// The interpreter hands its lock to a waiting thread only when that thread
// asks for it, which it does once it has waited a whole switch interval with
// no release; every release wakes it and starts that wait again, and a
// thread that gives the lock up for a moment takes it back before the waiter
// is even running. So a thread that lets the lock go briefly and often (for
// each unit, each piece of output, each batch taken from a read-ahead) keeps
// a waiting thread out for as long as it works. The engine therefore lets
// the lock go for brief work only once per one and a half switch intervals:
// by then a waiting thread has asked, and the release hands the lock over.
// Work that is long (a whole file written, a large batch freed) is done
// without the lock regardless.
//
//   unlocked_when_due([&] { ...brief engine work, no host object... });
//   taken = unlocked_when_due([&] { return ahead.take(n, keep); }, !ahead.ready());
//
//   LockBreaks breaks;
//   for (...) { breaks.step(); ...read a host object... }
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tesra::bindings {

// True when this thread should let the lock go now: one and a half switch
// intervals since it last did so here. Holds the interpreter lock.
inline bool lock_release_due() {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point last_release = Clock::now();
  const Clock::time_point now = Clock::now();
  const auto gap = std::chrono::microseconds(_PyEval_GetSwitchInterval() * 3 / 2);
  if (now - last_release < gap) return false;
  last_release = now;
  return true;
}

// `work` (touching no host object) run without the interpreter lock when a
// release is due or when it `may_wait` (for a thread of the engine, or on
// the file), else with the lock held.
template <class Work>
decltype(auto) unlocked_when_due(Work&& work, bool may_wait = false) {
  if (!may_wait && !lock_release_due()) return work();
  pybind11::gil_scoped_release let_others_run;
  return work();
}

// Steps between two looks at the clock.
inline constexpr std::size_t kLockBreak = 256;

// A long walk over host objects, which needs the lock throughout, lets it
// go between its steps when a release is due.
class LockBreaks {
 public:
  void step() {
    if (++steps_ % kLockBreak == 0 && lock_release_due()) {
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
