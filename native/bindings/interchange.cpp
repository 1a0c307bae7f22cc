// The host surface of the TMX/XLIFF interchange engine: the streaming
// Reader class, materialize_interchange, the two native exports and
// convert_interchange.
//
// File work runs with the interpreter lock released; host objects are built
// and read with it held. The exports hold the lock throughout, since they
// read host objects between writes. Native writers write in place at the
// path they are given and leave a partial file on a decline or an error:
// host callers pass a temporary path and keep it only when a count returns.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "lock_breaks.hpp"
#include "read_ahead.hpp"
#include "record_projection.hpp"
#include "interchange_bindings.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/placeholder.hpp"
#include "tesra/placeholder_projection.hpp"
#include "tesra/interchange_po_entries.hpp"
#include "tesra/xliff_unit.hpp"

namespace tesra::bindings {

using namespace tesra::interchange;

[[noreturn]] void raise_interchange_error(const InterchangeError& error) {
  if (error.kind() == InterchangeError::Kind::Io) {
    throw_io_error(tesra::IoError(error.what(), error.error_number(), error.path()));
  }
  PyErr_SetString(PyExc_ValueError, error.host_message().c_str());
  throw py::error_already_set();
}

namespace {

constexpr std::uint64_t kMaxBatchSize = 16384;
constexpr std::size_t kMaterializeBatch = 256;

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// Runs file work without the interpreter lock; an InterchangeError is raised
// once the lock is back.
template <class Work>
auto without_lock(Work&& work) -> decltype(work()) {
  std::optional<InterchangeError> failure;
  {
    py::gil_scoped_release nogil;
    try {
      return work();
    } catch (const InterchangeError& e) {
      failure = e;
    }
  }
  raise_interchange_error(*failure);
}

Format format_arg(const std::string& text) {
  try {
    return parse_format_name(text);
  } catch (const InterchangeError& e) {
    raise_interchange_error(e);
  }
}

ReaderMode mode_arg(const std::string& text) {
  try {
    return parse_reader_mode(text);
  } catch (const InterchangeError& e) {
    raise_interchange_error(e);
  }
}

py::list str_list(const std::vector<std::string>& texts) {
  py::list out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = build_str(texts[i]);
  return out;
}

// Host strings for one batch. Extension keys, locales, statuses and the
// per-file extension values repeat from record to record: they are built
// once per batch and shared.
class BatchStrings {
 public:
  BatchStrings() = default;
  BatchStrings(const BatchStrings&) = delete;
  BatchStrings& operator=(const BatchStrings&) = delete;
  ~BatchStrings() {
    for (auto& entry : shared_) Py_DECREF(entry.second);
    for (auto& entry : notes_) Py_DECREF(entry.second);
  }

  // A new reference to a fresh string.
  static PyObject* fresh(std::string_view text) {
    PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (out == nullptr) throw py::error_already_set();
    return out;
  }

  // A new reference, shared with the earlier records of the batch.
  PyObject* shared(std::string_view text) {
    for (auto& [known, object] : shared_) {
      if (known == text) {
        Py_INCREF(object);
        return object;
      }
    }
    PyObject* out = fresh(text);
    if (shared_.size() < kMaxShared) {
      Py_INCREF(out);
      shared_.emplace_back(text, out);
    }
    return out;
  }

  // A new reference to the str of a note of the unit lists the batch's
  // records share (InterchangeUnit::unit_notes): one str per note, however
  // many segments hold it.
  PyObject* note(const std::string& text) {
    const auto found = notes_.find(&text);
    if (found != notes_.end()) return Py_NewRef(found->second);
    PyObject* out = fresh(text);
    notes_.emplace(&text, Py_NewRef(out));
    return out;
  }

