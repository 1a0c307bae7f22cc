// Private members of _tesra_native for the test suite: they drive the
// document-model bridge (class lookup, building, reading, batch retry, the
// one-call-at-a-time guard) without a file format. Registered after every
// public member; not part of the public surface.
#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace tesra::bindings {

void register_bridge_test_hooks(pybind11::module_&) {}

}  // namespace tesra::bindings
