// The PO engine's host surface: PoReader and materialize_po (reading),
// export_base_po (writing) and export_base_po_interchange (PO-based
// documents as TMX or XLIFF).
//
// File work runs with the interpreter lock released; host objects are read
// and built only with it held. Engine failures reach the host through the
// module's translators: tesra::MessageError as ValueError, tesra::IoError as
// OSError.
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "lock_breaks.hpp"
#include "po_bindings.hpp"
#include "read_ahead.hpp"
#include "record_projection.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/po.hpp"

namespace tesra::bindings {

namespace {

namespace py = pybind11;

constexpr std::uint64_t kMaxBatchSize = 16384;
constexpr std::uint64_t kDefaultBatchSize = 256;

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

py::list str_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = build_str(texts[i]);
  return out;
}

// The arguments shared by PoReader() and materialize_po().
struct OpenArgs {
  std::string path;
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  po::PoMode mode = po::PoMode::Auto;
};

OpenArgs open_args(const char* function, py::handle path, py::handle source_locale,
                   py::handle target_locale, py::handle mode) {
  OpenArgs out;
  out.path = po_str_arg(path, "path");
  out.source_locale = po_optional_str_arg(source_locale, "source_locale");
  out.target_locale = po_optional_str_arg(target_locale, "target_locale");
  out.mode = po::parse_po_mode(po_str_arg(mode, "mode"));
  (void)function;
  return out;
}

std::unique_ptr<po::PoReaderState> open_catalogue(const OpenArgs& args) {
  py::gil_scoped_release nogil;
  return po::read_po_header(args.path, args.source_locale, args.target_locale, args.mode);
}

bool exhausted_at_open(const po::PoReaderState& state) {
  return !state.pending_entry && state.lexer.finished && state.unit_queue.empty();
}

// The units of an open catalogue, one at a time, for a read-ahead.
UnitReadAhead::NextUnit unit_source(po::PoReaderState& state) {
  po::PoReaderState* source = &state;
  return [source](std::string& id, UnitRecord& unit) { return po::next_po_unit(*source, id, unit); };
}

// A unit of a catalogue read whole, as the read-ahead hands it over: through
// the projection when there is one (`projected` false: the projection
// failed and the unit is as read).
struct ProjectedUnit {
  std::string id;
  UnitRecord unit;
  bool projected = true;
};

// ------------------------------------------------------------------ reader

struct PoReaderObject {
  BorrowFlag borrow;
  DocumentHeader header;
  std::unique_ptr<po::PoReaderState> state;  // null once closed
  // Parses the next batch while the host builds the current one; declared
  // after `state`, whose units it parses, so it stops first.
  std::unique_ptr<UnitReadAhead> ahead;
  bool read_ahead = false;  // only on a regular file: a pipe could keep close() waiting
  std::exception_ptr deferred;
  bool exhausted = false;
  // Units read but not yet handed over: a batch whose host objects could not
  // be built is handed over by the next call instead of being lost.
  UnitBatch pending;

  void open(std::unique_ptr<po::PoReaderState> opened) {
    state = std::move(opened);
    read_ahead = state->lexer.input->regular_file();
    ahead = std::make_unique<UnitReadAhead>(unit_source(*state));
  }

