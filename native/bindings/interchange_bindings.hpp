// Shared by the binding files of the interchange and PO engines.
#pragma once

#include <pybind11/pybind11.h>

#include "tesra/interchange.hpp"

namespace tesra::bindings {

// Raises an engine error as the host sees it: Message errors as ValueError
// with their text, Xml errors as ValueError "invalid XML: ...", Io errors as
// the OSError family (by errno when there is one).
[[noreturn]] void raise_interchange_error(const tesra::interchange::InterchangeError& error);

}  // namespace tesra::bindings
