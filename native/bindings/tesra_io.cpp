// TesraReader and TesraWriter: the host classes of the native text format.
//
// File work (opening, reading, parsing, rendering, writing, removing) runs
// with the interpreter lock released; host objects are read and built only
// with it held. Each object admits one call at a time (BorrowFlag).
//
// TesraWriter writes, and on every failure removes, exactly the path it is
// given: a new file or an existing regular file, never through a link, and
// it removes only the file it opened. It makes no temporary file, does not
// sync and does not rename: callers that replace a target atomically (the
// native text exporter) hand it a temporary sibling path, close it, sync and
// rename themselves, and abort it on failure. Only a successful close()
// leaves a file behind.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "read_ahead.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "lock_breaks.hpp"
#include "fastcall.hpp"
#include "record_projection.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/text_format.hpp"

namespace tesra::bindings {

namespace {

namespace py = pybind11;
using text::NativeReadError;

constexpr std::uint64_t kMaxBatchSize = 16384;
constexpr std::uint64_t kDefaultBatchSize = 256;
constexpr std::uint64_t kMaxAheadBatches = 64;

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  raise_message(kind, message);
}

// A reading error as the host sees it: a diagnostic as one message (TSR001
// an OSError, every other code a ValueError, no further attributes), an I/O
// failure through the errno mapping with the path as file name.
[[noreturn]] void raise_read_error(const NativeReadError& error) {
  if (const auto* d = error.diagnostic()) {
    raise(d->code == text::NativeErrorCode::ReadFailure ? PyExc_OSError : PyExc_ValueError,
          d->host_message());
  }
  const auto* failure = error.io_failure();
  throw_io_error(failure->error, failure->path ? py::object(py::str(*failure->path)) : py::none());
}

std::uint64_t batch_size_arg(py::handle value, const char* function) {
  const std::uint64_t n = arg_unsigned(value, {function, "batch_size"});
  if (n == 0 || n > kMaxBatchSize) {
    raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatchSize));
  }
  return n;
}

py::list str_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = build_str(texts[i]);
  return out;
}

// ------------------------------------------------------------------ reader

struct ProjectionArgs {
  std::string locale;
  std::optional<std::string> legacy_locale;
  bool include_missing = true;
};

// The placeholder projection a reader applies to its units before it builds
// them, so that each is built once, with the projector it was opened with
// (kept alive and held for the read). It runs on the caller's thread without
// the interpreter lock, while the read-ahead parses the next batch: a thread
// of its own gained nothing over that (the parsing is the longer part, and
// each thread's allocations slowed the others'). A unit whose projection
// fails stays as it was read and is marked, for the host's own projection
// to fail on it at its place in the stream.
struct Projecting {
  py::object projector;
  std::optional<BorrowFlag::Exclusive> hold;
  RecordProjection* projection = nullptr;
};

// Whether the host's collection must see the unit itself: an XLIFF unit
// (one with a "resource_index" extension) without a legacy target may be one
// unit split by target locale, to be merged into another. Any other unit is
// stored as it is: the file's unit ids are unique, and a unit with a legacy
// target is never merged, neither into another nor another into it.
bool host_collects(const UnitRecord& unit) {
  if (unit.target) return false;
  for (const auto& entry : unit.extensions) {
    if (entry.first == "resource_index") return true;
  }
  return false;
}

struct TesraReaderObject {
  BorrowFlag borrow;
  DocumentHeader header;
  std::unique_ptr<Projecting> projecting;
  std::unique_ptr<text::NativeTextReader> input;  // null once closed
  // Parses the next batch while the host builds the current one; declared
  // after `input`, whose units it parses, so it stops first.
  std::unique_ptr<UnitReadAhead> ahead;
  bool read_ahead = false;  // only on a regular file: a pipe could keep close() waiting
  std::exception_ptr deferred;
  // Units parsed but not yet handed over: a batch whose host objects could
  // not be built is handed over by the next call instead of being lost.
  UnitBatch pending;
  std::vector<std::size_t> pending_failed;  // offsets in `pending` of unprojected units

