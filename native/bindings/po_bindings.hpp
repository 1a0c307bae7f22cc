// Shared pieces of the PO engine's binding files (po.cpp, po_export.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace tesra::bindings {

// A str argument, else TypeError "argument '<name>' must be str, not <type>".
std::string po_str_arg(pybind11::handle value, const char* name);
std::optional<std::string> po_optional_str_arg(pybind11::handle value, const char* name);

// export_base_po and export_base_po_interchange (po_export.cpp).
void register_po_export_functions(pybind11::module_& m);

}  // namespace tesra::bindings
