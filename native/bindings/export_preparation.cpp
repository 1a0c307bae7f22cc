// Units made ready for a writer: their placeholder tokens resolved, or kept
// as literal text, on the host objects themselves.
//
// The export preparation hands every unit a writer takes to the placeholder
// engine. Most units come back from it equal to what went in: those without
// inline codes, and those whose codes were never projected to tokens. For
// them, reading the unit into a record and building it again is the whole
// cost, so the preparer first looks, straight on the host objects, for a
// tag map that carries projection metadata; a unit without one is handed on
// as it is. A unit with one is resolved by the engine from a record of its
// texts, parts and tag maps only, and the new unit shares with the old every
// object that resolution leaves equal (the fields it never touches, a parts
// list, a code, a target). Sharing is sound because a prepared unit goes to
// a writer, which only reads it; resolve_data_placeholders, which hands its
// result to the caller, still builds a unit of its own.
//
// Everything looked at must be one of the package's own records, read from
// its slots, with exact str, int, dict and list values, so that sharing an
// object gives the writer what a rebuilt one would. Any other unit is left
// to the host's general road (prepare() returns None).
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "export_preparation.hpp"
#include "fastcall.hpp"
#include "record_projection.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/placeholder_projection.hpp"

namespace tesra::bindings {
namespace {

namespace ph = tesra::placeholder;

// Slot indexes of the records, in their field order.
namespace data_slot {
constexpr std::size_t source = 0, target = 1, targets = 2, tags = 4, count = 11;
}
namespace target_slot {
constexpr std::size_t text = 0, tags = 2, count = 7;
}
namespace tags_slot {
constexpr std::size_t source_map = 0, target_map = 1, source_parts = 2, target_parts = 3;
}
namespace tie_slot {
constexpr std::size_t id = 0, type = 1, attributes = 2, attribute_data = 3, position = 4,
                      order = 5, pair_id = 6, original_name = 7, original_text = 8, count = 9;
}

bool exact_str(PyObject* value) { return value != nullptr && PyUnicode_CheckExact(value); }
bool str_or_none(PyObject* value) { return value == Py_None || exact_str(value); }
bool exact_int(PyObject* value) { return value != nullptr && PyLong_CheckExact(value); }

// Whether an attribute name is one of the projection metadata names (all
// of them ASCII).
bool metadata_name(PyObject* name) {
  if (!PyUnicode_IS_ASCII(name)) return false;
  const std::string_view text(static_cast<const char*>(PyUnicode_DATA(name)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
  return ph::is_projection_metadata_key(text);
}

py::object held(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

// Whether every slot of the record is set (a record made without its
// constructor may lack some; the host's read of such a field fails). An
// empty lazy slot stands for its empty value (record_slots.hpp).
bool filled(const SlotLayout& layout, PyObject* record) {
  for (std::size_t i = 0; i < layout.count; ++i) {
    if (layout.raw(record, i) == nullptr && !layout.lazy(i)) return false;
  }
  return true;
}

// What the preparer does with a unit.
enum class Road { general, unchanged, engine };

// The host objects of one text of the unit, held while the engine runs.
// `parts` and `tag_map` are empty when the text has no tags record.
struct HostText {
  py::object text;  // str or None
  py::object parts;
  py::object tag_map;
  std::vector<std::pair<py::object, py::object>> codes;  // the tag map's (key, TieData)
};

struct HostTarget {
  py::object locale;
  py::object target;  // the TargetData
  py::object tags;    // its TargetTags or None
  HostText text;
};

struct HostUnit {
  py::object tags;  // the Tags or None
  HostText source, target;
  std::vector<HostTarget> targets;
};

// Slots with new references, for SlotLayout::make.
template <std::size_t N>
struct Values {
  PyObject* v[N] = {};
  Values(const SlotLayout& layout, PyObject* from) {
    for (std::size_t i = 0; i < N; ++i) v[i] = Py_XNewRef(layout.peek(from, i));
  }
  ~Values() {
    for (PyObject* p : v) Py_XDECREF(p);
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  void set(std::size_t i, py::object value) {
    Py_XSETREF(v[i], value.release().ptr());
  }
  py::object make(const SlotLayout& layout) {
    PyObject* built = layout.make(v);
    for (PyObject*& p : v) p = nullptr;  // stolen, also on failure
    if (built == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(built);
  }
};

// Whether `parts` (a list) spell `text` in order: each text part by its
// value, each code part by the str `code_piece(part)` gives (nullptr: by
// nothing). nullopt when `text` or a part is not one of the package's own
// records holding exact strs, or `code_piece` cannot tell (nullopt); every
// part is looked at even once the text is missed, so that such a part is
// always found.
template <class CodePiece>
std::optional<bool> spell(const ClassSet::FastBuild& f, PyObject* text, PyObject* parts, CodePiece&& code_piece) {
  if (!exact_str(text) || !PyList_CheckExact(parts)) return std::nullopt;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  Py_ssize_t at = 0;
  bool spelt = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
    PyObject* part = PyList_GET_ITEM(parts, i);
    PyObject* piece = nullptr;
    if (Py_TYPE(part) == f.TextPart->type) {
      piece = f.TextPart->peek(part, 0);
      if (!exact_str(piece)) return std::nullopt;
    } else if (Py_TYPE(part) == f.CodePart->type) {
      const std::optional<PyObject*> code = code_piece(part);
      if (!code) return std::nullopt;
      piece = *code;
    } else {
      return std::nullopt;
    }
    if (piece == nullptr || !spelt) continue;
    const Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
    spelt = at + size <= length && (size == 0 || PyUnicode_Tailmatch(text, piece, at, at + size, -1) == 1);
    at += size;
  }
  return spelt && at == length;
}

// The placeholder token a code of `tag_map` (a dict, or None: no codes)
// spells for the code part `part`: a str, nullptr for none (no such code, a
// code without a token), nullopt for what the host tells (a value of a type
// it refuses).
std::optional<PyObject*> code_token(const ClassSet::FastBuild& f, PyObject* tag_map, PyObject* part) {
  PyObject* ref = f.CodePart->peek(part, 0);
  if (!exact_str(ref)) return std::nullopt;
  if (tag_map == Py_None) return nullptr;
  PyObject* code = PyDict_GetItemWithError(tag_map, ref);
  if (code == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  if (Py_TYPE(code) != f.TieData->type) return std::nullopt;
  PyObject* attributes = f.TieData->raw(code, tie_slot::attributes);  // a compact form is read, not made
  if (attributes == nullptr) return nullptr;
  PyObject* token = nullptr;
  // Stops at the token's entry.
  const bool passed = each_entry(attributes, [&](PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name) ||
        std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                         static_cast<std::size_t>(PyUnicode_GET_LENGTH(name))) != ph::kMetaToken) {
      return true;
    }
    token = value;
    return false;
  });
  if (passed || token == Py_None) return nullptr;
  if (!exact_str(token)) return std::nullopt;
  return token;
}

class ExportPreparer final : public TextPreparer {
 public:
  explicit ExportPreparer(bool resolve)
      : resolve_(resolve), classes_(load_document_model_classes()) {
    const auto& f = classes_.fast;
    usable_ = f.Data && f.TargetData && f.Tags && f.TargetTags && f.TieData && f.TextPart &&
              f.CodePart && f.Data->count == data_slot::count &&
              f.TargetData->count == target_slot::count && f.TieData->count == tie_slot::count;
  }

  py::object prepare(py::handle data) const {
    if (!usable_ || Py_TYPE(data.ptr()) != f().Data->type) return py::none();
    switch (road(data.ptr())) {
      case Road::general:
        return py::none();
      case Road::unchanged:
        return py::reinterpret_borrow<py::object>(data);
      case Road::engine:
        break;
    }
    return through_engine(data.ptr());
  }

  Kind prepare_texts(PyObject* data, UnitRecord& after) const override {
    if (!usable_ || Py_TYPE(data) != f().Data->type) return Kind::host;
    switch (road(data)) {
      case Road::general:
        return Kind::host;
      case Road::unchanged:
        return Kind::unchanged;
      case Road::engine:
        break;
    }
    UnitRecord before = read_texts(data);
    const std::size_t targets = before.targets.size();
    after = resolved(std::move(before));
    return after.targets.size() == targets ? Kind::resolved : Kind::host;
  }

 private:
  const ClassSet::FastBuild& f() const { return classes_.fast; }

  // Whether the maps and lists of both tags records may be left empty.
  bool lazy_tags() const {
    return f().Tags->lazy_fields == 0b1111u && f().TargetTags->lazy_fields == 0b11u;
  }

  // ------------------------------------------------------------- the scan

  bool scan_parts(PyObject* parts) const {
    if (!PyList_CheckExact(parts)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
      PyObject* part = PyList_GET_ITEM(parts, i);
      const PyTypeObject* type = Py_TYPE(part);
      if (type == f().TextPart->type) {
        if (!exact_str(f().TextPart->peek(part, 0))) return false;
      } else if (type == f().CodePart->type) {
        if (!exact_str(f().CodePart->peek(part, 0))) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool scan_code(PyObject* code, bool& projected) const {
    const SlotLayout& tie = *f().TieData;
    if (Py_TYPE(code) != tie.type) return false;
    PyObject* type = tie.peek(code, tie_slot::type);
    PyObject* attributes = tie.raw(code, tie_slot::attributes);  // a compact form is read, not made
    if (!exact_str(tie.peek(code, tie_slot::id)) || type == nullptr ||
        reinterpret_cast<PyObject*>(Py_TYPE(type)) != classes_.TieType.ptr() ||
        (attributes == nullptr ? !tie.lazy(tie_slot::attributes)
                               : !PyDict_CheckExact(attributes) && !PyTuple_CheckExact(attributes)) ||
        !exact_str(tie.peek(code, tie_slot::attribute_data)) ||
        !exact_int(tie.peek(code, tie_slot::position)) ||
        !exact_int(tie.peek(code, tie_slot::order))) {
      return false;
    }
    for (std::size_t slot : {tie_slot::pair_id, tie_slot::original_name, tie_slot::original_text}) {
      if (!str_or_none(tie.peek(code, slot))) return false;
    }
    return attributes == nullptr || each_entry(attributes, [&](PyObject* name, PyObject* value) {
      if (!PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(value)) return false;
      if (!projected && metadata_name(name)) projected = true;
      return true;
    });
  }

  // Whether `parts` (a list scan_parts passed) are text alone that spells
  // another text than `text`: the engine drops them.
  bool stale_text_alone(PyObject* parts, PyObject* text) const {
    if (parts == nullptr || PyList_GET_SIZE(parts) == 0) return false;
    const std::optional<bool> spelt =
        spell(f(), text, parts, [](PyObject*) -> std::optional<PyObject*> { return std::nullopt; });
    return spelt == false;
  }

  // A tag map as its slot holds it (a dict or its compact form).
  bool scan_tag_map(PyObject* tag_map, bool& projected) const {
    return each_entry(tag_map, [&](PyObject* key, PyObject* code) {
      return PyUnicode_CheckExact(key) && scan_code(code, projected);
    });
  }

  // Whether the unit passes unchanged (no tags anywhere, or no tag map with
  // projection metadata, no tags without their text and no parts of text
  // alone that spell another), needs the engine, or is not one this
  // preparer reads.
  Road road(PyObject* data) const {
    const SlotLayout& unit = *f().Data;
    PyObject* source = unit.peek(data, data_slot::source);
    PyObject* target = unit.peek(data, data_slot::target);
    // Mappings as their slots hold them: a compact form is read, not made.
    PyObject* targets = unit.raw(data, data_slot::targets);
    PyObject* tags = unit.peek(data, data_slot::tags);
    if (!filled(unit, data) || !exact_str(source) || !str_or_none(target) ||
        (targets != nullptr && !PyDict_CheckExact(targets) && !PyTuple_CheckExact(targets))) {
      return Road::general;
    }
    bool tagged = false;
    bool engine = false;
    if (tags != Py_None) {
      const SlotLayout& t = *f().Tags;
      if (Py_TYPE(tags) != t.type) return Road::general;
      tagged = true;
      for (std::size_t map : {tags_slot::source_map, tags_slot::target_map}) {
        PyObject* m = t.raw(tags, map);
        if (m == nullptr ? !t.lazy(map) : !scan_tag_map(m, engine)) return Road::general;
      }
      for (std::size_t parts : {tags_slot::source_parts, tags_slot::target_parts}) {
        PyObject* p = t.peek(tags, parts);
        if (p == nullptr ? !t.lazy(parts) : !scan_parts(p)) return Road::general;
      }
      if (stale_text_alone(t.peek(tags, tags_slot::target_parts), target)) engine = true;
    }
    const SlotLayout& entry = *f().TargetData;
    const SlotLayout& entry_tags = *f().TargetTags;
    const bool read = targets == nullptr || each_entry(targets, [&](PyObject* locale, PyObject* target_data) {
      if (!PyUnicode_CheckExact(locale) || Py_TYPE(target_data) != entry.type ||
          !filled(entry, target_data)) {
        return false;
      }
      PyObject* text = entry.peek(target_data, target_slot::text);
      PyObject* own = entry.peek(target_data, target_slot::tags);
      if (!str_or_none(text)) return false;
      if (own == Py_None) return true;
      if (Py_TYPE(own) != entry_tags.type) return false;
      tagged = true;
      PyObject* tag_map = entry_tags.raw(own, 0);
      PyObject* parts = entry_tags.peek(own, 1);
      if ((tag_map == nullptr ? !entry_tags.lazy(0) : !scan_tag_map(tag_map, engine)) ||
          (parts == nullptr ? !entry_tags.lazy(1) : !scan_parts(parts))) {
        return false;
      }
      // Tags without a text: the engine refuses them (unless they are empty).
      if (text == Py_None && ((tag_map != nullptr && entry_count(tag_map) != 0) ||
                              (parts != nullptr && PyList_GET_SIZE(parts) != 0))) {
        engine = true;
      }
      if (stale_text_alone(parts, text)) engine = true;
      return true;
    });
    if (!read) return Road::general;
    return tagged && engine ? Road::engine : Road::unchanged;
  }

  // ------------------------------------------------------------- the engine

  static std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) throw py::error_already_set();
    return std::string(bytes, static_cast<std::size_t>(size));
  }

  static std::optional<std::string> optional_utf8(PyObject* text) {
    if (text == Py_None) return std::nullopt;
    return utf8(text);
  }

  // Reads a tags record's map and parts, holding their host objects. An
  // empty lazy slot (nullptr) holds nothing and reads as empty.
  static void read_tags(HostText& host, PyObject* tag_map, PyObject* parts, const char* map_name,
                        TagMap& map_out, std::vector<PartRecord>& parts_out) {
    host.tag_map = held(tag_map);
    host.parts = held(parts);
    if (parts != nullptr) parts_out = read_segment_parts(host.parts);
    if (tag_map == nullptr) return;
    map_out = read_tag_map(host.tag_map, map_name);
    host.codes.reserve(map_out.size());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* code = nullptr;
    while (PyDict_Next(tag_map, &position, &key, &code)) host.codes.emplace_back(held(key), held(code));
  }

  // The unit's texts, parts and tag maps as a record (every other field at
  // its default: resolution and literalisation never look at them).
  UnitRecord read(PyObject* data, HostUnit& host) const {
    const SlotLayout& unit = *f().Data;
    UnitRecord record;
    host.source.text = held(unit.peek(data, data_slot::source));
    host.target.text = held(unit.peek(data, data_slot::target));
    record.source = utf8(host.source.text.ptr());
    record.target = optional_utf8(host.target.text.ptr());
    host.tags = held(unit.peek(data, data_slot::tags));
    if (!host.tags.is_none()) {
      const SlotLayout& t = *f().Tags;
      TagsRecord& tags = record.tags.emplace();
      read_tags(host.source, t.peek(host.tags.ptr(), tags_slot::source_map),
                t.peek(host.tags.ptr(), tags_slot::source_parts), "source_tag_map",
                tags.source_tag_map, tags.source_parts);
      read_tags(host.target, t.peek(host.tags.ptr(), tags_slot::target_map),
                t.peek(host.tags.ptr(), tags_slot::target_parts), "target_tag_map",
                tags.target_tag_map, tags.target_parts);
    }
    const SlotLayout& entry = *f().TargetData;
    PyObject* targets = unit.peek(data, data_slot::targets);
    if (targets == nullptr) return record;  // an empty lazy slot: no targets
    host.targets.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(targets)));
    record.targets.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(targets)));
    Py_ssize_t position = 0;
    PyObject* locale = nullptr;
    PyObject* target_data = nullptr;
    while (PyDict_Next(targets, &position, &locale, &target_data)) {
      HostTarget& h = host.targets.emplace_back();
      h.locale = held(locale);
      h.target = held(target_data);
      h.text.text = held(entry.peek(target_data, target_slot::text));
      h.tags = held(entry.peek(target_data, target_slot::tags));
      TargetRecord r;
      r.text = optional_utf8(h.text.text.ptr());
      if (!h.tags.is_none()) {
        TargetTagsRecord& tt = r.tags.emplace();
        read_tags(h.text, f().TargetTags->peek(h.tags.ptr(), 0), f().TargetTags->peek(h.tags.ptr(), 1),
                  "tag_map", tt.tag_map, tt.parts);
      }
      record.targets.emplace_back(utf8(locale), std::move(r));
    }
    return record;
  }

