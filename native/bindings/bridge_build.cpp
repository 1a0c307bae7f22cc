// Building host document-model objects from native records.
#include <string>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "bridge.hpp"
#include "interned.hpp"
#include "tesra/codecs.hpp"

namespace tesra::bindings {

namespace {

[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

// ---------------------------------------------------------------- class set

py::handle ClassSet::status_member(StatusCode code) const {
  switch (code) {
    case 0: return NEW;
    case 1: return DRAFT;
    case 2: return TRANSLATED;
    case 3: return REVIEWED;
    case 4: return APPROVED;
    case 5: return REJECTED;
    case 6: return UNKNOWN;
    default:
      // A record never holds such a code; guessing a status would silently
      // change the unit, so refuse it.
      raise_value_error("invalid translation status code " + std::to_string(code));
  }
}

namespace {

InternedName structure_module_name{"tesra.data.structure"};
InternedName tag_types_module_name{"tesra.data.tag_types"};
InternedName spec_name{"__spec__"};
InternedName initializing_name{"_initializing"};

// Every name the class set reads, in lookup order; the order decides which
// AttributeError a host sees when several names are missing.
#define TESRA_CLASS_NAME(n) InternedName n##_name{#n}
TESRA_CLASS_NAME(TranslationStatus); TESRA_CLASS_NAME(AdjacentContext);
TESRA_CLASS_NAME(BaseStructure); TESRA_CLASS_NAME(CodePart); TESRA_CLASS_NAME(Comment);
TESRA_CLASS_NAME(Data); TESRA_CLASS_NAME(Meta); TESRA_CLASS_NAME(Origin);
TESRA_CLASS_NAME(Plural); TESRA_CLASS_NAME(PluralCategory); TESRA_CLASS_NAME(APPROVED);
TESRA_CLASS_NAME(DRAFT); TESRA_CLASS_NAME(NEW); TESRA_CLASS_NAME(REJECTED);
TESRA_CLASS_NAME(REVIEWED); TESRA_CLASS_NAME(TRANSLATED); TESRA_CLASS_NAME(UNKNOWN);
TESRA_CLASS_NAME(Tags); TESRA_CLASS_NAME(TargetData); TESRA_CLASS_NAME(TargetTags);
TESRA_CLASS_NAME(TextPart); TESRA_CLASS_NAME(TieData); TESRA_CLASS_NAME(TieType);
#undef TESRA_CLASS_NAME

// Whether the import machinery would hand `module` back as it stands: the
// same test it makes itself, "__spec__._initializing" false or unreadable.
// Only an exact False is trusted here; anything else takes the full import,
// which waits for a module that another thread is still importing.
bool finished_initialising(py::handle module) {
  PyObject* spec = PyObject_GetAttr(module.ptr(), spec_name.get());
  if (spec == nullptr) {
    PyErr_Clear();
    return true;
  }
  if (spec == Py_None) {
    Py_DECREF(spec);
    return true;
  }
  PyObject* flag = PyObject_GetAttr(spec, initializing_name.get());
  Py_DECREF(spec);
  if (flag == nullptr) {
    PyErr_Clear();
    return true;
  }
  const bool finished = flag == Py_False;
  Py_DECREF(flag);
  return finished;
}

// The module the host's import of `name` yields. A module already in the
// host's module table and done initialising is taken from there, which costs
// one dictionary hit; everything else (absent, None, still initialising)
// goes through the full import, so its exceptions reach the caller unchanged.
py::object import_module(InternedName& name) {
  PyObject* key = name.get();
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules != nullptr && PyDict_CheckExact(modules)) {
    PyObject* found = PyDict_GetItemWithError(modules, key);  // borrowed
    if (found != nullptr && found != Py_None) {
      // Own it before host code runs: reading __spec__ may change the table.
      py::object module = py::reinterpret_borrow<py::object>(found);
      if (finished_initialising(module)) return module;
    } else if (found == nullptr && PyErr_Occurred()) {
      // Let the full import meet the same failure and report it its own way.
      PyErr_Clear();
    }
  }
  PyObject* imported = PyImport_Import(key);
  if (imported == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(imported);
}

// ---- attribute reads
//
// Each read gives exactly what the host's own attribute read gives; two
// common owners take a shorter road to the same result.

InternedName getattr_name{"__getattr__"};
InternedName getattribute_name{"__getattribute__"};

// The attribute hook the host gives a class whose type defines __getattr__
// in Python code (the document model's enumerations get theirs from their
// metaclass). Found once by making such a class; only the function address
// is kept. Plain globals rather than a guarded static: making the class runs
// host code, which may let another thread in.
getattrofunc python_getattr_hook = nullptr;
bool python_getattr_hook_known = false;

getattrofunc find_python_getattr_hook() {
  if (!python_getattr_hook_known) {
    getattrofunc hook = nullptr;
    PyObject* body = Py_BuildValue("{sO}", "__getattr__", reinterpret_cast<PyObject*>(&PyType_Type));
    PyObject* probe = body == nullptr ? nullptr
                                      : PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                                                              "s()O", "_getattr_probe", body);
    if (probe != nullptr && PyType_Check(probe)) {
      hook = reinterpret_cast<PyTypeObject*>(probe)->tp_getattro;
    }
    Py_XDECREF(probe);
    Py_XDECREF(body);
    PyErr_Clear();  // without the probe, every read takes the host's road
    python_getattr_hook = hook;
    python_getattr_hook_known = true;
  }
  return python_getattr_hook;
}

// What that hook does for a class whose metaclass keeps the standard
// type.__getattribute__: the type's own lookup, then __getattr__ on an
// AttributeError. The hook reaches the same lookup through a bound
// method-wrapper made and dropped per read. Returns false, touching
// nothing, when the class is not of that shape.
bool read_through_getattr_hook(PyObject* owner, PyObject* name, PyObject** result) {
  PyTypeObject* meta = Py_TYPE(owner);
  if (!PyType_Check(owner) || meta->tp_getattro == PyType_Type.tp_getattro ||
      meta->tp_getattro != find_python_getattr_hook() || python_getattr_hook == nullptr) {
    return false;
  }
  PyObject* getattr = _PyType_Lookup(meta, getattr_name.get());  // borrowed
  PyObject* getattribute = _PyType_Lookup(meta, getattribute_name.get());  // borrowed
  if (getattr == nullptr || getattribute == nullptr ||
      !Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) ||
      reinterpret_cast<PyWrapperDescrObject*>(getattribute)->d_wrapped !=
          reinterpret_cast<void*>(PyType_Type.tp_getattro)) {
    return false;
  }
  Py_INCREF(getattr);  // the lookup below may run host code
  PyObject* value = PyType_Type.tp_getattro(owner, name);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyObject* bound = nullptr;
    PyObject* callable = getattr;
    if (descrgetfunc get = Py_TYPE(getattr)->tp_descr_get) {
      bound = get(getattr, owner, reinterpret_cast<PyObject*>(meta));
      callable = bound;
    }
    if (callable != nullptr) value = PyObject_CallOneArg(callable, name);
    Py_XDECREF(bound);
  }
  Py_DECREF(getattr);
  *result = value;
  return true;
}

// Stores a new reference straight into `slot`: no copies, no extra counts.
void read_attribute(py::object& slot, py::handle owner, InternedName& name) {
  PyObject* key = name.get();
  PyObject* value = nullptr;
  if (PyModule_CheckExact(owner.ptr())) {
    // A plain module type has no attribute of these names itself, so the
    // host's read is the module dictionary's entry, or its full road
    // (module __getattr__, the AttributeError) when there is none.
    value = PyDict_GetItemWithError(PyModule_GetDict(owner.ptr()), key);
    if (value != nullptr) {
      Py_INCREF(value);
    } else if (!PyErr_Occurred()) {
      value = PyObject_GetAttr(owner.ptr(), key);
    }
  } else if (!read_through_getattr_hook(owner.ptr(), key, &value)) {
    value = PyObject_GetAttr(owner.ptr(), key);
  }
  if (value == nullptr) throw py::error_already_set();
  slot = py::reinterpret_steal<py::object>(value);
}

}  // namespace

