#include "fastcall.hpp"

#include <string>

namespace tesra::bindings {

namespace py = pybind11;

void add_fast_method(py::handle cls, PyMethodDef* def) {
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descriptor == nullptr) throw py::error_already_set();
  const int status = PyObject_SetAttrString(cls.ptr(), def->ml_name, descriptor);
  Py_DECREF(descriptor);
  if (status != 0) throw py::error_already_set();
}

void add_fast_function(py::module_& module, PyMethodDef* def) {
  PyObject* function = PyCFunction_NewEx(def, nullptr, module.attr("__name__").ptr());
  if (function == nullptr) throw py::error_already_set();
  module.attr(def->ml_name) = py::reinterpret_steal<py::object>(function);
}

namespace {

[[noreturn]] void type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

void fast_method_args(const char* function, std::initializer_list<const char*> names,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const auto count = static_cast<Py_ssize_t>(names.size());
  const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (positional > count) {
    type_error(std::string(function) + "() takes " + std::to_string(count) +
               " positional arguments but " + std::to_string(positional) + " were given");
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < positional ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
      ++index;
    }
    if (index == count) {
      type_error(std::string(function) + "() got an unexpected keyword argument '" +
                 py::str(key).cast<std::string>() + "'");
    }
    if (out[index] != nullptr) {
      type_error(std::string(function) + "() got multiple values for argument '" +
                 names.begin()[index] + "'");
    }
    out[index] = args[positional + k];
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (out[i] == nullptr) {
      type_error(std::string(function) + "() missing required argument '" + names.begin()[i] + "'");
    }
  }
}

}  // namespace tesra::bindings