  // The unit's record prepared; a refusal raises ValueError.
  UnitRecord resolved(UnitRecord before) const {
    const std::size_t bytes = unit_text_bytes(before);
    const auto step = [&] {
      return resolve_ ? ph::resolve_data_tokens(std::move(before)) : ph::literalize_data_tokens(std::move(before));
    };
    std::optional<ph::Result<UnitRecord>> result;
    if (bytes <= kLockedPlaceholderBytes) {
      result.emplace(step());
    } else {
      py::gil_scoped_release nogil;
      result.emplace(step());
    }
    if (!*result) raise_message(PyExc_ValueError, ph::format_error(result->error()));
    return std::move(result->value());
  }

  // The UTF-8 of a str, made without the copy the host keeps inside a str
  // it converts (which would stay in every non-ASCII text of the document).
  static void utf8_into(PyObject* text, std::string& out) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
      out.assign(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
      return;
    }
    PyObject* bytes = PyUnicode_AsUTF8String(text);  // raises for a lone surrogate
    if (bytes == nullptr) throw py::error_already_set();
    out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
  }

  static std::optional<std::string> optional_utf8_of(PyObject* text) {
    if (text == nullptr || text == Py_None) return std::nullopt;
    std::string out;
    utf8_into(text, out);
    return out;
  }