 private:
  static constexpr std::size_t kMaxShared = 48;
  std::unordered_map<const std::string*, PyObject*> notes_;  // keyed by the shared list's own texts
  std::vector<std::pair<std::string_view, PyObject*>> shared_;  // views into the batch's records
};

constexpr std::string_view kUnitNotePrefix = "__tesra_native_xliff_unit_note.";

// Values of these extensions are the same for every unit of a file.
bool repeats_per_file(std::string_view key) {
  return key == "resource" || key == "resource_index" || key == "data_type" || key == "xliff_version" ||
         key == "space";
}

// Sets a fresh item into a new tuple or list (steals `item`).
void put(PyObject* container, Py_ssize_t index, PyObject* item, bool is_tuple) {
  if (is_tuple) PyTuple_SET_ITEM(container, index, item);
  else PyList_SET_ITEM(container, index, item);
}

PyObject* record_tuple(const InterchangeUnit& u, BatchStrings& strings) {
  py::object tuple = py::reinterpret_steal<py::object>(PyTuple_New(8));
  if (!tuple) throw py::error_already_set();
  PyObject* t = tuple.ptr();
  put(t, 0, py::bool_(u.complex).release().ptr(), true);
  put(t, 1, BatchStrings::fresh(u.unit_id), true);
  put(t, 2, BatchStrings::fresh(u.source), true);
  put(t, 3, u.target ? BatchStrings::fresh(*u.target) : py::none().release().ptr(), true);
  PyObject* targets = PyList_New(static_cast<Py_ssize_t>(u.targets.size()));
  if (targets == nullptr) throw py::error_already_set();
  put(t, 4, targets, true);
  for (std::size_t i = 0; i < u.targets.size(); ++i) {
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) throw py::error_already_set();
    put(targets, static_cast<Py_ssize_t>(i), pair, false);
    put(pair, 0, strings.shared(u.targets[i].first), true);
    put(pair, 1, BatchStrings::fresh(u.targets[i].second), true);
  }
  put(t, 5, strings.shared(u.status), true);
  PyObject* extensions = PyDict_New();
  if (extensions == nullptr) throw py::error_already_set();
  put(t, 6, extensions, true);
  for (const auto& [key, value] : u.extensions) {
    py::object k = py::reinterpret_steal<py::object>(strings.shared(key));
    py::object v = py::reinterpret_steal<py::object>(repeats_per_file(key) ? strings.shared(value)
                                                                           : BatchStrings::fresh(value));
    if (PyDict_SetItem(extensions, k.ptr(), v.ptr()) != 0) throw py::error_already_set();
  }
  // The unit's notes go to the host reader as numbered extensions, which
  // it takes out of the map into the unit's comments.
  for (std::size_t i = 0; u.unit_notes && i < u.unit_notes->size(); ++i) {
    py::object k = py::reinterpret_steal<py::object>(BatchStrings::fresh(std::string(kUnitNotePrefix) + std::to_string(i)));
    py::object v = py::reinterpret_steal<py::object>(strings.note((*u.unit_notes)[i]));
    if (PyDict_SetItem(extensions, k.ptr(), v.ptr()) != 0) throw py::error_already_set();
  }
  PyObject* fragment = u.xml_fragment
                           ? PyBytes_FromStringAndSize(u.xml_fragment->data(),
                                                       static_cast<Py_ssize_t>(u.xml_fragment->size()))
                           : py::none().release().ptr();
  if (fragment == nullptr) throw py::error_already_set();
  put(t, 7, fragment, true);
  return tuple.release().ptr();
}

// ------------------------------------------------------------------ Reader

// One batch read by the core, with the header as it stood after it.
struct ReadBatch {
  InterchangeBatch batch;
  InterchangeHeader header;
  bool end = false;  // nothing was left to read
};

// An open core read batch by batch; on a regular file the next batch is read
// on a worker thread while the host builds objects from the current one (a
// pipe could keep a close waiting, so it is read on demand). The core is not
// read again after an error. Needs the interpreter lock; releases it while
// it waits or reads.
class AheadReader {
 public:
  AheadReader(std::unique_ptr<InterchangeReader> core, bool regular_file)
      : core_(std::move(core)), read_ahead_(regular_file) {
    ahead_ = std::make_unique<ReadAhead<ReadBatch>>([this](ReadBatch& out) {
      if (failed_ || core_->finished()) return false;
      out.batch = core_->read_units(size_.load(std::memory_order_relaxed));
      if (out.batch.error) failed_ = true;
      if (out.batch.units.empty() && !out.batch.error) return false;
      out.header = core_->header();
      return true;
    });
  }
  ~AheadReader() {
    py::gil_scoped_release nogil;  // waits for a batch the worker is reading
    ahead_.reset();
  }
  AheadReader(const AheadReader&) = delete;
  AheadReader& operator=(const AheadReader&) = delete;

  // The next batch of up to n records (the one read ahead when there is
  // one); `end` once nothing is left.
  ReadBatch take(std::size_t n) {
    size_.store(n, std::memory_order_relaxed);
    ReadAhead<ReadBatch>::Taken taken =
        unlocked_when_due([&] { return ahead_->take(1, {}); }, !ahead_->ready());
    if (taken.error) std::rethrow_exception(taken.error);
    if (taken.units.empty()) {
      ReadBatch end;
      end.end = true;
      return end;
    }
    return std::move(taken.units.front());
  }

  // Starts reading the next batch, with the size of the latest take.
  void start() {
    if (read_ahead_ && !failed_) ahead_->start(1);
  }

  // Hands records back for the worker to free: memory goes back to the
  // thread that made it instead of being freed across threads.
  void recycle(std::vector<InterchangeUnit>&& spent) {
    if (!read_ahead_ || spent.empty()) return;
    std::vector<ReadBatch> items(1);
    items.front().batch.units = std::move(spent);
    ahead_->recycle(std::move(items));
  }

  // Has complex TMX units built as they are read; before the first take.
  void build_tmx_records(bool requested_target) { core_->build_tmx_records(requested_target); }

  // Stops the worker and closes the core; its final header.
  InterchangeHeader close() {
    {
      py::gil_scoped_release nogil;
      ahead_.reset();
    }
    return core_->close();
  }

 private:
  std::unique_ptr<InterchangeReader> core_;
  bool read_ahead_;
  std::atomic<std::size_t> size_{256};
  // Set by whichever thread reads; start() reads it while the worker may be
  // reading the next batch.
  std::atomic<bool> failed_{false};
  std::unique_ptr<ReadAhead<ReadBatch>> ahead_;  // stops before core_ is dropped
};

struct InterchangeReaderObject {
  BorrowFlag borrow;
  std::unique_ptr<AheadReader> input;  // null once closed
  Format format = Format::Tmx;
  ReaderMode mode = ReaderMode::Full;
  // The header as it stood at open: the languages rich TMX units are read
  // with (and the source the first unit names, when it names none).
  InterchangeHeader opened_header;
  // Units built here that the host's own reader would have numbered, since
  // the last unit handed to it (see read_units).
  std::uint64_t unnumbered = 0;
  // What the getters answer: the header as of the records handed out (the
  // worker may be reading further meanwhile), then the closed core's.
  InterchangeHeader header;
  // Records of a batch read ahead with a larger size than the caller's
  // next one, handed out first; with what came after them.
  std::vector<InterchangeUnit> leftover;
  std::size_t leftover_pos = 0;
  std::optional<InterchangeError> leftover_error;
  bool leftover_finished = false;
  std::optional<InterchangeError> pending_error;
  bool exhausted = false;
  // Records were taken from the reader.
  bool taken = false;
  // The requested_target of the read_units call that had the reader build
  // its complex TMX units as it reads them (before anything was taken).
  std::optional<bool> tmx_records_target;
  // Long comment texts of the units built so far, for the batches after.
  CommentTexts comment_texts;

  void close_core() {
    if (input) header = input->close();
    input.reset();
    leftover.clear();
    leftover_pos = 0;
    leftover_error.reset();
  }

