#include "record_slots.hpp"

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstdint>
#include <vector>

#include "interned.hpp"

namespace tesra::bindings {

namespace {

enum class Kind { Any, Instance, Exact, Other };

struct PublishedField {
  PyObject* name;  // borrowed from the class's layout tuple
  Kind kind;
  PyObject* type;  // borrowed; nullptr for Any
  bool optional;
  Py_ssize_t offset;
  bool lazy = false;
  PyObject* compact = nullptr;  // the lazy property, for a field taking a compact form
  bool comment_form = false;     // the form is a comment's, else a mapping's
};

// What one class publishes, checked against the class itself. Valid while
// the class keeps the version tag it had when this was made: the tag is
// renewed whenever the class changes, and tags are never reused, so a class
// made later at the same address cannot match either. The borrowed objects
// live in the class's own dict, which only such a change can replace.
struct Entry {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool usable = false;
  std::vector<PublishedField> fields;
};

InternedName record_marker_name{"__tesra_record__"};
InternedName layout_name{"__tesra_layout__"};
InternedName lazy_name{"__tesra_lazy__"};
InternedName compact_name{"__tesra_compact__"};

enum class Form { None, Mapping, Comment };

// The compact form `compact` (`__tesra_compact__`, a tuple of (field name,
// form name) pairs) names for the field `name`. Never raises.
Form compact_form_of(PyObject* compact, PyObject* name) {
  if (compact == nullptr || !PyTuple_CheckExact(compact)) return Form::None;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(compact); ++i) {
    PyObject* entry = PyTuple_GET_ITEM(compact, i);
    if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return Form::None;
    PyObject* field = PyTuple_GET_ITEM(entry, 0);
    PyObject* form = PyTuple_GET_ITEM(entry, 1);
    if (!PyUnicode_CheckExact(field) || !PyUnicode_CheckExact(form)) return Form::None;
    const int same = PyUnicode_Compare(field, name);
    if (same == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Form::None;
    }
    if (same != 0) continue;
    if (PyUnicode_CompareWithASCIIString(form, "mapping") == 0) return Form::Mapping;
    if (PyUnicode_CompareWithASCIIString(form, "comment") == 0) return Form::Comment;
    return Form::None;
  }
  return Form::None;
}

// The lazy field `name` of a class publishing `lazy` (`__tesra_lazy__`):
// its slot's own member descriptor, when the class's attribute of that name
// is the very property published beside it; else nullptr. Never raises.
PyObject* lazy_member(PyObject* lazy, PyObject* name, PyObject* attribute) {
  if (lazy == nullptr || !PyTuple_CheckExact(lazy)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lazy); ++i) {
    PyObject* entry = PyTuple_GET_ITEM(lazy, i);
    if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3) return nullptr;
    PyObject* entry_name = PyTuple_GET_ITEM(entry, 0);
    if (!PyUnicode_CheckExact(entry_name)) return nullptr;
    const int same = PyUnicode_Compare(entry_name, name);
    if (same == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return nullptr;
    }
    if (same != 0) continue;
    if (PyTuple_GET_ITEM(entry, 2) != attribute || !Py_IS_TYPE(attribute, &PyProperty_Type)) return nullptr;
    return PyTuple_GET_ITEM(entry, 1);
  }
  return nullptr;
}

Kind kind_of(PyObject* text) {
  if (!PyUnicode_Check(text)) return Kind::Other;
  if (PyUnicode_CompareWithASCIIString(text, "any") == 0) return Kind::Any;
  if (PyUnicode_CompareWithASCIIString(text, "instance") == 0) return Kind::Instance;
  if (PyUnicode_CompareWithASCIIString(text, "exact") == 0) return Kind::Exact;
  return Kind::Other;
}