  // A tag map and parts as their slots hold them (nullptr: an empty lazy
  // slot); a compact map is read in place.
  static void read_segment(PyObject* tag_map, PyObject* parts, TagMap& map_out,
                           std::vector<PartRecord>& parts_out) {
    if (parts != nullptr) parts_out = read_segment_parts(py::handle(parts));
    if (tag_map == nullptr) return;
    const py::object kept = held(tag_map);
    map_out.reserve(static_cast<std::size_t>(entry_count(tag_map)));
    each_entry(tag_map, [&](PyObject* key, PyObject* code) {
      map_out.push_back(read_tag_map_entry(key, code));
      return true;
    });
  }

  // The unit's texts, parts and tag maps as a record, as `read` gives them,
  // but read from the slots as they are: a mapping kept compact is read in
  // place, not made (a writer leaves the document as it found it).
  UnitRecord read_texts(PyObject* data) const {
    const SlotLayout& unit = *f().Data;
    UnitRecord record;
    utf8_into(unit.raw(data, data_slot::source), record.source);
    record.target = optional_utf8_of(unit.raw(data, data_slot::target));
    PyObject* tags = unit.raw(data, data_slot::tags);
    if (tags != nullptr && tags != Py_None) {
      const SlotLayout& t = *f().Tags;
      TagsRecord& r = record.tags.emplace();
      read_segment(t.raw(tags, tags_slot::source_map), t.raw(tags, tags_slot::source_parts), r.source_tag_map,
                   r.source_parts);
      read_segment(t.raw(tags, tags_slot::target_map), t.raw(tags, tags_slot::target_parts), r.target_tag_map,
                   r.target_parts);
    }
    PyObject* targets = unit.raw(data, data_slot::targets);
    if (targets == nullptr) return record;  // an empty lazy slot: no targets
    const py::object kept = held(targets);
    record.targets.reserve(static_cast<std::size_t>(entry_count(targets)));
    const SlotLayout& entry = *f().TargetData;
    const SlotLayout& entry_tags = *f().TargetTags;
    each_entry(targets, [&](PyObject* locale, PyObject* target_data) {
      TargetRecord r;
      r.text = optional_utf8_of(entry.raw(target_data, target_slot::text));
      PyObject* own = entry.raw(target_data, target_slot::tags);
      if (own != nullptr && own != Py_None) {
        TargetTagsRecord& tt = r.tags.emplace();
        read_segment(entry_tags.raw(own, 0), entry_tags.raw(own, 1), tt.tag_map, tt.parts);
      }
      std::string name;
      utf8_into(locale, name);
      record.targets.emplace_back(std::move(name), std::move(r));
      return true;
    });
    return record;
  }