  // The next records: from the leftover, else from the reader.
  void next_records(std::size_t n, std::vector<InterchangeUnit>& records, std::optional<InterchangeError>& error,
                    bool& finished) {
    if (leftover_pos == leftover.size()) {
      ReadBatch read = input->take(n);
      if (read.end) {
        finished = true;
        return;
      }
      header = std::move(read.header);
      leftover = std::move(read.batch.units);
      leftover_pos = 0;
      leftover_error = std::move(read.batch.error);
      leftover_finished = read.batch.finished;
    }
    const std::size_t count = std::min(n, leftover.size() - leftover_pos);
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) records.push_back(std::move(leftover[leftover_pos + i]));
    leftover_pos += count;
    if (leftover_pos == leftover.size()) {
      error = std::move(leftover_error);
      leftover_error.reset();
      finished = leftover_finished;
      leftover.clear();
      leftover_pos = 0;
    }
  }
};

// Opens a core without the interpreter lock; a regular file reads ahead.
std::unique_ptr<InterchangeReader> open_core(const std::string& path, Format format,
                                             const std::optional<std::string>& source,
                                             const std::optional<std::string>& target, ReaderMode mode,
                                             bool& regular_file) {
  return without_lock([&] {
    std::error_code ignored;
    regular_file = std::filesystem::is_regular_file(path, ignored);
    // XLIFF units of gettext plural groups come with their group, which
    // their host reader needs.
    return InterchangeReader::open(path, format, source, target, mode, false, false, format == Format::Xliff);
  });
}

InterchangeReaderObject* new_reader(py::handle path_obj, py::handle format_obj, py::handle source_obj,
                                    py::handle target_obj, py::handle mode_obj) {
  constexpr const char* f = "Reader";
  const std::string path = arg_str(path_obj, {f, "path"});
  const std::string format_name = arg_str(format_obj, {f, "format_name"});
  const std::optional<std::string> source = arg_optional_str(source_obj, {f, "source_language"});
  const std::optional<std::string> target = arg_optional_str(target_obj, {f, "target_language"});
  const std::string mode_name = arg_str(mode_obj, {f, "mode"});
  const Format format = format_arg(format_name);
  const ReaderMode mode = mode_arg(mode_name);
  auto self = std::make_unique<InterchangeReaderObject>();
  bool regular = false;
  std::unique_ptr<InterchangeReader> core = open_core(path, format, source, target, mode, regular);
  const bool finished = core->finished();
  self->header = core->header();
  self->opened_header = self->header;
  self->format = format;
  self->mode = mode;
  self->input = std::make_unique<AheadReader>(std::move(core), regular);
  if (finished) {
    self->close_core();
    self->exhausted = true;
  }
  return self.release();
}

// The next records of a read call (none at the end); needs an exclusive hold.
std::vector<InterchangeUnit> take_records(InterchangeReaderObject& self, py::handle batch_size, const char* f) {
  const std::uint64_t n = arg_unsigned(batch_size, {f, "batch_size"});
  if (n == 0 || n > kMaxBatchSize) {
    raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatchSize));
  }
  if (self.pending_error) {
    const InterchangeError error = std::move(*self.pending_error);
    self.pending_error.reset();
    raise_interchange_error(error);
  }
  if (self.exhausted) return {};
  if (!self.input) raise(PyExc_RuntimeError, "native interchange reader is closed");
  self.taken = true;
  std::vector<InterchangeUnit> records;
  std::optional<InterchangeError> error;
  bool finished = false;
  try {
    self.next_records(static_cast<std::size_t>(n), records, error, finished);
  } catch (...) {
    self.close_core();
    throw;
  }
  if (error) {
    self.close_core();
    if (records.empty()) raise_interchange_error(*error);
    self.pending_error = std::move(error);
  } else if (finished) {
    self.close_core();
    self.exhausted = true;
  } else if (self.leftover.empty()) {
    self.input->start();
  }
  return records;
}

py::list read_batch(InterchangeReaderObject& self, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  // After read_units, complex units come built, without their fragment.
  if (self.tmx_records_target) raise(PyExc_ValueError, "read_batch cannot follow read_units on a reader");
  std::vector<InterchangeUnit> records = take_records(self, batch_size, "read_batch");
  py::list out(records.size());
  {
    BatchStrings strings;
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), record_tuple(records[i], strings));
    }
  }
  if (self.input) self.input->recycle(std::move(records));
  return out;
}

bool has_empty_unit_id(const UnitRecord& record) {
  const std::string* id = find_extension(record.extensions, "unit_id");
  return id && id->empty();
}

// The record of a complex TMX unit, held by the unit: the one the reader
// built (stamped with the context's domain), else the one read from its
// fragment; null when the host reads the unit. Records stay in their units
// so that the worker that made them frees them (see AheadReader::recycle).
const UnitRecord* rich_tmx_record(InterchangeUnit& u, const TmxUnitContext& context) {
  if (u.tmx_record) {
    if (context.domain && !context.domain->empty()) {
      set_extension(u.tmx_record->extensions, "domain", *context.domain);
    }
    return u.tmx_record.get();
  }
  if (!u.xml_fragment) return nullptr;
  std::optional<UnitRecord> record = tmx_unit_record(*u.xml_fragment, context);
  if (!record) return nullptr;
  u.tmx_record = std::make_shared<UnitRecord>(std::move(*record));
  return u.tmx_record.get();
}

// The projection a TMX read applies to the records it builds, held for the
// read: none when `projector` is None.
RecordProjection* read_projection(py::handle projector, std::optional<BorrowFlag::Exclusive>& hold) {
  return projector.is_none() ? nullptr : &unit_projector_projection(projector, hold);
}

