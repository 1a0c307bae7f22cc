// Interchange units read, built and taken on three stages at once: a thread
// reads batches of units, builder threads each build a whole batch (one
// Made per unit, in place), and the caller takes the batches in order. A
// ring of a few batches bounds the memory; a batch taken and released goes
// back to the reader, whose spent units it recycles on its own thread.
//
//   UnitPipeline<Made> pipeline(reader, {build, build});  // threads start
//   while (auto* batch = pipeline.next()) {
//     for (Made& m : batch->built) ...;
//     pipeline.release(*batch);
//   }
//   if (pipeline.read_error()) ...;  // the reader's fault, after its units
//
// A builder that throws stops the pipeline: next() rethrows its exception.
// The threads are joined when the pipeline is dropped.
//
// An ordered step, when given, runs on each built batch in turn, one batch
// at a time and in the order of the file (on whichever builder built it),
// before the batch is handed out: work that must see the units in order but
// need not wait for the caller.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tesra/interchange.hpp"

namespace tesra::po::detail {

template <class Made>
class UnitPipeline {
 public:
  using Build = std::function<void(interchange::InterchangeUnit& unit, Made& made)>;
  struct Batch;
  using Ordered = std::function<void(Batch& batch)>;

  struct Batch {
    enum class State : std::uint8_t { Free, Read, Building, Built };
    State state = State::Free;
    std::uint64_t sequence = 0;
    std::vector<interchange::InterchangeUnit> units;
    std::vector<Made> built;
    // The header's locales as they stood once the batch was read.
    std::vector<std::string> target_locales;
    std::optional<std::string> source_locale;
  };

  static constexpr std::size_t kBatchUnits = 256;
  static constexpr std::size_t kRingBatches = 8;

  UnitPipeline(interchange::InterchangeReader& reader, std::vector<Build> builders, Ordered ordered = {})
      : reader_(reader), builders_(std::move(builders)), ordered_(std::move(ordered)), ring_(kRingBatches) {
    try {
      threads_.emplace_back([this] { guarded([this] { read(); }); });
      for (const Build& build : builders_) {
        threads_.emplace_back([this, &build] { guarded([this, &build] { run(build); }); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  ~UnitPipeline() { stop(); }
  UnitPipeline(const UnitPipeline&) = delete;
  UnitPipeline& operator=(const UnitPipeline&) = delete;

  // The next batch in order, built; null at the end of the units.
  Batch* next() {
    std::unique_lock lock(mutex_);
    Batch& slot = ring_[taken_ % ring_.size()];
    changed_.wait(lock, [&] {
      return failure_ || (slot.state == Batch::State::Built && slot.sequence == taken_) ||
             (end_ && *end_ == taken_);
    });
    if (failure_) std::rethrow_exception(failure_);
    if (slot.state == Batch::State::Built && slot.sequence == taken_) return &slot;
    return nullptr;
  }

  void release(Batch& batch) {
    {
      std::lock_guard lock(mutex_);
      batch.state = Batch::State::Free;
      ++taken_;
    }
    changed_.notify_all();
  }

  // The reader's fault that ended the units, once next() gave null.
  const std::optional<interchange::InterchangeError>& read_error() const noexcept { return read_error_; }

 private:
  void stop() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  template <class Work>
  void guarded(Work work) noexcept {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_ = true;
      changed_.notify_all();
    }
  }

  void read() {
    for (std::uint64_t sequence = 0;; ++sequence) {
      Batch& slot = ring_[sequence % ring_.size()];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || slot.state == Batch::State::Free; });
        if (stopping_) return;
      }
      if (!slot.units.empty()) reader_.recycle(std::move(slot.units));
      interchange::InterchangeBatch batch = reader_.read_units(kBatchUnits);
      std::lock_guard lock(mutex_);
      const bool last = batch.error || batch.units.empty();
      if (!batch.units.empty()) {
        slot.units = std::move(batch.units);
        slot.target_locales = reader_.header().target_locales;
        slot.source_locale = reader_.header().source_locale;
        slot.sequence = sequence;
        slot.state = Batch::State::Read;
      }
      if (last) {
        read_error_ = std::move(batch.error);
        end_ = slot.state == Batch::State::Read && slot.sequence == sequence ? sequence + 1 : sequence;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  void run(const Build& build) {
    while (true) {
      Batch* slot = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          Batch& next = ring_[built_ % ring_.size()];
          return stopping_ || (end_ && *end_ <= built_) ||
                 (next.state == Batch::State::Read && next.sequence == built_);
        });
        if (stopping_ || (end_ && *end_ <= built_)) return;
        slot = &ring_[built_ % ring_.size()];
        slot->state = Batch::State::Building;
        ++built_;
      }
      slot->built.resize(slot->units.size());
      for (std::size_t i = 0; i < slot->units.size(); ++i) build(slot->units[i], slot->built[i]);
      if (ordered_) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || ordered_turn_ == slot->sequence; });
          if (stopping_) return;
        }
        ordered_(*slot);
        std::lock_guard lock(mutex_);
        ++ordered_turn_;
      }
      {
        std::lock_guard lock(mutex_);
        slot->state = Batch::State::Built;
      }
      changed_.notify_all();
    }
  }

  interchange::InterchangeReader& reader_;
  std::vector<Build> builders_;
  Ordered ordered_;
  std::vector<Batch> ring_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t built_ = 0;  // the next sequence to build
  std::uint64_t taken_ = 0;  // the next sequence to take
  std::uint64_t ordered_turn_ = 0;  // the next sequence of the ordered step
  std::optional<std::uint64_t> end_;
  std::optional<interchange::InterchangeError> read_error_;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace tesra::po::detail
