// _write_interchange_layout: a document written as TMX or XLIFF in the
// package's own file layout by the engine (interchange_layout.hpp), its
// units read straight from their record slots.
//
// The host passes the unit source (the `data` dict of an in-memory
// document, or the items of a streamed one, iterated only once the header
// is accepted), the per-unit preparer of the export preparation, and two
// host functions:
//   - fallback(item, position, id, unique) gives the markup of a unit the
//     engine does not write itself (a unit whose preparation needs the
//     host, a value that is not of the exact type the writer expects, or
//     one only the host can judge: see the renderers), raising what the
//     host writer raises. `id` is the XLIFF trans-unit id the engine gave
//     the unit (None when it left that to the host, which then registers
//     its id through `unique`, the engine's own index of the file).
//   - datatype(item) gives the XLIFF `file` datatype of a first unit whose
//     "data_type" extension is not plain text or None, or that the XML
//     writer would refuse.
// `check` (or None) is called before the first unit, then before every
// kStopBatch-th, and after the last: an asynchronous export's cancellation
// test, whose error ends the export (a test at every unit would cost a
// large export a tenth of its time).
// The output is the core's safe file: written to a temporary beside the
// target and put in place when complete, removed on any failure.
//
// Returns the number of units, or None when the engine declines the
// document before reading a unit (a header value it does not take, or, for
// an XLIFF document without a target locale, a unit with targets: the host
// splits such a document by locale).
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "errors.hpp"
#include "export_preparation.hpp"
#include "interchange_bindings.hpp"
#include "interned.hpp"
#include "lock_breaks.hpp"
#include "record_fields.hpp"
#include "record_slots.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/codecs.hpp"
#include "tesra/interchange_layout.hpp"
#include "tesra/stop_check.hpp"

namespace tesra::bindings {

namespace {

namespace py = pybind11;
namespace lay = tesra::interchange::layout;
using interchange::InterchangeError;
using interchange::OutputFile;

// Slot indexes, in the field order of record_fields.hpp.
namespace meta_field {
constexpr std::size_t usage_count = 0, last_used = 1, created = 3, updated = 4, extensions = 7;
}
namespace data_more {
constexpr std::size_t meta = 5, status = 6, comments = 7, previous_context = 8, next_context = 9;
}
namespace target_more {
constexpr std::size_t status = 1, comments = 5, extensions = 6;
}

// A record kind read from its slots; the layout answer is kept for the
// last class seen.
struct Kind {
  std::span<const FieldSpec> fields;
  SlotLayout layout;
  PyTypeObject* type = nullptr;

  template <std::size_t N>
  explicit Kind(const FieldSpec (&table)[N]) : fields(table, N) {}

  // The field values of `object` when it is such a record with every slot
  // set, else false. A lazy field standing for its empty value (at() gives
  // nullptr for it) counts as set: the readers take it as empty.
  bool read(PyObject* object) {
    PyTypeObject* t = Py_TYPE(object);
    if (t != type) {
      if (!record_read_layout(t, fields, layout)) return false;
      type = t;
    }
    for (std::size_t i = 0; i < layout.count; ++i) {
      if (layout.raw(object, i) == nullptr && !layout.lazy(i)) return false;
    }
    return true;
  }
  // The field's value as its slot holds it: a mapping or comment kept in
  // compact form (record_slots.hpp) is read as that form, not made.
  PyObject* at(PyObject* object, std::size_t field) const { return layout.raw(object, field); }
};


// The UTF-8 of the units' non-ASCII strings, made here rather than by the
// host's own conversion, which would keep a copy inside every string written
// (the whole document's text twice after an export). Blocks are reused
// from unit to unit and never move, so views into them stay valid until
// `clear`.
class Utf8Arena {
 public:
  void clear() {
    for (Block& b : blocks_) b.size = 0;
    current_ = 0;
  }