// TMX units as the host reader hands them on: (unit id, Data) for every
// unit built here, and (unit id, XML fragment, n) for a unit the host reads
// from its fragment, n counting the units without a tuid built here since
// the previous such unit (the host numbers those for its own use).
// With a projector, each unit built here is projected before it is built,
// so that it is built once; a unit whose projection fails comes unprojected
// as (unit id, Data, None), for the host's own projection to fail on it
// when the caller gets that far.
py::list read_units(InterchangeReaderObject& self, py::handle batch_size, py::handle requested_target_obj,
                    py::handle domain_obj, py::handle projector) {
  constexpr const char* f = "read_units";
  auto hold = self.borrow.exclusive();
  std::optional<BorrowFlag::Exclusive> projector_hold;
  RecordProjection* const projection = read_projection(projector, projector_hold);
  const bool requested_target = arg_bool(requested_target_obj, {f, "requested_target"});
  const std::optional<std::string> domain = arg_optional_str(domain_obj, {f, "domain"});
  if (self.format != Format::Tmx) raise(PyExc_ValueError, "read_units reads TMX units only");
  // Complex units are built as the reader reads them, in this context.
  if (!self.taken && self.input && !self.tmx_records_target) {
    self.input->build_tmx_records(requested_target);
    self.tmx_records_target = requested_target;
  } else if (self.tmx_records_target && *self.tmx_records_target != requested_target) {
    raise(PyExc_ValueError, "requested_target must stay the same for all read_units calls of a reader");
  }
  std::vector<InterchangeUnit> records = take_records(self, batch_size, f);
  if (records.empty()) return py::list();
  TmxUnitContext context = tmx_unit_context(self.opened_header, self.mode, requested_target, domain);
  learn_tmx_source(context, self.header);
  const ClassSet classes = load_document_model_classes();
  const CollectorPause pause;
  // One builder for the batch: its units share their locale keys and
  // extension strings.
  UnitDataBuilder builder(classes);
  py::list out(records.size());
  auto built = [&](py::str key, const UnitRecord& record) -> py::object {
    if (projection == nullptr || projection->leaves_unchanged(record)) {
      py::object data = builder.unit(record, key);
      return py::make_tuple(std::move(key), std::move(data));
    }
    // The record is kept until its projection is known to succeed.
    auto projected = projection->project(UnitRecord(record));
    if (projected) {
      py::object data = builder.unit(projected.value(), key);
      return py::make_tuple(std::move(key), std::move(data));
    }
    py::object data = builder.unit(record, key);
    return py::make_tuple(std::move(key), std::move(data), py::none());
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    InterchangeUnit& u = records[i];
    py::str key = build_str(u.unit_id);
    py::object item;
    if (!u.complex) {
      const UnitRecord record = unit_record_from_interchange(std::move(u), false, domain);
      if (has_empty_unit_id(record)) ++self.unnumbered;
      item = built(std::move(key), record);
    } else if (const UnitRecord* record = rich_tmx_record(u, context)) {
      if (has_empty_unit_id(*record)) ++self.unnumbered;
      item = built(std::move(key), *record);
    } else {
      py::object fragment = u.xml_fragment ? py::object(py::bytes(*u.xml_fragment)) : py::object(py::none());
      item = py::make_tuple(std::move(key), fragment, py::int_(self.unnumbered));
      self.unnumbered = 0;
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  if (self.input) self.input->recycle(std::move(records));
  return out;
}

// ------------------------------------------------------------------ XLIFF units

// The texts of a plain unit, moved back into the record they came from once
// the unit is built: they were made on the reader's thread and are freed
// there when the batch is recycled, where freeing them here would contend
// for that thread's allocator while it reads the next batch.
void return_texts(InterchangeUnit& u, UnitRecord& r) {
  u.source = std::move(r.source);
  if (r.target) u.target = std::move(r.target);
  u.extensions = std::move(r.extensions);
  u.targets.clear();
  for (auto& [locale, target] : r.targets) {
    u.targets.emplace_back(std::move(locale), target.text ? std::move(*target.text) : std::string());
  }
}

// Like read_batch, but every record the engine can build comes as its
// (unit id, Data) pair, built here: plain records, and complex ones read
// from their XML (see xliff_unit_record). Others come as read_batch gives
// them, for the host reader: plural forms, which complete each other
// across units, and units its XML parser must judge.
py::list read_xliff_batch(InterchangeReaderObject& self, py::handle batch_size) {
  auto hold = self.borrow.exclusive();
  if (self.format != Format::Xliff) raise(PyExc_ValueError, "read_xliff_batch reads XLIFF units only");
  std::vector<InterchangeUnit> records = take_records(self, batch_size, "read_xliff_batch");
  py::list out(records.size());
  if (!records.empty()) {
    const ClassSet classes = load_document_model_classes();
    const CollectorPause pause;
    const XliffUnitContext context = xliff_unit_context(self.opened_header);
    const bool xliff1 = context.version.starts_with("1");
    BatchStrings strings;
    UnitDataBuilder builder(classes, &self.comment_texts);
    auto pair = [&](const std::string& unit_id, const UnitRecord& record) {
      py::object id = py::reinterpret_steal<py::object>(BatchStrings::fresh(unit_id));
      py::object data = builder.unit(record, id);
      PyObject* item = PyTuple_New(2);
      if (item == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(item, 0, id.release().ptr());
      PyTuple_SET_ITEM(item, 1, data.release().ptr());
      return item;
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
      InterchangeUnit& u = records[i];
      PyObject* item;
      if (is_plain_xliff_record(u)) {
        UnitRecord record = plain_xliff_unit(std::move(u), xliff1);
        item = pair(u.unit_id, record);
        return_texts(u, record);
      } else if (std::optional<UnitRecord> record = xliff_unit_record(u, context)) {
        item = pair(u.unit_id, *record);
      } else {
        item = record_tuple(u, strings);
      }
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
  }
  if (self.input) self.input->recycle(std::move(records));
  return out;
}

// The rest of an XLIFF file as a whole document: every unit built here
// into `data` (a dict), its placeholders projected by `projector` (when not
// None) and, with `collapse`, in a document of one target locale its target
// made its legacy target, as the host reader's document has them; `progress` (when not
// None) is called with the number of units of each batch. The result is the
// list of ids whose projection failed, in document order, left for the
// host's own projection to fail on; or None when a unit needs the host
// reader (see read_xliff_batch) or the file has several target locales
// (its units may be one unit split by locale): the reader is then closed,
// and what `data` holds is to be dropped.
py::object read_xliff_document(InterchangeReaderObject& self, py::dict data, py::handle projector,
                               py::handle progress, py::handle collapse_obj) {
  constexpr const char* f = "read_xliff_document";
  const bool collapse = arg_bool(collapse_obj, {f, "collapse"});
  auto hold = self.borrow.exclusive();
  if (self.format != Format::Xliff) raise(PyExc_ValueError, "read_xliff_document reads XLIFF units only");
  std::optional<BorrowFlag::Exclusive> projector_hold;
  RecordProjection* const projection = read_projection(projector, projector_hold);
  const ClassSet classes = load_document_model_classes();
  const CollectorPause pause;
  const XliffUnitContext context = xliff_unit_context(self.opened_header);
  const bool xliff1 = context.version.starts_with("1");
  const py::int_ batch_size(kMaterializeBatch);
  UnitDataBuilder builder(classes);
  py::list unprojected;
  auto decline = [&]() -> py::object {
    self.close_core();
    return py::none();
  };
  for (;;) {
    std::vector<InterchangeUnit> records = take_records(self, batch_size, f);
    if (records.empty()) break;
    if (self.header.target_locales.size() > 1) return decline();
    const std::optional<std::string> locale =
        collapse && self.header.target_locales.size() == 1
            ? std::optional<std::string>(self.header.target_locales[0])
            : std::nullopt;
    for (InterchangeUnit& u : records) {
      const bool plain = is_plain_xliff_record(u);
      std::optional<UnitRecord> record;
      if (plain) record = plain_xliff_unit(std::move(u), xliff1);
      else record = xliff_unit_record(u, context);
      if (!record) return decline();
      std::optional<UnitRecord> projected;
      bool failed = false;
      if (projection != nullptr && !projection->leaves_unchanged(*record)) {
        auto result = projection->project(UnitRecord(*record));
        if (result) projected = std::move(result.value());
        else failed = true;
      }
      UnitRecord& unit = projected ? *projected : *record;
      if (locale) collapse_single_target(unit, *locale);
      py::str key = build_str(u.unit_id);
      if (PyDict_SetItem(data.ptr(), key.ptr(), builder.unit(unit, key).ptr()) != 0) {
        throw py::error_already_set();
      }
      if (failed) unprojected.append(key);
      if (plain) return_texts(u, *record);
    }
    const std::size_t count = records.size();
    if (self.input) self.input->recycle(std::move(records));
    if (!progress.is_none()) progress(py::int_(count));
  }
  return unprojected;
}

void close_reader(InterchangeReaderObject& self) {
  auto hold = self.borrow.exclusive();
  self.close_core();
  self.pending_error.reset();
  self.exhausted = false;
}

template <class Build>
auto header_getter(Build build) {
  return [build](InterchangeReaderObject& self) {
    auto hold = self.borrow.shared();
    return py::object(build(self.header));
  };
}

// ------------------------------------------------------------------ materialize

// With a projector (TMX only), every unit is projected before it is built
// and the result is (document, ids): a unit whose projection fails is built
// unprojected and its id listed, in document order, for the host's own
// projection to fail on it where projecting the read document would. With a
// progress callable, it is called with 0 once the file is open, then with
// the number of units built after each batch: a progress display follows
// the whole-file road instead of a slower unit-by-unit one.
py::object materialize(py::handle path_obj, py::handle format_obj, py::handle source_obj, py::handle target_obj,
                       py::handle domain_obj, py::handle mode_obj, py::handle projector, py::handle progress) {
  constexpr const char* f = "materialize_interchange";
  const std::string path = arg_str(path_obj, {f, "path"});
  const std::string format_name = arg_str(format_obj, {f, "format_name"});
  const std::optional<std::string> source = arg_optional_str(source_obj, {f, "source_language"});
  const std::optional<std::string> target = arg_optional_str(target_obj, {f, "target_language"});
  const std::optional<std::string> domain = arg_optional_str(domain_obj, {f, "domain"});
  const std::string mode_name = arg_str(mode_obj, {f, "mode"});
  const Format format = format_arg(format_name);
  const ReaderMode mode = mode_arg(mode_name);
  const bool is_xliff = format == Format::Xliff;
  if (is_xliff && !projector.is_none()) raise(PyExc_ValueError, "only TMX units are projected as they are read");
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
    raise(PyExc_TypeError, "progress must be callable or None, not " + type_name_of(progress));
  }
  std::optional<BorrowFlag::Exclusive> projector_hold;
  RecordProjection* const projection = read_projection(projector, projector_hold);
  bool regular = false;
  std::unique_ptr<InterchangeReader> core = open_core(path, format, source, target, mode, regular);
  TmxUnitContext context = tmx_unit_context(core->header(), mode, target.has_value(), domain);
  core->build_tmx_records(target.has_value());
  AheadReader reader(std::move(core), regular);
  // The reader closes on every exit with the object.
  if (!progress.is_none()) call_one(progress, py::int_(0));
  const ClassSet classes = load_document_model_classes();
  // Every unit built stays alive in `data`: collecting meanwhile would only
  // walk the growing document again and again.
  const CollectorPause pause;
  py::dict data = new_unit_map();
  ProjectedBuild build(classes, projection);
  std::vector<const UnitRecord*> rich;
  for (;;) {
    ReadBatch read = reader.take(kMaterializeBatch);
    if (read.end) break;
    if (read.batch.error) raise_interchange_error(*read.batch.error);
    // A rich unit the engine cannot read as the host would leaves the whole
    // file to the host reader.
    if (!is_xliff) learn_tmx_source(context, read.header);
    rich.assign(read.batch.units.size(), nullptr);
    for (std::size_t i = 0; i < read.batch.units.size(); ++i) {
      InterchangeUnit& u = read.batch.units[i];
      if (!u.complex) continue;
      if (is_xliff) return py::none();
      rich[i] = rich_tmx_record(u, context);
      if (!rich[i]) return py::none();
    }
    if (is_xliff && read.header.target_locales.size() > 1) return py::none();
    if (!read.batch.finished) reader.start();
    for (std::size_t i = 0; i < read.batch.units.size(); ++i) {
      InterchangeUnit& u = read.batch.units[i];
      py::str key = build_str(u.unit_id);
      if (rich[i]) build.add(data, std::move(key), *rich[i]);
      else build.add(data, std::move(key), unit_record_from_interchange(std::move(u), is_xliff, domain));
    }
    if (!progress.is_none() && !read.batch.units.empty()) {
      call_one(progress, py::int_(read.batch.units.size()));
    }
    reader.recycle(std::move(read.batch.units));
  }
  const InterchangeHeader final_header = reader.close();
  if (is_xliff && final_header.target_locales.size() > 1) return py::none();
  const DocumentHeader header = document_header_from_interchange(final_header);
  return build.result(build_base_structure_object(classes.BaseStructure, header, data), data);
}

// ------------------------------------------------------------------ exports

InterchangeHeader read_interchange_header(py::handle document) {
  InterchangeHeader h;
  const std::string source = read_required_string(document.attr("source_locale"));
  if (!source.empty()) h.source_locale = source;
  h.version = read_required_string(document.attr("format_version"));
  h.target_locale = read_optional_string(document.attr("target_locale"));
  h.source_language = read_optional_string(document.attr("source_language"));
  h.target_language = read_optional_string(document.attr("target_language"));
  h.target_locales = arg_str_sequence(document.attr("target_locales"), {"export", "target_locales"});
  h.target_languages = arg_str_sequence(document.attr("target_languages"), {"export", "target_languages"});
  h.export_origin = read_required_string(document.attr("export_origin"));
  h.export_timestamp = read_required_string(document.attr("export_timestamp"));
  h.extensions = read_extensions_attribute(document.attr("extensions"), "extensions");
  return h;
}

UnitRecord read_resolved_unit(py::handle data) {
  UnitRecord record = read_unit_data_object(data);
  auto resolved = placeholder::resolve_data_tokens(std::move(record));
  if (!resolved) raise(PyExc_ValueError, placeholder::format_error(resolved.error()));
  return std::move(resolved).value();
}

// Opens the output and writes the prologue; errors raised with the lock held.
std::optional<InterchangeWriter> start_writer(const std::string& path, bool is_xliff, const InterchangeHeader& h,
                                              const std::string& datatype) {
  try {
    return InterchangeWriter::begin(OutputFile::create(path), is_xliff, h, datatype);
  } catch (const InterchangeError& e) {
    raise_interchange_error(e);
  }
}

template <class Fn>
void writer_step(Fn&& fn) {
  try {
    fn();
  } catch (const InterchangeError& e) {
    raise_interchange_error(e);
  }
}

py::object export_base(py::handle document, py::handle target_obj, py::handle format_obj) {
  constexpr const char* f = "export_base_interchange";
  const std::string target_path = arg_str(target_obj, {f, "target_path"});
  const std::string format_name = arg_str(format_obj, {f, "output_format"});
  const bool is_xliff = format_arg(format_name) == Format::Xliff;
  const InterchangeHeader h = read_interchange_header(document);
  if (!h.source_locale || h.target_locales.size() > 1) return py::none();
  if (is_xliff && !h.target_locale && !(h.target_locales.empty() && is_office_document(h))) return py::none();
  py::object data = document.attr("data");
  if (!PyDict_Check(data.ptr())) raise(PyExc_ValueError, "BaseStructure.data must be a dict");
  std::string datatype;
  if (is_xliff) {
    datatype = "plaintext";
    py::dict dict = py::reinterpret_borrow<py::dict>(data);
    for (auto item : dict) {
      const TextPairs ext = read_extensions_attribute(item.second.attr("extensions"), "extensions");
      for (const auto& [k, v] : ext) {
        if (k == "data_type") {
          datatype = v;
          break;
        }
      }
      break;
    }
  }
  if (!is_xml_safe_header(h) || !is_xml_text(datatype)) return py::none();
  std::optional<InterchangeWriter> writer = start_writer(target_path, is_xliff, h, datatype);
  std::uint64_t count = 0;
  PyObject* dict = data.ptr();
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const std::string id = arg_str(key, {f, "unit_id"});
    py::object held_value = py::reinterpret_borrow<py::object>(value);
    UnitRecord record = read_resolved_unit(held_value);
    if (PyDict_Size(dict) != size) throw InternalFault("dictionary changed size during iteration");
    auto unit = interchange_unit_from_native(id, std::move(record), h, is_xliff);
    if (!unit || !is_xml_safe_unit(*unit)) return py::none();
    writer_step([&] { writer->write_unit(*unit, true, h); });
    ++count;
  }
  writer_step([&] { writer->finish(); });
  return py::int_(count);
}

std::pair<InterchangeUnit, std::string> read_office_stream_item(py::handle item, const InterchangeHeader& h) {
  if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 2) {
    raise(PyExc_ValueError, "Office stream items must be (unit_id, Data) tuples");
  }
  const std::string id = arg_str(PyTuple_GET_ITEM(item.ptr(), 0), {"export_stream_interchange", "unit_id"});
  UnitRecord record = read_resolved_unit(PyTuple_GET_ITEM(item.ptr(), 1));
  std::string datatype = "plaintext";
  for (const auto& [k, v] : record.extensions) {
    if (k == "data_type") {
      datatype = v;
      break;
    }
  }
  auto unit = interchange_unit_from_native(id, std::move(record), h, true);
  if (!unit) {
    raise(PyExc_ValueError,
          "Office unit " + quote_for_message(id) + " cannot be represented by the native XLIFF exporter");
  }
  if (!is_xml_safe_unit(*unit)) {
    raise(PyExc_ValueError, "Office unit " + quote_for_message(id) + " contains a character not permitted in XML 1.0");
  }
  return {std::move(*unit), std::move(datatype)};
}

py::object export_stream(py::handle document, py::handle target_obj, py::handle format_obj) {
  constexpr const char* f = "export_stream_interchange";
  const std::string target_path = arg_str(target_obj, {f, "target_path"});
  const std::string format_name = arg_str(format_obj, {f, "output_format"});
  const bool is_xliff = format_arg(format_name) == Format::Xliff;
  const InterchangeHeader h = read_interchange_header(document);
  if (!is_xliff) return py::none();
  if (!is_office_document(h) || !h.source_locale || h.target_locales.size() > 1 ||
      (h.target_locales.size() == 1 && !h.target_locale) || !is_xml_safe_header(h)) {
    return py::none();
  }
  py::iterator items = py::iter(document.attr("items"));
  std::optional<std::pair<InterchangeUnit, std::string>> first;
  if (items != py::iterator::sentinel()) {
    first = read_office_stream_item(*items, h);
  }
  const std::string datatype = first ? first->second : "plaintext";
  if (!is_xml_text(datatype)) raise(PyExc_ValueError, "Office XLIFF datatype contains a character not permitted in XML 1.0");
  std::optional<InterchangeWriter> writer = start_writer(target_path, true, h, datatype);
  std::uint64_t count = 0;
  if (first) {
    writer_step([&] { writer->write_unit(first->first, true, h); });
    ++count;
    for (++items; items != py::iterator::sentinel(); ++items) {
      const auto item = read_office_stream_item(*items, h);
      writer_step([&] { writer->write_unit(item.first, true, h); });
      ++count;
    }
  }
  writer_step([&] { writer->finish(); });
  return py::int_(count);
}

// ------------------------------------------------------------------ convert

// A language's "Plural-Forms" from the host's plural rules, the ones a
// document written as PO gets (none for a language they do not know);
// called with the interpreter lock released.
std::optional<std::string> po_plural_forms_of(const std::string& language) {
  py::gil_scoped_acquire gil;
  try {
    const py::object rule = py::module_::import("tesra.messages.plural_rules").attr("known_plural_forms")(language);
    if (rule.is_none()) return std::nullopt;
    return rule.cast<std::string>();
  } catch (py::error_already_set& e) {
    throw tesra::MessageError(e.what());
  }
}

py::object convert(py::handle source_obj, py::handle target_obj, py::handle input_obj, py::handle output_obj,
                   py::handle source_language_obj, py::handle target_language_obj, py::handle mode_obj,
                   py::handle copy_obj, py::handle check_obj, py::handle dropped_obj, py::handle left_out_obj) {
  constexpr const char* f = "convert_interchange";
  const std::string source_path = arg_str(source_obj, {f, "source_path"});
  const std::string target_path = arg_str(target_obj, {f, "target_path"});
  const std::string input = arg_str(input_obj, {f, "input_format"});
  const std::string output = arg_str(output_obj, {f, "output_format"});
  const std::optional<std::string> source_language = arg_optional_str(source_language_obj, {f, "source_language"});
  const std::optional<std::string> target_language = arg_optional_str(target_language_obj, {f, "target_language"});
  const std::string mode_name = arg_str(mode_obj, {f, "mode"});
  const bool copy_if_same = arg_bool(copy_obj, {f, "copy_if_same"});
  const StopCheck check = arg_stop_check(check_obj, {f, "check"});
  if (input == "po") {
    if (output == "po") return py::none();
    const bool is_xliff = format_arg(output) == Format::Xliff;
    // The parameter's default, "full", names a reader mode; for a PO source
    // it stands for the PO mode "auto" rather than failing every call that
    // leaves the mode out.
    const po::PoMode po_mode = mode_name == "full" ? po::PoMode::Auto : po::parse_po_mode(mode_name);
    const std::string shown_source = shown_file_name(source_path);
    return py::int_(without_lock([&] {
      return convert_po_to_interchange(source_path, target_path, is_xliff, source_language, target_language,
                                       po_mode, check, shown_source);
    }));
  }
  if (output == "po") {
    const bool is_xliff = format_arg(input) == Format::Xliff;
    const ReaderMode mode = mode_arg(mode_name);
    po::PoFormsLeftOut left_out;
    const std::uint64_t entries = without_lock([&] {
      return po::convert_interchange_to_po(source_path, target_path, is_xliff, source_language,
                                           target_language, mode, po_plural_forms_of, &left_out);
    });
    // Told once the file is written, to `forms_left_out` as (the unit id,
    // the categories a plural entry written fuzzy has no form for).
    if (!left_out_obj.is_none()) {
      if (!PyCallable_Check(left_out_obj.ptr())) {
        throw py::type_error(std::string(f) + "() argument 'forms_left_out' must be callable or None");
      }
      for (const auto& [unit_id, categories] : left_out) {
        std::string names;
        for (const PluralCategoryCode category : categories) {
          if (!names.empty()) names += ", ";
          names += plural_category_name(category).value_or("?");
        }
        left_out_obj(build_str(unit_id), build_str(names));
      }
    }
    return py::int_(entries);
  }
  const Format in = format_arg(input);
  const Format out = format_arg(output);
  const ReaderMode mode = mode_arg(mode_name);
  if (!dropped_obj.is_none() && !PyCallable_Check(dropped_obj.ptr())) {
    throw py::type_error(std::string(f) + "() argument 'dropped' must be callable or None");
  }
  DroppedVariantReports dropped;
  const std::optional<std::uint64_t> count = without_lock([&] {
    return convert_interchange_files(source_path, target_path, in, out, source_language, target_language, mode,
                                     copy_if_same, check, dropped_obj.is_none() ? nullptr : &dropped);
  });
  if (!count) return py::none();
  // Told once the file is written: a declined file is read by the host,
  // whose reader tells of them itself.
  for (const auto& [unit_id, variants] : dropped) {
    py::list repeated;
    for (const std::string& language : variants.repeated) repeated.append(build_str(language));
    dropped_obj(build_str(unit_id), py::bool_(variants.unlabelled), repeated);
  }
  return py::int_(*count);
}

}  // namespace

