// class _RegenScanner: where a regeneration puts translations in a TMX or
// XLIFF original; class _PoRegenScanner: the same in a PO catalogue
// (private; the regeneration's splice is on the host).
//
//   scanner = _RegenScanner(fd, "tmx")    # "tmx", "xliff1" or "xliff2"; fd stays the caller's
//   scanner = _RegenScanner(fd, "xliff1", path, mismatch)   # the reader of `path` beside
//   scanner.source_locale                                     # the reader's, once it has read
//   scanner.next_records(256) -> [(raw_id, file_index, language,
//       [(label, start, end, before, after, prefix, unit_id, identity), ...]), ...]
//   scanner.encoding, scanner.transcoded
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"
#include "interchange_bindings.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/engine_error.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po_regen_scan.hpp"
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
  } catch (const tesra::MessageError& error) {
    raise_message(PyExc_ValueError, error.what());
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
                                  py::str(spot.after), py::str(spot.prefix), py::str(spot.unit_id), spot.identity);
    }
    out[i++] = py::make_tuple(py::str(record.raw_id), record.file_index, py::str(record.language), spots);
  }
  return out;
}

py::list next_entries(tesra::po::PoRegenScanner& scanner, std::size_t n) {
  std::vector<tesra::po::PoRegenEntry> entries = scanner.next_entries(n == 0 ? 1 : n);
  py::list out(entries.size());
  std::size_t i = 0;
  for (auto& entry : entries) {
    py::list spots(entry.spots.size());
    std::size_t j = 0;
    for (auto& spot : entry.spots) {
      spots[j++] = py::make_tuple(py::str(spot.directive), spot.form, spot.start, spot.end, py::str(spot.line_end),
                                  py::str(spot.missing_line_end));
    }
    py::object forms = py::none();
    if (entry.forms) {
      py::dict ids;
      for (auto& [form, id] : *entry.forms) ids[py::int_(form)] = py::str(id);
      forms = std::move(ids);
    }
    out[i++] = py::make_tuple(entry.header, forms, entry.plural, spots);
  }
  return out;
}

}  // namespace

void register_regen_scanner(py::module_& m) {
  py::class_<RegenScanner>(m, "_RegenScanner", text_signature("_RegenScanner(fd, shape, path=None, mismatch='')"))
      .def(py::init([](int fd, const std::string& shape, std::optional<std::string> path, std::string mismatch) {
             const RegenShape parsed = shape_of(shape);
             try {
               auto source = std::make_unique<xml::FdSource>(fd);
               if (path) {
                 auto reader = InterchangeReader::open(*path, parsed == RegenShape::Tmx ? Format::Tmx : Format::Xliff,
                                                       std::nullopt, std::nullopt, ReaderMode::Text, false);
                 return std::make_unique<RegenScanner>(std::move(source), parsed, std::move(reader),
                                                       std::move(mismatch));
               }
               return std::make_unique<RegenScanner>(std::move(source), parsed);
             } catch (const InterchangeError& error) {
               raise_interchange_error(error);
             } catch (const xml::XmlSyntaxError& error) {
               raise_interchange_error(InterchangeError::xml(error.what()));
             }
           }),
           py::arg("fd"), py::arg("shape"), py::arg("path") = py::none(), py::arg("mismatch") = std::string(),
           text_signature("__init__($self, fd, shape, path=None, mismatch='')"))
      .def("next_records", &next_records, py::arg("n"), text_signature("next_records($self, n)"))
      .def_property_readonly("encoding", [](const RegenScanner& s) { return s.encoding(); })
      .def_property_readonly("transcoded", [](const RegenScanner& s) { return s.transcoded(); })
      .def_property_readonly("source_locale", [](const RegenScanner& s) { return s.source_locale(); });
  // _PoRegenScanner(path, shown_path, max_block_characters).next_entries(n) ->
  //   [(header, forms, plural, [(directive, form, start, end, line_end, missing_line_end), ...]), ...]
  // forms: {form: unit id} of the reader's entry the block is, or None.
  py::class_<tesra::po::PoRegenScanner>(m, "_PoRegenScanner",
                                        text_signature("_PoRegenScanner(path, shown_path, max_block_characters)"))
      .def(py::init([](const std::string& path, std::string shown_path, std::uint64_t max_block_characters) {
             return std::make_unique<tesra::po::PoRegenScanner>(path, std::move(shown_path), max_block_characters);
           }),
           py::arg("path"), py::arg("shown_path"), py::arg("max_block_characters"),
           text_signature("__init__($self, path, shown_path, max_block_characters)"))
      .def("next_entries", &next_entries, py::arg("n"), text_signature("next_entries($self, n)"))
      .def("lined_up", &tesra::po::PoRegenScanner::lined_up, text_signature("lined_up($self)"))
      .def_property_readonly("language", &tesra::po::PoRegenScanner::language);
}

}  // namespace tesra::bindings