// Fills `entry` from the class; leaves it unusable when any part of the
// published layout or of the class's shape is not what a record class has.
void inspect(PyTypeObject* type, Entry& entry) {
  entry.usable = false;
  entry.fields.clear();
  if (Py_TYPE(reinterpret_cast<PyObject*>(type)) != &PyType_Type) return;
  if (type->tp_base != &PyBaseObject_Type || type->tp_itemsize != 0 || type->tp_dictoffset != 0 ||
      type->tp_weaklistoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_alloc != PyType_GenericAlloc || type->tp_dict == nullptr) {
    return;
  }
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 2 ||
      PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
    return;
  }
  PyObject* dict = type->tp_dict;
  PyObject* marker = PyDict_GetItemWithError(dict, record_marker_name.get());
  PyObject* layout = marker == Py_True ? PyDict_GetItemWithError(dict, layout_name.get()) : nullptr;
  if (layout == nullptr || !PyTuple_CheckExact(layout)) {
    PyErr_Clear();
    return;
  }
  PyObject* lazy = PyDict_GetItemWithError(dict, lazy_name.get());
  if (lazy == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  PyObject* compact = PyDict_GetItemWithError(dict, compact_name.get());
  if (compact == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(layout);
  if (n == 0 || n > static_cast<Py_ssize_t>(kMaxRecordFields) ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyObject) + n * sizeof(PyObject*))) {
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(layout, i);
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 4) return;
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* field_type = PyTuple_GET_ITEM(item, 2);
    PyObject* optional = PyTuple_GET_ITEM(item, 3);
    const Kind kind = kind_of(PyTuple_GET_ITEM(item, 1));
    if (!PyUnicode_CheckExact(name) || kind == Kind::Other || !PyBool_Check(optional)) return;
    if (kind != Kind::Any && !PyType_Check(field_type)) return;
    // The attribute the host reads for this name: the class's own member
    // descriptor, a writable object slot of this very class, or for a lazy
    // field the published property over such a member.
    PyObject* descriptor = PyDict_GetItemWithError(dict, name);
    bool is_lazy = false;
    PyObject* property = nullptr;
    if (descriptor != nullptr && !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
      property = descriptor;
      descriptor = lazy_member(lazy, name, descriptor);
      is_lazy = true;
    }
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
      PyErr_Clear();
      return;
    }
    auto* member = reinterpret_cast<PyMemberDescrObject*>(descriptor);
    if (member->d_common.d_type != type || member->d_member->type != T_OBJECT_EX ||
        (member->d_member->flags & READONLY) != 0 ||
        member->d_member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
        member->d_member->offset > type->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*))) {
      return;
    }
    // A mapping's form only in a dict field, a comment's only in a list one.
    const Form form = is_lazy ? compact_form_of(compact, name) : Form::None;
    const bool takes_compact =
        (form == Form::Mapping && field_type == reinterpret_cast<PyObject*>(&PyDict_Type)) ||
        (form == Form::Comment && field_type == reinterpret_cast<PyObject*>(&PyList_Type));
    entry.fields.push_back(PublishedField{name, kind, kind == Kind::Any ? nullptr : field_type,
                                          optional == Py_True, member->d_member->offset, is_lazy,
                                          takes_compact ? property : nullptr,
                                          takes_compact && form == Form::Comment});
  }
  entry.usable = true;
}

std::vector<Entry>& entries() {
  static std::vector<Entry>* table = new std::vector<Entry>();  // never destroyed: no host calls at exit
  return *table;
}

constexpr std::size_t kMaxEntries = 64;
std::size_t next_victim = 0;

// The checked layout of `type`, from the cache when its version still holds.
const Entry* entry_for(PyTypeObject* type, Entry& scratch) {
  // Gives the class a version tag if it has none yet (a lookup through the
  // host's type cache assigns one).
  (void)_PyType_Lookup(type, layout_name.get());
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
  auto& table = entries();
  if (tagged) {
    for (Entry& e : table) {
      if (e.type == type && e.tag == type->tp_version_tag) return &e;
    }
  }
  Entry* target = &scratch;
  if (tagged) {
    if (table.size() < kMaxEntries) {
      table.emplace_back();
      target = &table.back();
    } else {
      target = &table[next_victim];
      next_victim = (next_victim + 1) % kMaxEntries;
    }
  }
  target->type = type;
  target->tag = tagged ? type->tp_version_tag : 0;
  inspect(type, *target);
  return target;
}