ClassSet load_document_model_classes() {
  const py::object structure = import_module(structure_module_name);
  const py::object tag_types = import_module(tag_types_module_name);
  ClassSet s;
  py::object status;
  read_attribute(status, structure, TranslationStatus_name);
  read_attribute(s.AdjacentContext, structure, AdjacentContext_name);
  read_attribute(s.BaseStructure, structure, BaseStructure_name);
  read_attribute(s.CodePart, structure, CodePart_name);
  read_attribute(s.Comment, structure, Comment_name);
  read_attribute(s.Data, structure, Data_name);
  read_attribute(s.Meta, structure, Meta_name);
  read_attribute(s.Origin, structure, Origin_name);
  read_attribute(s.Plural, structure, Plural_name);
  read_attribute(s.PluralCategory, structure, PluralCategory_name);
  read_attribute(s.APPROVED, status, APPROVED_name);
  read_attribute(s.DRAFT, status, DRAFT_name);
  read_attribute(s.NEW, status, NEW_name);
  read_attribute(s.REJECTED, status, REJECTED_name);
  read_attribute(s.REVIEWED, status, REVIEWED_name);
  read_attribute(s.TRANSLATED, status, TRANSLATED_name);
  read_attribute(s.UNKNOWN, status, UNKNOWN_name);
  read_attribute(s.Tags, structure, Tags_name);
  read_attribute(s.TargetData, structure, TargetData_name);
  read_attribute(s.TargetTags, structure, TargetTags_name);
  read_attribute(s.TextPart, structure, TextPart_name);
  read_attribute(s.TieData, tag_types, TieData_name);
  read_attribute(s.TieType, tag_types, TieType_name);
  s.fast = fast_build_layouts(s);
  return s;
}

// ---------------------------------------------------------------- fast path

namespace {

PyObject* const kStr = reinterpret_cast<PyObject*>(&PyUnicode_Type);
PyObject* const kInt = reinterpret_cast<PyObject*>(&PyLong_Type);
PyObject* const kDict = reinterpret_cast<PyObject*>(&PyDict_Type);
PyObject* const kList = reinterpret_cast<PyObject*>(&PyList_Type);

// The one type of the seven status members, or nullptr when they differ.
PyObject* status_type(const ClassSet& c) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(c.NEW.ptr()));
  for (const py::object* member : {&c.DRAFT, &c.TRANSLATED, &c.REVIEWED, &c.APPROVED, &c.REJECTED, &c.UNKNOWN}) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(member->ptr())) != type) return nullptr;
  }
  return type;
}

template <std::size_t N>
std::optional<SlotLayout> layout(const py::object& cls, const FieldSpec (&fields)[N]) {
  return record_slot_layout(cls.ptr(), std::span<const FieldSpec>(fields, N));
}

}  // namespace