  py::object through_engine(PyObject* data) const {
    HostUnit host;
    const UnitRecord before = read(data, host);
    const UnitRecord after = resolved(before);
    if (after.targets.size() != before.targets.size()) return py::none();  // cannot happen
    return rebuilt(data, host, before, after);
  }

  // ------------------------------------------------------------- the new unit

  py::object text(const HostText& host, const std::optional<std::string>& before,
                  const std::optional<std::string>& after) const {
    if (after == before) return host.text;
    return after ? py::object(build_str(*after)) : py::none();
  }

  // An empty list or tag map that was an empty lazy slot stays one (the
  // tags records' lists and maps are lazy wherever they are read from slots).
  py::object parts(const HostText& host, const std::vector<PartRecord>& before,
                   const std::vector<PartRecord>& after) const {
    if (host.parts && after == before) return host.parts;
    if (!host.parts && after.empty() && lazy_tags()) return py::object();
    return build_part_list(classes_, after);
  }

  // Whether two codes differ in their attributes at most.
  static bool same_but_attributes(const TagRecord& a, const TagRecord& b) {
    return a.id == b.id && a.type == b.type && a.attribute_data == b.attribute_data &&
           a.position == b.position && a.order == b.order && a.pair_id == b.pair_id &&
           a.original_name == b.original_name && a.original_text == b.original_text;
  }

