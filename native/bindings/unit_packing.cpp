// Packing a unit a stream read ahead into bytes, and reading it back.
//
// A regeneration that reads a stream in another order than its own holds
// the units it read ahead and, once its window fills, keeps them packed
// (src/tesra/exporters/regen/unit_store.py). This packs the common shape of
// a reader's unit straight from its slots and builds it back into them:
//
//   _pack_unit(unit) -> bytes | None
//   _unpack_unit(data) -> Data
//
// _pack_unit takes a Data of the package's own record classes whose slots
// hold only: text (exact str, no lone surrogate) or None where a field is
// text; its status a TranslationStatus member; its translations None, an
// empty dict, a dict of exact str locales to TargetData, or their compact
// form; its extensions None, a dict of str to str, or its compact form; its
// plural form None or a Plural of plain values; its tags, meta, comments and
// contexts None (comments also an empty list). Each TargetData: text, a
// status, extensions as a unit's, everything else None. Anything else gives
// None and the caller packs the unit its own way. Nothing is read by
// attribute: a lazy field left empty stays empty, a compact form stays as
// it is, and reading the unit runs no host code.
//
// _unpack_unit gives the slots back as the host's own plain round trip of
// the store does: translations in their compact form (a mapping of them
// too), every other value as it was (a dict as a dict, a compact form as a
// compact form, an empty lazy slot empty). Bytes that are not such a unit
// (truncated, another mark, a tag or code no field takes, text that is not
// UTF-8, bytes left over) raise ValueError; it never reads past their end.
//
// The bytes: a mark byte (kMark, which neither a pickle nor a marshalled
// list starts with), then the unit's slots in field order, each as a tag
// byte and its payload; lengths and counts as LEB128 varints, ints as
// zigzag varints, text as UTF-8.
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>

#include "bridge.hpp"
#include "fastcall.hpp"
#include "interned.hpp"
#include "registration.hpp"
#include "tesra/codecs.hpp"