void register_interchange_reader(py::module_& m) {
  py::class_<InterchangeReaderObject>(
      m, "Reader",
      text_signature("Reader(path, format_name, source_language=None, target_language=None, mode='full')"))
      .def(py::init([](py::object path, py::object format_name, py::object source_language,
                       py::object target_language, py::object mode) {
             return new_reader(path, format_name, source_language, target_language, mode);
           }),
           py::arg("path"), py::arg("format_name"), py::arg("source_language") = py::none(),
           py::arg("target_language") = py::none(), py::arg("mode") = py::str("full"),
           text_signature(
               "__init__($self, path, format_name, source_language=None, target_language=None, mode='full')"))
      .def("read_batch", &read_batch, py::arg("batch_size") = py::int_(256),
           text_signature("read_batch($self, batch_size=...)"))
      .def("read_xliff_batch", &read_xliff_batch, py::arg("batch_size") = py::int_(256),
           text_signature("read_xliff_batch($self, batch_size=...)"))
      .def("read_xliff_document", &read_xliff_document, py::arg("data"), py::arg("projector") = py::none(),
           py::arg("progress") = py::none(), py::arg("collapse") = py::bool_(true),
           text_signature("read_xliff_document($self, data, projector=None, progress=None, collapse=True)"))
      .def("read_units", &read_units, py::arg("batch_size"), py::arg("requested_target"), py::arg("domain"),
           py::arg("projector") = py::none(),
           text_signature("read_units($self, batch_size, requested_target, domain, projector=None)"))
      .def("close", &close_reader, text_signature("close($self)"))
      .def_property_readonly("closed",
                             [](InterchangeReaderObject& self) {
                               auto hold = self.borrow.shared();
                               return !self.input;
                             })
      .def_property_readonly("version", header_getter([](const InterchangeHeader& h) { return build_str(h.version); }))
      .def_property_readonly("source_locale", header_getter([](const InterchangeHeader& h) {
                               return build_optional_str(h.source_locale);
                             }))
      .def_property_readonly("target_locale", header_getter([](const InterchangeHeader& h) {
                               return build_optional_str(h.target_locale);
                             }))
      .def_property_readonly("source_language", header_getter([](const InterchangeHeader& h) {
                               return build_optional_str(h.source_language);
                             }))
      .def_property_readonly("target_language", header_getter([](const InterchangeHeader& h) {
                               return build_optional_str(h.target_language);
                             }))
      .def_property_readonly("target_locales",
                             header_getter([](const InterchangeHeader& h) { return str_list(h.target_locales); }))
      .def_property_readonly("target_languages",
                             header_getter([](const InterchangeHeader& h) { return str_list(h.target_languages); }))
      .def_property_readonly("export_origin",
                             header_getter([](const InterchangeHeader& h) { return build_str(h.export_origin); }))
      .def_property_readonly("export_timestamp",
                             header_getter([](const InterchangeHeader& h) { return build_str(h.export_timestamp); }))
      .def_property_readonly("extensions", header_getter([](const InterchangeHeader& h) {
                               return build_text_pairs_dict(h.extensions);
                             }));
}