bool names_match(const Entry& e, std::span<const FieldSpec> fields) {
  if (!e.usable || e.fields.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(e.fields[i].name, fields[i].name) != 0) return false;
  }
  return true;
}

bool read_layout_uncached(PyTypeObject* type, std::span<const FieldSpec> fields, SlotLayout& layout);

SlotLayout layout_of(const Entry& e) {
  SlotLayout layout;
  layout.type = e.type;
  layout.count = e.fields.size();
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    layout.offsets[i] = e.fields[i].offset;
    if (e.fields[i].lazy) layout.lazy_fields |= 1u << i;
    if (e.fields[i].compact != nullptr) {
      layout.compact_fields |= 1u << i;
      if (e.fields[i].comment_form) layout.comment_fields |= 1u << i;
      layout.properties[i] = e.fields[i].compact;
    }
  }
  return layout;
}

}  // namespace

PyObject* SlotLayout::expand(PyObject* object, std::size_t field) const {
  // The published property turns the compact form into its dict and
  // stores it, exactly as the host's attribute read does.
  PyObject* property = properties[field];
  PyObject* value = Py_TYPE(property)->tp_descr_get(property, object, reinterpret_cast<PyObject*>(type));
  if (value == nullptr) throw pybind11::error_already_set();
  Py_DECREF(value);  // the slot holds it now
  return raw(object, field);
}

PyObject* SlotLayout::make(PyObject* const* values) const {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) {
    for (std::size_t i = 0; i < count; ++i) Py_XDECREF(values[i]);
    return nullptr;
  }
  char* base = reinterpret_cast<char*>(object);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* value = values[i] == nullptr && lazy(i) ? Py_NewRef(Py_None) : values[i];
    *reinterpret_cast<PyObject**>(base + offsets[i]) = value;
  }
  return object;
}

std::optional<SlotLayout> record_slot_layout(PyObject* cls, std::span<const FieldSpec> fields) {
  if (!PyType_Check(cls)) return std::nullopt;
  Entry scratch;
  const Entry* e = entry_for(reinterpret_cast<PyTypeObject*>(cls), scratch);
  if (!names_match(*e, fields)) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const PublishedField& f = e->fields[i];
    if (f.kind == Kind::Any) continue;
    // Every value the builder stores must pass the field's own check:
    // exactly the checked type (which also passes an isinstance check), or
    // None where the field admits it.
    if (fields[i].type == nullptr || fields[i].type != f.type) return std::nullopt;
    if (fields[i].none_allowed && !f.optional) return std::nullopt;
  }
  return layout_of(*e);
}

namespace {

// The answers of record_read_layout, by class and table: a read asks for
// every object it meets, so the common answer costs a few compares.
struct ReadAnswer {
  PyTypeObject* type = nullptr;
  const FieldSpec* table = nullptr;
  unsigned int tag = 0;
  bool ok = false;
  SlotLayout layout;
};
std::array<ReadAnswer, 64> read_answers;

bool current_tag(PyTypeObject* type, unsigned int tag) {
  return tag != 0 && type->tp_version_tag == tag && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

}  // namespace

bool record_read_layout(PyTypeObject* type, std::span<const FieldSpec> fields, SlotLayout& layout) {
  const auto key = reinterpret_cast<std::uintptr_t>(type) ^ reinterpret_cast<std::uintptr_t>(fields.data());
  ReadAnswer& answer = read_answers[(key >> 4) % read_answers.size()];
  if (answer.type == type && answer.table == fields.data() && current_tag(type, answer.tag)) {
    if (answer.ok) layout = answer.layout;
    return answer.ok;
  }
  const bool ok = read_layout_uncached(type, fields, layout);
  if (current_tag(type, type->tp_version_tag)) {
    answer = ReadAnswer{type, fields.data(), type->tp_version_tag, ok, ok ? layout : SlotLayout{}};
  }
  return ok;
}

namespace {

bool read_layout_uncached(PyTypeObject* type, std::span<const FieldSpec> fields, SlotLayout& layout) {
  Entry scratch;
  const Entry* e = entry_for(type, scratch);
  if (!names_match(*e, fields)) return false;
  layout = layout_of(*e);
  return true;
}

}  // namespace

}  // namespace tesra::bindings