namespace tesra::bindings {

namespace {

constexpr unsigned char kMark = 0x01;

// Slot tags.
enum Tag : unsigned char {
  kNone = 0,
  kText = 1,         // varint length, UTF-8
  kDict = 2,         // varint n, n (key, value) texts
  kCompact = 3,      // varint n, n keys, n values (texts)
  kEmptyList = 4,
  kStatus = 5,       // one byte, the status code
  kTargets = 6,      // varint n, n locale texts, n translations (their slots)
  kPlural = 7,       // the plural form's slots
  kInt = 8,          // zigzag varint
  kCategory = 9,     // one byte, the category code
};

// Field positions, in the order the builders fill them (fast_build_layouts).
namespace data_field {
constexpr std::size_t source = 0, target = 1, targets = 2, plural = 3, tags = 4, meta = 5, status = 6,
                      comments = 7, previous_context = 8, next_context = 9, extensions = 10, count = 11;
}
namespace target_field {
constexpr std::size_t text = 0, status = 1, tags = 2, plural = 3, meta = 4, comments = 5, extensions = 6,
                      count = 7;
}
namespace plural_field {
constexpr std::size_t variant = 0, count_ = 1, category = 2, extensions = 3, count = 4;
}

// ---------------------------------------------------------------- classes

// The record classes and enumeration members a unit is packed from and
// built of, with the version tag each class had when its layout was
// checked. A class changed since, or another class in the document model's
// module, makes a new kit; a kit is never freed (a unit being built may
// still hold its borrowed pointers), and a new one is made only when a
// class changes, which a run does not do.
struct Kit {
  bool usable = false;
  PyObject* module_dict = nullptr;  // strong
  // The module's Data, TargetData and Plural when the kit was made (strong),
  // with their version tags then (0: not a class, or no tag).
  std::array<PyObject*, 3> classes{};
  std::array<unsigned int, 3> tags{};
  PyTypeObject* data = nullptr;  // the same classes, borrowed from `classes`
  PyTypeObject* target = nullptr;
  PyTypeObject* plural = nullptr;
  SlotLayout data_layout, target_layout, plural_layout;
  std::array<PyObject*, kStatusCount> statuses{};  // strong, by code
  std::array<PyObject*, kPluralCategoryCount> categories{};
};

InternedName data_name{"Data"};
InternedName target_data_name{"TargetData"};
InternedName plural_name{"Plural"};

Kit* current_kit = nullptr;

unsigned int tag_of(PyObject* cls) {
  if (cls == nullptr || !PyType_Check(cls)) return 0;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// A kit made afresh from the document model; not usable (and so never
// packing) when its classes are not the package's own record classes.
Kit* make_kit() {
  py::object module = py::module_::import("tesra.data.structure");
  ClassSet c = load_document_model_classes();
  auto* kit = new Kit();
  kit->module_dict = Py_NewRef(PyModule_GetDict(module.ptr()));
  kit->classes = {Py_NewRef(c.Data.ptr()), Py_NewRef(c.TargetData.ptr()), Py_NewRef(c.Plural.ptr())};
  for (std::size_t i = 0; i < kit->classes.size(); ++i) kit->tags[i] = tag_of(kit->classes[i]);
  if (!c.fast.Data || !c.fast.TargetData || !c.fast.Plural || c.fast.Data->count != data_field::count ||
      c.fast.TargetData->count != target_field::count || c.fast.Plural->count != plural_field::count) {
    return kit;
  }
  for (std::size_t code = 0; code < kPluralCategoryCount; ++code) {
    const auto& name = kPluralCategoryNames[code];
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    PyObject* member = text == nullptr ? nullptr : PyObject_CallOneArg(c.PluralCategory.ptr(), text);
    Py_XDECREF(text);
    if (member == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(member)) != c.PluralCategory.ptr()) {
      Py_XDECREF(member);
      PyErr_Clear();
      return kit;  // the members made so far stay with the kit, which lives on
    }
    kit->categories[code] = member;
  }
  for (std::size_t code = 0; code < kStatusCount; ++code) {
    kit->statuses[code] = Py_NewRef(c.status_member(static_cast<StatusCode>(code)).ptr());
  }
  kit->data = reinterpret_cast<PyTypeObject*>(kit->classes[0]);
  kit->target = reinterpret_cast<PyTypeObject*>(kit->classes[1]);
  kit->plural = reinterpret_cast<PyTypeObject*>(kit->classes[2]);
  kit->data_layout = *c.fast.Data;
  kit->target_layout = *c.fast.TargetData;
  kit->plural_layout = *c.fast.Plural;
  kit->usable = kit->tags[0] != 0 && kit->tags[1] != 0 && kit->tags[2] != 0;
  return kit;
}

// Whether the module still holds the kit's classes, each as it was.
bool kit_holds(const Kit& kit) {
  static InternedName* const names[] = {&data_name, &target_data_name, &plural_name};
  for (std::size_t i = 0; i < kit.classes.size(); ++i) {
    PyObject* cls = PyDict_GetItemWithError(kit.module_dict, names[i]->get());
    if (cls != kit.classes[i] || tag_of(cls) != kit.tags[i]) return false;
  }
  return true;
}

// The current kit; throws on an import or attribute error of the model.
const Kit& kit() {
  if (current_kit == nullptr || !kit_holds(*current_kit)) {
    PyErr_Clear();
    current_kit = make_kit();
  }
  return *current_kit;
}

// ---------------------------------------------------------------- packing

PyObject* slot(PyObject* object, const SlotLayout& layout, std::size_t field) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + layout.offsets[field]);
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// An exact str as UTF-8; false for a subclass, or a lone surrogate (which
// UTF-8 cannot hold).
bool put_text(std::string& out, PyObject* text) {
  if (!PyUnicode_CheckExact(text)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    put_varint(out, static_cast<std::uint64_t>(n));
    out.append(static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(n));
    return true;
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::size_t bytes = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xd800 && c <= 0xdfff) return false;
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  put_varint(out, bytes);
  std::size_t at = out.size();
  out.resize(at + bytes);
  char* p = out.data() + at;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xc0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xe0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *p++ = static_cast<char>(0xf0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return true;
}

bool put_optional_text(std::string& out, PyObject* value) {
  if (value == Py_None) {
    out.push_back(static_cast<char>(kNone));
    return true;
  }
  out.push_back(static_cast<char>(kText));
  return put_text(out, value);
}

// A mapping field of texts as its slot holds it: None, a dict of str to
// str, or (where the field takes one) its compact form.
bool put_text_mapping(std::string& out, PyObject* value, bool takes_compact) {
  if (value == Py_None) {
    out.push_back(static_cast<char>(kNone));
    return true;
  }
  if (PyDict_CheckExact(value)) {
    out.push_back(static_cast<char>(kDict));
    put_varint(out, static_cast<std::uint64_t>(PyDict_GET_SIZE(value)));
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!put_text(out, key) || !put_text(out, item)) return false;
    }
    return true;
  }
  if (!takes_compact || !PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) < 1) return false;
  PyObject* keys = PyTuple_GET_ITEM(value, 0);
  if (!PyTuple_CheckExact(keys) || PyTuple_GET_SIZE(keys) != PyTuple_GET_SIZE(value) - 1) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(keys);
  out.push_back(static_cast<char>(kCompact));
  put_varint(out, static_cast<std::uint64_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!put_text(out, PyTuple_GET_ITEM(keys, i))) return false;
  }
  for (Py_ssize_t i = 1; i <= n; ++i) {
    if (!put_text(out, PyTuple_GET_ITEM(value, i))) return false;
  }
  return true;
}

