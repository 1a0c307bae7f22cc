// class _RegenScanner: where a regeneration puts translations in a TMX or
// XLIFF original (private; the regeneration's splice is on the host).
//
//   scanner = _RegenScanner(fd, "tmx")    # "tmx", "xliff1" or "xliff2"; fd stays the caller's
//   scanner.next_records(256) -> [(raw_id, file_index, language,
//                                  [(label, start, end, before, after, prefix), ...]), ...]
//   scanner.encoding, scanner.transcoded
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "errors.hpp"
#include "interchange_bindings.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/io_error.hpp"
#include "tesra/regen_scan.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::bindings {

namespace py = pybind11;
using namespace tesra::interchange;

namespace {

RegenShape shape_of(const std::string& name) {
  if (name == "tmx") return RegenShape::Tmx;
  if (name == "xliff1") return RegenShape::Xliff1;
  if (name == "xliff2") return RegenShape::Xliff2;
  PyErr_SetString(PyExc_ValueError, "shape must be 'tmx', 'xliff1' or 'xliff2'");
  throw py::error_already_set();
}

py::list next_records(RegenScanner& scanner, std::size_t n) {
  std::vector<RegenRecord> records;
  try {
    records = scanner.next_records(n == 0 ? 1 : n);
  } catch (const InterchangeError& error) {
    raise_interchange_error(error);
  } catch (const tesra::IoError& error) {
    throw_io_error(error);
  }
  py::list out(records.size());
  std::size_t i = 0;
  for (RegenRecord& record : records) {
    py::list spots(record.spots.size());
    std::size_t j = 0;
    for (RegenSpot& spot : record.spots) {
      spots[j++] = py::make_tuple(py::str(spot.label), spot.start, spot.end, py::str(spot.before),
                                  py::str(spot.after), py::str(spot.prefix));
    }
    out[i++] = py::make_tuple(py::str(record.raw_id), record.file_index, py::str(record.language), spots);
  }
  return out;
}

}  // namespace

void register_regen_scanner(py::module_& m) {
  py::class_<RegenScanner>(m, "_RegenScanner", text_signature("_RegenScanner(fd, shape)"))
      .def(py::init([](int fd, const std::string& shape) {
             const RegenShape parsed = shape_of(shape);
             try {
               return std::make_unique<RegenScanner>(std::make_unique<xml::FdSource>(fd), parsed);
             } catch (const InterchangeError& error) {
               raise_interchange_error(error);
             } catch (const xml::XmlSyntaxError& error) {
               raise_interchange_error(InterchangeError::xml(error.what()));
             }
           }),
           py::arg("fd"), py::arg("shape"), text_signature("__init__($self, fd, shape)"))
      .def("next_records", &next_records, py::arg("n"), text_signature("next_records($self, n)"))
      .def_property_readonly("encoding", [](const RegenScanner& s) { return s.encoding(); })
      .def_property_readonly("transcoded", [](const RegenScanner& s) { return s.transcoded(); });
}

}  // namespace tesra::bindings
