// Parsing ahead: a batch reader parses its next batch of units on a worker
// thread, without the interpreter lock, while the host builds the current
// one. Shared by every native reader that hands out (unit id, Data) batches.
//
// The reader gives the pipeline its unit source, a function that parses the
// next unit (true with `id` and `unit` filled, false at the end of the input,
// or throws on failure). The source runs on the worker or on the caller's
// thread, never on both at once and never with the interpreter lock, so it
// must not touch host objects. Units come out in source order, exactly as a
// reader that parses on demand would hand them out: the read-ahead only moves
// the parsing earlier, never the point where a unit or a failure reaches the
// host. A failure is remembered where it happened and handed over by the
// `take` that reaches it, after the units before it.
//
// In a batch method (exclusive hold, interpreter lock held):
//
//   UnitReadAhead::Taken taken;
//   {
//     py::gil_scoped_release nogil;
//     taken = self.ahead.take(batch_size, keep);   // waits for a parse in flight
//   }
//   ... with taken.error: raise now when taken.units is empty, else defer ...
//   self.ahead.start(batch_size);                  // parse the next batch meanwhile
//   py::list out = build_unit_batch(classes, taken.units, &spent);
//   self.ahead.recycle(std::move(spent));          // released on the worker
//
// `keep` (may be empty) sees each unit in order before it is counted: it may
// change it, and returns false to drop it; dropped units do not count toward
// the batch. Units are parsed ahead unchanged, so each call's own `keep`
// applies to them. close() (or the destructor) stops the worker; call it
// without the interpreter lock when the worker may be busy.
//
// Memory: at most one batch is parsed ahead (the size given to start()).
// The worker thread is made by the first start() and lives until stop().
// A reader whose input may block indefinitely (a pipe, a terminal) should not
// start a read-ahead: close() waits for the unit being parsed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tesra/record.hpp"

namespace tesra::bindings {

class UnitReadAhead {
 public:
  using NextUnit = std::function<bool(std::string& id, UnitRecord& unit)>;
  using Keep = std::function<bool(UnitRecord& unit)>;

  explicit UnitReadAhead(NextUnit next) : next_(std::move(next)) {}
  ~UnitReadAhead() { stop(); }
  UnitReadAhead(const UnitReadAhead&) = delete;
  UnitReadAhead& operator=(const UnitReadAhead&) = delete;

  struct Taken {
    UnitBatch units;
    // The source's failure, met after `units`; nothing follows it.
    std::exception_ptr error;
  };

  // Up to `n` kept units, from what was parsed ahead and then from the source
  // on this thread. Fewer at the end of the input or at a failure.
  Taken take(std::size_t n, const Keep& keep);

  // Starts parsing up to `n` units ahead; nothing after the end or a failure.
  void start(std::size_t n);

  // Hands back units that were taken and are no longer needed. The worker
  // releases them, so their memory goes back to the thread that made it
  // rather than being freed across threads (which makes both wait on the
  // allocator's locks).
  void recycle(UnitBatch&& spent);

  // Stops the worker (it finishes the unit it is parsing) and discards what
  // was parsed ahead. Later calls take nothing.
  void stop() noexcept;

 private:
  void run();
  // One unit from the source; false at the end, the failure kept.
  bool pull(std::string& id, UnitRecord& unit, std::exception_ptr& error);

  NextUnit next_;
  std::mutex mutex_;
  std::condition_variable wake_;  // worker: a request or stop
  std::condition_variable idle_;  // callers: the worker finished its request
  std::thread worker_;
  std::size_t requested_ = 0;  // units asked of the worker; 0 when idle
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};  // read by the worker between units
  // Filled by the worker, read by callers only while it is idle; its
  // buffer is reused from request to request.
  UnitBatch ahead_;
  std::size_t ahead_taken_ = 0;  // units of ahead_ already handed over
  std::vector<UnitBatch> spent_;  // for the worker to release
  bool ended_ = false;             // the source reported its end
  std::exception_ptr failure_;     // the source failed after `ahead_`
};

}  // namespace tesra::bindings