template <std::size_t N>
bool put_code(std::string& out, Tag tag, PyObject* value, const std::array<PyObject*, N>& members) {
  for (std::size_t code = 0; code < N; ++code) {
    if (members[code] == value) {
      out.push_back(static_cast<char>(tag));
      out.push_back(static_cast<char>(code));
      return true;
    }
  }
  return false;
}

bool put_none(std::string& out, PyObject* value) {
  out.push_back(static_cast<char>(kNone));
  return value == Py_None;
}

bool put_plural(std::string& out, const Kit& k, PyObject* plural) {
  if (plural == Py_None) return put_none(out, plural);
  if (Py_TYPE(plural) != k.plural) return false;
  const SlotLayout& l = k.plural_layout;
  PyObject* values[plural_field::count];
  for (std::size_t i = 0; i < plural_field::count; ++i) {
    values[i] = slot(plural, l, i);
    if (values[i] == nullptr) return false;  // a slot holding nothing: left to the host
  }
  out.push_back(static_cast<char>(kPlural));
  if (!put_optional_text(out, values[plural_field::variant])) return false;
  PyObject* count = values[plural_field::count_];
  if (count == Py_None) {
    out.push_back(static_cast<char>(kNone));
  } else {
    long long n = 0;
    if (!exact_long_long(count, n)) return false;
    out.push_back(static_cast<char>(kInt));
    put_varint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
  }
  PyObject* category = values[plural_field::category];
  if (category == Py_None) {
    out.push_back(static_cast<char>(kNone));
  } else if (!put_code(out, kCategory, category, k.categories)) {
    return false;
  }
  return put_text_mapping(out, values[plural_field::extensions], l.compact(plural_field::extensions));
}

bool put_target(std::string& out, const Kit& k, PyObject* target) {
  if (Py_TYPE(target) != k.target) return false;
  const SlotLayout& l = k.target_layout;
  PyObject* values[target_field::count];
  for (std::size_t i = 0; i < target_field::count; ++i) {
    values[i] = slot(target, l, i);
    if (values[i] == nullptr) return false;
  }
  return put_optional_text(out, values[target_field::text]) &&
         put_code(out, kStatus, values[target_field::status], k.statuses) &&
         values[target_field::tags] == Py_None && values[target_field::plural] == Py_None &&
         values[target_field::meta] == Py_None && values[target_field::comments] == Py_None &&
         put_text_mapping(out, values[target_field::extensions], l.compact(target_field::extensions));
}

