// The seven placeholder functions of _tesra_native. Each converts its host
// arguments (in parameter order, strictly), builds the placeholder options,
// runs the engine with the interpreter lock released, and converts the
// result back. Engine failures become ValueError with the error's message.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "bridge.hpp"
#include "fastcall.hpp"
#include "interned.hpp"
#include "lock_breaks.hpp"
#include "record_fields.hpp"
#include "record_projection.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/placeholder.hpp"
#include "tesra/placeholder_projection.hpp"

namespace tesra::bindings {
namespace {

namespace ph = tesra::placeholder;

// The seven option arguments after type conversion, before they are
// interpreted (unknown names and zero limits are checked later, in order).
struct RawOptions {
  std::vector<std::string> syntaxes;
  std::vector<std::string> gettext_flags;
  bool auto_detect = true;
  std::optional<std::uint64_t> max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting;
};

// The default options with these syntax names and gettext flags.
RawOptions list_options(std::vector<std::string> syntaxes, std::vector<std::string> gettext_flags) {
  RawOptions raw;
  raw.syntaxes = std::move(syntaxes);
  raw.gettext_flags = std::move(gettext_flags);
  return raw;
}

std::vector<std::string> optional_str_sequence(py::handle value, Arg arg) {
  if (value.is_none()) return {};
  return arg_str_sequence(value, arg);
}

RawOptions convert_options(const char* function, py::handle syntaxes, py::handle gettext_flags,
                           py::handle auto_detect, py::handle max_input_bytes,
                           py::handle max_occurrences, py::handle max_placeholder_bytes,
                           py::handle max_nesting) {
  RawOptions raw;
  raw.syntaxes = optional_str_sequence(syntaxes, {function, "syntaxes"});
  raw.gettext_flags = optional_str_sequence(gettext_flags, {function, "gettext_flags"});
  raw.auto_detect = arg_bool(auto_detect, {function, "auto_detect"});
  raw.max_input_bytes = arg_optional_unsigned(max_input_bytes, {function, "max_input_bytes"});
  raw.max_occurrences = arg_optional_unsigned(max_occurrences, {function, "max_occurrences"});
  raw.max_placeholder_bytes =
      arg_optional_unsigned(max_placeholder_bytes, {function, "max_placeholder_bytes"});
  raw.max_nesting = arg_optional_unsigned(max_nesting, {function, "max_nesting"});
  return raw;
}

ph::Options build_options(const RawOptions& raw) {
  auto parsed = ph::parse_placeholder_options(raw.syntaxes, raw.gettext_flags, raw.auto_detect,
                                              raw.max_input_bytes, raw.max_occurrences,
                                              raw.max_placeholder_bytes, raw.max_nesting);
  if (!parsed) raise_message(PyExc_ValueError, parsed.error().message);
  return std::move(parsed).value();
}

// The engine's value, or ValueError with the engine's message.
template <class T>
T take(ph::Result<T>&& result) {
  if (!result) raise_message(PyExc_ValueError, ph::format_error(result.error()));
  return std::move(result).value();
}

// Runs one engine step (it touches no host object), without the interpreter
// lock when a release is due, and hands back its value, or raises its error
// as ValueError.
template <class Step>
auto engine_step(Step step) {
  std::optional<decltype(step())> result;
  unlocked_when_due([&] { result.emplace(step()); });
  return take(std::move(*result));
}

// The host text of a result: the caller's own str when the result is that
// text unchanged (an exact str is immutable, so handing it back is safe and
// spares decoding it again), a new str otherwise.
py::object result_text(py::handle original, std::string_view original_utf8,
                       std::string_view text) {
  if (PyUnicode_CheckExact(original.ptr()) && text == original_utf8) {
    return py::reinterpret_borrow<py::object>(original);
  }
  return build_str(text);
}

py::object optional_int(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& span,
                        bool first) {
  if (!span) return py::none();
  return py::int_(first ? span->first : span->second);
}

// Options in the order the signatures show them.
#define TESRA_PH_OPTION_ARGS                                                                     \
  py::arg("syntaxes") = py::none(), py::arg("gettext_flags") = py::none(),                      \
  py::arg("auto_detect") = py::bool_(true), py::arg("max_input_bytes") = py::none(),            \
  py::arg("max_occurrences") = py::none(), py::arg("max_placeholder_bytes") = py::none(),       \
  py::arg("max_nesting") = py::none()
#define TESRA_PH_OPTION_PARAMS                                                                   \
  py::object syntaxes, py::object gettext_flags, py::object auto_detect,                        \
      py::object max_input_bytes, py::object max_occurrences, py::object max_placeholder_bytes, \
      py::object max_nesting
#define TESRA_PH_OPTION_VALUES                                                                   \
  syntaxes, gettext_flags, auto_detect, max_input_bytes, max_occurrences,                       \
      max_placeholder_bytes, max_nesting
#define TESRA_PH_OPTION_TEXT                                                                     \
  "syntaxes=None, gettext_flags=None, auto_detect=True, max_input_bytes=None, "                 \
  "max_occurrences=None, max_placeholder_bytes=None, max_nesting=None)"

py::list detect_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "detect_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options =
      build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  std::vector<ph::Occurrence> found =
      engine_step([&] { return ph::detect_placeholders_in_text(text, options); });
  py::list out(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    const ph::Occurrence& o = found[k];
    out[k] = py::make_tuple(py::str(std::string(ph::syntax_name(o.syntax))),
                            py::str(std::string(ph::role_name(o.role))),
                            py::str(std::string(ph::value_type_name(o.value_type))),
                            build_str(o.key), py::int_(o.start_byte), py::int_(o.end_byte),
                            optional_int(o.key_span, true), optional_int(o.key_span, false),
                            build_str(o.original_text));
  }
  return out;
}

py::tuple project_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "project_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::TextProjection p = engine_step([&] { return ph::project_text(text, options); });
  ClassSet classes = load_document_model_classes();
  py::dict tag_map = build_tag_map_objects(classes, p.tag_map);
  // Nothing projected: the text is its own single part, one host str serves both.
  const auto* only_text = p.tag_map.empty() && p.parts.size() == 1
                              ? std::get_if<TextPartRecord>(&p.parts.front())
                              : nullptr;
  if (only_text != nullptr && only_text->value == p.text) {
    py::object same = result_text(text_obj, text, p.text);
    py::list parts(1);
    parts[0] = call_one(classes.TextPart, same);
    return py::make_tuple(same, std::move(tag_map), std::move(parts),
                          build_str(p.token_namespace));
  }
  py::list parts = build_part_list(classes, p.parts);
  return py::make_tuple(result_text(text_obj, text, p.text), std::move(tag_map), std::move(parts),
                        build_str(p.token_namespace));
}

