// Finishing touches for the classes of _tesra_native.
//
// pybind11 derives every bound class from its own internal base type. The
// module's classes present themselves as plain classes instead: their only
// base is the host's `object` (`Cls.__bases__ == (object,)`). Call
// use_plain_object_base() once on each class, after its last def():
//
//   auto cls = py::class_<ReaderObject>(m, "TesraReader", text_signature("TesraReader(path)"));
//   cls.def(...) ... ;
//   tesra::bindings::use_plain_object_base(cls);
//
// Instances keep pybind11's layout and slot functions, which the class
// already inherited when it was created; only the visible base and method
// resolution order change.
#pragma once

#include <pybind11/pybind11.h>

namespace tesra::bindings {

void use_plain_object_base(pybind11::handle cls);

}  // namespace tesra::bindings