  void open(std::unique_ptr<text::NativeTextReader> reader) {
    input = std::move(reader);
    read_ahead = input->regular_file();
    text::NativeTextReader* source = input.get();
    ahead = std::make_unique<UnitReadAhead>(UnitReadAhead::NextUnits(
        [source](UnitBatch& out, std::size_t max) { return source->read_units(out, max); }));
  }

  void close() {
    if (ahead) {
      py::gil_scoped_release nogil;  // waits for the unit the worker is parsing
      ahead.reset();
    }
    input.reset();
    projecting.reset();  // lets the projector go
    deferred = nullptr;
    pending.clear();
    pending_failed.clear();
  }

  [[noreturn]] void close_and_raise(std::exception_ptr error) {
    close();
    try {
      std::rethrow_exception(error);
    } catch (const NativeReadError& e) {
      raise_read_error(e);
    }
  }

  // Starts parsing up to `batches` batches of `batch_size` units now, for
  // the reads that follow to take: a caller with other work to do first
  // (loading a progress display) has them parsed meanwhile. The first read
  // lets the worker parse its usual two batches ahead again. Nothing on a
  // reader that never reads ahead, or once units are in hand.
  void start_ahead(std::uint64_t batch_size, std::uint64_t batches) {
    if (!input) raise(PyExc_RuntimeError, "Tesra reader is closed");
    if (!read_ahead || !pending.empty() || deferred) return;
    py::gil_scoped_release nogil;
    ahead->start(batch_size, batches);
  }

  py::list read(std::uint64_t batch_size, const ProjectionArgs* projection) {
    take(batch_size, projection);
    return build_pending();
  }

  // Reads the next batch into `units` (see read_into below); None at the end.
  py::object read_into(py::handle units, std::uint64_t batch_size) {
    if (!take(batch_size, nullptr)) return py::none();
    return store_pending(units);
  }

  // Fills `pending` with the next batch unless it holds units still to hand
  // over; false when there are none (the end of the input).
  bool take(std::uint64_t batch_size, const ProjectionArgs* projection) {
    if (!input) raise(PyExc_RuntimeError, "Tesra reader is closed");
    if (!pending.empty()) return true;
    if (deferred) close_and_raise(deferred);
    UnitReadAhead::Keep keep;
    if (projection) {
      keep = [projection](UnitRecord& unit) {
        return text::project_unit_onto_locale(unit, projection->locale, projection->legacy_locale,
                                              projection->include_missing);
      };
    }
    UnitReadAhead::Taken taken;
    unlocked_when_due([&] {
      taken = ahead->take(batch_size, keep);
      // The next batch is parsed meanwhile, this one projected.
      if (!taken.error && read_ahead) ahead->start(batch_size);
      if (projecting) {
        pending_failed.clear();
        for (std::size_t k = 0; k < taken.units.size(); ++k) {
          if (!projecting->projection->project_in_place(taken.units[k].second)) pending_failed.push_back(k);
        }
      }
    }, !ahead->ready());
    if (taken.error) {
      // With units in hand the error waits for the next call. Without any,
      // it is raised now: an empty list would read as the end of the input,
      // also when every unit parsed before the error was skipped.
      if (taken.units.empty()) close_and_raise(taken.error);
      deferred = taken.error;
    }
    pending = std::move(taken.units);
    return !pending.empty();
  }

