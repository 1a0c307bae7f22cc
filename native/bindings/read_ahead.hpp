// Parsing ahead: a batch reader parses its next batch of units on a worker
// thread, without the interpreter lock, while the host builds the current
// one. Shared by every native reader: UnitReadAhead for readers that hand
// out (unit id, Data) batches, ReadAhead<Item> for any other item (the
// interchange Reader reads ahead whole record batches).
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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tesra/record.hpp"

namespace tesra::bindings {

template <class Item>
class ReadAhead {
 public:
  using Next = std::function<bool(Item& item)>;
  using KeepItem = std::function<bool(Item& item)>;

  explicit ReadAhead(Next next) : next_(std::move(next)) {}
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  struct Taken {
    std::vector<Item> units;
    // The source's failure, met after `units`; nothing follows it.
    std::exception_ptr error;
  };

  // Up to `n` kept items, from what was parsed ahead and then from the source
  // on this thread. Fewer at the end of the input or at a failure.
  Taken take(std::size_t n, const KeepItem& keep) {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return requested_ == 0; });
    }
    // The worker is idle until the next start(): everything below is ours.
    Taken out;
    out.units.reserve(std::min<std::size_t>(n, 256));
    while (out.units.size() < n) {
      Item item{};
      if (ahead_taken_ < ahead_.size()) {
        item = std::move(ahead_[ahead_taken_]);
        ++ahead_taken_;
      } else if (failure_) {
        out.error = std::exchange(failure_, nullptr);
        break;
      } else if (ended_) {
        break;
      } else if (!pull(item, out.error)) {
        break;
      }
      if (keep && !keep(item)) continue;
      out.units.push_back(std::move(item));
    }
    return out;
  }

  // Starts parsing up to `n` items ahead; nothing after the end or a failure.
  void start(std::size_t n) {
    std::unique_lock lock(mutex_);
    const std::size_t waiting = ahead_.size() - ahead_taken_;
    if (stopping_ || ended_ || failure_ || waiting >= n) return;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return;  // no thread to spare: the next take parses on its own thread
      }
    }
    requested_ = n - waiting;
    wake_.notify_one();
  }

  // Hands back items that were taken and are no longer needed. The worker
  // releases them, so their memory goes back to the thread that made it
  // rather than being freed across threads (which makes both wait on the
  // allocator's locks).
  void recycle(std::vector<Item>&& spent) {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable() || stopping_) {
      std::vector<Item> gone = std::move(spent);
      return;
    }
    spent_.push_back(std::move(spent));
  }

  // Stops the worker (it finishes the item it is parsing) and discards what
  // was parsed ahead. Later calls take nothing.
  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stop_requested_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    ahead_.clear();
    ahead_taken_ = 0;
    spent_.clear();
    failure_ = nullptr;
    ended_ = true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || requested_ > 0; });
      if (stopping_) break;
      const std::size_t want = requested_;
      std::vector<std::vector<Item>> spent = std::move(spent_);
      spent_.clear();
      lock.unlock();
      spent.clear();
      // What is still waiting moves to the front; the rest of the buffer,
      // moved-from items included, is reused.
      if (ahead_taken_ > 0) {
        std::move(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_taken_), ahead_.end(), ahead_.begin());
        ahead_.resize(ahead_.size() - ahead_taken_);
        ahead_taken_ = 0;
      }
      std::exception_ptr error;
      for (std::size_t i = 0; i < want && !stop_requested_.load(std::memory_order_relaxed); ++i) {
        Item item{};
        if (!pull(item, error)) break;
        ahead_.push_back(std::move(item));
      }
      lock.lock();
      failure_ = error;
      requested_ = 0;
      idle_.notify_all();
    }
  }

  // One item from the source; false at the end, the failure kept.
  bool pull(Item& item, std::exception_ptr& error) {
    try {
      if (next_(item)) return true;
    } catch (...) {
      error = std::current_exception();
    }
    ended_ = true;
    return false;
  }

  Next next_;
  std::mutex mutex_;
  std::condition_variable wake_;  // worker: a request or stop
  std::condition_variable idle_;  // callers: the worker finished its request
  std::thread worker_;
  std::size_t requested_ = 0;  // items asked of the worker; 0 when idle
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};  // read by the worker between items
  // Filled by the worker, read by callers only while it is idle; its
  // buffer is reused from request to request.
  std::vector<Item> ahead_;
  std::size_t ahead_taken_ = 0;  // items of ahead_ already handed over
  std::vector<std::vector<Item>> spent_;  // for the worker to release
  bool ended_ = false;             // the source reported its end
  std::exception_ptr failure_;     // the source failed after `ahead_`
};

// The read-ahead of (unit id, unit record) pairs.
class UnitReadAhead : public ReadAhead<std::pair<std::string, UnitRecord>> {
 public:
  using NextUnit = std::function<bool(std::string& id, UnitRecord& unit)>;
  using Keep = std::function<bool(UnitRecord& unit)>;

  explicit UnitReadAhead(NextUnit next)
      : ReadAhead([next = std::move(next)](std::pair<std::string, UnitRecord>& item) {
          return next(item.first, item.second);
        }) {}

  Taken take(std::size_t n, const Keep& keep) {
    if (!keep) return ReadAhead::take(n, {});
    return ReadAhead::take(n, [&keep](std::pair<std::string, UnitRecord>& item) { return keep(item.second); });
  }
};

}  // namespace tesra::bindings
