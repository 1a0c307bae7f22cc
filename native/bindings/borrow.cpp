#include "borrow.hpp"

#include <pybind11/pybind11.h>

namespace tesra::bindings {

BorrowFlag::Exclusive BorrowFlag::exclusive() {
  std::int64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    throw pybind11::error_already_set();
  }
  return Exclusive(*this);
}

BorrowFlag::Shared BorrowFlag::shared() {
  std::int64_t current = state_.load(std::memory_order_acquire);
  do {
    if (current < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw pybind11::error_already_set();
    }
  } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
  return Shared(*this);
}

}  // namespace tesra::bindings