// Which classes of the set are the package's own record classes, each with
// the fields its builder fills and checks that what the builder stores
// passes. A class whose check names another class of the set (Data's
// `plural` is a Plural) qualifies only while the set holds that very class,
// so a replaced Plural makes Data go through its constructor again, which
// then decides about the replacement's objects as it always did.
ClassSet::FastBuild fast_build_layouts(const ClassSet& c) {
  PyObject* status = status_type(c);
  const FieldSpec meta[] = {{"usage_count", kInt, true}, {"last_used", kStr, true},
                            {"first_used", kStr, true},  {"created", kStr, true},
                            {"updated", kStr, true},     {"max_length", kInt, true},
                            {"min_length", kInt, true},  {"extensions", kDict, false}};
  const FieldSpec plural[] = {{"variant", kStr, false}, {"count", kInt, true},
                              {"category", c.PluralCategory.ptr(), true}, {"extensions", kDict, false}};
  const FieldSpec origin[] = {{"system", kStr, true}, {"project", kStr, true},
                              {"creator_id", kStr, true}, {"extensions", kDict, false}};
  const FieldSpec comment[] = {{"context", kStr, false}, {"timestamp", kStr, true},
                               {"origin", c.Origin.ptr(), true}, {"context_key", kStr, true},
                               {"extensions", kDict, false}};
  const FieldSpec text_part[] = {{"value", kStr, false}};
  const FieldSpec code_part[] = {{"ref", kStr, false}};
  const FieldSpec tags[] = {{"source_tag_map", kDict, false}, {"target_tag_map", kDict, false},
                            {"source_parts", kList, false}, {"target_parts", kList, false}};
  const FieldSpec target_tags[] = {{"tag_map", kDict, false}, {"parts", kList, false}};
  const FieldSpec tie[] = {{"id", kStr, false},       {"type", c.TieType.ptr(), false},
                           {"attributes", kDict, false}, {"attribute_data", kStr, false},
                           {"position", kInt, false}, {"order", kInt, false},
                           {"pair_id", kStr, true},   {"original_name", kStr, true},
                           {"original_text", kStr, true}};
  const FieldSpec context[] = {{"unit_id", kStr, true}, {"source", kStr, true},
                               {"target", kStr, true}, {"extensions", kDict, false}};
  const FieldSpec target[] = {{"text", kStr, true},          {"status", status, false},
                              {"tags", c.TargetTags.ptr(), true}, {"plural", c.Plural.ptr(), true},
                              {"meta", c.Meta.ptr(), false}, {"comments", kList, false},
                              {"extensions", kDict, false}};
  const FieldSpec data[] = {{"source", kStr, false},
                            {"target", kStr, true},
                            {"targets", kDict, false},
                            {"plural", c.Plural.ptr(), true},
                            {"tags", c.Tags.ptr(), true},
                            {"meta", c.Meta.ptr(), false},
                            {"status", status, false},
                            {"comments", kList, false},
                            {"previous_context", c.AdjacentContext.ptr(), true},
                            {"next_context", c.AdjacentContext.ptr(), true},
                            {"extensions", kDict, false}};
  ClassSet::FastBuild f;
  f.AdjacentContext = layout(c.AdjacentContext, context);
  f.CodePart = layout(c.CodePart, code_part);
  f.Comment = layout(c.Comment, comment);
  f.Data = layout(c.Data, data);
  f.Meta = layout(c.Meta, meta);
  f.Origin = layout(c.Origin, origin);
  f.Plural = layout(c.Plural, plural);
  f.Tags = layout(c.Tags, tags);
  f.TargetData = layout(c.TargetData, target);
  f.TargetTags = layout(c.TargetTags, target_tags);
  f.TextPart = layout(c.TextPart, text_part);
  f.TieData = layout(c.TieData, tie);
  return f;
}

// ---------------------------------------------------------------- values

namespace {

[[noreturn]] void fail() { throw py::error_already_set(); }

PyObject* checked(PyObject* object) {
  if (object == nullptr) fail();
  return object;
}

PyObject* new_str(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

PyObject* new_optional_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return new_str(*text);
}

PyObject* new_int(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

PyObject* new_optional_int(const std::optional<std::int64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return new_int(*value);
}

// Takes a new tuple out of the collector's walks when it can never be part
// of a reference cycle, by the interpreter's own rule for tuples: each item
// is an object the collector never tracks (a str, an int, None) or a tuple
// it has let go of. A tuple is immutable, so that holds for its life. The
// interpreter would untrack it in its first collection anyway, but only
// after walking it there (and, for a form whose keys tuple is older, only in
// a later one), and a document keeps such forms by the hundred thousand:
// each is walked by every full collection until then, the one at exit too.
PyObject* untracked_if_atomic(PyObject* tuple) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (PyObject_IS_GC(item) && (!PyTuple_CheckExact(item) || PyObject_GC_IsTracked(item))) return tuple;
  }
  PyObject_GC_UnTrack(tuple);
  return tuple;
}

// Assignment keeps a repeated key at its first position with the later value.
void store(PyObject* dict, PyObject* key, PyObject* value) {
  const int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
  if (status != 0) fail();
}

// A new empty dict with room for `size` keys: filled without growing.
PyObject* new_dict(std::size_t size) {
  return size > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(size)) : PyDict_New();
}

PyObject* new_pairs_dict(const TextPairs& pairs) {
  py::object out = py::reinterpret_steal<py::object>(checked(new_dict(pairs.size())));
  for (const auto& [key, value] : pairs) {
    PyObject* k = new_str(key);
    PyObject* v = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
    if (v == nullptr) {
      Py_DECREF(k);
      fail();
    }
    store(out.ptr(), k, v);
  }
  return out.release().ptr();
}

// The arguments of one constructor call, as new references, released on
// every path unless a fast build took them over.
template <std::size_t N>
struct Args {
  PyObject* v[N] = {};
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    for (PyObject* p : v) Py_XDECREF(p);
  }
};