  // The tag map after: the one before when equal; else, when every code
  // after is one before under the same key, in the same order (resolution
  // drops entries and strips metadata, nothing more), the codes before
  // shared or copied with their new attributes; else built anew.
  py::object tag_map(const HostText& host, const TagMap& before, const TagMap& after) const {
    if (host.tag_map && after == before) return host.tag_map;
    if (!host.tag_map && after.empty() && lazy_tags()) return py::object();
    if (!host.tag_map || host.codes.size() != before.size()) return build_tag_map_objects(classes_, after);
    py::dict out;
    std::size_t k = 0;
    for (const auto& [key, code] : after) {
      while (k < before.size() && before[k].first != key) ++k;
      if (k == before.size() || !same_but_attributes(before[k].second, code)) {
        return build_tag_map_objects(classes_, after);
      }
      const auto& [host_key, host_code] = host.codes[k];
      if (before[k].second.attributes == code.attributes) {
        out[host_key] = host_code;
      } else {
        Values<tie_slot::count> v(*f().TieData, host_code.ptr());
        v.set(tie_slot::attributes, build_text_pairs_dict(code.attributes));
        out[host_key] = v.make(*f().TieData);
      }
      ++k;
    }
    return std::move(out);
  }

  py::object target(const HostTarget& host, const TargetRecord& before, const TargetRecord& after) const {
    if (after == before) return host.target;
    Values<target_slot::count> v(*f().TargetData, host.target.ptr());
    v.set(target_slot::text, text(host.text, before.text, after.text));
    if (!after.tags) {
      v.set(target_slot::tags, py::none());
    } else if (after.tags != before.tags) {
      static const TargetTagsRecord none;
      const TargetTagsRecord& was = before.tags ? *before.tags : none;
      PyObject* items[2] = {tag_map(host.text, was.tag_map, after.tags->tag_map).release().ptr(),
                            parts(host.text, was.parts, after.tags->parts).release().ptr()};
      PyObject* built = f().TargetTags->make(items);
      if (built == nullptr) throw py::error_already_set();
      v.set(target_slot::tags, py::reinterpret_steal<py::object>(built));
    }
    return v.make(*f().TargetData);
  }

