// The extension module tesra._tesra_native.
//
// PYBIND11_MODULE (pybind11 3) builds the module by multi-phase
// initialisation: the init entry returns a module definition and the body
// below is its execution step. mod_gil_not_used() declares that the module
// does not need the global interpreter lock on free-threaded hosts.
//
// The execution step adds the members in a fixed order; the import fails
// with the first error raised while adding one. Each engine part registers
// its members from its own binding file through a register_* function
// declared in registration.hpp; a part that is not built yet is simply
// absent from its slot below (no stubs).
#include <pybind11/pybind11.h>

#include <string>

#include "classes.hpp"
#include "errors.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_tesra_native, m, py::mod_gil_not_used()) {
  using namespace tesra::bindings;
  m.doc() = "";
  install_error_translators();
  SignatureScope signatures;

  // 1. class Reader                                          (interchange engine)
  register_interchange_reader(m);
  // 2. convert_interchange, export_base_interchange,
  //    export_stream_interchange                              (interchange engine)
  register_interchange_functions(m);
  // 3. classes TesraReader, TesraWriter                       (native text format)
  register_tesra_io(m);
  // 4. materialize_interchange                                (interchange engine)
  register_materialize_interchange(m);
  //    detect_placeholders, project_placeholders,
  //    project_data_placeholders, resolve_data_placeholders,
  //    literalize_data_placeholders, canonicalize_placeholders,
  //    reform_placeholders                                    (placeholder engine)
  register_placeholder_functions(m);
  // 5. class PoReader                                         (PO engine)
  register_po_reader(m);
  // 6. materialize_po, export_base_po,
  //    export_base_po_interchange                             (PO engine)
  register_po_functions(m);
  //    backend_version                                        (below)
  m.def("backend_version", [] { return std::string(tesra::kBackendVersion); },
        text_signature("backend_version()"));

  // Private members, after every public one: internal test hooks of the
  // document-model bridge (underscored; not part of the public surface).
  register_bridge_test_hooks(m);
  register_po_bench_hooks(m);
  register_po_catalogue(m);
  register_placeholder_private(m);
  register_export_preparation(m);
  register_interchange_layout(m);
  register_regen_scanner(m);
  register_unit_packing(m);

  use_plain_object_bases(m);
}