py::tuple canonicalize_placeholders(py::object text_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "canonicalize_placeholders";
  const std::string text = arg_str(text_obj, {kName, "text"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::CanonicalText c = engine_step([&] { return ph::canonicalize_text(text, options); });
  return py::make_tuple(result_text(text_obj, text, c.text), build_str(c.signature));
}

py::tuple reform_placeholders(py::object candidate_source_obj, py::object candidate_target_obj,
                              py::object query_source_obj, TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "reform_placeholders";
  const std::string candidate_source = arg_str(candidate_source_obj, {kName, "candidate_source"});
  const std::string candidate_target = arg_str(candidate_target_obj, {kName, "candidate_target"});
  const std::string query_source = arg_str(query_source_obj, {kName, "query_source"});
  const ph::Options options = build_options(convert_options(kName, TESRA_PH_OPTION_VALUES));
  ph::ReformedTarget r = engine_step([&] {
    return ph::reform_candidate_target(candidate_source, candidate_target, query_source, options);
  });
  return py::make_tuple(build_str(r.text), py::bool_(r.changed), build_str(r.signature));
}

py::object build_unit(UnitRecord unit) {
  ClassSet classes = load_document_model_classes();
  return build_unit_data_object(classes, unit);
}

// Runs one unit-level engine step on a record read from the host and builds
// the host unit from its result.
template <class Step>
py::object run_unit_step(UnitRecord unit, Step step) {
  return build_unit(engine_step([&] { return step(std::move(unit)); }));
}

py::object project_data_placeholders(py::object data, py::object runtime_placeholders,
                                     py::object inline_placeholders, py::object project_targets,
                                     TESRA_PH_OPTION_PARAMS) {
  constexpr const char* kName = "project_data_placeholders";
  const bool runtime = arg_bool(runtime_placeholders, {kName, "runtime_placeholders"});
  const bool inline_codes = arg_bool(inline_placeholders, {kName, "inline_placeholders"});
  const bool targets = arg_bool(project_targets, {kName, "project_targets"});
  const RawOptions raw = convert_options(kName, TESRA_PH_OPTION_VALUES);
  UnitRecord unit = read_unit_data_object(data);
  ph::Options options = build_options(raw);
  options.runtime_placeholders = runtime;
  options.inline_placeholders = inline_codes;
  options.project_targets = targets;
  return run_unit_step(std::move(unit), [&options](UnitRecord u) {
    return ph::project_data_tokens(std::move(u), options);
  });
}

py::object resolve_data_placeholders(py::object data) {
  return run_unit_step(read_unit_data_object(data),
                       [](UnitRecord u) { return ph::resolve_data_tokens(std::move(u)); });
}

py::object literalize_data_placeholders(py::object data) {
  return run_unit_step(read_unit_data_object(data),
                       [](UnitRecord u) { return ph::literalize_data_tokens(std::move(u)); });
}

}  // namespace

// ---------------------------------------------------------------- records

RecordProjection::RecordProjection(py::handle runtime_placeholders,
                                   py::handle inline_placeholders, py::handle syntaxes) {
  constexpr const char* kName = "_UnitProjector";
  const bool runtime = arg_bool(runtime_placeholders, {kName, "runtime_placeholders"});
  const bool inline_codes = arg_bool(inline_placeholders, {kName, "inline_placeholders"});
  syntaxes_ = optional_str_sequence(syntaxes, {kName, "syntaxes"});
  options_ = build_options(list_options(syntaxes_, {}));
  options_.runtime_placeholders = runtime;
  options_.inline_placeholders = inline_codes;
  options_.project_targets = true;
}

const ph::Options* RecordProjection::options_for(const UnitRecord& unit,
                                                 std::optional<ph::Error>& error) {
  // The host reads the "flags" entry of a dict, where a repeated key keeps
  // its last value.
  const std::string* flags = nullptr;
  for (const auto& [key, value] : unit.extensions) {
    if (key == "flags") flags = &value;
  }
  if (flags == nullptr || flags->empty()) return &options_;
  if (last_flags_ != *flags) {
    last_flags_.reset();
    auto parsed = ph::parse_placeholder_options(syntaxes_, {*flags}, true);
    if (!parsed) {  // the syntax names passed once already: cannot happen
      error = parsed.error().error.value_or(ph::make_error(ph::ErrorKind::unknown_syntax, *flags));
      return nullptr;
    }
    last_flag_options_ = std::move(parsed).value();
    last_flag_options_.runtime_placeholders = options_.runtime_placeholders;
    last_flag_options_.inline_placeholders = options_.inline_placeholders;
    last_flag_options_.project_targets = true;
    last_flags_ = *flags;
  }
  return &last_flag_options_;
}

namespace {

// The bytes a placeholder may start with, by byte value: they are ASCII, so
// in UTF-8 text they never occur inside another character.
constexpr std::array<bool, 256> kStartByteOfUtf8 = [] {
  std::array<bool, 256> table{};
  for (char c : ph::kPlaceholderStartBytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool text_left_unchanged(std::string_view text, bool runtime) noexcept {
  if (text.size() > ph::kDefaultMaxInputBytes) return false;
  if (!runtime) return true;
  // One table look-up a byte: find_first_of asks the set once per byte, at
  // the cost of a call, and this runs over every text of every unit read.
  for (const char c : text) {
    if (kStartByteOfUtf8[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

bool RecordProjection::project_in_place(UnitRecord& unit) {
  if (leaves_unchanged(unit)) return true;
  std::optional<ph::Error> error;
  const ph::Options* options = options_for(unit, error);
  if (options == nullptr) return false;
  // Projection reads and rewrites the texts, their tags and the targets
  // alone: only they are copied, to leave the unit as it was should it fail.
  UnitRecord texts;
  texts.source = unit.source;
  texts.target = unit.target;
  texts.targets = unit.targets;
  texts.tags = unit.tags;
  auto projected = ph::project_data_tokens(std::move(texts), *options);
  if (!projected) return false;
  UnitRecord& done = projected.value();
  unit.source = std::move(done.source);
  unit.target = std::move(done.target);
  unit.targets = std::move(done.targets);
  unit.tags = std::move(done.tags);
  return true;
}

void ProjectedBuild::add(py::dict& data, py::str key, const UnitRecord& record) {
  if (projection_ == nullptr || projection_->leaves_unchanged(record)) {
    add_projected(data, std::move(key), record, true);
    return;
  }
  // The record is kept until its projection is known to succeed.
  auto projected = projection_->project(UnitRecord(record));
  add_projected(data, std::move(key), projected ? projected.value() : record, static_cast<bool>(projected));
}

void ProjectedBuild::add_projected(py::dict& data, py::str key, const UnitRecord& record, bool projected) {
  // Straight into the dict: a UnitMap's own __setitem__ is host code per unit.
  if (PyDict_SetItem(data.ptr(), key.ptr(), builder_.unit(record, key).ptr()) != 0) throw py::error_already_set();
  if (!projected || !unprojected_.empty()) unprojected_.emplace_back(key.cast<std::string>(), !projected);
}

py::object ProjectedBuild::result(py::object document, const py::dict& data) const {
  if (projection_ == nullptr) return document;
  py::list ids;
  std::unordered_map<std::string, bool> last;
  for (const auto& [id, failed] : unprojected_) last[id] = failed;
  for (auto it = data.begin(); it != data.end() && !last.empty(); ++it) {
    auto found = last.find(it->first.cast<std::string>());
    if (found != last.end() && found->second) ids.append(it->first);
  }
  return py::make_tuple(std::move(document), std::move(ids));
}

bool RecordProjection::leaves_unchanged(const UnitRecord& unit) const noexcept {
  const bool runtime = options_.runtime_placeholders;
  if (unit.tags || unit.plural || !text_left_unchanged(unit.source, runtime) ||
      (unit.target && !text_left_unchanged(*unit.target, runtime))) {
    return false;
  }
  for (const auto& [locale, target] : unit.targets) {
    if (target.tags || target.plural || locale.size() > ph::kDefaultMaxInputBytes ||
        (target.text && !text_left_unchanged(*target.text, runtime))) {
      return false;
    }
  }
  return true;
}

std::size_t unit_text_bytes(const UnitRecord& unit) {
  std::size_t total = unit.source.size() + (unit.target ? unit.target->size() : 0);
  for (const auto& [locale, target] : unit.targets) total += target.text ? target.text->size() : 0;
  return total;
}

ph::Result<UnitRecord> RecordProjection::project(UnitRecord unit) {
  std::optional<ph::Error> error;
  const ph::Options* options = options_for(unit, error);
  if (options == nullptr) return *std::move(error);
  return ph::project_data_tokens(std::move(unit), *options);
}

namespace {

// ---------------------------------------------------------------- shortcut
//
// Most units of a real file hold no placeholder and no inline code, and for
// them projection gives back a unit equal to the one it was given. Reading
// such a unit into a record and building it again is most of what projecting
// it costs, so the stream projection asks first, straight on the host
// objects, whether the unit is one of them.

constexpr std::array<bool, 128> start_byte_table() {
  std::array<bool, 128> table{};
  for (char c : ph::kPlaceholderStartBytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 128> kStartByte = start_byte_table();

template <class Unit>
bool units_plain(const Unit* units, Py_ssize_t n, bool runtime) {
  for (Py_ssize_t k = 0; k < n; ++k) {
    const std::uint32_t c = units[k];
    if (c < 128) {
      if (runtime && kStartByte[c]) return false;
    } else if constexpr (sizeof(Unit) > 1) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;  // a lone surrogate cannot be encoded
    }
  }
  return true;
}

// Whether projection leaves this text as it stands and never fails on it: an
// exact str that encodes to UTF-8 (no lone surrogate) within the default
// input limit and, when runtime placeholders are projected, holds none of
// the bytes a placeholder starts with.
bool text_passes_unchanged(PyObject* text, bool runtime) {
  if (!PyUnicode_CheckExact(text)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const std::uint64_t widest = PyUnicode_IS_ASCII(text) ? 1 : static_cast<std::uint64_t>(kind) + 1;
  if (static_cast<std::uint64_t>(n) * widest > ph::kDefaultMaxInputBytes) return false;
  const void* data = PyUnicode_DATA(text);
  switch (kind) {
    case PyUnicode_1BYTE_KIND:
      return units_plain(static_cast<const Py_UCS1*>(data), n, runtime);
    case PyUnicode_2BYTE_KIND:
      return units_plain(static_cast<const Py_UCS2*>(data), n, runtime);
    default:
      return units_plain(static_cast<const Py_UCS4*>(data), n, runtime);
  }
}

InternedName flags_name{"flags"};

// Whether projecting `data` with the default limits gives a unit equal to it
// and raises nothing, so that the unit itself can stand for the projected
// one: no inline tags on the unit or any target, every text and locale
// passes unchanged, every target is exactly of `target_class`, and its
// "flags" extension is absent, None or a str (anything else is refused).
// A unit or target that is a plural form is projected all the same: its
// reader may still complete it after handing it out (a later form of a
// gettext plural entry fills in the first form's plural msgid), and the
// consumer must keep the unit as it was when it was handed out.
// False whenever the unit is not one of the package's own records read from
// its slots: the full projection then decides.
bool unit_passes_unchanged(PyObject* data, bool runtime, PyObject* target_class) {
  SlotLayout unit;
  if (!record_read_layout(Py_TYPE(data), kDataFields, unit)) return false;
  // The mappings are read as their slots hold them (a dict or its compact
  // form): looking costs no dict, and a unit that passes keeps its compact
  // form. An empty lazy slot (targets, extensions) stands for an empty mapping.
  PyObject* source = unit.raw(data, data_field::source);
  PyObject* target = unit.raw(data, data_field::target);
  PyObject* targets = unit.raw(data, data_field::targets);
  PyObject* tags = unit.raw(data, data_field::tags);
  PyObject* extensions = unit.raw(data, data_field::extensions);
  const auto mapping = [&](PyObject* value, std::size_t field) {
    return value == nullptr ? unit.lazy(field)
                            : PyDict_CheckExact(value) || unit.compact_form(data, field) != nullptr;
  };
  if (source == nullptr || target == nullptr || tags != Py_None ||
      unit.raw(data, data_field::plural) != Py_None || !mapping(targets, data_field::targets) ||
      !mapping(extensions, data_field::extensions)) {
    return false;
  }
  // Of the extensions only "flags" is looked at (anything but None or a str
  // is refused); a key that is not an exact str leaves the unit to the
  // full projection.
  if (extensions != nullptr && !each_entry(extensions, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_CheckExact(key)) return false;
        return value == Py_None || PyUnicode_CheckExact(value) ||
               PyUnicode_Compare(key, flags_name.get()) != 0;
      })) {
    return false;
  }
  if (!text_passes_unchanged(source, runtime)) return false;
  if (target != Py_None && !text_passes_unchanged(target, runtime)) return false;
  SlotLayout layout;
  return targets == nullptr || each_entry(targets, [&](PyObject* locale, PyObject* entry) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(entry)) != target_class ||
        !record_read_layout(Py_TYPE(entry), kTargetFields, layout)) {
      return false;
    }
    PyObject* text = layout.raw(entry, target_field::text);
    if (text == nullptr || layout.raw(entry, target_field::tags) != Py_None ||
        layout.raw(entry, target_field::plural) != Py_None) {
      return false;
    }
    if (text != Py_None && !text_passes_unchanged(text, runtime)) return false;
    return text_passes_unchanged(locale, false);
  });
}


// The placeholder step of one projected stream: the options and the
// document-model classes are prepared once for all its units instead of
// once per unit.
struct UnitProjector {
  UnitProjector(py::handle runtime, py::handle inline_codes, py::handle syntaxes)
      : projection(runtime, inline_codes, syntaxes),
        classes(load_document_model_classes()),
        builder(classes) {}

  BorrowFlag borrow;
  RecordProjection projection;
  ClassSet classes;
  UnitDataBuilder builder;  // builds with `classes` above
};

py::object project_one(UnitProjector& self, py::handle data) {
  auto hold = self.borrow.exclusive();
  UnitRecord unit = read_unit_data_object(data);
  auto step = [&] { return self.projection.project(std::move(unit)); };
  if (unit_text_bytes(unit) <= kLockedPlaceholderBytes) return self.builder.unit(take(step()));
  return self.builder.unit(engine_step(step));
}

// Completes the projection of the dict `units` into the dict `into`, which
// already holds the same pairs and the projection of the first `skip` ones:
// each later pair that projection would change (or refuse) is handed to
// `project_item((unit id, unit))`, and its (unit id, unit) result stored.
// The pairs of a str id and a unit of the Data class that projection gives
// back unchanged are left as they are, so that a document whose units hold
// no placeholder costs one pass of checks.
void project_units(const UnitProjector& self, py::handle units, py::handle into,
                   py::handle project_item, Py_ssize_t skip) {
  if (!PyDict_Check(units.ptr()) || !PyDict_Check(into.ptr())) {
    throw py::type_error("project_units() needs a dict of units and a dict to complete");
  }
  PyObject* const data_class = self.classes.Data.ptr();
  PyObject* const target_class = self.classes.TargetData.ptr();
  const Py_ssize_t size = PyDict_GET_SIZE(units.ptr());
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(units.ptr(), &position, &key, &value)) {
    if (++seen <= skip) continue;
    if (PyUnicode_CheckExact(key) && reinterpret_cast<PyObject*>(Py_TYPE(value)) == data_class &&
        unit_passes_unchanged(value, self.projection.runtime_placeholders(), target_class)) {
      continue;
    }
    py::tuple item = py::make_tuple(py::reinterpret_borrow<py::object>(key),
                                    py::reinterpret_borrow<py::object>(value));
    py::object projected = py::reinterpret_borrow<py::object>(project_item)(item);
    if (!PyTuple_Check(projected.ptr()) || PyTuple_GET_SIZE(projected.ptr()) != 2) {
      throw py::type_error("project_units(): an item projection must give a pair");
    }
    if (PyDict_SetItem(into.ptr(), PyTuple_GET_ITEM(projected.ptr(), 0),
                       PyTuple_GET_ITEM(projected.ptr(), 1)) != 0) {
      throw py::error_already_set();
    }
    // Host code ran: the walk is only sound over a dict that kept its entries.
    if (PyDict_GET_SIZE(units.ptr()) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw py::error_already_set();
    }
  }
}

// Whether a stream can hand the item on as it is: a pair of an exact str id
// and a unit of the Data class that projection gives back unchanged.
bool item_passes(const UnitProjector& self, PyObject* item) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
  PyObject* unit = PyTuple_GET_ITEM(item, 1);
  return PyUnicode_CheckExact(PyTuple_GET_ITEM(item, 0)) &&
         reinterpret_cast<PyObject*>(Py_TYPE(unit)) == self.classes.Data.ptr() &&
         unit_passes_unchanged(unit, self.projection.runtime_placeholders(),
                               self.classes.TargetData.ptr());
}

PyObject* projector_passes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return fast_method_call([&] {
    PyObject* a[1];
    fast_method_args("passes", {"item"}, args, nargs, kwnames, a);
    const bool same = item_passes(py::cast<const UnitProjector&>(py::handle(self)), a[0]);
    return py::reinterpret_borrow<py::object>(same ? Py_True : Py_False);
  });
}

PyObject* projector_project(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return fast_method_call([&] {
    PyObject* a[1];
    fast_method_args("project", {"data"}, args, nargs, kwnames, a);
    return project_one(py::cast<UnitProjector&>(py::handle(self)), a[0]);
  });
}

}  // namespace

RecordProjection& unit_projector_projection(py::handle projector,
                                            std::optional<BorrowFlag::Exclusive>& hold) {
  if (!py::isinstance<UnitProjector>(projector)) {
    throw py::type_error("projection must be a _UnitProjector or None");
  }
  auto& self = py::cast<UnitProjector&>(projector);
  hold.emplace(self.borrow.exclusive());
  return self.projection;
}

void register_placeholder_private(py::module_& m) {
  auto projector = py::class_<UnitProjector>(
      m, "_UnitProjector",
      text_signature("_UnitProjector(runtime_placeholders, inline_placeholders, syntaxes)"));
  projector.def(
      py::init([](py::object runtime_placeholders, py::object inline_placeholders,
                  py::object syntaxes) {
        return std::make_unique<UnitProjector>(runtime_placeholders, inline_placeholders, syntaxes);
      }),
      py::arg("runtime_placeholders"), py::arg("inline_placeholders"), py::arg("syntaxes"),
      text_signature("__init__($self, runtime_placeholders, inline_placeholders, syntaxes)"));
  projector.def(
      "project_units",
      [](const UnitProjector& self, py::object units, py::object into, py::object project_item,
         py::object skip) {
        project_units(self, units, into, project_item,
                      static_cast<Py_ssize_t>(arg_unsigned(skip, {"project_units", "skip"})));
      },
      py::arg("units"), py::arg("into"), py::arg("project_item"), py::arg("skip"),
      text_signature("project_units($self, units, into, project_item, skip)"));
  // Called once per unit: bound without the dispatcher's per-call work.
  static PyMethodDef passes_def{
      "passes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&projector_passes)),
      METH_FASTCALL | METH_KEYWORDS,
      "passes(self, item)\n--\n\n"
      "Whether the (unit id, unit) item is one projection hands on as it is (False: project it)."};
  static PyMethodDef project_def{
      "project", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&projector_project)),
      METH_FASTCALL | METH_KEYWORDS,
      "project(self, data)\n--\n\n"
      "A new unit with the placeholders of its texts projected."};
  add_fast_method(projector, &passes_def);
  add_fast_method(projector, &project_def);
}