// Builds records of one operation: every host object of a batch comes
// through one builder, which keeps what may be reused within it.
class Builder {
 public:
  explicit Builder(const ClassSet& c, CommentTexts* comment_texts = nullptr)
      : c_(c), comment_texts_(comment_texts ? comment_texts : &own_comment_texts_) {}
  ~Builder() {
    for (PyObject* p : tie_types_) Py_XDECREF(p);
    for (PyObject* p : categories_) Py_XDECREF(p);
    for (auto& [text, key] : locales_) Py_DECREF(key);
    for (PyObject* keys : key_tuples_) Py_DECREF(keys);
    for (SharedEntry& entry : extension_strings_) {
      Py_DECREF(entry.key);
      Py_XDECREF(entry.value);
    }
    release_short_texts();
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // `id`, when given, is the str keying the unit in its document (borrowed):
  // an extension value of the same text becomes that str, not a copy.
  PyObject* unit(const UnitRecord& unit, PyObject* id = nullptr) {
    const KeyHint hint(*this, id);
    // The order of the steps decides which error a caller sees first.
    Args<11> a;
    const auto& data = c_.fast.Data;
    if (!lazy_empty(data, 2, unit.targets.empty()) && data && data->compact(2) &&
        distinct_few(unit.targets)) {
      Compact form(unit.targets.size());
      for (std::size_t i = 0; i < unit.targets.size(); ++i) {
        form.values[i] = target(unit.targets[i].second);
        form.keys[i] = checked(locale_key(unit.targets[i].first));
      }
      a.v[2] = compact_form(form);
    } else if (!lazy_empty(data, 2, unit.targets.empty())) {
      a.v[2] = checked(PyDict_New());
      for (const auto& [locale, t] : unit.targets) {
        PyObject* built = target(t);
        PyObject* key = locale_key(locale);
        if (key == nullptr) {
          Py_DECREF(built);
          fail();
        }
        store(a.v[2], key, built);
      }
    }
    a.v[3] = unit.plural ? plural(*unit.plural) : Py_NewRef(Py_None);
    if (unit.tags) {
      Args<4> t;
      const auto& tags = c_.fast.Tags;
      const TagsRecord& r = *unit.tags;
      if (!lazy_empty(tags, 0, r.source_tag_map.empty())) t.v[0] = tag_map(tags, 0, r.source_tag_map);
      if (!lazy_empty(tags, 1, r.target_tag_map.empty())) t.v[1] = tag_map(tags, 1, r.target_tag_map);
      if (!lazy_empty(tags, 2, r.source_parts.empty())) t.v[2] = parts(r.source_parts);
      if (!lazy_empty(tags, 3, r.target_parts.empty())) t.v[3] = parts(r.target_parts);
      a.v[4] = make(tags, c_.Tags, t);
    } else {
      a.v[4] = Py_NewRef(Py_None);
    }
    if (!lazy_empty(data, 7, unit.comments.empty())) a.v[7] = comments(data, 7, unit.comments);
    a.v[8] = unit.previous_context ? context(*unit.previous_context) : Py_NewRef(Py_None);
    a.v[9] = unit.next_context ? context(*unit.next_context) : Py_NewRef(Py_None);
    if (!lazy_empty(data, 5, unit.meta.empty())) a.v[5] = meta(unit.meta);
    a.v[6] = Py_NewRef(c_.status_member(unit.status).ptr());
    if (!lazy_empty(data, 10, unit.extensions.empty())) a.v[10] = extensions(data, 10, unit.extensions);
    // A unit keyed by its own source text (a gettext msgid) shares that str.
    a.v[0] = same_as_id(unit.source) ? Py_NewRef(id_) : new_str(unit.source);
    a.v[1] = new_optional_str(unit.target);
    return make(data, c_.Data, a);
  }

  PyObject* target(const TargetRecord& t) {
    Args<7> a;
    if (t.tags) {
      Args<2> tt;
      const auto& tags = c_.fast.TargetTags;
      if (!lazy_empty(tags, 0, t.tags->tag_map.empty())) tt.v[0] = tag_map(tags, 0, t.tags->tag_map);
      if (!lazy_empty(tags, 1, t.tags->parts.empty())) tt.v[1] = parts(t.tags->parts);
      a.v[2] = make(tags, c_.TargetTags, tt);
    } else {
      a.v[2] = Py_NewRef(Py_None);
    }
    a.v[3] = t.plural ? plural(*t.plural) : Py_NewRef(Py_None);
    a.v[1] = Py_NewRef(c_.status_member(t.status).ptr());
    const auto& fast = c_.fast.TargetData;
    if (!lazy_empty(fast, 4, t.meta.empty())) a.v[4] = meta(t.meta);
    if (!lazy_empty(fast, 5, t.comments.empty())) a.v[5] = comments(fast, 5, t.comments);
    if (!lazy_empty(fast, 6, t.extensions.empty())) a.v[6] = extensions(fast, 6, t.extensions);
    a.v[0] = new_optional_str(t.text);
    return make(fast, c_.TargetData, a);
  }

  PyObject* meta(const MetaRecord& m) {
    Args<8> a;
    a.v[0] = new_optional_int(m.usage_count);
    a.v[1] = shared_optional_str(m.last_used);
    a.v[2] = shared_optional_str(m.first_used);
    a.v[3] = shared_optional_str(m.created);
    a.v[4] = shared_optional_str(m.updated);
    a.v[5] = new_optional_int(m.max_length);
    a.v[6] = new_optional_int(m.min_length);
    if (!lazy_empty(c_.fast.Meta, 7, m.extensions.empty())) a.v[7] = extensions(c_.fast.Meta, 7, m.extensions);
    return make(c_.fast.Meta, c_.Meta, a);
  }

  PyObject* plural(const PluralRecord& p) {
    Args<4> a;
    if (p.category) {
      a.v[2] = category(*p.category);
    } else {
      a.v[2] = Py_NewRef(Py_None);
    }
    a.v[0] = new_str(p.variant);
    a.v[1] = new_optional_int(p.count);
    if (!lazy_empty(c_.fast.Plural, 3, p.extensions.empty())) a.v[3] = extensions(c_.fast.Plural, 3, p.extensions);
    return make(c_.fast.Plural, c_.Plural, a);
  }

  PyObject* tag_map(const TagMap& map) {
    py::object out = py::reinterpret_steal<py::object>(checked(PyDict_New()));
    for (const auto& [key, tag] : map) {
      PyObject* k = nullptr;
      PyObject* tie = tie_entry(key, tag, k);
      store(out.ptr(), k, tie);
    }
    return out.release().ptr();
  }

  // A tag map field: in compact form where the record keeps one.
  PyObject* tag_map(const std::optional<SlotLayout>& fast, std::size_t field, const TagMap& map) {
    if (!fast || !fast->compact(field) || !distinct_few(map)) return tag_map(map);
    Compact form(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
      form.values[i] = tie_entry(map[i].first, map[i].second, form.keys[i]);
    }
    return compact_form(form);
  }

  // The TieData of one tag map entry, and its key's str in `k` (both new
  // references; throws leaving `k` unset).
  PyObject* tie_entry(const std::string& key, const TagRecord& tag, PyObject*& k) {
    Args<9> a;
    // Attribute names, and many values, repeat from code to code.
    if (!lazy_empty(c_.fast.TieData, 2, tag.attributes.empty())) {
      a.v[2] = extensions(c_.fast.TieData, 2, tag.attributes);
    }
    a.v[1] = tie_type(tag.type);
    a.v[0] = shared_str(tag.id);
    a.v[3] = shared_str(tag.attribute_data);
    a.v[4] = new_int(tag.position);
    a.v[5] = new_int(tag.order);
    a.v[6] = shared_optional_str(tag.pair_id);
    a.v[7] = shared_optional_str(tag.original_name);
    a.v[8] = shared_optional_str(tag.original_text);
    // The key is the code's id, as a rule: then one str serves both.
    py::object same_key = key == tag.id ? py::reinterpret_borrow<py::object>(a.v[0]) : py::object();
    PyObject* tie = make(c_.fast.TieData, c_.TieData, a);
    PyObject* made = same_key ? same_key.release().ptr()
                              : PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
    if (made == nullptr) {
      Py_DECREF(tie);
      fail();
    }
    k = made;
    return tie;
  }

  PyObject* parts(const std::vector<PartRecord>& list) {
    py::object out = py::reinterpret_steal<py::object>(
        checked(PyList_New(static_cast<Py_ssize_t>(list.size()))));
    Py_ssize_t i = 0;
    for (const PartRecord& part : list) {
      Args<1> a;
      PyObject* built;
      if (const auto* text = std::get_if<TextPartRecord>(&part)) {
        a.v[0] = shared_str(text->value);
        built = make(c_.fast.TextPart, c_.TextPart, a);
      } else {
        a.v[0] = shared_str(std::get<CodePartRecord>(part).ref);
        built = make(c_.fast.CodePart, c_.CodePart, a);
      }
      PyList_SET_ITEM(out.ptr(), i++, built);
    }
    return out.release().ptr();
  }

  // A comments field: one comment without a context key, with a few
  // extensions at most, its origin (if any) without extensions, in compact
  // form where the record keeps one, else a list.
  PyObject* comments(const std::optional<SlotLayout>& fast, std::size_t field,
                     const std::vector<CommentRecord>& list) {
    // Only while the set's Comment and Origin are the package's own: the
    // form stands for comments of those very classes.
    if (!fast || !fast->comment_form(field) || list.size() != 1 || !c_.fast.Comment || !c_.fast.Origin) {
      return comments(list);
    }
    const CommentRecord& c = list.front();
    if (c.context_key || (!c.extensions.empty() && !distinct_few(c.extensions))) return comments(list);
    const OriginRecord* o = c.origin ? &*c.origin : nullptr;
    if (o && ((!o->creator_id && !o->project && !o->system) || !o->extensions.empty())) return comments(list);
    // (context, timestamp, creator id[, project[, system[, extensions]]]):
    // trailing Nones left out, the extensions as a mapping's compact form.
    Args<6> a;
    a.v[0] = comment_text(0, c.context);
    a.v[1] = shared_optional_str(c.timestamp);
    a.v[2] = o ? shared_optional_str(o->creator_id) : Py_NewRef(Py_None);
    a.v[3] = o ? shared_optional_str(o->project) : Py_NewRef(Py_None);
    a.v[4] = o ? shared_optional_str(o->system) : Py_NewRef(Py_None);
    Py_ssize_t n = 5;
    if (!c.extensions.empty()) {
      Compact form(c.extensions.size());
      for (std::size_t i = 0; i < c.extensions.size(); ++i) {
        py::object k, v;
        extension_item(c.extensions[i].first, c.extensions[i].second, k, v);
        form.keys[i] = k.release().ptr();
        form.values[i] = v.release().ptr();
      }
      a.v[5] = compact_form(form);
      n = 6;
    } else {
      while (n > 3 && a.v[n - 1] == Py_None) --n;
    }
    PyObject* out = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(out, i, a.v[i]);
      a.v[i] = nullptr;
    }
    return untracked_if_atomic(out);
  }

