#include "classes.hpp"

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

}  // namespace tesra::bindings