  // False for a str holding a lone surrogate (no UTF-8 exists for it).
  bool encode(PyObject* value, lay::Text& out) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    const std::size_t most = static_cast<std::size_t>(length) * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4);
    Block& block = room(most);
    char* const start = block.data.get() + block.size;
    char* p = start;
    for (Py_ssize_t i = 0; i < length; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c < 0x80) {
        *p++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    block.size += static_cast<std::size_t>(p - start);
    out = lay::Text(start, static_cast<std::size_t>(p - start));
    return true;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static constexpr std::size_t kBlock = 1 << 16;

  Block& room(std::size_t bytes) {
    while (current_ < blocks_.size()) {
      Block& b = blocks_[current_];
      if (b.capacity - b.size >= bytes) return b;
      if (b.size == 0) {  // an empty block too small: made larger
        b.capacity = std::max(kBlock, bytes);
        b.data.reset(new char[b.capacity]);
        return b;
      }
      ++current_;
    }
    Block& b = blocks_.emplace_back();
    b.capacity = std::max(kBlock, bytes);
    b.data.reset(new char[b.capacity]);
    return b;
  }

  std::vector<Block> blocks_;
  std::size_t current_ = 0;
};

// The arena of the export in progress on this thread (an export lets other
// threads run while it writes its file); none outside one, where the host's
// conversion is used.
thread_local Utf8Arena* export_arena = nullptr;

// The UTF-8 of a str: ASCII text as it is stored, other text through the
// export's arena; false for a lone surrogate.
bool utf8_of(PyObject* value, lay::Text& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(value) < 0) {
    PyErr_Clear();
    return false;
  }
#endif
  if (PyUnicode_IS_COMPACT_ASCII(value)) {
    out = lay::Text(static_cast<const char*>(PyUnicode_DATA(value)),
                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
    return true;
  }
  if (export_arena != nullptr) return export_arena->encode(value, out);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = lay::Text(utf8, static_cast<std::size_t>(size));
  return true;
}

std::optional<lay::Extension> extension_in(PyObject* extensions, PyObject* name);
InternedName po_comment_kind_name{"po_comment_kind"};
InternedName comment_property_type_name{"property_type"};
InternedName comment_annotates_name{"annotates"};

// Reads a prepared unit into a layout::Unit of views into its strings.
// Every value must be of the exact type the writer expects (str, int, dict,
// list and the package's own records); anything else makes the read fail,
// and the host writes the unit.
class UnitReader {
 public:
  bool read(PyObject* data, lay::Unit& unit) {
    if (!data_.read(data)) return false;
    return segment_text(data_.at(data, data_field::source), unit.source) &&
           optional_text(data_.at(data, data_field::target), unit.target) && tags(data, unit) &&
           targets(data_.at(data, data_field::targets), unit) && meta(data_.at(data, data_more::meta), unit) &&
           status(data_.at(data, data_more::status), unit.status) &&
           comments(data_.at(data, data_more::comments), unit.comments) &&
           context(data_.at(data, data_more::previous_context), unit.previous_context) &&
           context(data_.at(data, data_more::next_context), unit.next_context) &&
           extensions(data_.at(data, data_field::extensions), unit.extensions);
  }

  // The text of an exact str (its UTF-8); false for anything else, and for
  // a str holding a lone surrogate (the host reports it).
  static bool text(PyObject* value, lay::Text& out) {
    return value != nullptr && PyUnicode_CheckExact(value) && utf8_of(value, out);
  }

  // As `text`, for a str of any kind (the host's isinstance test).
  static bool any_text(PyObject* value, lay::Text& out) {
    return value != nullptr && PyUnicode_Check(value) && utf8_of(value, out);
  }

  static bool optional_text(PyObject* value, std::optional<lay::Text>& out) {
    if (value == Py_None) {
      out.reset();
      return true;
    }
    lay::Text t;
    if (!text(value, t)) return false;
    out = t;
    return true;
  }

  static bool value_kind(PyObject* value, lay::Extension& out) {
    if (value == Py_None) {
      out.kind = lay::Extension::Kind::none;
      return true;
    }
    if (PyUnicode_CheckExact(value)) {
      out.kind = lay::Extension::Kind::text;
      return text(value, out.value);
    }
    out.kind = lay::Extension::Kind::other;
    return true;
  }

 private:
  static bool segment_text(PyObject* value, lay::Text& out) { return text(value, out); }

  static bool status(PyObject* value, StatusCode& out) {
    lay::Text name;
    if (value == nullptr || !PyUnicode_Check(value) || !any_text(value, name)) return false;
    const auto code = parse_status_name(name);
    if (!code) return false;
    out = *code;
    return true;
  }

  bool parts(PyObject* list, std::vector<lay::Part>& out) {
    if (list == nullptr) return true;  // a lazy field standing for an empty list
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* part = PyList_GET_ITEM(list, i);
      lay::Part p;
      if (text_part_.read(part)) {
        if (!text(text_part_.at(part, 0), p.value)) return false;
      } else if (code_part_.read(part)) {
        p.code = true;
        if (!text(code_part_.at(part, 0), p.value)) return false;
      } else {
        return false;
      }
      out.push_back(p);
    }
    return true;
  }

  static bool text_pairs(PyObject* dict, lay::TextPairList& out) {
    if (dict == nullptr) return true;  // a lazy field standing for an empty dict
    return each_entry(dict, [&](PyObject* key, PyObject* value) {
      lay::Text k, v;
      if (!text(key, k) || !text(value, v)) return false;
      out.emplace_back(k, v);
      return true;
    });
  }

  bool tag_map(PyObject* dict, std::vector<lay::Code>& out) {
    if (dict == nullptr) return true;  // a lazy field standing for an empty dict
    if (!PyDict_CheckExact(dict) && !PyTuple_CheckExact(dict)) return false;
    out.reserve(static_cast<std::size_t>(entry_count(dict)));
    return each_entry(dict, [&](PyObject* key, PyObject* value) { return tie_code(key, value, out); });
  }

