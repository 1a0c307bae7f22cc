// Reading host document-model objects into native records, by attribute
// name only, in a fixed order: the first bad value met decides the error.
#include <array>
#include <span>
#include <string>

#include "bridge.hpp"
#include "interned.hpp"
#include "record_fields.hpp"
#include "tesra/codecs.hpp"
#include "tesra/io_error.hpp"

namespace tesra::bindings {

namespace {

using Name = InternedName;

#define TESRA_NAME(n) Name n##_name{#n}
TESRA_NAME(source); TESRA_NAME(target); TESRA_NAME(targets); TESRA_NAME(plural);
TESRA_NAME(tags); TESRA_NAME(meta); TESRA_NAME(status); TESRA_NAME(comments);
TESRA_NAME(previous_context); TESRA_NAME(next_context); TESRA_NAME(extensions);
TESRA_NAME(text); TESRA_NAME(tag_map); TESRA_NAME(parts); TESRA_NAME(category);
TESRA_NAME(variant); TESRA_NAME(count); TESRA_NAME(usage_count); TESRA_NAME(last_used);
TESRA_NAME(first_used); TESRA_NAME(created); TESRA_NAME(updated); TESRA_NAME(max_length);
TESRA_NAME(min_length); TESRA_NAME(source_tag_map); TESRA_NAME(target_tag_map);
TESRA_NAME(source_parts); TESRA_NAME(target_parts); TESRA_NAME(id); TESRA_NAME(type);
TESRA_NAME(attributes); TESRA_NAME(attribute_data); TESRA_NAME(position); TESRA_NAME(order);
TESRA_NAME(pair_id); TESRA_NAME(original_name); TESRA_NAME(original_text); TESRA_NAME(value);
TESRA_NAME(ref); TESRA_NAME(context); TESRA_NAME(timestamp); TESRA_NAME(origin);
TESRA_NAME(context_key); TESRA_NAME(system); TESRA_NAME(project); TESRA_NAME(creator_id);
TESRA_NAME(unit_id);
#undef TESRA_NAME

py::object get(py::handle object, Name& name) {  // the host's attribute read
  PyObject* value = PyObject_GetAttr(object.ptr(), name.get());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The host's attribute-presence test: only an AttributeError means absent.
bool has(py::handle object, Name& name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttr(object.ptr(), name.get(), &value);
#else
  const int found = _PyObject_LookupAttr(object.ptr(), name.get(), &value);
#endif
  Py_XDECREF(value);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

std::string qualified_type_name(py::handle value) {
  PyObject* name = PyType_GetQualName(Py_TYPE(value.ptr()));
  if (name == nullptr) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(name);
  return read_required_string(owner);
}

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

// Walks a dict in insertion order, taking a reference to each key and value
// before host code can run; stops if the dict changes under the walk.
template <class Visit>
void walk_dict(py::handle dict, Visit&& visit) {
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t position = 0;
  Py_ssize_t seen = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (;;) {
    if (PyDict_Size(dict.ptr()) != size) {
      throw InternalFault("dictionary changed size during iteration");
    }
    if (!PyDict_Next(dict.ptr(), &position, &key, &value)) break;
    if (++seen > size) throw InternalFault("dictionary keys changed during iteration");
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object v = py::reinterpret_borrow<py::object>(value);
    visit(k, v);
  }
}

py::object iterate(py::handle value) {
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(iterator);
}

// The next element, or an empty object at the end; an iterator error raises.
py::object next_of(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(item);
}

// The fields of one host object, read in the order the caller asks for
// them. An instance of one of the package's own record classes with exactly
// these fields is read straight from its slots, which gives what the
// attribute read gives for such a class (record_slots.hpp); a lazy field
// standing for its empty value (empty()) is taken as that value by the
// caller without reading it; any other empty slot, and any other object,
// takes the host's attribute read.
class Fields {
 public:
  template <std::size_t N>
  Fields(py::handle object, const FieldSpec (&table)[N]) : object_(object) {
    fast_ = record_read_layout(Py_TYPE(object.ptr()), std::span<const FieldSpec>(table, N), layout_);
  }

  // The field's value straight from its slot (borrowed), or nullptr when
  // the object is not read from slots or the slot is empty.
  PyObject* slot(std::size_t field) const {
    if (!fast_ || Py_TYPE(object_.ptr()) != layout_.type) return nullptr;
    return layout_.peek(object_.ptr(), field);
  }

  // Whether the field is a lazy one standing for its empty value: the
  // empty mapping, list or record, which reading it by attribute would
  // make and store in a record that is only read.
  bool empty(std::size_t field) const {
    return fast_ && Py_TYPE(object_.ptr()) == layout_.type && layout_.lazy(field) &&
           layout_.raw(object_.ptr(), field) == nullptr;
  }

  // The field's compact mapping (borrowed, see SlotLayout::compact) when
  // its slot holds one: read as the dict it stands for, left as it is.
  PyObject* compact(std::size_t field) const {
    if (!fast_ || Py_TYPE(object_.ptr()) != layout_.type) return nullptr;
    return layout_.compact_form(object_.ptr(), field);
  }

  py::object get(std::size_t field, Name& name) const {
    // Host code run while earlier fields were read may have changed the
    // object's class; the slot is only trusted while the class is the same.
    if (PyObject* value = slot(field)) return py::reinterpret_borrow<py::object>(value);
    return bindings::get(object_, name);
  }

  // Calls `read` with the field's value: borrowed straight from its slot,
  // or held for the call when read by attribute. Only for a `read` that runs
  // no host code (a text, a number, a status, a dict of texts), which could
  // otherwise replace the slot's value while it is read.
  template <class Read>
  void leaf(std::size_t field, Name& name, Read&& read) const {
    if (PyObject* value = slot(field)) return read(py::handle(value));
    read(py::handle(bindings::get(object_, name)));
  }

  std::optional<py::object> optional(std::size_t field, Name& name) const {
    py::object value = get(field, name);
    if (value.is_none()) return std::nullopt;
    return value;
  }

 private:
  py::handle object_;
  SlotLayout layout_;
  bool fast_ = false;
};

}  // namespace

// ---------------------------------------------------------------- values

std::string read_required_string(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    if (value.is_none()) raise(PyExc_TypeError, "'None' is not an instance of 'str'");
    raise(PyExc_TypeError,
          "'" + qualified_type_name(value) + "' object is not an instance of 'str'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> read_optional_string(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return read_required_string(value);
}

void read_required_string_into(py::handle value, std::string& out) {
  if (!PyUnicode_Check(value.ptr())) read_required_string(value);  // raises its TypeError
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  out.assign(data, static_cast<std::size_t>(size));
}

void read_optional_string_into(py::handle value, std::optional<std::string>& out) {
  if (value.is_none()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read_required_string_into(value, *out);
}

std::int64_t read_required_integer(py::handle value) {
  const long result = PyLong_AsLong(value.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::optional<std::int64_t> read_optional_integer(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return read_required_integer(value);
}

void require_dict(py::handle value, const char* field_name) {
  if (!PyDict_Check(value.ptr())) raise(PyExc_ValueError, std::string(field_name) + " must be a dict");
}

std::optional<py::object> get_optional_attribute(py::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(value);
  if (held.is_none()) return std::nullopt;
  return held;
}

namespace {


std::optional<std::string> optional_string(const Fields& f, std::size_t field, Name& name) {
  return read_optional_string(f.get(field, name));
}

// The texts of a compact mapping into `pairs` (storage used again).
void read_compact_pairs_into(PyObject* form, TextPairs& pairs) {
  const auto n = static_cast<std::size_t>(compact_size(form));
  pairs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    read_required_string_into(compact_key(form, static_cast<Py_ssize_t>(i)), pairs[i].first);
    read_required_string_into(compact_value(form, static_cast<Py_ssize_t>(i)), pairs[i].second);
  }
}

TextPairs extensions(const Fields& f, std::size_t field, Name& name = extensions_name,
                     const char* field_name = "extensions") {
  if (f.empty(field)) return {};
  if (PyObject* form = f.compact(field)) {
    TextPairs pairs;
    read_compact_pairs_into(form, pairs);
    return pairs;
  }
  return read_extensions_attribute(f.get(field, name), field_name);
}

TagMap tag_map_field(const Fields& f, std::size_t field, Name& name, const char* field_name) {
  if (f.empty(field)) return {};
  if (PyObject* form = f.compact(field)) {
    // Held: reading a code may run host code that replaces the slot.
    const py::object held = py::reinterpret_borrow<py::object>(form);
    TagMap out;
    out.reserve(static_cast<std::size_t>(compact_size(form)));
    for (Py_ssize_t i = 0; i < compact_size(form); ++i) {
      out.push_back(read_tag_map_entry(compact_key(form, i), compact_value(form, i)));
    }
    return out;
  }
  return read_tag_map(f.get(field, name), field_name);
}

std::vector<PartRecord> parts_field(const Fields& f, std::size_t field, Name& name) {
  if (f.empty(field)) return {};
  return read_segment_parts(f.get(field, name));
}

// A field of a dict of texts read into `pairs` (emptied for a lazy field
// standing for its empty value).
void pairs_field(const Fields& f, std::size_t field, Name& name, TextPairs& pairs);

// Reads a dict of str to str into `pairs`, whose elements' storage is used
// again (a record read into again keeps its strings' buffers).
void read_pairs_into(py::handle value, const char* field_name, TextPairs& pairs) {
  require_dict(value, field_name);
  std::size_t n = 0;
  walk_dict(value, [&](py::handle key, py::handle item) {
    if (n == pairs.size()) pairs.emplace_back();
    read_required_string_into(key, pairs[n].first);
    read_required_string_into(item, pairs[n].second);
    ++n;
  });
  pairs.resize(n);
}

void pairs_field(const Fields& f, std::size_t field, Name& name, TextPairs& pairs) {
  if (f.empty(field)) {
    pairs.clear();
    return;
  }
  if (PyObject* form = f.compact(field)) {
    read_compact_pairs_into(form, pairs);
    return;
  }
  f.leaf(field, name, [&](py::handle v) { read_pairs_into(v, "extensions", pairs); });
}

}  // namespace

TextPairs read_extensions_attribute(py::handle value, const char* field_name) {
  TextPairs pairs;
  read_pairs_into(value, field_name, pairs);
  return pairs;
}

StatusCode read_status_value(py::handle status) {
  // Statuses are a handful of enumeration members met again and again: the
  // first few texts met are remembered with their codes, by identity, and
  // held so that no other object can take their address.
  static std::array<std::pair<PyObject*, StatusCode>, 16> known{};
  for (const auto& [object, code] : known) {
    if (object == status.ptr()) return code;
    if (object == nullptr) break;
  }
  const std::string text = read_required_string(status);
  const auto code = parse_status_name(text);
  if (!code) raise(PyExc_ValueError, invalid_value_message("translation status", text));
  for (auto& [object, remembered] : known) {
    if (object != nullptr) continue;
    object = Py_NewRef(status.ptr());
    remembered = *code;
    break;
  }
  return *code;
}

// ---------------------------------------------------------------- records

namespace {

void read_meta_into(py::handle meta, MetaRecord& r) {
  const Fields f(meta, kMetaFields);
  f.leaf(0, usage_count_name, [&](py::handle v) { r.usage_count = read_optional_integer(v); });
  f.leaf(1, last_used_name, [&](py::handle v) { read_optional_string_into(v, r.last_used); });
  f.leaf(2, first_used_name, [&](py::handle v) { read_optional_string_into(v, r.first_used); });
  f.leaf(3, created_name, [&](py::handle v) { read_optional_string_into(v, r.created); });
  f.leaf(4, updated_name, [&](py::handle v) { read_optional_string_into(v, r.updated); });
  f.leaf(5, max_length_name, [&](py::handle v) { r.max_length = read_optional_integer(v); });
  f.leaf(6, min_length_name, [&](py::handle v) { r.min_length = read_optional_integer(v); });
  pairs_field(f, 7, extensions_name, r.extensions);
}

}  // namespace

MetaRecord read_meta_object(py::handle meta) {
  MetaRecord r;
  read_meta_into(meta, r);
  return r;
}

PluralRecord read_plural_object(py::handle plural) {
  const Fields f(plural, kPluralFields);
  PluralRecord r;
  py::object category = f.get(2, category_name);
  if (!category.is_none()) {
    const std::string text = read_required_string(category);
    r.category = parse_plural_category_name(text);
    if (!r.category) raise(PyExc_ValueError, invalid_value_message("plural category", text));
  }
  r.variant = read_required_string(f.get(0, variant_name));
  r.count = read_optional_integer(f.get(1, count_name));
  r.extensions = extensions(f, 3);
  return r;
}

std::pair<std::string, TagRecord> read_tag_map_entry(py::handle key, py::handle tie) {
  std::string k = read_required_string(key);
  const Fields f(tie, kTieFields);
  TagRecord r;
  r.id = read_required_string(f.get(0, id_name));
  const std::string type = read_required_string(f.get(1, type_name));
  const auto index = map_tag_type_name(type);
  if (!index) raise(PyExc_ValueError, invalid_value_message("tie type", type));
  r.type = *index;
  r.attributes = extensions(f, 2, attributes_name, "attributes");
  r.attribute_data = read_required_string(f.get(3, attribute_data_name));
  r.position = read_required_integer(f.get(4, position_name));
  r.order = read_required_integer(f.get(5, order_name));
  r.pair_id = optional_string(f, 6, pair_id_name);
  r.original_name = optional_string(f, 7, original_name_name);
  r.original_text = optional_string(f, 8, original_text_name);
  return {std::move(k), std::move(r)};
}

TagMap read_tag_map(py::handle tag_map, const char* field_name) {
  require_dict(tag_map, field_name);
  TagMap out;
  out.reserve(static_cast<std::size_t>(PyDict_Size(tag_map.ptr())));
  walk_dict(tag_map, [&](py::handle key, py::handle tie) {
    out.push_back(read_tag_map_entry(key, tie));
  });
  return out;
}

namespace {

// A segment part: a TextPart when it has `value`, else a CodePart when it has
// `ref`. The package's own part classes are answered from their slots; the
// presence tests of a part of another class run as usual.
PartRecord read_segment_part(py::handle part) {
  if (PyObject* value = Fields(part, kTextPartFields).slot(0)) {
    return TextPartRecord{read_required_string(value)};
  }
  if (PyObject* ref = Fields(part, kCodePartFields).slot(0)) {
    // Such a part has no `value` unless its class was given one since.
    if (_PyType_Lookup(Py_TYPE(part.ptr()), value_name.get()) == nullptr) {
      return CodePartRecord{read_required_string(ref)};
    }
  }
  if (has(part, value_name)) return TextPartRecord{read_required_string(get(part, value_name))};
  if (has(part, ref_name)) return CodePartRecord{read_required_string(get(part, ref_name))};
  raise(PyExc_ValueError, "segment part must be a TextPart or CodePart");
}

}  // namespace

std::vector<PartRecord> read_segment_parts(py::handle parts) {
  std::vector<PartRecord> out;
  if (PyList_CheckExact(parts.ptr())) {  // walked as its iterator would, without one
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
      py::object part = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), i));
      out.push_back(read_segment_part(part));
    }
    return out;
  }
  py::object iterator = iterate(parts);
  while (py::object part = next_of(iterator)) out.push_back(read_segment_part(part));
  return out;
}

TagsRecord read_tags_object(py::handle tags) {
  const Fields f(tags, kTagsFields);
  TagsRecord r;
  r.source_tag_map = tag_map_field(f, 0, source_tag_map_name, "source_tag_map");
  r.target_tag_map = tag_map_field(f, 1, target_tag_map_name, "target_tag_map");
  r.source_parts = parts_field(f, 2, source_parts_name);
  r.target_parts = parts_field(f, 3, target_parts_name);
  return r;
}

CommentRecord read_comment_object(py::handle comment) {
  const Fields f(comment, kCommentFields);
  CommentRecord r;
  r.context = read_required_string(f.get(0, context_name));
  r.timestamp = optional_string(f, 1, timestamp_name);
  if (auto origin = f.optional(2, origin_name)) {
    const Fields o_fields(*origin, kOriginFields);
    OriginRecord o;
    o.system = optional_string(o_fields, 0, system_name);
    o.project = optional_string(o_fields, 1, project_name);
    o.creator_id = optional_string(o_fields, 2, creator_id_name);
    o.extensions = extensions(o_fields, 3);
    r.origin = std::move(o);
  }
  r.context_key = optional_string(f, 3, context_key_name);
  r.extensions = extensions(f, 4);
  return r;
}

namespace {

// A comments field (its one comment when kept in compact form).
void comments_field(const Fields& f, std::size_t field, Name& name, std::vector<CommentRecord>& out) {
  if (f.empty(field)) {
    out.clear();
    return;
  }
  PyObject* form = f.compact(field);
  if (form == nullptr) {
    out = read_comments_list(f.get(field, name));
    return;
  }
  CommentRecord r;
  r.context = read_required_string(PyTuple_GET_ITEM(form, 0));
  r.timestamp = read_optional_string(PyTuple_GET_ITEM(form, 1));
  const Py_ssize_t n = PyTuple_GET_SIZE(form);
  PyObject* creator = PyTuple_GET_ITEM(form, 2);
  PyObject* project = n > 3 ? PyTuple_GET_ITEM(form, 3) : Py_None;
  PyObject* system = n > 4 ? PyTuple_GET_ITEM(form, 4) : Py_None;
  if (creator != Py_None || project != Py_None || system != Py_None) {
    OriginRecord& o = r.origin.emplace();
    o.creator_id = read_optional_string(creator);
    o.project = read_optional_string(project);
    o.system = read_optional_string(system);
  }
  if (n > 5) read_compact_pairs_into(PyTuple_GET_ITEM(form, 5), r.extensions);
  out.clear();
  out.push_back(std::move(r));
}

}  // namespace

std::vector<CommentRecord> read_comments_list(py::handle comments) {
  std::vector<CommentRecord> out;
  if (PyList_CheckExact(comments.ptr())) {
    // A plain list walked as its own iterator walks it (its length looked at
    // before each step, so host code that changes it meanwhile is seen the
    // same way); its length hint has no effects to keep.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments.ptr()); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(comments.ptr(), i));
      out.push_back(read_comment_object(item));
    }
    return out;
  }
  py::object iterator = iterate(comments);
  while (py::object item = next_of(iterator)) {
    CommentRecord record = read_comment_object(item);
    if (out.size() == out.capacity()) {
      // Size the list from the iterator's hint; a failing hint only costs
      // the estimate and is reported to the host's unraisable hook.
      const Py_ssize_t hint = PyObject_LengthHint(iterator.ptr(), 0);
      std::size_t extra = 0;
      if (hint < 0) {
        PyErr_WriteUnraisable(iterator.ptr());
      } else {
        extra = static_cast<std::size_t>(hint);
      }
      out.reserve(std::max(out.size() * 2, out.size() + 1 + std::min<std::size_t>(extra, 1u << 20)));
    }
    out.push_back(std::move(record));
  }
  return out;
}

ContextRecord read_adjacent_context_object(py::handle context) {
  const Fields f(context, kContextFields);
  ContextRecord r;
  r.unit_id = optional_string(f, 0, unit_id_name);
  r.source = optional_string(f, 1, source_name);
  r.target = optional_string(f, 2, target_name);
  r.extensions = extensions(f, 3);
  return r;
}

namespace {

void read_target_entry_into(py::handle locale, py::handle target,
                            std::pair<std::string, TargetRecord>& entry) {
  read_required_string_into(locale, entry.first);
  const Fields f(target, kTargetFields);
  TargetRecord& r = entry.second;
  f.leaf(0, text_name, [&](py::handle v) { read_optional_string_into(v, r.text); });
  f.leaf(1, status_name, [&](py::handle v) { r.status = read_status_value(v); });
  if (auto tags = f.optional(2, tags_name)) {
    const Fields t(*tags, kTargetTagsFields);
    TargetTagsRecord tt;
    tt.tag_map = tag_map_field(t, 0, tag_map_name, "tag_map");
    tt.parts = parts_field(t, 1, parts_name);
    r.tags = std::move(tt);
  } else {
    r.tags.reset();
  }
  if (auto plural = f.optional(3, plural_name)) {
    r.plural = read_plural_object(*plural);
  } else {
    r.plural.reset();
  }
  if (f.empty(4)) {
    r.meta = MetaRecord{};
  } else {
    read_meta_into(f.get(4, meta_name), r.meta);
  }
  comments_field(f, 5, comments_name, r.comments);
  pairs_field(f, 6, extensions_name, r.extensions);
}

}  // namespace

std::pair<std::string, TargetRecord> read_target_entry(py::handle locale, py::handle target) {
  std::pair<std::string, TargetRecord> entry;
  read_target_entry_into(locale, target, entry);
  return entry;
}

void read_unit_data_into(py::handle data, UnitRecord& r) {
  const Fields f(data, kDataFields);
  f.leaf(0, source_name, [&](py::handle v) { read_required_string_into(v, r.source); });
  f.leaf(1, target_name, [&](py::handle v) { read_optional_string_into(v, r.target); });
  if (f.empty(2)) {
    r.targets.clear();
  } else if (PyObject* form = f.compact(2)) {
    // Held: reading a target may run host code that replaces the slot.
    const py::object held = py::reinterpret_borrow<py::object>(form);
    const auto n = static_cast<std::size_t>(compact_size(form));
    r.targets.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      read_target_entry_into(compact_key(form, static_cast<Py_ssize_t>(i)),
                             compact_value(form, static_cast<Py_ssize_t>(i)), r.targets[i]);
    }
  } else {
    py::object targets = f.get(2, targets_name);
    require_dict(targets, "targets");
    std::size_t n = 0;
    walk_dict(targets, [&](py::handle locale, py::handle target) {
      if (n == r.targets.size()) r.targets.emplace_back();
      read_target_entry_into(locale, target, r.targets[n]);
      ++n;
    });
    r.targets.resize(n);
  }
  if (auto plural = f.optional(3, plural_name)) {
    r.plural = read_plural_object(*plural);
  } else {
    r.plural.reset();
  }
  if (auto tags = f.optional(4, tags_name)) {
    r.tags = read_tags_object(*tags);
  } else {
    r.tags.reset();
  }
  if (f.empty(5)) {
    r.meta = MetaRecord{};
  } else {
    read_meta_into(f.get(5, meta_name), r.meta);
  }
  f.leaf(6, status_name, [&](py::handle v) { r.status = read_status_value(v); });
  comments_field(f, 7, comments_name, r.comments);
  if (auto previous = f.optional(8, previous_context_name)) {
    r.previous_context = read_adjacent_context_object(*previous);
  } else {
    r.previous_context.reset();
  }
  if (auto next = f.optional(9, next_context_name)) {
    r.next_context = read_adjacent_context_object(*next);
  } else {
    r.next_context.reset();
  }
  pairs_field(f, 10, extensions_name, r.extensions);
}

UnitRecord read_unit_data_object(py::handle data) {
  UnitRecord r;
  read_unit_data_into(data, r);
  return r;
}

}  // namespace tesra::bindings