  PyObject* comments(const std::vector<CommentRecord>& list) {
    py::object out = py::reinterpret_steal<py::object>(
        checked(PyList_New(static_cast<Py_ssize_t>(list.size()))));
    Py_ssize_t i = 0;
    for (const CommentRecord& comment : list) {
      Args<5> a;
      if (comment.origin) {
        const OriginRecord& o = *comment.origin;
        Args<4> oa;
        oa.v[0] = shared_optional_str(o.system);
        oa.v[1] = shared_optional_str(o.project);
        oa.v[2] = shared_optional_str(o.creator_id);
        if (!lazy_empty(c_.fast.Origin, 3, o.extensions.empty())) oa.v[3] = extensions(c_.fast.Origin, 3, o.extensions);
        a.v[2] = make(c_.fast.Origin, c_.Origin, oa);
      } else {
        a.v[2] = Py_NewRef(Py_None);
      }
      a.v[0] = comment_text(static_cast<std::size_t>(i), comment.context);
      a.v[1] = shared_optional_str(comment.timestamp);
      a.v[3] = shared_optional_str(comment.context_key);
      if (!lazy_empty(c_.fast.Comment, 4, comment.extensions.empty())) {
        a.v[4] = extensions(c_.fast.Comment, 4, comment.extensions);
      }
      PyList_SET_ITEM(out.ptr(), i++, make(c_.fast.Comment, c_.Comment, a));
    }
    return out.release().ptr();
  }

  PyObject* context(const ContextRecord& ctx) {
    Args<4> a;
    if (!lazy_empty(c_.fast.AdjacentContext, 3, ctx.extensions.empty())) {
      a.v[3] = extensions(c_.fast.AdjacentContext, 3, ctx.extensions);
    }
    a.v[0] = new_optional_str(ctx.unit_id);
    a.v[1] = new_optional_str(ctx.source);
    a.v[2] = new_optional_str(ctx.target);
    return make(c_.fast.AdjacentContext, c_.AdjacentContext, a);
  }

 private:
  // Whether a field is built into a slot that is left empty for its empty
  // value: the class is built straight into its slots and the field is a
  // lazy one (record_slots.hpp). A class that is called gets every value.
  static bool lazy_empty(const std::optional<SlotLayout>& fast, std::size_t field, bool empty) {
    return empty && fast && fast->lazy(field);
  }

  // Straight into the slots when the class qualifies, else a call with the
  // arguments by position. A new reference, or throws.
  template <std::size_t N>
  static PyObject* make(const std::optional<SlotLayout>& fast, const py::object& cls, Args<N>& a) {
    PyObject* built;
    if (fast) {
      built = fast->make(a.v);
      for (PyObject*& p : a.v) p = nullptr;  // taken over, also on failure
    } else {
      built = PyObject_Vectorcall(cls.ptr(), a.v, N, nullptr);
    }
    return checked(built);
  }

