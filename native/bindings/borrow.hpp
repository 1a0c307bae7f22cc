// One call at a time on each native object.
//
// A native object (reader, writer) embeds a BorrowFlag. A method that
// changes the object takes an exclusive hold for its whole run; a property
// takes a shared hold. Because methods release the interpreter lock during
// file work, another host thread can reach the object meanwhile; it then
// fails at once instead of racing:
//   - exclusive() while any hold exists  -> RuntimeError "Already borrowed"
//   - shared() while an exclusive hold exists -> RuntimeError "Already mutably borrowed"
// Shared holds do not conflict with each other. Taking and releasing a hold
// is a single atomic operation.
//
//   struct ReaderObject { tesra::bindings::BorrowFlag borrow; ... };
//   py::list read_batch(ReaderObject& self, py::object batch_size) {
//     auto hold = self.borrow.exclusive();   // first thing in the method
//     ...                                    // parse args, release the lock, read
//   }
//   py::object closed(ReaderObject& self) {
//     auto hold = self.borrow.shared();
//     return py::bool_(self.closed);
//   }
#pragma once

#include <atomic>
#include <cstdint>

namespace tesra::bindings {

class BorrowFlag {
 public:
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag) noexcept : flag_(&flag) {}
    Exclusive(Exclusive&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
      if (flag_ != nullptr) flag_->state_.store(0, std::memory_order_release);
    }

   private:
    BorrowFlag* flag_;
  };

  class Shared {
   public:
    explicit Shared(BorrowFlag& flag) noexcept : flag_(&flag) {}
    Shared(Shared&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
      if (flag_ != nullptr) flag_->state_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    BorrowFlag* flag_;
  };

  // Throws pybind11's error_already_set carrying RuntimeError "Already borrowed".
  [[nodiscard]] Exclusive exclusive();
  // Throws RuntimeError "Already mutably borrowed".
  [[nodiscard]] Shared shared();

  bool busy() const noexcept { return state_.load(std::memory_order_acquire) != 0; }

 private:
  // 0 free, -1 held exclusively, n > 0 held by n shared holds.
  std::atomic<std::int64_t> state_{0};
};

}  // namespace tesra::bindings