void register_placeholder_functions(py::module_& m) {
  m.def("detect_placeholders", &detect_placeholders, py::arg("text"), TESRA_PH_OPTION_ARGS,
        text_signature("detect_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("project_placeholders", &project_placeholders, py::arg("text"), TESRA_PH_OPTION_ARGS,
        text_signature("project_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("project_data_placeholders", &project_data_placeholders, py::arg("data"),
        py::arg("runtime_placeholders") = py::bool_(true),
        py::arg("inline_placeholders") = py::bool_(true),
        py::arg("project_targets") = py::bool_(true), TESRA_PH_OPTION_ARGS,
        text_signature("project_data_placeholders(data, runtime_placeholders=True, "
                       "inline_placeholders=True, project_targets=True, " TESRA_PH_OPTION_TEXT));
  m.def("resolve_data_placeholders", &resolve_data_placeholders, py::arg("data"),
        text_signature("resolve_data_placeholders(data)"));
  m.def("literalize_data_placeholders", &literalize_data_placeholders, py::arg("data"),
        text_signature("literalize_data_placeholders(data)"));
  m.def("canonicalize_placeholders", &canonicalize_placeholders, py::arg("text"),
        TESRA_PH_OPTION_ARGS,
        text_signature("canonicalize_placeholders(text, " TESRA_PH_OPTION_TEXT));
  m.def("reform_placeholders", &reform_placeholders, py::arg("candidate_source"),
        py::arg("candidate_target"), py::arg("query_source"), TESRA_PH_OPTION_ARGS,
        text_signature("reform_placeholders(candidate_source, candidate_target, query_source, "
                       TESRA_PH_OPTION_TEXT));
}

}  // namespace tesra::bindings
