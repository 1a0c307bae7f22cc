#include "args.hpp"
#include "errors.hpp"

#include <cstring>
#include <string>

namespace tesra::bindings {

namespace {

[[noreturn]] void raise(PyObject* kind, const std::string& message) { raise_message(kind, message); }

std::string prefix(Arg arg) {
  return std::string(arg.function) + "() argument '" + arg.parameter + "'";
}

[[noreturn]] void wrong_type(py::handle value, Arg arg, const char* expected) {
  raise(PyExc_TypeError, prefix(arg) + " must be " + expected + ", not " + type_name_of(value));
}

std::string utf8_of(py::handle value) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string type_name_of(py::handle value) {
  PyTypeObject* type = Py_TYPE(value.ptr());
  return type->tp_name != nullptr ? std::string(_PyType_Name(type)) : std::string("?");
}

std::string arg_str(py::handle value, Arg arg) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, arg, "str");
  return utf8_of(value);
}

std::optional<std::string> arg_optional_str(py::handle value, Arg arg) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, arg, "str or None");
  return utf8_of(value);
}

StopCheck arg_stop_check(py::handle value, Arg arg) {
  if (value.is_none()) return {};
  if (!PyCallable_Check(value.ptr())) wrong_type(value, arg, "callable or None");
  return [value] {
    py::gil_scoped_acquire gil;
    value();
  };
}

bool arg_bool(py::handle value, Arg arg) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  wrong_type(value, arg, "bool");
}

namespace {

py::object index_of(py::handle value, Arg arg, const char* expected) {
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrong_type(value, arg, expected);
  PyObject* number = PyNumber_Index(value.ptr());
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

}  // namespace

std::int64_t arg_int(py::handle value, Arg arg) {
  py::object number = index_of(value, arg, "int");
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) raise(PyExc_OverflowError, prefix(arg) + " is out of range");
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::uint64_t arg_unsigned(py::handle value, Arg arg) {
  py::object number = index_of(value, arg, "int");
  const int sign = _PyLong_Sign(number.ptr());
  if (sign < 0) raise(PyExc_OverflowError, prefix(arg) + ": can't convert negative int to unsigned");
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, prefix(arg) + " is out of range");
  }
  return result;
}

std::optional<std::uint64_t> arg_optional_unsigned(py::handle value, Arg arg) {
  if (value.is_none()) return std::nullopt;
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) wrong_type(value, arg, "int or None");
  return arg_unsigned(value, arg);
}

PathArg arg_path(py::handle value, Arg arg) {
  PyObject* v = value.ptr();
  if (!PyUnicode_Check(v) && !PyBytes_Check(v) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__fspath__") == 0) {
    wrong_type(value, arg, "str, bytes or os.PathLike");
  }
  PyObject* fspath = PyOS_FSPath(v);
  if (fspath == nullptr) throw py::error_already_set();
  py::object fs = py::reinterpret_steal<py::object>(fspath);
  PathArg out{std::string(), py::reinterpret_borrow<py::object>(value)};
  if (PyUnicode_Check(fspath)) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(fspath);
    if (encoded == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(encoded);
    out.native.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  } else {
    out.native.assign(PyBytes_AS_STRING(fspath), static_cast<std::size_t>(PyBytes_GET_SIZE(fspath)));
  }
  if (out.native.find('\0') != std::string::npos) {
    raise(PyExc_OSError, "file name contained an unexpected NUL byte");
  }
  return out;
}

std::vector<std::string> arg_str_sequence(py::handle value, Arg arg) {
  PyObject* v = value.ptr();
  if (!PyTuple_Check(v) && !PyList_Check(v)) wrong_type(value, arg, "tuple or list of str");
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(v));
  if (!items) throw py::error_already_set();
  std::vector<std::string> out;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle item = PyTuple_GET_ITEM(items.ptr(), i);
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyExc_TypeError, prefix(arg) + " items must be str, not " + type_name_of(item));
    }
    out.push_back(utf8_of(item));
  }
  return out;
}

}  // namespace tesra::bindings