  // An enumeration member by its value text. When the class is the very one
  // the record's field checks against (so it is the package's own
  // enumeration, whose call is a pure lookup), each member is made once per
  // builder; any other callable is called every time.
  PyObject* enum_member(const py::object& cls, bool pure, PyObject** cache, std::string_view text) {
    if (pure && *cache != nullptr) return Py_NewRef(*cache);
    PyObject* arg = new_str(text);
    PyObject* member = PyObject_CallOneArg(cls.ptr(), arg);
    Py_DECREF(arg);
    checked(member);
    if (pure) *cache = Py_NewRef(member);
    return member;
  }

  PyObject* tie_type(TagTypeIndex code) {
    if (code >= kTagTypeCount) raise_value_error("invalid tie type code " + std::to_string(code));
    return enum_member(c_.TieType, c_.fast.TieData.has_value(), &tie_types_[code], tag_type_name(code));
  }

  PyObject* category(PluralCategoryCode code) {
    const auto name = plural_category_name(code);
    if (!name || code >= categories_.size()) {
      raise_value_error("invalid plural category code " + std::to_string(code));
    }
    return enum_member(c_.PluralCategory, c_.fast.Plural.has_value(), &categories_[code], *name);
  }

  // Locale keys repeat from unit to unit: one str per distinct locale of
  // the batch (a str is immutable, so sharing it is invisible).
  PyObject* locale_key(const std::string& locale) {
    for (auto& [text, key] : locales_) {
      if (text == locale) return Py_NewRef(key);
    }
    PyObject* key = PyUnicode_DecodeUTF8(locale.data(), static_cast<Py_ssize_t>(locale.size()), nullptr);
    if (key != nullptr && locales_.size() < kMaxLocaleKeys) locales_.emplace_back(locale, Py_NewRef(key));
    return key;
  }

