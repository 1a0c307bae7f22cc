#include "read_ahead.hpp"

#include <algorithm>
#include <system_error>

namespace tesra::bindings {

namespace {

constexpr std::size_t kReservedBatch = 256;

}  // namespace

bool UnitReadAhead::pull(std::string& id, UnitRecord& unit, std::exception_ptr& error) {
  try {
    if (next_(id, unit)) return true;
  } catch (...) {
    error = std::current_exception();
  }
  ended_ = true;
  return false;
}

UnitReadAhead::Taken UnitReadAhead::take(std::size_t n, const Keep& keep) {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return requested_ == 0; });
  }
  // The worker is idle until the next start(): everything below is ours.
  Taken out;
  out.units.reserve(std::min(n, kReservedBatch));
  while (out.units.size() < n) {
    std::string id;
    UnitRecord unit;
    if (ahead_taken_ < ahead_.size()) {
      id = std::move(ahead_[ahead_taken_].first);
      unit = std::move(ahead_[ahead_taken_].second);
      ++ahead_taken_;
    } else if (failure_) {
      out.error = std::exchange(failure_, nullptr);
      break;
    } else if (ended_) {
      break;
    } else if (!pull(id, unit, out.error)) {
      break;
    }
    if (keep && !keep(unit)) continue;
    out.units.emplace_back(std::move(id), std::move(unit));
  }
  return out;
}

void UnitReadAhead::start(std::size_t n) {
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

void UnitReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || requested_ > 0; });
    if (stopping_) break;
    const std::size_t want = requested_;
    std::vector<UnitBatch> spent = std::move(spent_);
    spent_.clear();
    lock.unlock();
    spent.clear();
    // What is still waiting moves to the front; the rest of the buffer,
    // moved-from records included, is reused.
    if (ahead_taken_ > 0) {
      std::move(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_taken_), ahead_.end(), ahead_.begin());
      ahead_.resize(ahead_.size() - ahead_taken_);
      ahead_taken_ = 0;
    }
    std::exception_ptr error;
    for (std::size_t i = 0; i < want && !stop_requested_.load(std::memory_order_relaxed); ++i) {
      std::string id;
      UnitRecord unit;
      if (!pull(id, unit, error)) break;
      ahead_.emplace_back(std::move(id), std::move(unit));
    }
    lock.lock();
    failure_ = error;
    requested_ = 0;
    idle_.notify_all();
  }
}

void UnitReadAhead::recycle(UnitBatch&& spent) {
  std::lock_guard lock(mutex_);
  if (!worker_.joinable() || stopping_) {
    UnitBatch gone = std::move(spent);
    return;
  }
  spent_.push_back(std::move(spent));
}

void UnitReadAhead::stop() noexcept {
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

}  // namespace tesra::bindings
