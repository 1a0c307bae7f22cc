// A long piece of file work that its caller may stop: the work calls the
// caller's check between batches, and the check stops it by throwing
// (whatever it throws ends the work and reaches the caller unchanged). The
// work's output is then discarded as on any failure: its temporary removed,
// its target as it was.
//
//   StopPoints stops(check);          // an empty check never stops
//   for (...) { stops.step(); ... }   // the check every kStopBatch steps
//   stops.now();                      // and once before the output is committed
#pragma once

#include <cstddef>
#include <functional>

namespace tesra {

using StopCheck = std::function<void()>;

// Steps between two checks: a check may take a lock of the caller's, so it
// is not asked for every unit.
inline constexpr std::size_t kStopBatch = 256;

class StopPoints {
 public:
  explicit StopPoints(const StopCheck& check) : check_(check) {}

  void step() {
    if (check_ && ++steps_ % kStopBatch == 0) check_();
  }
  void now() const {
    if (check_) check_();
  }

 private:
  const StopCheck& check_;
  std::size_t steps_ = 0;
};

}  // namespace tesra