void register_interchange_functions(py::module_& m) {
  m.def("convert_interchange", &convert, py::arg("source_path"), py::arg("target_path"), py::arg("input_format"),
        py::arg("output_format"), py::arg("source_language") = py::none(), py::arg("target_language") = py::none(),
        py::arg("mode") = py::str("full"), py::arg("copy_if_same") = py::bool_(false),
        py::arg("check") = py::none(), py::arg("dropped") = py::none(), py::arg("forms_left_out") = py::none(),
        text_signature("convert_interchange(source_path, target_path, input_format, output_format, "
                       "source_language=None, target_language=None, mode='full', copy_if_same=False, "
                       "check=None, dropped=None, forms_left_out=None)"));
  m.def("export_base_interchange", &export_base, py::arg("document"), py::arg("target_path"),
        py::arg("output_format"), text_signature("export_base_interchange(document, target_path, output_format)"));
  m.def("export_stream_interchange", &export_stream, py::arg("document"), py::arg("target_path"),
        py::arg("output_format"),
        text_signature("export_stream_interchange(document, target_path, output_format)"));
}

void register_materialize_interchange(py::module_& m) {
  m.def("materialize_interchange", &materialize, py::arg("path"), py::arg("format_name"),
        py::arg("source_language") = py::none(), py::arg("target_language") = py::none(),
        py::arg("domain") = py::none(), py::arg("mode") = py::str("full"), py::arg("projector") = py::none(),
        py::arg("progress") = py::none(),
        text_signature("materialize_interchange(path, format_name, source_language=None, target_language=None, "
                       "domain=None, mode='full', projector=None, progress=None)"));
}

}  // namespace tesra::bindings