  // The extensions of a unit, target, comment, meta, plural or code. Their
  // keys repeat from unit to unit, and so do many values (the file a unit
  // comes from, its data type, a comment's kind): a key's str is made once
  // per builder, and a value's str is reused while the value stays what it
  // was for the previous record with that key.
  PyObject* extensions_dict(const TextPairs& pairs) {
    py::object out = py::reinterpret_steal<py::object>(checked(new_dict(pairs.size())));
    for (const auto& [key, value] : pairs) {
      py::object k, v;
      extension_item(key, value, k, v);
      if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) fail();
    }
    return out.release().ptr();
  }

  // A mapping field of texts: in compact form where the record keeps one
  // (a few distinct keys, the field taking it), else a dict.
  PyObject* extensions(const std::optional<SlotLayout>& fast, std::size_t field, const TextPairs& pairs) {
    if (!fast || !fast->compact(field) || !distinct_few(pairs)) return extensions_dict(pairs);
    Compact form(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      py::object k, v;
      extension_item(pairs[i].first, pairs[i].second, k, v);
      form.keys[i] = k.release().ptr();
      form.values[i] = v.release().ptr();
    }
    return compact_form(form);
  }

  // The key and value strs of one extension entry (new references).
  void extension_item(const std::string& key, const std::string& value, py::object& k, py::object& v) {
    SharedEntry* entry = known_key(key);
    if (entry == nullptr && extension_strings_.size() < kMaxExtensionKeys) {
      PyObject* made = new_str(key);
      entry = &extension_strings_.emplace_back(SharedEntry{key, made, std::string(), nullptr});
    }
    if (entry == nullptr) {  // more distinct keys than are kept: fresh strings
      k = py::reinterpret_steal<py::object>(new_str(key));
      v = py::reinterpret_steal<py::object>(new_str(value));
      return;
    }
    k = py::reinterpret_borrow<py::object>(entry->key);
    if (same_as_id(value)) {
      v = py::reinterpret_borrow<py::object>(id_);
      return;
    }
    if (entry->value == nullptr || entry->value_text != value) {
      PyObject* made = shared_str(value);
      Py_XDECREF(entry->value);
      entry->value = made;
      entry->value_text = value;
    }
    v = py::reinterpret_borrow<py::object>(entry->value);
  }

  // The entries of a compact mapping being made (new references, released
  // on every path unless compact_form took them over).
  struct Compact {
    explicit Compact(std::size_t n) : size(n) {}
    ~Compact() {
      for (std::size_t i = 0; i < size; ++i) {
        Py_XDECREF(keys[i]);
        Py_XDECREF(values[i]);
      }
    }
    Compact(const Compact&) = delete;
    Compact& operator=(const Compact&) = delete;
    std::size_t size;
    std::array<PyObject*, 8> keys{};
    std::array<PyObject*, 8> values{};
  };
  static constexpr std::size_t kMaxCompact = 8;  // a dict of 6 to 8 entries takes 272 bytes, their form 112

  // Whether a mapping of these (key, value) pairs is kept compact: a few,
  // with distinct keys (a repeated key keeps its first place with the later
  // value, which only a dict gives).
  template <class Pairs>
  static bool distinct_few(const Pairs& pairs) {
    if (pairs.empty() || pairs.size() > kMaxCompact) return false;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (pairs[i].first == pairs[j].first) return false;
      }
    }
    return true;
  }

  // The compact form of `form`'s entries: (keys, value, ...), the tuple of
  // keys shared by every mapping of the same keys the builder makes.
  PyObject* compact_form(Compact& form) {
    const auto n = static_cast<Py_ssize_t>(form.size);
    PyObject* keys = nullptr;
    for (PyObject* known : key_tuples_) {
      if (PyTuple_GET_SIZE(known) != n) continue;
      bool same = true;
      for (Py_ssize_t i = 0; i < n && same; ++i) same = PyTuple_GET_ITEM(known, i) == form.keys[i];
      if (same) {
        keys = Py_NewRef(known);
        break;
      }
    }
    if (keys == nullptr) {
      keys = checked(PyTuple_New(n));
      for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(keys, i, Py_NewRef(form.keys[i]));
      untracked_if_atomic(keys);
      if (key_tuples_.size() < kMaxKeyTuples) key_tuples_.push_back(Py_NewRef(keys));
    }
    PyObject* out = PyTuple_New(n + 1);
    if (out == nullptr) {
      Py_DECREF(keys);
      fail();
    }
    PyTuple_SET_ITEM(out, 0, keys);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(out, i + 1, form.values[i]);
      form.values[i] = nullptr;
    }
    return untracked_if_atomic(out);
  }

  // The text of an ASCII unit id, whose code points are its UTF-8 bytes.
  // Other ids are not compared: asking the host for their UTF-8 would keep
  // a copy of it in the str.
  std::string_view id_text() const {
    return {static_cast<const char*>(PyUnicode_DATA(id_)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(id_))};
  }

  // Whether `text` is the text of the unit's id, so that the id's str can
  // stand for it.
  bool same_as_id(std::string_view text) const {
    return id_ != nullptr && PyUnicode_IS_ASCII(id_) && id_text() == text;
  }

  // Sets the id hint for one unit's build and clears it on every way out.
  struct KeyHint {
    KeyHint(Builder& b, PyObject* id) : b_(b) { b_.id_ = id != nullptr && PyUnicode_CheckExact(id) ? id : nullptr; }
    ~KeyHint() { b_.id_ = nullptr; }
    KeyHint(const KeyHint&) = delete;
    KeyHint& operator=(const KeyHint&) = delete;
    Builder& b_;
  };

  // A str of a short text from the builder's cache of recent ones: codes'
  // ids, element names, dates and the like repeat from unit to unit, and a
  // str is immutable, so one object can serve every unit that has the text.
  // Longer texts (sources, targets) rarely repeat and are made afresh.
  PyObject* shared_str(std::string_view text) {
    if (text.size() > ShortText::kMax) return new_str(text);
    std::uint32_t hash = 2166136261u;
    for (const char ch : text) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619u;
    if (!short_texts_ || (short_slots_ < kManyShortTexts && ++short_made_ > kGrowAfter)) grow_short_texts();
    ShortText& slot = short_texts_[hash % short_slots_];
    if (slot.object != nullptr && slot.view() == text) return Py_NewRef(slot.object);
    PyObject* made = new_str(text);
    Py_XSETREF(slot.object, Py_NewRef(made));
    slot.size = static_cast<unsigned char>(text.size());
    std::memcpy(slot.text, text.data(), text.size());
    return made;
  }

  // The cache is made by the first short text (only a builder that needs it
  // has one), small; a builder that goes on to make many (a batch of a read,
  // whose dates would push out the names, ids and values that repeat from
  // unit to unit) gets a large one instead, once.
  void grow_short_texts() {
    const std::size_t slots = short_texts_ ? kManyShortTexts : kFewShortTexts;
    release_short_texts();
    short_texts_ = std::make_unique<ShortText[]>(slots);
    short_slots_ = slots;
  }

  void release_short_texts() {
    if (!short_texts_) return;
    for (std::size_t i = 0; i < short_slots_; ++i) Py_XDECREF(short_texts_[i].object);
    short_texts_.reset();
  }

  PyObject* shared_optional_str(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return shared_str(*text);
  }

  // The text of the comment at `position` of a unit's comments: a long one
  // the comment there of the unit before has too is that comment's str. A
  // note of an XLIFF 2 unit is a comment of each of its segments: it costs
  // its bytes once, not once per segment (a str is immutable, so sharing
  // it is invisible).
  PyObject* comment_text(std::size_t position, const std::string& text) {
    if (text.size() <= ShortText::kMax) return new_str(text);
    return checked(comment_texts_->get(position, text));
  }

  struct ShortText {
    static constexpr std::size_t kMax = 32;
    PyObject* object = nullptr;
    unsigned char size = 0;
    char text[kMax];
    std::string_view view() const { return {text, size}; }
  };

  struct SharedEntry {
    std::string key_text;
    PyObject* key;
    std::string value_text;
    PyObject* value;  // the latest value's str, or nullptr before the first
  };

  // The kept strs of an extension key, or nullptr. Records list their keys
  // in the same order from one to the next, so the search starts after the
  // key found last and mostly ends at its first comparison.
  SharedEntry* known_key(std::string_view key) {
    const std::size_t n = extension_strings_.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (next_key_ + k) % n;
      if (extension_strings_[i].key_text == key) {
        next_key_ = i + 1;
        return &extension_strings_[i];
      }
    }
    return nullptr;
  }

  CommentTexts own_comment_texts_;
  CommentTexts* comment_texts_;
  static constexpr std::size_t kMaxLocaleKeys = 16;
  static constexpr std::size_t kMaxExtensionKeys = 32;
  static constexpr std::size_t kMaxKeyTuples = 32;
  std::vector<PyObject*> key_tuples_;  // the keys of compact mappings made
  const ClassSet& c_;
  std::array<PyObject*, kTagTypeCount> tie_types_{};
  std::array<PyObject*, 7> categories_{};
  std::vector<std::pair<std::string, PyObject*>> locales_;
  std::vector<SharedEntry> extension_strings_;
  std::size_t next_key_ = 0;  // where known_key() starts
  static constexpr std::size_t kFewShortTexts = 512;
  static constexpr std::size_t kManyShortTexts = 4096;
  static constexpr std::size_t kGrowAfter = 4 * kFewShortTexts;  // short texts asked for before growing
  std::size_t short_slots_ = 0;
  std::size_t short_made_ = 0;
  std::unique_ptr<ShortText[]> short_texts_;
  PyObject* id_ = nullptr;  // borrowed, for the unit being built
};

template <class F>
auto steal_as(F&& build) {
  return py::reinterpret_steal<py::object>(build());
}

}  // namespace

py::str build_str(std::string_view text) { return py::reinterpret_steal<py::str>(new_str(text)); }

py::object build_optional_str(const std::optional<std::string>& text) {
  return py::reinterpret_steal<py::object>(new_optional_str(text));
}

py::object call_one(py::handle callable, py::handle argument) {
  return py::reinterpret_steal<py::object>(checked(PyObject_CallOneArg(callable.ptr(), argument.ptr())));
}

