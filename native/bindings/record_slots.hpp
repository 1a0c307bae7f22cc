// Direct slot access to the package's own record classes.
//
// A record class (src/tesra/core/records.py) is a final class with one slot
// per field, checked on construction and on every assignment, and it
// publishes its layout as `__tesra_layout__`: (name, kind, type, optional)
// per field, in field order. When a class is such a record class, with
// exactly the fields a builder passes, the bridge can
//   - build: allocate the instance and store values straight into its slots,
//     skipping the constructor, provided every value already passes the
//     field's check (the builders know the exact type of what they make);
//   - read: take a field straight from its slot, which is what the host's
//     attribute read gives for such a class (a member descriptor in the
//     class's own dict, or the published property of a lazy field over
//     one, generic attribute lookup, `object` as only base).
// Anything else (a replaced class, a look-alike, a class changed after it
// was made) is called, or read by attribute, as usual.
//
// A field whose default is a fresh empty mapping, list or record is lazy in
// such a class (`__tesra_lazy__`: per lazy field its name, the slot's own
// member and the property that stands in the class in the member's place):
// its slot may hold None (or nothing), which stands for that empty value,
// made and stored by the property on the first attribute read. A builder
// may leave a lazy field out for an empty value; a reader must take an
// absent lazy field (peek() gives nullptr) for the empty value and never
// read it by attribute, which would store a new object in a record it only
// reads.
//
// What a class publishes is checked once per class and version: the check is
// cached against the class object and its version tag, which the host
// renews whenever the class is changed. Everything here needs the
// interpreter lock.
//
//   static const FieldSpec kMetaFields[] = {{"usage_count", &PyLong_Type, true}, ...};
//   std::optional<SlotLayout> meta = record_slot_layout(meta_class, kMetaFields);
//   if (meta) object = meta->make(values);   // steals the values
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tesra::bindings {

inline constexpr std::size_t kMaxRecordFields = 11;

// One field as a builder fills it: its name, the exact type of every value
// the builder stores there (nullptr: the builder never checks it itself and
// only a field checked as "any" accepts it) and whether it may store None.
struct FieldSpec {
  const char* name;
  PyObject* type;
  bool none_allowed;
};

// Slot offsets of a verified record class, in the builder's field order.
struct SlotLayout {
  PyTypeObject* type = nullptr;  // borrowed: the caller holds the class
  std::size_t count = 0;
  std::array<Py_ssize_t, kMaxRecordFields> offsets{};
  std::uint32_t lazy_fields = 0;  // bit i: field i is lazy
  std::uint32_t compact_fields = 0;  // bit i: field i takes a compact form
  std::uint32_t comment_fields = 0;  // bit i: that form is a comment's (else a mapping's)
  // The published property of each compact field (borrowed from the class).
  std::array<PyObject*, kMaxRecordFields> properties{};

  // Whether the field's slot may be empty, standing for its empty value.
  bool lazy(std::size_t field) const { return (lazy_fields >> field) & 1u; }

  // Whether the field may be kept in a compact form, always a tuple: for a
  // mapping, its keys (a tuple) followed by their values; for a list of
  // comments, its one comment as (context, timestamp, creator id[,
  // project[, system[, extensions]]]), with an origin only when one of
  // creator id, project and system is not None, its extensions (when it
  // has any) as a mapping's compact form.
  bool compact(std::size_t field) const { return (compact_fields >> field) & 1u; }
  bool comment_form(std::size_t field) const { return (comment_fields >> field) & 1u; }

  // The field's compact form (borrowed) when its slot holds one, else nullptr.
  PyObject* compact_form(PyObject* object, std::size_t field) const {
    if (!compact(field)) return nullptr;
    PyObject* value = raw(object, field);
    return value != nullptr && PyTuple_CheckExact(value) ? value : nullptr;
  }

  // Whether the field is a lazy one left empty: its value is the empty one.
  bool lazy_empty(PyObject* object, std::size_t field) const {
    return lazy(field) && peek(object, field) == nullptr;
  }

  // A new instance holding `values` (count of them, new references, stolen
  // also on failure; nullptr for a lazy field: its empty value). nullptr
  // with the host error set when allocation fails.
  PyObject* make(PyObject* const* values) const;

  // The field's value (borrowed), or nullptr when the slot is empty or is a
  // lazy one standing for its empty value (None there: never a value of a
  // lazy field, whose type admits no None). A mapping in compact form is
  // first made the dict it stands for, as the host's first read of it
  // does; throws pybind11::error_already_set when that fails.
  PyObject* peek(PyObject* object, std::size_t field) const {
    PyObject* value = raw(object, field);
    if (value != nullptr && compact(field) && PyTuple_CheckExact(value)) return expand(object, field);
    return value;
  }

  // peek() that leaves a compact form as it is.
  PyObject* raw(PyObject* object, std::size_t field) const {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offsets[field]);
    return value == Py_None && lazy(field) ? nullptr : value;
  }

 private:
  PyObject* expand(PyObject* object, std::size_t field) const;
};

// An exact int's value where it fits a long long; false for anything else
// (a subclass of int, a bool, one out of range), with no host error left set.
inline bool exact_long_long(PyObject* value, long long& out) {
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = n;
  return true;
}

// The pairs of a compact mapping (see SlotLayout::compact): its size, and
// its i-th key and value (borrowed). The form is only made by the builders
// and read here, so it is well formed: a tuple of n distinct str keys
// first, then n values.
inline Py_ssize_t compact_size(PyObject* form) { return PyTuple_GET_SIZE(PyTuple_GET_ITEM(form, 0)); }
inline PyObject* compact_key(PyObject* form, Py_ssize_t i) { return PyTuple_GET_ITEM(PyTuple_GET_ITEM(form, 0), i); }
inline PyObject* compact_value(PyObject* form, Py_ssize_t i) { return PyTuple_GET_ITEM(form, i + 1); }

// Calls visit(key, value) (borrowed) for each entry of a mapping field's
// value as its slot holds it, a dict or its compact form (only a mapping
// field holds a tuple); false for anything else, or as soon as visit gives
// false. Runs no host code itself.
template <class Visit>
bool each_entry(PyObject* mapping, Visit&& visit) {
  if (PyDict_CheckExact(mapping)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
      if (!visit(key, value)) return false;
    }
    return true;
  }
  if (!PyTuple_CheckExact(mapping)) return false;
  for (Py_ssize_t i = 0; i < compact_size(mapping); ++i) {
    if (!visit(compact_key(mapping, i), compact_value(mapping, i))) return false;
  }
  return true;
}

// The entries of a dict or compact form.
inline Py_ssize_t entry_count(PyObject* mapping) {
  return PyDict_CheckExact(mapping) ? PyDict_GET_SIZE(mapping) : compact_size(mapping);
}

// The layout of `cls` for building with `fields`, or nullopt when `cls` is
// not a record class whose fields, in order, are `fields` and whose checks
// every value described by `fields` passes. Never raises.
std::optional<SlotLayout> record_slot_layout(PyObject* cls, std::span<const FieldSpec> fields);

// Whether instances of `type` can be read field by field from their slots,
// for the fields named in `fields` (their types are ignored); fills
// `layout` when they can. `fields` must be a static table: the answer is
// remembered per class and table. Never raises.
bool record_read_layout(PyTypeObject* type, std::span<const FieldSpec> fields, SlotLayout& layout);

}  // namespace tesra::bindings