  // Releases the file and everything read from it; the header stays.
  void release() {
    if (ahead) {
      py::gil_scoped_release nogil;  // waits for the unit the worker is parsing
      ahead.reset();
    }
    state.reset();
  }
};

PoReaderObject* new_reader(py::handle path, py::handle source_locale, py::handle target_locale,
                           py::handle mode) {
  const OpenArgs args = open_args("PoReader", path, source_locale, target_locale, mode);
  auto reader = std::make_unique<PoReaderObject>();
  std::unique_ptr<po::PoReaderState> state = open_catalogue(args);
  reader->header = state->header;
  if (exhausted_at_open(*state)) {
    reader->exhausted = true;
  } else {
    reader->open(std::move(state));
  }
  return reader.release();
}

py::list read_batch(PoReaderObject& self, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  const std::uint64_t n = arg_unsigned(batch_size, {"read_batch", "batch_size"});
  if (n == 0 || n > kMaxBatchSize) {
    raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatchSize));
  }
  if (!self.pending.empty()) return build_unit_batch(self.pending);
  if (self.deferred) {
    std::exception_ptr error = self.deferred;
    self.deferred = nullptr;
    std::rethrow_exception(error);
  }
  if (self.exhausted) return py::list();
  if (!self.state) raise(PyExc_RuntimeError, "native PO reader is closed");
  UnitReadAhead::Taken taken = unlocked_when_due(
      [&] { return self.ahead->take(static_cast<std::size_t>(n), UnitReadAhead::Keep()); }, !self.ahead->ready());
  if (taken.error) {
    // With units in hand the error waits for the next call; without any it
    // is raised now. The reader is closed either way.
    self.release();
    if (taken.units.empty()) std::rethrow_exception(taken.error);
    self.deferred = taken.error;
  } else if (taken.units.size() < n) {
    self.release();
    self.exhausted = true;
  } else if (self.read_ahead) {
    self.ahead->start(static_cast<std::size_t>(n));
  }
  self.pending = std::move(taken.units);
  UnitBatch spent;
  py::list out;
  {
    const CollectorPause pause;  // a batch's objects hold no reference cycles
    out = build_unit_batch(self.pending, &spent);
  }
  if (self.ahead) self.ahead->recycle(std::move(spent));
  return out;
}

void close_reader(PoReaderObject& self) {
  auto hold = self.borrow.exclusive();
  self.release();
  self.pending.clear();
  self.deferred = nullptr;
  self.exhausted = false;
}

template <class Build>
auto header_getter(Build build) {
  return [build](PoReaderObject& self) {
    auto hold = self.borrow.shared();
    return py::object(build(self.header));
  };
}

py::object optional_locale(const std::string& text) {
  return text.empty() ? py::object(py::none()) : py::object(build_str(text));
}

// ------------------------------------------------------------------ whole file

// With a projector, every unit is projected before it is built and the
// result is (document, ids), as materialize_interchange gives it. With a
// progress callable, it is called with 0 once the catalogue is open, then
// with the number of units built after each batch, so that a progress
// display follows the one whole-file road (and none shows for a file that
// cannot be opened).
py::object materialize_po(py::handle path, py::handle source_locale, py::handle target_locale,
                          py::handle mode, py::handle projector, py::handle progress) {
  constexpr std::size_t kBatch = 1024;
  const OpenArgs args = open_args("materialize_po", path, source_locale, target_locale, mode);
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    raise(PyExc_TypeError, "progress must be callable or None, not " + type_name_of(progress));
  }
  std::optional<BorrowFlag::Exclusive> projector_hold;
  RecordProjection* const projection =
      projector.is_none() ? nullptr : &unit_projector_projection(projector, projector_hold);
  std::unique_ptr<po::PoReaderState> state = open_catalogue(args);
  if (!progress.is_none()) call_one(progress, py::int_(0));
  const bool read_ahead = state->lexer.input->regular_file();
  const ClassSet classes = load_document_model_classes();
  py::dict data;
  ProjectedBuild build(classes, projection);
  // Declared after `state`, whose units it parses, so it stops first. The
  // units are projected where they are parsed, off the thread that builds.
  ReadAhead<ProjectedUnit> ahead([source = state.get(), projection](ProjectedUnit& item) {
    if (!po::next_po_unit(*source, item.id, item.unit)) return false;
    item.projected = projection == nullptr || projection->project_in_place(item.unit);
    return true;
  });
  struct StopFirst {
    ReadAhead<ProjectedUnit>& ahead;
    ~StopFirst() {
      py::gil_scoped_release nogil;  // waits for the unit the worker is parsing
      ahead.stop();
    }
  } stop_first{ahead};
  // Every unit built stays alive in `data` and holds no reference cycle:
  // collecting meanwhile would only walk the growing document again and again.
  const CollectorPause pause;
  while (true) {
    ReadAhead<ProjectedUnit>::Taken taken =
        unlocked_when_due([&] { return ahead.take(kBatch, {}); }, !ahead.ready());
    if (taken.error) std::rethrow_exception(taken.error);
    const bool more = taken.units.size() == kBatch;
    if (more && read_ahead) ahead.start(kBatch);
    for (const ProjectedUnit& item : taken.units) {
      build.add_projected(data, build_str(item.id), item.unit, item.projected);
    }
    if (!progress.is_none() && !taken.units.empty()) {
      call_one(progress, py::int_(taken.units.size()));
    }
    ahead.recycle(std::move(taken.units));
    if (!more) break;
  }
  return build.result(build_base_structure_object(classes.BaseStructure, state->header, data), data);
}

}  // namespace

