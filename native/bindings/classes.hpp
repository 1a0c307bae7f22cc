// Finishing touches for the classes of _tesra_native.
//
// pybind11 derives every bound class from its own internal base type. The
// module's classes present themselves as plain classes instead: their only
// base is the host's `object` (`Cls.__bases__ == (object,)`). module.cpp
// calls use_plain_object_bases(m) at the end of the execution step, which
// does this for every class the module holds, so binding files need not.
//
// Instances keep pybind11's layout and slot functions, which the class
// already inherited when it was created; only the visible base and method
// resolution order change.
#pragma once

#include <pybind11/pybind11.h>

namespace tesra::bindings {

void use_plain_object_base(pybind11::handle cls);

// Every class in the module whose base is pybind11's internal base type.
void use_plain_object_bases(pybind11::module_& m);

}  // namespace tesra::bindings