  // Stores the pending units into the dict `units` up to the first one the
  // host must collect itself, and hands back (the batch's size, the list of
  // that unit and those after it, as read_batch gives them).
  py::tuple store_pending(py::handle units) {
    const ClassSet classes = load_document_model_classes();
    UnitDataBuilder builder(classes);
    const CollectorPause pause;  // nothing built here is garbage
    const std::size_t failed = pending_failed.empty() ? pending.size() : pending_failed.front();
    std::size_t k = 0;
    for (; k < failed && !host_collects(pending[k].second); ++k) {
      py::str key = build_str(pending[k].first);
      py::object data = builder.unit(pending[k].second, key);
      if (PyDict_SetItem(units.ptr(), key.ptr(), data.ptr()) != 0) throw py::error_already_set();
    }
    const auto count = py::int_(pending.size());
    if (k == pending.size()) {
      UnitBatch spent = std::move(pending);
      pending.clear();
      ahead->recycle(std::move(spent));
      return py::make_tuple(count, py::list());
    }
    // The rest as read_batch hands it over. Should a build fail, the next
    // call takes the units not yet handed over again (a unit stored again
    // keeps its place in the dict).
    UnitBatch rest(std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(k)),
                   std::make_move_iterator(pending.end()));
    pending.resize(k);
    UnitBatch stored = std::move(pending);
    pending = std::move(rest);
    ahead->recycle(std::move(stored));
    for (std::size_t& offset : pending_failed) offset -= k;
    return py::make_tuple(count, build_pending());
  }

  // The pending units as host pairs; one whose projection failed as
  // (unit id, Data, None).
  py::list build_pending() {
    UnitBatch spent;
    py::list out = build_unit_batch(pending, &spent);
    ahead->recycle(std::move(spent));
    for (std::size_t k : pending_failed) {
      PyObject* pair = PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k));
      py::tuple marked = py::make_tuple(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)),
                                        py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)),
                                        py::none());
      out[k] = std::move(marked);
    }
    pending_failed.clear();
    return out;
  }
};

TesraReaderObject* new_reader(py::handle path_obj, py::handle projector, py::handle spool) {
  const std::string path = arg_str(path_obj, {"TesraReader", "path"});
  const bool is_spool = arg_bool(spool, {"TesraReader", "spool"});
  auto reader = std::make_unique<TesraReaderObject>();
  if (!projector.is_none()) {
    auto projecting = std::make_unique<Projecting>();
    projecting->projection = &unit_projector_projection(projector, projecting->hold);
    projecting->projector = py::reinterpret_borrow<py::object>(projector);
    reader->projecting = std::move(projecting);
  }
  std::unique_ptr<text::NativeTextReader> input;
  try {
    py::gil_scoped_release nogil;
    input = std::make_unique<text::NativeTextReader>(path, is_spool ? text::kSpoolLineBytes : text::kMaxLineBytes);
    reader->header = input->header();
  } catch (const NativeReadError& e) {
    raise_read_error(e);
  }
  reader->open(std::move(input));
  return reader.release();
}

py::list read_batch(TesraReaderObject& self, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  const std::uint64_t n = batch_size_arg(batch_size, "read_batch");
  return self.read(n, nullptr);
}

// The next batch read into `units`, a dict of the units collected so far:
// units are stored in it in order up to the first that the host collects
// itself (see host_collects) or whose projection failed. Gives None at the
// end of the input, else (the batch's size, the list of the rest of the
// batch from that unit on, as read_batch gives it; empty when every unit was
// stored).
py::object read_into(TesraReaderObject& self, py::handle units, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  if (!PyDict_Check(units.ptr())) throw py::type_error("read_into() needs a dict to store the units in");
  const std::uint64_t n = batch_size_arg(batch_size, "read_into");
  return self.read_into(units, n);
}

// Parsing started ahead of the first read (TesraReaderObject::start_ahead).
void read_ahead(TesraReaderObject& self, py::handle batch_size, py::handle batches) {
  auto hold = self.borrow.exclusive();
  const std::uint64_t n = batch_size_arg(batch_size, "read_ahead");
  const std::uint64_t depth = arg_unsigned(batches, {"read_ahead", "batches"});
  if (depth == 0 || depth > kMaxAheadBatches) {
    raise(PyExc_ValueError, "batches must be between 1 and " + std::to_string(kMaxAheadBatches));
  }
  self.start_ahead(n, depth);
}

py::list read_target_batch(TesraReaderObject& self, py::handle locale, py::handle legacy_locale,
                           py::handle include_missing, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  if (self.projecting) {
    raise(PyExc_ValueError, "read_target_batch reads no projected units: open the reader without a projector");
  }
  ProjectionArgs projection;
  projection.locale = arg_str(locale, {"read_target_batch", "locale"});
  projection.legacy_locale = arg_optional_str(legacy_locale, {"read_target_batch", "legacy_locale"});
  projection.include_missing = arg_bool(include_missing, {"read_target_batch", "include_missing"});
  const std::uint64_t n = batch_size_arg(batch_size, "read_target_batch");
  return self.read(n, &projection);
}