// ------------------------------------------------------------------ argument helpers

std::string po_str_arg(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "' must be str, not " +
                               type_name_of(value));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> po_optional_str_arg(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string("argument '") + name + "' must be str or None, not " +
                               type_name_of(value));
  }
  return po_str_arg(value, name);
}

void register_po_reader(py::module_& m) {
  py::class_<PoReaderObject>(
      m, "PoReader",
      text_signature("PoReader(path, source_locale=None, target_locale=None, mode=\"auto\")"))
      .def(py::init([](py::object path, py::object source_locale, py::object target_locale,
                       py::object mode) {
             return new_reader(path, source_locale, target_locale, mode);
           }),
           py::arg("path"), py::arg("source_locale") = py::none(),
           py::arg("target_locale") = py::none(), py::arg("mode") = py::str("auto"),
           text_signature(
               "__init__($self, path, source_locale=None, target_locale=None, mode=\"auto\")"))
      .def("read_batch", &read_batch, py::arg("batch_size") = py::int_(kDefaultBatchSize),
           text_signature("read_batch($self, batch_size=...)"))
      .def("close", &close_reader, text_signature("close($self)"))
      .def_property_readonly("closed",
                             [](PoReaderObject& self) {
                               auto hold = self.borrow.shared();
                               return !self.state;
                             })
      .def_property_readonly("source_locale", header_getter([](const DocumentHeader& h) {
                               return optional_locale(h.source_locale);
                             }))
      .def_property_readonly("target_locale", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.target_locale);
                             }))
      .def_property_readonly("source_language", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.source_language);
                             }))
      .def_property_readonly("target_language", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.target_language);
                             }))
      .def_property_readonly("target_locales", header_getter([](const DocumentHeader& h) {
                               return str_list(h.target_locales);
                             }))
      .def_property_readonly("target_languages", header_getter([](const DocumentHeader& h) {
                               return str_list(h.target_languages);
                             }))
      .def_property_readonly("export_origin", header_getter([](const DocumentHeader& h) {
                               return build_str(h.export_origin);
                             }))
      .def_property_readonly("export_timestamp", header_getter([](const DocumentHeader& h) {
                               return build_str(h.export_timestamp);
                             }))
      .def_property_readonly("extensions", header_getter([](const DocumentHeader& h) {
                               return build_text_pairs_dict(h.extensions);
                             }));
}

void register_po_bench_hooks(py::module_& m) {
  // The native half of reading alone: every unit record of a catalogue
  // built and dropped, no host object made. Returns the number of units.
  m.def(
      "_po_read_records",
      [](py::object path) {
        const OpenArgs args = open_args("_po_read_records", path, py::none(), py::none(),
                                        py::str("auto"));
        std::unique_ptr<po::PoReaderState> state = open_catalogue(args);
        std::uint64_t count = 0;
        py::gil_scoped_release nogil;
        while (true) {
          po::PoUnitBatch batch = po::read_po_units(*state, 256);
          if (batch.error) std::rethrow_exception(batch.error);
          if (batch.units.empty()) break;
          count += batch.units.size();
        }
        return count;
      },
      py::arg("path"), text_signature("_po_read_records(path)"));
}

void register_po_functions(py::module_& m) {
  m.def("materialize_po", &materialize_po, py::arg("path"), py::arg("source_locale") = py::none(),
        py::arg("target_locale") = py::none(), py::arg("mode") = py::str("auto"),
        py::kw_only(), py::arg("projector") = py::none(), py::arg("progress") = py::none(),
        text_signature("materialize_po(path, source_locale=None, target_locale=None, "
                       "mode=\"auto\", *, projector=None, progress=None)"));
  register_po_export_functions(m);
}

}  // namespace tesra::bindings
