// Methods called once per unit, bound without pybind11's dispatcher.
//
// pybind11 matches every call against the overloads of a method, converts
// each argument through its casters and builds keyword lookups; for a method
// the host calls a million times in a loop (TesraWriter.write) that is a
// sizeable share of the call. Such a method is bound as a plain vectorcall
// method of the class instead: positional and keyword arguments are matched
// by name here, the body runs as any bound function, and its C++ exceptions
// reach the host through the same translators as everywhere else.
//
//   PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
//     return fast_method_call([&] {
//       PyObject* a[2];
//       fast_method_args("write", {"unit_id", "data"}, args, n, kwnames, a);
//       write_unit(py::cast<Writer&>(py::handle(self)), a[0], a[1]);
//       return py::none();
//     });
//   }
//   static PyMethodDef def{"write", (PyCFunction)(void (*)())write,
//                          METH_FASTCALL | METH_KEYWORDS, "write(self, unit_id, data)\n--\n\n"};
//   add_fast_method(cls, &def);     // after the pybind11 class is made
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tesra::bindings {

// Replaces (or adds) the method `def->ml_name` of `cls`; `def` must outlive
// the class (a static).
void add_fast_method(pybind11::handle cls, PyMethodDef* def);

// Adds the function `def->ml_name` (METH_FASTCALL, no self) to `module`;
// `def` must outlive the module (a static).
void add_fast_function(pybind11::module_& module, PyMethodDef* def);

// Matches the call's arguments to `names` (every parameter required, by
// position or keyword) into `out` (borrowed). TypeError for a missing,
// repeated, unknown or surplus argument.
void fast_method_args(const char* function, std::initializer_list<const char*> names,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Runs `body` (returning a py::object) and hands its result to the host, or
// nullptr with the host error set for any exception it throws.
template <class Body>
PyObject* fast_method_call(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (...) {
    try {
      pybind11::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "unexpected error while translating a native exception");
    }
  }
  return nullptr;
}

}  // namespace tesra::bindings
