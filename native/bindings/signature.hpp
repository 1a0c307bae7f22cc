// Text signatures for functions, methods and classes of _tesra_native.
//
// The host's introspection (inspect.signature, help) reads a callable's
// signature from the first lines of its docstring when they have the form
// "name(params)\n--\n\n". pybind11's own generated signatures are turned off
// for the whole module (SignatureScope in module.cpp), so every def() must
// pass its signature through text_signature():
//
//   m.def("backend_version", &fn, tesra::bindings::text_signature("backend_version()"));
//   cls.def("read_batch", &fn, py::arg("batch_size") = py::none(),
//           tesra::bindings::text_signature("read_batch($self, batch_size=...)"));
//   py::class_<T>(m, "TesraReader", tesra::bindings::text_signature("TesraReader(path)"))
//       .def(py::init(...), py::arg("path"),
//            tesra::bindings::text_signature("__init__($self, path)"));
//
// A class needs both: the class docstring is what help() shows, while
// inspect.signature(cls) takes the parameters from __init__'s signature.
//
// Methods are written with "$self" first, as the host writes them; the
// helper stores it as a plain "self" (see signature.cpp for why), so that
// inspect.signature(Class.method) shows self and inspect.signature(obj.method)
// does not.
//
// text_signature() returns a pointer to storage that lives as long as the
// process: pybind11 keeps the char pointer it is given.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tesra::bindings {

const char* text_signature(std::string_view signature);

// Lives for the module's execution step: hides pybind11's generated
// signatures and keeps user docstrings, for every def() made meanwhile.
class SignatureScope {
 public:
  SignatureScope() {
    options_.disable_function_signatures();
    options_.enable_user_defined_docstrings();
  }

 private:
  pybind11::options options_;
};

}  // namespace tesra::bindings
