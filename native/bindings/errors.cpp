#include "errors.hpp"

#include "tesra/engine_error.hpp"

#include <cerrno>
#include <string>

namespace tesra::bindings {

PyObject* os_error_class(int error_number) noexcept {
  switch (error_number) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EPERM:
    case EACCES: return PyExc_PermissionError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case EPIPE: return PyExc_BrokenPipeError;
    case EEXIST: return PyExc_FileExistsError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EINTR: return PyExc_InterruptedError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

namespace {

void set_error(int error_number, const std::string& message, py::handle filename) {
  PyObject* cls = os_error_class(error_number);
  if (cls == PyExc_MemoryError) {
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    return;
  }
  PyObject* args = Py_BuildValue("(isO)", error_number, message.c_str(),
                                 filename ? filename.ptr() : Py_None);
  if (args == nullptr) return;
  PyObject* exc = PyObject_Call(cls, args, nullptr);
  Py_DECREF(args);
  if (exc == nullptr) return;
  // OSError's constructor may refine the class (e.g. an errno of its own
  // table); raise what it built.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

}  // namespace

void set_io_error(const tesra::IoError& error, py::handle filename) {
  if (error.error_number() != 0) {
    const bool given = filename && !filename.is_none();
    if (given || error.path().empty()) {
      set_error(error.error_number(), error.what(), filename);
      return;
    }
    PyObject* path = PyUnicode_DecodeFSDefaultAndSize(error.path().data(),
                                                      static_cast<Py_ssize_t>(error.path().size()));
    if (path == nullptr) return;
    set_error(error.error_number(), error.what(), path);
    Py_DECREF(path);
  } else {
    PyErr_SetString(PyExc_OSError, error.what());
  }
}

void throw_os_error(int error_number, py::handle filename) {
  set_error(error_number, tesra::IoError::from_errno(error_number).what(), filename);
  throw py::error_already_set();
}

void throw_io_error(const tesra::IoError& error, py::handle filename) {
  set_io_error(error, filename);
  throw py::error_already_set();
}

void raise_message(PyObject* kind, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text != nullptr) {
    PyErr_SetObject(kind, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

std::string shown_file_name(std::string_view path) {
  const py::str text(path.data(), path.size());
  return py::module_::import("tesra.core.checks").attr("shown")(text).cast<std::string>();
}

void install_error_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tesra::IoError& e) {
      set_io_error(e);
    } catch (const tesra::InternalFault& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const tesra::MessageError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
}

}  // namespace tesra::bindings
