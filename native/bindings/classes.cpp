#include "classes.hpp"

#include <string_view>

namespace tesra::bindings {

void use_plain_object_base(pybind11::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  PyObject* bases = PyTuple_Pack(1, object_type);
  if (bases == nullptr) throw pybind11::error_already_set();
  PyObject* mro = PyTuple_Pack(2, cls.ptr(), object_type);
  if (mro == nullptr) {
    Py_DECREF(bases);
    throw pybind11::error_already_set();
  }
  Py_SETREF(type->tp_bases, bases);
  Py_SETREF(type->tp_mro, mro);
  PyTypeObject* old_base = type->tp_base;
  Py_INCREF(object_type);
  type->tp_base = &PyBaseObject_Type;
  Py_XDECREF(old_base);
  PyType_Modified(type);
}

void use_plain_object_bases(pybind11::module_& m) {
  for (auto item : m.attr("__dict__").cast<pybind11::dict>()) {
    pybind11::handle value = item.second;
    if (!PyType_Check(value.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    if (type->tp_base != nullptr && type->tp_base != &PyBaseObject_Type &&
        std::string_view(type->tp_base->tp_name) == "pybind11_object") {
      use_plain_object_base(value);
    }
  }
}

}  // namespace tesra::bindings