bool put_targets(std::string& out, const Kit& k, PyObject* targets, bool takes_compact) {
  if (targets == Py_None) return put_none(out, targets);
  if (PyDict_CheckExact(targets)) {
    const Py_ssize_t n = PyDict_GET_SIZE(targets);
    if (n == 0) {
      out.push_back(static_cast<char>(kDict));
      put_varint(out, 0);
      return true;
    }
    // A mapping a look made of them: kept in their compact form, which reads
    // back as the same mapping.
    if (!takes_compact) return false;
    out.push_back(static_cast<char>(kTargets));
    put_varint(out, static_cast<std::uint64_t>(n));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(targets, &pos, &key, &value)) {
      if (!put_text(out, key)) return false;
    }
    pos = 0;
    while (PyDict_Next(targets, &pos, &key, &value)) {
      if (!put_target(out, k, value)) return false;
    }
    return true;
  }
  if (!takes_compact || !PyTuple_CheckExact(targets) || PyTuple_GET_SIZE(targets) < 1) return false;
  PyObject* keys = PyTuple_GET_ITEM(targets, 0);
  if (!PyTuple_CheckExact(keys) || PyTuple_GET_SIZE(keys) != PyTuple_GET_SIZE(targets) - 1) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(keys);
  out.push_back(static_cast<char>(kTargets));
  put_varint(out, static_cast<std::uint64_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!put_text(out, PyTuple_GET_ITEM(keys, i))) return false;
  }
  for (Py_ssize_t i = 1; i <= n; ++i) {
    if (!put_target(out, k, PyTuple_GET_ITEM(targets, i))) return false;
  }
  return true;
}

bool put_unit(std::string& out, const Kit& k, PyObject* unit) {
  const SlotLayout& l = k.data_layout;
  PyObject* values[data_field::count];
  for (std::size_t i = 0; i < data_field::count; ++i) {
    values[i] = slot(unit, l, i);
    if (values[i] == nullptr) return false;
  }
  out.push_back(static_cast<char>(kMark));
  if (!put_optional_text(out, values[data_field::source]) || !put_optional_text(out, values[data_field::target]) ||
      !put_targets(out, k, values[data_field::targets], l.compact(data_field::targets)) ||
      !put_plural(out, k, values[data_field::plural]) || !put_none(out, values[data_field::tags]) ||
      !put_none(out, values[data_field::meta]) ||
      !put_code(out, kStatus, values[data_field::status], k.statuses)) {
    return false;
  }
  PyObject* comments = values[data_field::comments];
  if (PyList_CheckExact(comments) && PyList_GET_SIZE(comments) == 0) {
    out.push_back(static_cast<char>(kEmptyList));
  } else if (!put_none(out, comments)) {
    return false;
  }
  return put_none(out, values[data_field::previous_context]) && put_none(out, values[data_field::next_context]) &&
         put_text_mapping(out, values[data_field::extensions], l.compact(data_field::extensions));
}

PyObject* pack_unit(PyObject* unit) {
  const Kit* found = nullptr;
  try {
    found = &kit();
  } catch (py::error_already_set&) {
    PyErr_Clear();  // a model that cannot be loaded: the caller packs its own way
    Py_RETURN_NONE;
  }
  const Kit& k = *found;
  if (!k.usable || Py_TYPE(unit) != k.data) Py_RETURN_NONE;
  thread_local std::string out;
  out.clear();
  if (!put_unit(out, k, unit)) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// ---------------------------------------------------------------- unpacking

[[noreturn]] void malformed() {
  PyErr_SetString(PyExc_ValueError, "not a packed unit, or a truncated one");
  throw py::error_already_set();
}

// Owns a new reference until released.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* object) : p(object) {
    if (p == nullptr) throw py::error_already_set();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() {
    PyObject* out = p;
    p = nullptr;
    return out;
  }
};

