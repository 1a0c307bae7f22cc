// Host strings for names the bindings look up over and over (attribute and
// module names). Each is interned on first use and kept for the life of the
// process: a lookup with it hits the host's dictionaries by identity and
// never builds or hashes a new string. Only names are kept this way, never
// the objects looked up with them. Needs the interpreter lock.
//
//   InternedName comment_name{"Comment"};
//   PyObject* value = PyObject_GetAttr(module, comment_name.get());
#pragma once

#include <pybind11/pybind11.h>

namespace tesra::bindings {

class InternedName {
 public:
  constexpr explicit InternedName(const char* text) : text_(text) {}
  InternedName(const InternedName&) = delete;
  InternedName& operator=(const InternedName&) = delete;

  // Borrowed; throws py::error_already_set if interning fails (memory).
  PyObject* get() {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      if (object_ == nullptr) throw pybind11::error_already_set();
    }
    return object_;
  }

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

}  // namespace tesra::bindings
