// The extension module tesra._tesra_native. Members are added in a fixed
// order; each group is registered by the binding file of the engine part it
// exposes, so an engine part that is not built yet is simply absent.
#include <pybind11/pybind11.h>

#include "tesra/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tesra_native, m, py::mod_gil_not_used()) {
  m.doc() = "";
  m.def("backend_version", [] { return std::string(tesra::kBackendVersion); },
        "backend_version()\n--\n\n");
}