  py::object rebuilt(PyObject* data, const HostUnit& host, const UnitRecord& before,
                     const UnitRecord& after) const {
    py::object targets = held(f().Data->peek(data, data_slot::targets));
    bool targets_changed = false;
    std::vector<py::object> entries;
    entries.reserve(after.targets.size());
    for (std::size_t i = 0; i < after.targets.size(); ++i) {
      entries.push_back(target(host.targets[i], before.targets[i].second, after.targets[i].second));
      targets_changed = targets_changed || !entries.back().is(host.targets[i].target);
    }
    if (targets_changed) {
      py::dict fresh;
      for (std::size_t i = 0; i < entries.size(); ++i) fresh[host.targets[i].locale] = entries[i];
      targets = std::move(fresh);
    }
    py::object tags = host.tags;
    if (after.tags != before.tags) {
      static const TagsRecord none;
      const TagsRecord& was = before.tags ? *before.tags : none;
      const TagsRecord& now = *after.tags;  // resolution never drops a tags record
      PyObject* items[4] = {
          tag_map(host.source, was.source_tag_map, now.source_tag_map).release().ptr(),
          tag_map(host.target, was.target_tag_map, now.target_tag_map).release().ptr(),
          parts(host.source, was.source_parts, now.source_parts).release().ptr(),
          parts(host.target, was.target_parts, now.target_parts).release().ptr()};
      PyObject* built = f().Tags->make(items);
      if (built == nullptr) throw py::error_already_set();
      tags = py::reinterpret_steal<py::object>(built);
    }
    py::object source = text(host.source, before.source, after.source);
    py::object target_text = text(host.target, before.target, after.target);
    if (source.is(host.source.text) && target_text.is(host.target.text) && !targets_changed &&
        tags.is(host.tags)) {
      return py::reinterpret_borrow<py::object>(data);
    }
    Values<data_slot::count> v(*f().Data, data);
    v.set(data_slot::source, std::move(source));
    v.set(data_slot::target, std::move(target_text));
    v.set(data_slot::targets, std::move(targets));
    v.set(data_slot::tags, std::move(tags));
    return v.make(*f().Data);
  }