// A header getter: a shared hold, then the value built from the header.
template <class Build>
auto header_getter(Build build) {
  return [build](TesraReaderObject& self) {
    auto hold = self.borrow.shared();
    return py::object(build(self.header));
  };
}

// ------------------------------------------------------------------ writer

struct TesraWriterObject {
  BorrowFlag borrow;
  std::unique_ptr<text::NativeTextWriter> output;  // null once closed or aborted
  bool aborted = false;
  py::object failed_unit = py::none();  // the unit id write_many stopped at

  // After a failure: the temporary is removed, the path left as it was.
  void tear_down() noexcept {
    if (output) output->abandon();
    output.reset();
    aborted = true;
  }
};

TesraWriterObject* new_writer(py::handle path, py::handle source_locale, py::handle target_locale,
                              py::handle target_locales, py::handle format_version,
                              py::handle export_origin, py::handle export_timestamp,
                              py::handle source_language, py::handle target_language,
                              py::handle target_languages, py::handle extensions, py::handle durable,
                              py::handle spool) {
  constexpr const char* f = "TesraWriter";
  const std::string native_path = arg_str(path, {f, "path"});
  DocumentHeader header;
  header.source_locale = arg_str(source_locale, {f, "source_locale"});
  header.target_locale = arg_optional_str(target_locale, {f, "target_locale"});
  header.target_locales = arg_str_sequence(target_locales, {f, "target_locales"});
  header.format_version = arg_str(format_version, {f, "format_version"});
  header.export_origin = arg_str(export_origin, {f, "export_origin"});
  header.export_timestamp = arg_str(export_timestamp, {f, "export_timestamp"});
  header.source_language = arg_optional_str(source_language, {f, "source_language"});
  header.target_language = arg_optional_str(target_language, {f, "target_language"});
  header.target_languages = arg_str_sequence(target_languages, {f, "target_languages"});
  header.extensions = read_extensions_attribute(extensions, "extensions");
  const bool synced = arg_bool(durable, {f, "durable"});
  const std::uint64_t max_line_bytes = arg_bool(spool, {f, "spool"}) ? text::kSpoolLineBytes : text::kMaxLineBytes;

  auto writer = std::make_unique<TesraWriterObject>();
  {
    py::gil_scoped_release nogil;
    writer->output = std::make_unique<text::NativeTextWriter>(native_path, header, synced, max_line_bytes);
  }
  return writer.release();
}

// The unit id as UTF-8, checked before anything else: an id of the wrong
// type leaves the writer as it was.
std::string_view unit_id_text(py::handle unit_id, const char* function) {
  if (!PyUnicode_Check(unit_id.ptr())) arg_str(unit_id, {function, "unit_id"});  // raises its error
  Py_ssize_t size = 0;
  const char* id = PyUnicode_AsUTF8AndSize(unit_id.ptr(), &size);
  if (id == nullptr) throw py::error_already_set();  // a lone surrogate
  return {id, static_cast<std::size_t>(size)};
}

text::NativeTextWriter& open_output(TesraWriterObject& self) {
  if (!self.output) {
    raise(PyExc_RuntimeError, self.aborted ? "Tesra writer is aborted" : "Tesra writer is closed");
  }
  return *self.output;
}

// Reads one unit into the writer's next record and queues it; any failure
// tears the writer down.
void queue_unit(TesraWriterObject& self, std::string_view id, py::handle data) {
  text::NativeTextWriter& output = *self.output;
  try {
    text::QueuedUnit& next = output.next_unit();
    next.id.assign(id);
    output.prefetch_unit_id(next.id);
    read_unit_data_into(data, next.unit);
    // Registering and checking take no time to speak of; the lock is let go
    // only for what may wait on the file, when a release is due.
    if (output.queue_next()) unlocked_when_due([&] { output.hand_over(); });
  } catch (...) {
    self.tear_down();
    throw;
  }
}