py::tuple build_str_tuple(const std::vector<std::string>& texts) {
  py::tuple out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), new_str(texts[i]));
  }
  return out;
}

py::dict build_text_pairs_dict(const TextPairs& pairs) {
  return py::reinterpret_steal<py::dict>(new_pairs_dict(pairs));
}

// ---------------------------------------------------------------- builders

namespace {

// One object built by a builder of its own (as `Out`).
template <class Out = py::object, class Make>
Out built_with(const ClassSet& classes, Make make) {
  Builder b(classes);
  return py::reinterpret_steal<Out>(make(b));
}

}  // namespace

py::dict build_tag_map_objects(const ClassSet& classes, const TagMap& tag_map) {
  return built_with<py::dict>(classes, [&](Builder& b) { return b.tag_map(tag_map); });
}

py::list build_part_list(const ClassSet& classes, const std::vector<PartRecord>& parts) {
  return built_with<py::list>(classes, [&](Builder& b) { return b.parts(parts); });
}

py::object build_meta_object(const ClassSet& classes, const MetaRecord& meta) {
  return built_with(classes, [&](Builder& b) { return b.meta(meta); });
}

py::object build_plural_object(const ClassSet& classes, const PluralRecord& plural) {
  return built_with(classes, [&](Builder& b) { return b.plural(plural); });
}

py::list build_comment_list(const ClassSet& classes, const std::vector<CommentRecord>& comments) {
  return built_with<py::list>(classes, [&](Builder& b) { return b.comments(comments); });
}

py::object build_adjacent_context_object(const ClassSet& classes, const ContextRecord& context) {
  return built_with(classes, [&](Builder& b) { return b.context(context); });
}

py::object build_unit_data_object(const ClassSet& classes, const UnitRecord& unit) {
  return built_with(classes, [&](Builder& b) { return b.unit(unit); });
}

CommentTexts::~CommentTexts() {
  for (Entry& entry : entries_) Py_XDECREF(entry.object);
}

PyObject* CommentTexts::get(std::size_t position, const std::string& text) {
  if (position >= kMaxPositions) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (position >= entries_.size()) entries_.resize(position + 1);
  Entry& entry = entries_[position];
  if (entry.object != nullptr && entry.text == text) return Py_NewRef(entry.object);
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (made == nullptr) return nullptr;
  Py_XSETREF(entry.object, Py_NewRef(made));
  entry.text = text;
  return made;
}

struct UnitDataBuilder::Impl {
  Impl(const ClassSet& classes, CommentTexts* comment_texts) : builder(classes, comment_texts) {}
  Builder builder;
};

UnitDataBuilder::UnitDataBuilder(const ClassSet& classes, CommentTexts* comment_texts)
    : impl_(std::make_unique<Impl>(classes, comment_texts)) {}
UnitDataBuilder::~UnitDataBuilder() = default;

py::object UnitDataBuilder::unit(const UnitRecord& record, py::handle unit_id) {
  return steal_as([&] { return impl_->builder.unit(record, unit_id.ptr()); });
}

py::dict UnitDataBuilder::tag_map(const TagMap& map) {
  return py::reinterpret_steal<py::dict>(impl_->builder.tag_map(map));
}

py::list UnitDataBuilder::parts(const std::vector<PartRecord>& parts) {
  return py::reinterpret_steal<py::list>(impl_->builder.parts(parts));
}

py::object build_base_structure_object(py::handle base_structure_class,
                                       const DocumentHeader& h, py::handle data) {
  py::str source_locale = build_str(h.source_locale);
  py::object target_locale = build_optional_str(h.target_locale);
  py::tuple target_locales = build_str_tuple(h.target_locales);
  py::str format_version = build_str(h.format_version);
  py::str export_origin = build_str(h.export_origin);
  py::str export_timestamp = build_str(h.export_timestamp);
  py::object source_language = build_optional_str(h.source_language);
  py::object target_language = build_optional_str(h.target_language);
  py::tuple target_languages = build_str_tuple(h.target_languages);
  py::dict extensions = build_text_pairs_dict(h.extensions);
  return base_structure_class(source_locale, target_locale, data, target_locales, format_version,
                              export_origin, export_timestamp, source_language, target_language,
                              target_languages, extensions);
}

CollectorPause::CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() {
  if (was_enabled_) PyGC_Enable();
}

py::list build_unit_batch(const ClassSet& classes, UnitBatch& pending, UnitBatch* spent) {
  // Nothing a batch builds can be garbage before it is handed over, so the
  // collector would only walk the young objects over and over.
  const CollectorPause pause;
  Builder b(classes);
  py::list out(pending.size());
  Py_ssize_t i = 0;
  for (const auto& [unit_id, record] : pending) {
    py::object data = steal_as([&] { return b.unit(record); });
    PyObject* item = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(item, 1, data.release().ptr());
    PyObject* id = PyUnicode_DecodeUTF8(unit_id.data(), static_cast<Py_ssize_t>(unit_id.size()), nullptr);
    PyList_SET_ITEM(out.ptr(), i++, item);  // the list owns the tuple from here
    if (id == nullptr) fail();
    PyTuple_SET_ITEM(item, 0, id);
  }
  // Only a complete batch leaves the queue: on failure above, the records
  // stay and the next call builds them again.
  if (spent != nullptr) *spent = std::move(pending);
  pending.clear();
  return out;
}

namespace {
InternedName UnitMap_name{"UnitMap"};
}  // namespace

py::dict new_unit_map() {
  const py::object structure = import_module(structure_module_name);
  PyObject* cls = PyObject_GetAttr(structure.ptr(), UnitMap_name.get());
  if (cls == nullptr) {
    PyErr_Clear();  // without one, the host wraps the plain dict itself
    return py::dict();
  }
  const py::object held = py::reinterpret_steal<py::object>(cls);
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyDict_Type)) return py::dict();
  PyObject* made = PyObject_CallNoArgs(cls);
  if (made == nullptr) fail();
  return py::reinterpret_steal<py::dict>(made);
}

py::list build_unit_batch(UnitBatch& pending, UnitBatch* spent) {
  const ClassSet classes = load_document_model_classes();
  return build_unit_batch(classes, pending, spent);
}

}  // namespace tesra::bindings