  bool tie_code(PyObject* key, PyObject* value, std::vector<lay::Code>& out) {
    lay::Code& code = out.emplace_back();
    if (!text(key, code.key)) return false;
    if (value == Py_None) {
      code.none = true;
      return true;
    }
    if (!tie_.read(value)) return false;
    PyObject* order = tie_.at(value, tie_field::order);
    if (!PyLong_CheckExact(order)) return false;
    int overflow = 0;
    code.order = PyLong_AsLongLongAndOverflow(order, &overflow);
    if (overflow != 0 || (code.order == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    PyObject* type = tie_.at(value, tie_field::type);
    if (!PyUnicode_Check(type) || !any_text(type, code.type)) return false;
    if (!text(tie_.at(value, tie_field::id), code.id) ||
        !text_pairs(tie_.at(value, tie_field::attributes), code.attributes) ||
        !optional_text(tie_.at(value, tie_field::pair_id), code.pair_id) ||
        !optional_text(tie_.at(value, tie_field::original_name), code.original_name) ||
        !optional_text(tie_.at(value, tie_field::original_text), code.original_text)) {
      return false;
    }
    // Only a code's native content is written with what the data records of it.
    return !code.original_text || text(tie_.at(value, tie_field::attribute_data), code.attribute_data);
  }

  bool tags(PyObject* data, lay::Unit& unit) {
    PyObject* value = data_.at(data, data_field::tags);
    if (value == Py_None) return true;
    if (!tags_.read(value)) return false;
    unit.has_tags = true;
    return tag_map(tags_.at(value, 0), unit.source_segment.tag_map) &&
           tag_map(tags_.at(value, 1), unit.target_segment.tag_map) &&
           parts(tags_.at(value, 2), unit.source_segment.parts) &&
           parts(tags_.at(value, 3), unit.target_segment.parts);
  }

  bool targets(PyObject* dict, lay::Unit& unit) {
    if (dict == nullptr) return true;  // a lazy field standing for an empty dict
    return each_entry(dict, [&](PyObject* key, PyObject* value) {
      lay::Target& target = unit.targets.emplace_back();
      if (!text(key, target.locale) || !target_.read(value) ||
          !optional_text(target_.at(value, target_field::text), target.text) ||
          !status(target_.at(value, target_more::status), target.status) ||
          !comments(target_.at(value, target_more::comments), target.comments) ||
          !extensions(target_.at(value, target_more::extensions), target.extensions)) {
        return false;
      }
      PyObject* t = target_.at(value, target_field::tags);
      if (t == Py_None) return true;
      if (!target_tags_.read(t)) return false;
      target.has_tags = true;
      return tag_map(target_tags_.at(t, 0), target.segment.tag_map) &&
             parts(target_tags_.at(t, 1), target.segment.parts);
    });
  }

  bool meta(PyObject* value, lay::Unit& unit) {
    if (value == nullptr) {  // a lazy field standing for an empty Meta
      unit.change_id_kind = lay::Extension::Kind::none;
      return true;
    }
    if (!meta_.read(value)) return false;
    PyObject* count = meta_.at(value, meta_field::usage_count);
    if (count != Py_None) {
      long long n = 0;
      if (!exact_long_long(count, n)) return false;
      unit.usage_count = n;
    }
    if (!optional_text(meta_.at(value, meta_field::created), unit.created) ||
        !optional_text(meta_.at(value, meta_field::updated), unit.updated) ||
        !optional_text(meta_.at(value, meta_field::last_used), unit.last_used)) {
      return false;
    }
    PyObject* extensions = meta_.at(value, meta_field::extensions);
    // Looked for without a lookup: a key of another type could run host
    // code (its __eq__) that drops the strings of the views read so far.
    // Such a unit is the host's.
    PyObject* found = nullptr;
    if (extensions != nullptr && !each_entry(extensions, [&](PyObject* key, PyObject* entry) {
          if (!PyUnicode_CheckExact(key)) return false;
          if (found == nullptr && PyUnicode_CompareWithASCIIString(key, "change_id") == 0) found = entry;
          return true;
        })) {
      return false;
    }
    if (found == nullptr) {
      unit.change_id_kind = lay::Extension::Kind::none;
      return true;
    }
    lay::Extension e;
    if (!value_kind(found, e)) return false;
    unit.change_id_kind = e.kind;
    unit.change_id = e.value;
    return true;
  }

  bool comments(PyObject* list, std::vector<lay::Comment>& out) {
    if (list == nullptr) return true;  // a lazy field standing for an empty list
    if (PyTuple_CheckExact(list)) {
      // One comment in compact form: (context, timestamp, creator id[, project[, system[,
      // extensions]]]), without a context key.
      lay::Comment& comment = out.emplace_back();
      const Py_ssize_t size = PyTuple_GET_SIZE(list);
      return text(PyTuple_GET_ITEM(list, 0), comment.context) &&
             optional_text(PyTuple_GET_ITEM(list, 2), comment.creator_id) &&
             optional_text(size > 3 ? PyTuple_GET_ITEM(list, 3) : Py_None, comment.project) &&
             optional_text(size > 4 ? PyTuple_GET_ITEM(list, 4) : Py_None, comment.system) &&
             comment_extensions(size > 5 ? PyTuple_GET_ITEM(list, 5) : nullptr, comment);
    }
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      lay::Comment& comment = out.emplace_back();
      if (!comment_.read(item) || !text(comment_.at(item, 0), comment.context) ||
          !optional_text(comment_.at(item, 3), comment.context_key) ||
          !comment_extensions(comment_.at(item, 4), comment)) {
        return false;
      }
      PyObject* origin = comment_.at(item, 2);
      if (origin == Py_None) continue;
      if (!origin_.read(origin) || !optional_text(origin_.at(origin, 0), comment.system) ||
          !optional_text(origin_.at(origin, 1), comment.project) ||
          !optional_text(origin_.at(origin, 2), comment.creator_id)) {
        return false;
      }
    }
    return true;
  }

  // What a comment's extensions (nullptr: a lazy empty field) say to the
  // writers: whether it is a translator's, the type of the prop it was read
  // from, and whether it is a note on the unit's translation; false when
  // they are not a mapping the engine reads.
  static bool comment_extensions(PyObject* extensions, lay::Comment& comment) {
    if (extensions == nullptr) return true;
    const std::optional<lay::Extension> kind = extension_in(extensions, po_comment_kind_name.get());
    const std::optional<lay::Extension> prop = extension_in(extensions, comment_property_type_name.get());
    const std::optional<lay::Extension> annotates = extension_in(extensions, comment_annotates_name.get());
    if (!kind || !prop || !annotates) return false;
    comment.translator = kind->kind == lay::Extension::Kind::text && kind->value == "translator";
    comment.developer = kind->kind == lay::Extension::Kind::text && kind->value == "extracted";
    if (prop->kind == lay::Extension::Kind::text) comment.property_type = prop->value;
    comment.on_target = annotates->kind == lay::Extension::Kind::text && annotates->value == tesra::kAnnotatesTarget;
    return true;
  }

  bool context(PyObject* value, std::optional<lay::Context>& out) {
    if (value == Py_None) return true;
    if (!context_.read(value)) return false;
    lay::Context& c = out.emplace();
    return optional_text(context_.at(value, 0), c.unit_id) && optional_text(context_.at(value, 1), c.source) &&
           optional_text(context_.at(value, 2), c.target);
  }

  static bool extensions(PyObject* dict, std::vector<lay::Extension>& out) {
    if (dict == nullptr) return true;  // a lazy field standing for an empty dict
    return each_entry(dict, [&](PyObject* key, PyObject* value) {
      lay::Extension& e = out.emplace_back();
      return text(key, e.key) && value_kind(value, e);
    });
  }

  Kind data_{kDataFields}, tags_{kTagsFields}, target_{kTargetFields}, target_tags_{kTargetTagsFields},
      tie_{kTieFields}, text_part_{kTextPartFields}, code_part_{kCodePartFields}, meta_{kMetaFields},
      comment_{kCommentFields}, origin_{kOriginFields}, context_{kContextFields};
};

// The value under `name` of a Data record's extensions, as the host's
// `extensions.get(name)` with an isinstance(str) test sees it: text (of
// any str), none (absent or None) or other; nullopt when the unit is not a
// record the engine reads.
std::optional<lay::Extension> unit_extension(PyObject* data, PyObject* name) {
  static Kind data_kind{kDataFields};
  if (!data_kind.read(data)) return std::nullopt;
  return extension_in(data_kind.at(data, data_field::extensions), name);
}

// The value under `name` of a record's extensions (nullptr: a lazy field
// standing for an empty dict), as unit_extension tells it.
std::optional<lay::Extension> extension_in(PyObject* extensions, PyObject* name) {
  PyObject* found = nullptr;
  if (extensions != nullptr && PyTuple_CheckExact(extensions)) {  // compact: its keys are exact strs
    for (Py_ssize_t i = 0; i < compact_size(extensions) && found == nullptr; ++i) {
      if (PyUnicode_Compare(compact_key(extensions, i), name) == 0) found = compact_value(extensions, i);
    }
  } else if (extensions != nullptr) {
    if (!PyDict_CheckExact(extensions)) return std::nullopt;
    found = PyDict_GetItemWithError(extensions, name);
  }
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  lay::Extension e;
  if (found == nullptr || found == Py_None) {
    e.kind = lay::Extension::Kind::none;
  } else if (UnitReader::any_text(found, e.value)) {
    e.kind = lay::Extension::Kind::text;
  } else {
    e.kind = lay::Extension::Kind::other;
  }
  return e;
}

InternedName unit_id_name{"unit_id"};
InternedName segment_id_name{"segment_id"};
InternedName data_type_name{"data_type"};
InternedName gettext_index_name{"gettext_index"};
InternedName approved_name{"xliff_approved"};
InternedName plural_group_name{"plural_group"};

// The form index of a unit that is a form of a plural, as the host writer
// finds it: its "gettext_index" extension, else its plural's, else the
// "[n]" its id ends in; nullopt for any other unit (or one the engine does
// not read).
std::optional<std::string> plural_form_index(PyObject* data, lay::Text preferred_id) {
  static Kind data_kind{kDataFields};
  static Kind plural_kind{kPluralFields};
  if (!data_kind.read(data)) return std::nullopt;
  PyObject* plural = data_kind.at(data, data_field::plural);
  if (plural == nullptr || plural == Py_None) return std::nullopt;
  const auto given = [](const std::optional<lay::Extension>& e) {
    return e && e->kind == lay::Extension::Kind::text && lay::is_form_index(e->value);
  };
  if (const auto own = extension_in(data_kind.at(data, data_field::extensions), gettext_index_name.get());
      given(own)) {
    return std::string(own->value);
  }
  if (plural_kind.read(plural)) {
    const auto its = extension_in(plural_kind.at(plural, 3), gettext_index_name.get());
    if (given(its)) return std::string(its->value);
  }
  if (const auto index = lay::id_form_index(preferred_id)) return std::string(*index);
  return std::nullopt;
}

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

py::object call(py::handle function, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> a(args);
  PyObject* result = PyObject_Vectorcall(function.ptr(), a.data(), a.size(), nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The UTF-8 of markup the host returned.
lay::Text markup_of(const py::object& markup) {
  if (!PyUnicode_CheckExact(markup.ptr())) {
    raise(PyExc_TypeError, "str object expected; got " + type_name_of(markup));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(markup.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  return lay::Text(utf8, static_cast<std::size_t>(size));
}

// The document's header fields; false when one is not of the type the
// writers take (the host writer reports it).
bool read_document(py::handle document, bool xliff, lay::Document& out, std::vector<py::object>& held) {
  auto field = [&](const char* name) {
    held.push_back(document.attr(name));
    return held.back().ptr();
  };
  if (!UnitReader::text(field("source_locale"), out.source_locale)) return false;
  PyObject* target = field("target_locale");
  if (target != Py_None) {
    lay::Text t;
    if (!UnitReader::text(target, t)) return false;
    out.target_locale = t;
  }
  if (xliff) return true;  // the XLIFF frame reads no other field
  if (!UnitReader::text(field("export_timestamp"), out.export_timestamp)) return false;
  PyObject* extensions = field("extensions");
  if (!PyDict_CheckExact(extensions)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(extensions, &pos, &key, &value)) {
    lay::Text k, v;
    if (!UnitReader::text(key, k) || !UnitReader::text(value, v)) return false;
    out.extensions.emplace_back(k, v);
  }
  return true;
}

// Whether some unit of the dict has a target under a non-empty locale (or
// is not read by the engine): such a document is split by the host.
bool has_locale_targets(PyObject* data) {
  Kind data_kind{kDataFields};
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(data, &pos, &key, &value)) {
    if (!data_kind.read(value)) return true;
    PyObject* targets = data_kind.at(value, data_field::targets);
    if (targets == nullptr) continue;  // a lazy field standing for an empty dict
    if (!each_entry(targets, [](PyObject* locale, PyObject*) {
          return PyUnicode_CheckExact(locale) && PyUnicode_GET_LENGTH(locale) == 0;
        })) {
      return true;
    }
  }
  return false;
}

// The items of a dict (one at a time, stopping if it changes size) or of an
// iterator, as (item, key, value): key and value are set when the item is a
// pair of an exact str and anything.
class Items {
 public:
  explicit Items(py::handle source) {
    if (PyDict_Check(source.ptr())) {
      source_ = py::reinterpret_borrow<py::object>(source);
      dict_ = true;
      size_ = left_ = PyDict_Size(source.ptr());
    } else {
      PyObject* iterator = PyObject_GetIter(source.ptr());
      if (iterator == nullptr) throw py::error_already_set();
      source_ = py::reinterpret_steal<py::object>(iterator);
    }
  }

  bool next(py::object& item, PyObject*& key, PyObject*& value) {
    key = value = nullptr;
    if (dict_) {
      if (PyDict_Size(source_.ptr()) != size_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      PyObject *k, *v;
      if (!PyDict_Next(source_.ptr(), &pos_, &k, &v)) return false;
      // One more item than the dict held: its keys changed meanwhile.
      if (left_ == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
      --left_;
      // The pair itself is made only if the host is handed the item.
      item = py::object();
      // Held while the unit is written: host code run meanwhile may change the dict.
      held_key_ = py::reinterpret_borrow<py::object>(k);
      held_value_ = py::reinterpret_borrow<py::object>(v);
      if (PyUnicode_CheckExact(k)) {
        key = k;
        value = v;
        return true;
      }
      PyObject* pair = PyTuple_Pack(2, k, v);
      if (pair == nullptr) throw py::error_already_set();
      item = py::reinterpret_steal<py::object>(pair);
      return true;
    } else {
      PyObject* next = PyIter_Next(source_.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      item = py::reinterpret_steal<py::object>(next);
    }
    PyObject* pair = item.ptr();
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0))) {
      key = PyTuple_GET_ITEM(pair, 0);
      value = PyTuple_GET_ITEM(pair, 1);
    }
    return true;
  }

 private:
  py::object source_;
  py::object held_key_, held_value_;
  bool dict_ = false;
  Py_ssize_t size_ = 0;
  Py_ssize_t left_ = 0;  // the items not yet taken, as the host's dict iterator counts them
  Py_ssize_t pos_ = 0;
};

// Puts the prepared texts of a unit (a TextPreparer's `resolved` record:
// source, target, tags and its targets' texts and tags, the targets in the
// unit's own order) in place of those read from its host objects; every
// other field stays as read. False when the targets do not line up (the
// host writes the unit).
bool put_prepared_texts(lay::Unit& unit, const UnitRecord& texts, lay::Unit& scratch) {
  lay::unit_of_record(texts, unit.key, scratch);
  if (scratch.targets.size() != unit.targets.size()) return false;
  unit.source = scratch.source;
  unit.target = scratch.target;
  unit.has_tags = scratch.has_tags;
  std::swap(unit.source_segment, scratch.source_segment);
  std::swap(unit.target_segment, scratch.target_segment);
  for (std::size_t i = 0; i < unit.targets.size(); ++i) {
    lay::Target& target = unit.targets[i];
    lay::Target& prepared = scratch.targets[i];
    if (target.locale != prepared.locale) return false;
    target.text = prepared.text;
    target.has_tags = prepared.has_tags;
    std::swap(target.segment, prepared.segment);
  }
  return true;
}

struct Writer {
  OutputFile file;
  std::string buffer;

  // Markup is handed to the file in pieces well below the file's own
  // buffer: the file then passes each full buffer to its writer thread and
  // the units after it are rendered while it is written (a piece as large
  // as that buffer would be written at once, the renderer waiting on it).
  static constexpr std::size_t kPiece = 16384;
  static_assert(kPiece < OutputFile::kBufferSize);
  // While markup put may yet be replaced, pieces grow up to this size.
  static constexpr std::size_t kHeld = 1 << 20;
  bool held = false;
  std::uint64_t flushes = 0;

  void put(lay::Text bytes) {
    buffer.append(bytes);
    if (buffer.size() >= (held ? kHeld : kPiece)) flush();
  }
  // The piece goes to the file without the interpreter lock when a release
  // is due: other threads run meanwhile, as they do between the host
  // writer's steps.
  void flush() {
    std::optional<InterchangeError> failure;
    unlocked_when_due([&] {
      try {
        file.write(buffer);
      } catch (const InterchangeError& e) {
        failure = e;
      }
    });
    if (failure) raise_interchange_error(*failure);
    buffer.clear();
    ++flushes;
  }
  // Finishing waits for the file's writer thread and puts the file in
  // place: without the lock too.
  void finish() {
    flush();
    std::optional<InterchangeError> failure;
    {
      py::gil_scoped_release nogil;
      try {
        file.finish();
      } catch (const InterchangeError& e) {
        failure = e;
      }
    }
    if (failure) raise_interchange_error(*failure);
  }
};

py::object write_layout(py::handle document, py::handle units, py::handle target_obj, py::handle format_obj,
                        py::handle prepare, py::handle fallback, py::handle datatype_of, py::handle check) {
  constexpr const char* f = "_write_interchange_layout";
  const std::string target_path = arg_str(target_obj, {f, "target_path"});
  const std::string format = arg_str(format_obj, {f, "output_format"});
  if (format != "tmx" && format != "xliff") raise(PyExc_ValueError, "output_format must be 'tmx' or 'xliff'");
  const bool xliff = format == "xliff";
  std::vector<py::object> held;
  lay::Document doc;
  if (!read_document(document, xliff, doc, held)) return py::none();
  if (xliff && !doc.target_locale && (!PyDict_Check(units.ptr()) || has_locale_targets(units.ptr()))) {
    return py::none();
  }
  if (xliff && (!lay::is_writable_text(doc.source_locale) ||
                (doc.target_locale && !lay::is_writable_text(*doc.target_locale)))) {
    return py::none();
  }
  std::string head;
  if (!xliff) {
    head = lay::tmx_layout_head(doc);
    if (head.empty()) return py::none();
  }

  Utf8Arena arena;
  struct ArenaScope {
    Utf8Arena* saved;
    explicit ArenaScope(Utf8Arena* a) : saved(export_arena) { export_arena = a; }
    ~ArenaScope() { export_arena = saved; }
  } arena_scope(&arena);
  Items items(units);
  UnitReader reader;
  lay::Unit unit, scratch;
  std::string markup;
  // The ids are shared with the host's renderer, which registers the id
  // of a unit the engine could not name itself.
  auto ids = std::make_shared<lay::UniqueIds>(
      PyDict_Check(units.ptr()) ? static_cast<std::size_t>(std::max<Py_ssize_t>(PyDict_Size(units.ptr()), 1)) : 0);
  py::object unique = py::none();
  if (xliff) {
    unique = py::cpp_function([ids](py::handle preferred) {
      if (!PyUnicode_Check(preferred.ptr())) arg_str(preferred, {"unique", "preferred"});  // raises its error
      // A lone surrogate is registered as its own bytes (no text's UTF-8
      // holds them): the host writer goes on and reports the unit its way.
      PyObject* bytes = PyUnicode_AsEncodedString(preferred.ptr(), "utf-8", "surrogatepass");
      if (bytes == nullptr) throw py::error_already_set();
      const auto held = py::reinterpret_steal<py::object>(bytes);
      std::string id;
      try {
        id = ids->unique(std::string_view(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
      } catch (const IoError& e) {
        raise_interchange_error(InterchangeError::from(e));
      }
      PyObject* text = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "surrogatepass");
      if (text == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(text);
    });
  }
  std::uint64_t position = 0;

  // The prepared unit of an item; empty when the host must take it whole.
  // With the engine's own preparer, a unit whose tokens it resolves is not
  // built again on the host: its prepared texts come as a record
  // (`texts`, set in `resolved`) and the rest is read from the unit itself.
  const TextPreparer* text_preparer = text_preparer_of(prepare);
  UnitRecord texts;
  bool resolved = false;
  auto prepared_of = [&](PyObject* key, PyObject* value) -> py::object {
    resolved = false;
    if (key == nullptr) return {};
    if (text_preparer != nullptr) {
      try {
        switch (text_preparer->prepare_texts(value, texts)) {
          case TextPreparer::Kind::host:
            return {};
          case TextPreparer::Kind::resolved:
            resolved = true;
            [[fallthrough]];
          case TextPreparer::Kind::unchanged:
            return py::reinterpret_borrow<py::object>(value);
        }
      } catch (py::error_already_set& e) {
        // As below: the host's own preparation reports it.
        if (!e.matches(PyExc_Exception)) throw;
        return {};
      }
    }
    PyObject* result = PyObject_Vectorcall(prepare.ptr(), &value, 1, nullptr);
    if (result == nullptr) {
      // The host's own preparation reports an ordinary failure, in its own
      // order; an interrupt goes on.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      return {};
    }
    if (result == Py_None) {
      Py_DECREF(result);
      return {};
    }
    return py::reinterpret_steal<py::object>(result);
  };

  // The id of the plural whose group is open (XLIFF), its approval, and
  // where its start tag is in the output's buffer (to be written again when
  // a later form is a draft).
  std::optional<std::string> group;
  std::string group_approval;
  std::size_t head_at = 0, head_size = 0;
  std::uint64_t head_flushes = 0;
  auto close_group = [&](Writer& out) {
    if (!group) return;
    out.held = false;
    out.put(lay::xliff_plural_group_tail());
    group.reset();
  };
  bool unit_read = false;  // `unit` holds the item's unit, ready to render
  auto read_unit = [&](PyObject* key, const py::object& ready) {
    unit.clear();
    markup.clear();
    // A key without UTF-8 (a lone surrogate) is the host's to report.
    return reader.read(ready.ptr(), unit) && UnitReader::text(key, unit.key) &&
           (!resolved || put_prepared_texts(unit, texts, scratch));
  };

  auto write_unit = [&](Writer& out, const py::object& item, PyObject* key, PyObject* value_of_key,
                        const py::object& ready) {
    if (position % kStopBatch == 0 && !check.is_none()) call(check, {});
    ++position;
    // Plain units run no host code: an interrupt is looked for here.
    if (position % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    arena.clear();
    bool named = false;  // the engine gave the unit its id
    bool form = false;   // the unit is a form of a plural
    std::string id;
    if (xliff && ready) {
      const auto own = unit_extension(ready.ptr(), unit_id_name.get());
      const auto segment = unit_extension(ready.ptr(), segment_id_name.get());
      lay::Text key_text;
      std::optional<std::string> preferred;
      if (own && segment && UnitReader::text(key, key_text)) {
        preferred = lay::preferred_xliff_id(&*own, key_text, position, &*segment);
      }
      if (preferred) {
        if (const auto index = plural_form_index(ready.ptr(), *preferred)) {
          // A form that keeps its own id names its group apart.
          const auto own_group = unit_extension(ready.ptr(), plural_group_name.get());
          const bool own = own_group && own_group->kind == lay::Extension::Kind::text;
          const std::string root(own ? own_group->value : lay::plural_root(*preferred, *index));
          unit_read = read_unit(key, ready);
          std::optional<lay::Text> approval;
          if (unit_read) approval = lay::xliff_approval(unit, doc);
          if (!approval) {
            // A unit the host writes: the approval it carries.
            const auto carried = unit_extension(ready.ptr(), approved_name.get());
            approval = carried && carried->kind == lay::Extension::Kind::text ? carried->value : lay::Text();
          }
          if (!group || *group != root || *index == "0") {
            std::string head;
            if (lay::xliff_plural_group_head(root, *approval, head)) {
              close_group(out);
              out.held = true;
              head_flushes = out.flushes;
              head_at = out.buffer.size();
              head_size = head.size();
              out.put(head);
              group = root;
              group_approval.assign(*approval);
            }
          } else if (*approval == "no" && group_approval != "no" && out.flushes == head_flushes) {
            // Other tools take a plural's approval from its group: a plural
            // with one draft form is a draft.
            std::string head;
            if (lay::xliff_plural_group_head(root, "no", head)) {
              out.buffer.replace(head_at, head_size, head);
              head_size = head.size();
              group_approval = "no";
            }
          }
          if (group && *group == root) {
            form = true;
            if (!own) *preferred = root + "[" + *index + "]";
          }
        }
        try {
          id = ids->unique(*preferred);
        } catch (const IoError& e) {
          raise_interchange_error(InterchangeError::from(e));
        }
        named = true;
      }
    }
    if (!form) close_group(out);
    if (ready && (!xliff || named)) {
      if (form ? unit_read : read_unit(key, ready)) {
        markup.clear();
        const bool done = xliff ? lay::render_xliff_unit(unit, id, doc, markup)
                                : lay::render_tmx_unit(unit, doc, markup);
        if (done) {
          out.put(markup);
          return;
        }
      }
    }
    py::object pair = item;
    if (!pair) {
      PyObject* made = PyTuple_Pack(2, key, value_of_key);
      if (made == nullptr) throw py::error_already_set();
      pair = py::reinterpret_steal<py::object>(made);
    }
    py::object position_object = py::int_(position);
    py::object id_object = named ? py::object(py::str(id)) : py::object(py::none());
    py::object host = call(fallback, {pair.ptr(), position_object.ptr(), id_object.ptr(), unique.ptr()});
    out.put(markup_of(host));
  };

  py::object item;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool have_first = items.next(item, key, value);
  py::object first_ready = have_first ? prepared_of(key, value) : py::object();
  if (xliff) {
    lay::Text datatype = "plaintext";
    py::object datatype_held;
    if (have_first) {
      std::optional<lay::Extension> e;
      if (first_ready) e = unit_extension(first_ready.ptr(), data_type_name.get());
      if (e && e->kind == lay::Extension::Kind::text && !e->value.empty()) datatype = e->value;
      if (!e || e->kind == lay::Extension::Kind::other || !lay::is_writable_text(datatype)) {
        // The host judges the value (and tells what its XML writer refuses).
        py::object pair = item;
        if (!pair) pair = py::reinterpret_steal<py::object>(PyTuple_Pack(2, key, value));
        if (!pair) throw py::error_already_set();
        datatype_held = call(datatype_of, {pair.ptr()});
        datatype = markup_of(datatype_held);
      }
    }
    head = lay::xliff_layout_head(doc, datatype);
    if (head.empty()) raise(PyExc_ValueError, "XLIFF file attributes hold a character XML 1.0 does not allow");
  }

  Writer out{[&] {
    try {
      return OutputFile::create(target_path);
    } catch (const InterchangeError& e) {
      raise_interchange_error(e);
    }
  }(), {}};
  out.put(head);
  if (have_first) {
    write_unit(out, item, key, value, first_ready);
    while (items.next(item, key, value)) write_unit(out, item, key, value, prepared_of(key, value));
  }
  if (!check.is_none()) call(check, {});
  close_group(out);
  out.put(xliff ? lay::xliff_layout_tail() : lay::tmx_layout_tail());
  out.finish();
  return py::int_(position);
}

}  // namespace

void register_interchange_layout(py::module_& m) {
  m.def("_write_interchange_layout", &write_layout, py::arg("document"), py::arg("units"),
        py::arg("target_path"), py::arg("output_format"), py::arg("prepare"), py::arg("fallback"),
        py::arg("datatype"), py::arg("check") = py::none(),
        text_signature("_write_interchange_layout(document, units, target_path, output_format, prepare, "
                       "fallback, datatype, check=None)"));
}

}  // namespace tesra::bindings