void write_unit(TesraWriterObject& self, py::handle unit_id, py::handle data) {
  auto hold = self.borrow.exclusive();
  const std::string_view id = unit_id_text(unit_id, "write");
  open_output(self);
  queue_unit(self, id, data);
}

PyObject* write_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&] {
    PyObject* a[2];
    fast_method_args("write", {"unit_id", "data"}, args, nargs, kwnames, a);
    write_unit(py::cast<TesraWriterObject&>(py::handle(self)), a[0], a[1]);
    return py::none();
  });
}

// One item of write_many unpacked as `unit_id, data = item` unpacks it.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
  if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
  }
  PyObject* iterator = PyObject_GetIter(item.ptr());
  if (iterator == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name_of(item) + " object");
  }
  py::object it = py::reinterpret_steal<py::object>(iterator);
  py::object values[3];
  int got = 0;
  for (; got < 3; ++got) {
    PyObject* value = PyIter_Next(iterator);
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    values[got] = py::reinterpret_steal<py::object>(value);
  }
  if (got < 2) {
    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
  }
  if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {std::move(values[0]), std::move(values[1])};
}

// Writes every (unit_id, data) pair of `items`, as write does one by one.
// When a unit fails, `failed_unit` names it.
void write_many(TesraWriterObject& self, py::handle items) {
  auto hold = self.borrow.exclusive();
  self.failed_unit = py::none();
  open_output(self);
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(items.ptr()));
  if (!iterator) throw py::error_already_set();
  for (std::size_t n = 1;; ++n) {
    // Items from a list run no host code: an interrupt is looked for here.
    if (n % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    py::object item = py::reinterpret_steal<py::object>(next);
    auto [unit_id, data] = unpack_pair(item);
    try {
      const std::string_view id = unit_id_text(unit_id, "write_many");
      open_output(self);
      queue_unit(self, id, data);
    } catch (...) {
      self.failed_unit = unit_id;
      throw;
    }
  }
}

void close_writer(TesraWriterObject& self) {
  auto hold = self.borrow.exclusive();
  if (!self.output) return;
  std::unique_ptr<text::NativeTextWriter> output = std::move(self.output);
  try {
    py::gil_scoped_release nogil;
    output->finish();  // removes the temporary itself when writing out fails
  } catch (...) {
    self.aborted = true;
    throw;
  }
}

void abort_writer(TesraWriterObject& self) {
  auto hold = self.borrow.exclusive();
  if (!self.output) return;
  std::unique_ptr<text::NativeTextWriter> output = std::move(self.output);
  self.aborted = true;
  py::gil_scoped_release nogil;
  output->abandon();
}

void translate_value_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const text::NativeValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const NativeReadError& e) {
    try {
      raise_read_error(e);
    } catch (py::error_already_set& set) {
      set.restore();
    }
  }
}

}  // namespace