class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}

  bool done() const { return p_ == end_; }

  unsigned char byte() {
    if (p_ == end_) malformed();
    return *p_++;
  }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const unsigned char b = byte();
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
    malformed();
  }

  // A count of items each taking at least one byte more.
  Py_ssize_t count() {
    const std::uint64_t n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) malformed();
    return static_cast<Py_ssize_t>(n);
  }

  PyObject* text(bool intern = false) {
    const std::uint64_t n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_)) malformed();
    PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p_), static_cast<Py_ssize_t>(n), nullptr);
    if (s == nullptr) throw py::error_already_set();  // UnicodeDecodeError, a ValueError
    p_ += n;
    // Keys (locales, extension names) repeat from unit to unit: one str each.
    if (intern) PyUnicode_InternInPlace(&s);
    return s;
  }

  PyObject* optional_text() {
    const unsigned char tag = byte();
    if (tag == kNone) return Py_NewRef(Py_None);
    if (tag != kText) malformed();
    return text();
  }

  PyObject* text_mapping(bool takes_compact) {
    const unsigned char tag = byte();
    if (tag == kNone) return Py_NewRef(Py_None);
    if (tag == kDict) {
      const Py_ssize_t n = count();
      Ref dict(PyDict_New());
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref key(text(true));
        Ref value(text());
        if (PyDict_SetItem(dict.p, key.p, value.p) != 0) throw py::error_already_set();
      }
      return dict.release();
    }
    if (tag != kCompact || !takes_compact) malformed();
    const Py_ssize_t n = count();
    if (n == 0) malformed();
    Ref form(PyTuple_New(n + 1));
    Ref keys(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(keys.p, i, text(true));
    PyTuple_SET_ITEM(form.p, 0, keys.release());
    for (Py_ssize_t i = 1; i <= n; ++i) PyTuple_SET_ITEM(form.p, i, text());
    return form.release();
  }

  template <std::size_t N>
  PyObject* member(Tag tag, const std::array<PyObject*, N>& members) {
    if (byte() != tag) malformed();
    const unsigned char code = byte();
    if (code >= N) malformed();
    return Py_NewRef(members[code]);
  }

  PyObject* none() {
    if (byte() != kNone) malformed();
    return Py_NewRef(Py_None);
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Fills `values` (new references) and builds the record with them.
template <std::size_t N>
struct Values {
  PyObject* v[N] = {};
  ~Values() {
    for (PyObject* p : v) Py_XDECREF(p);
  }
  PyObject* make(const SlotLayout& layout) {
    PyObject* built = layout.make(v);
    for (PyObject*& p : v) p = nullptr;  // taken over, also on failure
    if (built == nullptr) throw py::error_already_set();
    return built;
  }
};

PyObject* read_plural(Reader& r, const Kit& k) {
  const unsigned char tag = r.byte();
  if (tag == kNone) return Py_NewRef(Py_None);
  if (tag != kPlural) malformed();
  Values<plural_field::count> a;
  a.v[plural_field::variant] = r.optional_text();
  const unsigned char count_tag = r.byte();
  if (count_tag == kNone) {
    a.v[plural_field::count_] = Py_NewRef(Py_None);
  } else if (count_tag == kInt) {
    const std::uint64_t z = r.varint();
    const auto n = static_cast<long long>((z >> 1) ^ (~(z & 1) + 1));
    a.v[plural_field::count_] = Ref(PyLong_FromLongLong(n)).release();
  } else {
    malformed();
  }
  const unsigned char category_tag = r.byte();
  if (category_tag == kNone) {
    a.v[plural_field::category] = Py_NewRef(Py_None);
  } else if (category_tag == kCategory) {
    const unsigned char code = r.byte();
    if (code >= kPluralCategoryCount) malformed();
    a.v[plural_field::category] = Py_NewRef(k.categories[code]);
  } else {
    malformed();
  }
  a.v[plural_field::extensions] = r.text_mapping(k.plural_layout.compact(plural_field::extensions));
  return a.make(k.plural_layout);
}

PyObject* read_target(Reader& r, const Kit& k) {
  Values<target_field::count> a;
  a.v[target_field::text] = r.optional_text();
  a.v[target_field::status] = r.member(kStatus, k.statuses);
  a.v[target_field::tags] = Py_NewRef(Py_None);
  a.v[target_field::plural] = Py_NewRef(Py_None);
  a.v[target_field::meta] = Py_NewRef(Py_None);
  a.v[target_field::comments] = Py_NewRef(Py_None);
  a.v[target_field::extensions] = r.text_mapping(k.target_layout.compact(target_field::extensions));
  return a.make(k.target_layout);
}

PyObject* read_targets(Reader& r, const Kit& k) {
  const unsigned char tag = r.byte();
  if (tag == kNone) return Py_NewRef(Py_None);
  if (tag == kDict) {
    if (r.varint() != 0) malformed();
    return Ref(PyDict_New()).release();
  }
  if (tag != kTargets || !k.data_layout.compact(data_field::targets)) malformed();
  const Py_ssize_t n = r.count();
  if (n == 0) malformed();
  Ref form(PyTuple_New(n + 1));
  Ref keys(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(keys.p, i, r.text(true));
  PyTuple_SET_ITEM(form.p, 0, keys.release());
  for (Py_ssize_t i = 1; i <= n; ++i) PyTuple_SET_ITEM(form.p, i, read_target(r, k));
  return form.release();
}

PyObject* unpack_unit(PyObject* data) {
  if (!PyBytes_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "a packed unit is bytes");
    throw py::error_already_set();
  }
  const Kit& k = kit();
  if (!k.usable) {
    PyErr_SetString(PyExc_ValueError, "a packed unit cannot be read back: the record classes have changed");
    throw py::error_already_set();
  }
  Reader r(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data)),
           static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  if (r.byte() != kMark) malformed();
  Values<data_field::count> a;
  a.v[data_field::source] = r.optional_text();
  a.v[data_field::target] = r.optional_text();
  a.v[data_field::targets] = read_targets(r, k);
  a.v[data_field::plural] = read_plural(r, k);
  a.v[data_field::tags] = r.none();
  a.v[data_field::meta] = r.none();
  a.v[data_field::status] = r.member(kStatus, k.statuses);
  const unsigned char comments = r.byte();
  if (comments == kEmptyList) {
    a.v[data_field::comments] = Ref(PyList_New(0)).release();
  } else if (comments == kNone) {
    a.v[data_field::comments] = Py_NewRef(Py_None);
  } else {
    malformed();
  }
  a.v[data_field::previous_context] = r.none();
  a.v[data_field::next_context] = r.none();
  a.v[data_field::extensions] = r.text_mapping(k.data_layout.compact(data_field::extensions));
  if (!r.done()) malformed();
  return a.make(k.data_layout);
}

PyObject* pack_unit_call(PyObject*, PyObject* const* args, Py_ssize_t n) {
  return fast_method_call([&] {
    PyObject* a[1];
    fast_method_args("_pack_unit", {"unit"}, args, n, nullptr, a);
    return py::reinterpret_steal<py::object>(pack_unit(a[0]));
  });
}

PyObject* unpack_unit_call(PyObject*, PyObject* const* args, Py_ssize_t n) {
  return fast_method_call([&] {
    PyObject* a[1];
    fast_method_args("_unpack_unit", {"data"}, args, n, nullptr, a);
    return py::reinterpret_steal<py::object>(unpack_unit(a[0]));
  });
}

PyMethodDef pack_unit_def{"_pack_unit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_unit_call)),
                          METH_FASTCALL, "_pack_unit(unit)\n--\n\n"};
PyMethodDef unpack_unit_def{"_unpack_unit",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpack_unit_call)),
                            METH_FASTCALL, "_unpack_unit(data)\n--\n\n"};

}  // namespace

void register_unit_packing(py::module_& m) {
  add_fast_function(m, &pack_unit_def);
  add_fast_function(m, &unpack_unit_def);
}

}  // namespace tesra::bindings
