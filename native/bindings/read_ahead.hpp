// Parsing ahead: a batch reader parses its next batch of units on a worker
// thread, without the interpreter lock, while the host builds the current
// one. Shared by every native reader: UnitReadAhead for readers that hand
// out (unit id, Data) batches, ReadAhead<Item> for any other item (the
// interchange Reader reads ahead whole record batches).
//
// The reader gives the pipeline its unit source, a function that parses the
// next unit (true with `id` and `unit` filled, false at the end of the input,
// or throws on failure), or one that parses a few units at once into a
// vector (NextMany, the text reader's); either way each unit is parsed in
// its place in the batch that hands it out. The source runs on the worker
// or on the caller's thread, never on both at once and never with the
// interpreter lock, so it must not touch host objects. Units come out in
// source order, exactly as a reader that parses on demand would hand them
// out: the read-ahead only moves the parsing earlier, never the point where
// a unit or a failure reaches the host. A failure is remembered where it
// happened and handed over by the `take` that reaches it, after the units
// before it.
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
// Memory: at most two batches are parsed ahead (of the size given to
// start()), or the depth a start asked for until the next start; the worker
// hands each over in one piece.
// The worker thread is made by the first start() and lives until stop().
// A reader whose input may block indefinitely (a pipe, a terminal) should not
// start a read-ahead: close() waits for the unit being parsed.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // A source that parses several items at once, each in its place at the
  // end of `out`: appends up to `max` and returns how many, 0 at the end.
  // It throws only when it appended nothing: a failure after some items
  // waits for its next call.
  using NextMany = std::function<std::size_t(std::vector<Item>& out, std::size_t max)>;
  using KeepItem = std::function<bool(Item& item)>;

  explicit ReadAhead(Next next) : next_(std::move(next)) {}
  explicit ReadAhead(NextMany next) : next_many_(std::move(next)) {}
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  struct Taken {
    std::vector<Item> units;
    // The source's failure, met after `units`; nothing follows it.
    std::exception_ptr error;
  };

  // Up to `n` kept items, from what was parsed ahead (waiting for the worker
  // while it parses) and, without a worker, from the source on this thread.
  // Fewer at the end of the input or at a failure.
  Taken take(std::size_t n, const KeepItem& keep) {
    Taken out;
    // Each item is moved straight into its place in `out` (a record is
    // large: making an empty one and moving it twice costs more than its
    // projection) and taken out again when it is not kept.
    while (out.units.size() < n) {
      if (current_taken_ < current_.size()) {
        if (!keep && out.units.empty() && current_taken_ == 0 && current_.size() <= n) {
          // A whole chunk that fits: its vector becomes the batch.
          out.units.swap(current_);
          current_.clear();
          continue;
        }
        if (out.units.capacity() == 0) out.units.reserve(std::min<std::size_t>(n, 1024));
        out.units.push_back(std::move(current_[current_taken_]));
        ++current_taken_;
      } else if (worker_.joinable()) {
        if (!next_chunk(out.error)) break;
        continue;
      } else {
        // No worker: the source is ours, and parses into `out` directly.
        if (ended_) {
          out.error = std::exchange(failure_, nullptr);
          break;
        }
        if (out.units.capacity() == 0) out.units.reserve(std::min<std::size_t>(n, 1024));
        const std::size_t before = out.units.size();
        const bool more = pull(out.units, n - before, failure_);
        if (keep) keep_only(out.units, before, keep);
        if (!more) {
          ended_ = true;
          out.error = std::exchange(failure_, nullptr);
          break;
        }
        continue;
      }
      if (keep && !keep(out.units.back())) out.units.pop_back();
    }
    return out;
  }

  // Lets the worker parse ahead in chunks of `n` items from now on, keeping
  // up to `depth` chunks waiting (two by default: it parses the next while
  // the caller takes one, so it never idles on a caller's wake-up). A caller
  // with other work to do before its first take may start deeper, and its
  // takes then start the usual depth again: the worker rests until the
  // chunks parsed ahead are down to it. Nothing after the end or a failure.
  void start(std::size_t n, std::size_t depth = 2) {
    std::unique_lock lock(mutex_);
    if (stopping_ || ended_ || failure_) return;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return;  // no thread to spare: the next take parses on its own thread
      }
    }
    chunk_ = std::max<std::size_t>(n, 1);
    target_ = std::max<std::size_t>(depth, 1) * chunk_;
    wake_worker();
  }

  // Hands back items that were taken and are no longer needed. The worker
  // releases them, so their memory goes back to the thread that made it
  // rather than being freed across threads (which makes both wait on the
  // allocator's locks), and keeps the vector for a later chunk.
  void recycle(std::vector<Item>&& spent) {
    std::lock_guard lock(mutex_);
    if (!worker_.joinable() || stopping_) {
      std::vector<Item> gone = std::move(spent);
      return;
    }
    spent_.push_back(std::move(spent));
  }

  // True when a take can hand out what was parsed ahead without waiting for
  // the worker or parsing on the caller's thread.
  bool ready() {
    if (current_taken_ < current_.size()) return true;
    std::lock_guard lock(mutex_);
    return !chunks_.empty();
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
    chunks_.clear();
    current_.clear();
    current_taken_ = 0;
    waiting_ = 0;
    spent_.clear();
    failure_ = nullptr;
    ended_ = true;
  }

 private:
  // Moves the next chunk parsed ahead into current_, waiting for the worker
  // while it is parsing one; false when none will come (the end, or a
  // failure, which goes to `error` once).
  bool next_chunk(std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    if (chunks_.empty() && worker_busy()) {
      ++callers_waiting_;
      ready_.wait(lock, [this] { return !chunks_.empty() || !worker_busy(); });
      --callers_waiting_;
    }
    if (chunks_.empty()) {
      error = std::exchange(failure_, nullptr);
      return false;
    }
    // The vector current_ leaves goes back to the worker with the items
    // taken from it, which it releases.
    if (current_.capacity() != 0) spent_.push_back(std::move(current_));
    current_ = std::move(chunks_.front());
    chunks_.pop_front();
    current_taken_ = 0;
    waiting_ -= current_.size();
    wake_worker();  // room for more
    return true;
  }

  // Wakes the worker if it sleeps (the caller holds the lock): a wake-up
  // costs a system call, and the worker looks at the state before it sleeps.
  void wake_worker() {
    if (worker_sleeping_) wake_.notify_one();
  }

  // Whether the worker is parsing or about to: it runs while fewer than
  // target_ items wait and the source has not ended or failed.
  bool worker_busy() const {
    return worker_.joinable() && !stopping_ && !ended_ && !failure_ && waiting_ < target_;
  }

  // The worker parses a caller's batch into one chunk and hands it over
  // whole: one handover per batch, and the chunk becomes the caller's batch
  // as it stands.
  void run() {
    std::unique_lock lock(mutex_);
    std::vector<std::vector<Item>> spent;
    for (;;) {
      if (!(stopping_ || worker_busy() || !spent_.empty())) {
        worker_sleeping_ = true;
        wake_.wait(lock, [this] { return stopping_ || worker_busy() || !spent_.empty(); });
        worker_sleeping_ = false;
      }
      if (stopping_) break;
      spent.swap(spent_);
      const std::size_t want = worker_busy() ? std::min(chunk_, target_ - waiting_) : 0;
      lock.unlock();
      // Released here, on the thread that made them; the largest vector is
      // kept for the next chunk, so a batch's storage is made once.
      std::vector<Item> chunk;
      for (std::vector<Item>& v : spent) {
        v.clear();
        if (v.capacity() > chunk.capacity()) chunk.swap(v);
      }
      spent.clear();
      if (chunk.capacity() < want) chunk.reserve(want);
      std::exception_ptr error;
      bool more = true;
      // A few items at a time, so that a stop waits for little.
      while (more && chunk.size() < want && !stop_requested_.load(std::memory_order_relaxed)) {
        more = pull(chunk, std::min(want - chunk.size(), kPullStep), error);
      }
      lock.lock();
      if (!chunk.empty()) {
        waiting_ += chunk.size();
        chunks_.push_back(std::move(chunk));
      }
      if (!more) {
        ended_ = true;
        failure_ = error;
      }
      if (callers_waiting_ != 0) ready_.notify_all();
    }
  }

  static constexpr std::size_t kPullStep = 64;

  // Up to `max` items from the source, each parsed in its place at the end
  // of `out` (a record is large: moving it costs more than its projection);
  // false at the end or at a failure (kept in `error`), after the items
  // appended before it.
  bool pull(std::vector<Item>& out, std::size_t max, std::exception_ptr& error) {
    const std::size_t before = out.size();
    std::size_t done = before;  // items complete in `out`
    try {
      if (next_many_) return max == 0 || next_many_(out, max) != 0;
      while (done - before < max) {
        out.emplace_back();
        if (!next_(out.back())) {
          out.pop_back();
          return false;
        }
        ++done;
      }
      return true;
    } catch (...) {
      error = std::current_exception();
      // Without the item that failed (a batch source throws before it
      // appends anything).
      out.resize(done);
      return false;
    }
  }

  // Drops the items from `from` on that `keep` refuses, keeping the order.
  static void keep_only(std::vector<Item>& items, std::size_t from, const KeepItem& keep) {
    std::size_t kept = from;
    for (std::size_t i = from; i < items.size(); ++i) {
      if (!keep(items[i])) continue;
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  }

  Next next_;
  NextMany next_many_;
  std::mutex mutex_;
  std::condition_variable wake_;   // worker: room, items to release, or stop
  std::condition_variable ready_;  // callers: a chunk, or the worker stopped parsing
  std::thread worker_;
  std::size_t chunk_ = 0;    // items the worker hands over at once
  std::size_t target_ = 0;   // most items the worker keeps parsed ahead
  std::size_t waiting_ = 0;  // items in chunks_
  bool stopping_ = false;
  bool worker_sleeping_ = false;      // the worker waits on wake_
  std::size_t callers_waiting_ = 0;   // callers waiting on ready_
  std::atomic<bool> stop_requested_{false};  // read by the worker between items
  std::deque<std::vector<Item>> chunks_;     // parsed ahead, in order
  // The chunk callers are taking items from (callers only).
  std::vector<Item> current_;
  std::size_t current_taken_ = 0;
  std::vector<std::vector<Item>> spent_;  // for the worker to release
  bool ended_ = false;          // the source reported its end or failed
  std::exception_ptr failure_;  // the source failed after every chunk
};

// The read-ahead of (unit id, unit record) pairs.
class UnitReadAhead : public ReadAhead<std::pair<std::string, UnitRecord>> {
 public:
  using NextUnit = std::function<bool(std::string& id, UnitRecord& unit)>;
  using NextUnits = std::function<std::size_t(UnitBatch& out, std::size_t max)>;
  using Keep = std::function<bool(UnitRecord& unit)>;

  explicit UnitReadAhead(NextUnit next)
      : ReadAhead(Next([next = std::move(next)](std::pair<std::string, UnitRecord>& item) {
          return next(item.first, item.second);
        })) {}
  // A source that parses a few units at a time (ReadAhead::NextMany).
  explicit UnitReadAhead(NextUnits next) : ReadAhead(NextMany(std::move(next))) {}

  Taken take(std::size_t n, const Keep& keep) {
    if (!keep) return ReadAhead::take(n, {});
    return ReadAhead::take(n, [&keep](std::pair<std::string, UnitRecord>& item) { return keep(item.second); });
  }
};

}  // namespace tesra::bindings