void register_tesra_io(py::module_& m) {
  py::register_exception_translator(&translate_value_errors);

  // spool=True: a private spool of the host's, whose lines may be of any length.
  py::class_<TesraReaderObject>(m, "TesraReader", text_signature("TesraReader(path, projector=None, *, spool=False)"))
      .def(py::init([](py::object path, py::object projector, py::object spool) {
             return new_reader(path, projector, spool);
           }),
           py::arg("path"), py::arg("projector") = py::none(), py::kw_only(), py::arg("spool") = py::bool_(false),
           text_signature("__init__($self, path, projector=None, *, spool=False)"))
      .def("read_batch", &read_batch, py::arg("batch_size") = py::int_(kDefaultBatchSize),
           text_signature("read_batch($self, batch_size=...)"))
      .def("read_into", &read_into, py::arg("units"), py::arg("batch_size") = py::int_(kDefaultBatchSize),
           text_signature("read_into($self, units, batch_size=...)"))
      .def("read_ahead", &read_ahead, py::arg("batch_size"), py::arg("batches"),
           text_signature("read_ahead($self, batch_size, batches)"))
      .def("read_target_batch", &read_target_batch, py::arg("locale"),
           py::arg("legacy_locale") = py::none(), py::arg("include_missing") = py::bool_(true),
           py::arg("batch_size") = py::int_(kDefaultBatchSize),
           text_signature(
               "read_target_batch($self, locale, legacy_locale=None, include_missing=True, "
               "batch_size=...)"))
      .def(
          "close",
          [](TesraReaderObject& self) {
            auto hold = self.borrow.exclusive();
            self.close();
          },
          text_signature("close($self)"))
      .def_property_readonly("closed",
                             [](TesraReaderObject& self) {
                               auto hold = self.borrow.shared();
                               return !self.input;
                             })
      .def_property_readonly("source_locale", header_getter([](const DocumentHeader& h) {
                               return build_str(h.source_locale);
                             }))
      .def_property_readonly("target_locale", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.target_locale);
                             }))
      .def_property_readonly("target_locales", header_getter([](const DocumentHeader& h) {
                               return str_list(h.target_locales);
                             }))
      .def_property_readonly("format_version", header_getter([](const DocumentHeader& h) {
                               return build_str(h.format_version);
                             }))
      .def_property_readonly("export_origin", header_getter([](const DocumentHeader& h) {
                               return build_str(h.export_origin);
                             }))
      .def_property_readonly("export_timestamp", header_getter([](const DocumentHeader& h) {
                               return build_str(h.export_timestamp);
                             }))
      .def_property_readonly("source_language", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.source_language);
                             }))
      .def_property_readonly("target_language", header_getter([](const DocumentHeader& h) {
                               return build_optional_str(h.target_language);
                             }))
      .def_property_readonly("target_languages", header_getter([](const DocumentHeader& h) {
                               return str_list(h.target_languages);
                             }))
      .def_property_readonly("extensions", header_getter([](const DocumentHeader& h) {
                               return build_text_pairs_dict(h.extensions);
                             }));

  auto writer_class = py::class_<TesraWriterObject>(
      m, "TesraWriter",
      text_signature("TesraWriter(path, source_locale, target_locale, target_locales, "
                     "format_version, export_origin, export_timestamp, source_language, "
                     "target_language, target_languages, extensions, *, durable=True, spool=False)"))
      .def(py::init([](py::object path, py::object source_locale, py::object target_locale,
                       py::object target_locales, py::object format_version,
                       py::object export_origin, py::object export_timestamp,
                       py::object source_language, py::object target_language,
                       py::object target_languages, py::object extensions, py::object durable,
                       py::object spool) {
             return new_writer(path, source_locale, target_locale, target_locales, format_version,
                               export_origin, export_timestamp, source_language, target_language,
                               target_languages, extensions, durable, spool);
           }),
           py::arg("path"), py::arg("source_locale"), py::arg("target_locale"),
           py::arg("target_locales"), py::arg("format_version"), py::arg("export_origin"),
           py::arg("export_timestamp"), py::arg("source_language"), py::arg("target_language"),
           py::arg("target_languages"), py::arg("extensions"), py::kw_only(),
           py::arg("durable") = py::bool_(true), py::arg("spool") = py::bool_(false),
           text_signature("__init__($self, path, source_locale, target_locale, target_locales, "
                          "format_version, export_origin, export_timestamp, source_language, "
                          "target_language, target_languages, extensions, *, durable=True, spool=False)"))
      .def("write_many", &write_many, py::arg("items"), text_signature("write_many($self, items)"))
      .def_property_readonly("failed_unit",
                             [](TesraWriterObject& self) {
                               auto hold = self.borrow.shared();
                               return self.failed_unit;
                             })
      .def("close", &close_writer, text_signature("close($self)"))
      .def("abort", &abort_writer, text_signature("abort($self)"))
      .def_property_readonly("closed", [](TesraWriterObject& self) {
        auto hold = self.borrow.shared();
        return !self.output;
      });
  // Called once per unit: bound without the dispatcher's per-call work.
  static PyMethodDef write_def{"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&write_method)),
                               METH_FASTCALL | METH_KEYWORDS, "write(self, unit_id, data)\n--\n\n"};
  add_fast_method(writer_class, &write_def);
}

}  // namespace tesra::bindings