  bool resolve_;
  ClassSet classes_;
  bool usable_ = false;
};

PyObject* preparer_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&] {
    PyObject* a[1];
    fast_method_args("prepare", {"data"}, args, nargs, kwnames, a);
    return py::cast<const ExportPreparer&>(py::handle(self)).prepare(a[0]);
  });
}

// _parts_spell(text, parts, tag_map): whether the parts still spell the
// text, each code by its placeholder token; None where the host tells.
PyObject* parts_spell_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&]() -> py::object {
    PyObject* a[3];
    fast_method_args("_parts_spell", {"text", "parts", "tag_map"}, args, nargs, kwnames, a);
    static py::gil_safe_call_once_and_store<ClassSet> classes;
    const ClassSet::FastBuild& f =
        classes.call_once_and_store_result([] { return load_document_model_classes(); }).get_stored().fast;
    if (!f.TextPart || !f.CodePart || !f.TieData || f.TieData->count != tie_slot::count ||
        (a[2] != Py_None && !PyDict_CheckExact(a[2]))) {
      return py::none();
    }
    const std::optional<bool> spelt = spell(f, a[0], a[1], [&](PyObject* part) { return code_token(f, a[2], part); });
    return spelt ? py::object(py::bool_(*spelt)) : py::none();
  });
}

}  // namespace

const TextPreparer* text_preparer_of(py::handle prepare) {
  PyObject* p = prepare.ptr();
  if (!PyCFunction_Check(p) ||
      PyCFunction_GET_FUNCTION(p) != reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&preparer_prepare))) {
    return nullptr;
  }
  PyObject* self = PyCFunction_GET_SELF(p);
  if (self == nullptr || !py::isinstance<ExportPreparer>(self)) return nullptr;
  return &py::cast<const ExportPreparer&>(py::handle(self));
}

void register_export_preparation(py::module_& m) {
  auto preparer = py::class_<ExportPreparer>(
      m, "_ExportPreparer", text_signature("_ExportPreparer(resolve_placeholders)"));
  preparer.def(py::init([](py::object resolve_placeholders) {
                 return std::make_unique<ExportPreparer>(
                     arg_bool(resolve_placeholders, {"_ExportPreparer", "resolve_placeholders"}));
               }),
               py::arg("resolve_placeholders"),
               text_signature("__init__($self, resolve_placeholders)"));
  // Called once per unit: bound without the dispatcher's per-call work.
  static PyMethodDef prepare_def{
      "prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&preparer_prepare)),
      METH_FASTCALL | METH_KEYWORDS,
      "prepare(self, data)\n--\n\n"
      "The unit ready for writing: itself when preparation leaves it as it is, a new unit "
      "sharing what did not change, or None when the host must prepare it."};
  add_fast_method(preparer, &prepare_def);
  // Called once per segment with codes by the host's writers.
  static PyMethodDef parts_spell_def{
      "_parts_spell", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&parts_spell_call)),
      METH_FASTCALL | METH_KEYWORDS,
      "_parts_spell(text, parts, tag_map)\n--\n\n"
      "Whether the parts still spell the text (a code by its placeholder token), or None where the "
      "host must tell."};
  add_fast_function(m, &parts_spell_def);
}

}  // namespace tesra::bindings
