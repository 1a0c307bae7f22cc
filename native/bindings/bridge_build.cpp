// Building host document-model objects from native records.
#include <string>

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
  return s;
}

// ---------------------------------------------------------------- values

py::str build_str(std::string_view text) { return py::str(text.data(), text.size()); }

py::object build_optional_str(const std::optional<std::string>& text) {
  if (!text) return py::none();
  return build_str(*text);
}

namespace {

py::object build_optional_int(const std::optional<std::int64_t>& value) {
  if (!value) return py::none();
  return py::int_(static_cast<long long>(*value));
}

}  // namespace

py::object call_one(py::handle callable, py::handle argument) {
  PyObject* result = PyObject_CallOneArg(callable.ptr(), argument.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::tuple build_str_tuple(const std::vector<std::string>& texts) {
  py::tuple out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = build_str(texts[i]);
  return out;
}

py::dict build_text_pairs_dict(const TextPairs& pairs) {
  py::dict out;
  for (const auto& [key, value] : pairs) {
    // Assignment keeps a repeated key at its first position with the later value.
    if (PyDict_SetItem(out.ptr(), build_str(key).ptr(), build_str(value).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return out;
}

// ---------------------------------------------------------------- builders

py::dict build_tag_map_objects(py::handle tie_data_class, py::handle tie_type_class,
                               const TagMap& tag_map) {
  py::dict out;
  for (const auto& [key, tag] : tag_map) {
    py::dict attributes = build_text_pairs_dict(tag.attributes);
    if (tag.type >= kTagTypeCount) {
      raise_value_error("invalid tie type code " + std::to_string(tag.type));
    }
    py::object type = tie_type_class(build_str(tag_type_name(tag.type)));
    py::object tie = tie_data_class(build_str(tag.id), type, attributes, build_str(tag.attribute_data),
                                    py::int_(static_cast<long long>(tag.position)),
                                    py::int_(static_cast<long long>(tag.order)),
                                    build_optional_str(tag.pair_id),
                                    build_optional_str(tag.original_name),
                                    build_optional_str(tag.original_text));
    if (PyDict_SetItem(out.ptr(), build_str(key).ptr(), tie.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return out;
}

py::list build_part_list(py::handle code_part_class, py::handle text_part_class,
                         const std::vector<PartRecord>& parts) {
  py::list out(parts.size());
  std::size_t i = 0;
  for (const PartRecord& part : parts) {
    if (const auto* text = std::get_if<TextPartRecord>(&part)) {
      out[i++] = call_one(text_part_class, build_str(text->value));
    } else {
      out[i++] = call_one(code_part_class, build_str(std::get<CodePartRecord>(part).ref));
    }
  }
  return out;
}

py::object build_meta_object(py::handle meta_class, const MetaRecord& meta) {
  return meta_class(build_optional_int(meta.usage_count), build_optional_str(meta.last_used),
                    build_optional_str(meta.first_used), build_optional_str(meta.created),
                    build_optional_str(meta.updated), build_optional_int(meta.max_length),
                    build_optional_int(meta.min_length), build_text_pairs_dict(meta.extensions));
}

py::object build_plural_object(py::handle plural_class, py::handle plural_category_class,
                               const PluralRecord& plural) {
  py::object category = py::none();
  if (plural.category) {
    const auto name = plural_category_name(*plural.category);
    if (!name) raise_value_error("invalid plural category code " + std::to_string(*plural.category));
    category = plural_category_class(build_str(*name));
  }
  return plural_class(build_str(plural.variant), build_optional_int(plural.count), category,
                      build_text_pairs_dict(plural.extensions));
}

py::list build_comment_list(py::handle comment_class, py::handle origin_class,
                            const std::vector<CommentRecord>& comments) {
  py::list out(comments.size());
  std::size_t i = 0;
  for (const CommentRecord& comment : comments) {
    py::object origin = py::none();
    if (comment.origin) {
      const OriginRecord& o = *comment.origin;
      origin = origin_class(build_optional_str(o.system), build_optional_str(o.project),
                            build_optional_str(o.creator_id), build_text_pairs_dict(o.extensions));
    }
    out[i++] = comment_class(build_str(comment.context), build_optional_str(comment.timestamp),
                             origin, build_optional_str(comment.context_key),
                             build_text_pairs_dict(comment.extensions));
  }
  return out;
}

py::object build_adjacent_context_object(py::handle adjacent_context_class,
                                         const ContextRecord& context) {
  py::dict extensions = build_text_pairs_dict(context.extensions);
  return adjacent_context_class(build_optional_str(context.unit_id),
                                build_optional_str(context.source),
                                build_optional_str(context.target), extensions);
}

py::object build_unit_data_object(const ClassSet& c, const UnitRecord& unit) {
  // The order of the steps decides which error a caller sees first.
  py::dict targets;
  for (const auto& [locale, target] : unit.targets) {
    py::object tags = py::none();
    if (target.tags) {
      py::dict tag_map = build_tag_map_objects(c.TieData, c.TieType, target.tags->tag_map);
      py::list parts = build_part_list(c.CodePart, c.TextPart, target.tags->parts);
      tags = c.TargetTags(tag_map, parts);
    }
    py::object plural = py::none();
    if (target.plural) plural = build_plural_object(c.Plural, c.PluralCategory, *target.plural);
    py::handle status = c.status_member(target.status);
    py::object meta = build_meta_object(c.Meta, target.meta);
    py::list comments = build_comment_list(c.Comment, c.Origin, target.comments);
    py::dict extensions = build_text_pairs_dict(target.extensions);
    py::object text = build_optional_str(target.text);
    py::object built = c.TargetData(text, status, tags, plural, meta, comments, extensions);
    if (PyDict_SetItem(targets.ptr(), build_str(locale).ptr(), built.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  py::object plural = py::none();
  if (unit.plural) plural = build_plural_object(c.Plural, c.PluralCategory, *unit.plural);
  py::object tags = py::none();
  if (unit.tags) {
    py::dict source_map = build_tag_map_objects(c.TieData, c.TieType, unit.tags->source_tag_map);
    py::dict target_map = build_tag_map_objects(c.TieData, c.TieType, unit.tags->target_tag_map);
    py::list source_parts = build_part_list(c.CodePart, c.TextPart, unit.tags->source_parts);
    py::list target_parts = build_part_list(c.CodePart, c.TextPart, unit.tags->target_parts);
    tags = c.Tags(source_map, target_map, source_parts, target_parts);
  }
  py::list comments = build_comment_list(c.Comment, c.Origin, unit.comments);
  py::object previous = py::none();
  if (unit.previous_context) previous = build_adjacent_context_object(c.AdjacentContext, *unit.previous_context);
  py::object next = py::none();
  if (unit.next_context) next = build_adjacent_context_object(c.AdjacentContext, *unit.next_context);
  py::object meta = build_meta_object(c.Meta, unit.meta);
  py::handle status = c.status_member(unit.status);
  py::dict extensions = build_text_pairs_dict(unit.extensions);
  py::str source = build_str(unit.source);
  py::object target = build_optional_str(unit.target);
  return c.Data(source, target, targets, plural, tags, meta, status, comments, previous, next,
                extensions);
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

py::list build_unit_batch(const ClassSet& classes, UnitBatch& pending) {
  py::list out(pending.size());
  std::size_t i = 0;
  for (const auto& [unit_id, record] : pending) {
    py::object data = build_unit_data_object(classes, record);
    out[i++] = py::make_tuple(build_str(unit_id), std::move(data));
  }
  // Only a complete batch leaves the queue: on failure above, the records
  // stay and the next call builds them again.
  pending.clear();
  return out;
}

py::list build_unit_batch(UnitBatch& pending) {
  const ClassSet classes = load_document_model_classes();
  return build_unit_batch(classes, pending);
}

}  // namespace tesra::bindings
