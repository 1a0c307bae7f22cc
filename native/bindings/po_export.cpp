// export_base_po and export_base_po_interchange: an in-memory document
// written as a PO catalogue, or (when it was read from PO) as TMX or XLIFF
// with all its PO data. Both write exactly the path they are given; the host
// hands them the temporary sibling of its atomic output. Both return None
// when the native path declines the document, before touching any file.
//
// _PoCatalogue: the entries of write.po's catalogue built and written by
// the engine, while the host keeps the header (which it renders from the
// document and the header units the catalogue hands back) and the output
// file (its atomic output, written here through a descriptor of it).
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "args.hpp"
#include "bridge.hpp"
#include "errors.hpp"
#include "interchange_bindings.hpp"
#include "lock_breaks.hpp"
#include "po_bindings.hpp"
#include "record_projection.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/codecs.hpp"
#include "tesra/placeholder_projection.hpp"
#include "tesra/po.hpp"
#include "tesra/po_catalogue.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"

namespace tesra::bindings {

namespace {

namespace py = pybind11;

[[noreturn]] void raise(PyObject* kind, const std::string& message) {
  PyErr_SetString(kind, message.c_str());
  throw py::error_already_set();
}

py::object attribute(py::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

std::string document_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    raise(PyExc_TypeError, std::string(name) + " must be str, not " + type_name_of(value));
  }
  return read_required_string(value);
}

// The header fields both exports read, in their order.
struct DocumentInput {
  std::string source_locale;
  std::optional<std::string> target_locale;
  std::vector<std::string> target_locales;
};

DocumentInput read_document_locales(py::handle document) {
  DocumentInput in;
  in.source_locale = document_str(attribute(document, "source_locale"), "source_locale");
  py::object target = attribute(document, "target_locale");
  if (!target.is_none()) in.target_locale = document_str(target, "target_locale");
  py::object locales = attribute(document, "target_locales");
  if (PyUnicode_Check(locales.ptr()) || !PySequence_Check(locales.ptr())) {
    raise(PyExc_TypeError, "target_locales must be a sequence of str, not " + type_name_of(locales));
  }
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(locales.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : py::reinterpret_borrow<py::tuple>(items)) {
    in.target_locales.push_back(document_str(item, "target_locales item"));
  }
  return in;
}

// The units of a document: `document.data`, walked by `each_data_item`.
py::dict data_dict(py::handle document) {
  py::object data = attribute(document, "data");
  if (!PyDict_Check(data.ptr())) raise(PyExc_ValueError, "BaseStructure.data must be a dict");
  return py::reinterpret_borrow<py::dict>(data);
}

// Calls `each(key, value)` for every item of `data` until it returns false
// (then false), giving the lock up now and then (a list of the items, made
// in one step, would hold it while 300,000 pairs are made and again while
// they are freed). RuntimeError when the dict changes size meanwhile.
template <class Each>
bool each_data_item(const py::dict& data, Each&& each) {
  const Py_ssize_t size = PyDict_Size(data.ptr());
  LockBreaks breaks;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
    const auto held_key = py::reinterpret_borrow<py::object>(key);
    const auto held_value = py::reinterpret_borrow<py::object>(value);
    if (!each(held_key, held_value)) return false;
    breaks.step();
    if (PyDict_Size(data.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  return true;
}

py::object export_base_po(py::handle document, py::handle target_path, py::handle mode_text) {
  const std::string path = po_str_arg(target_path, "target_path");
  const po::PoMode mode = po::parse_po_mode(po_str_arg(mode_text, "mode"));
  const DocumentInput in = read_document_locales(document);
  if (!in.target_locale && !in.target_locales.empty()) return py::none();
  po::ExtensionMap extensions =
      po::extension_map_of(read_extensions_attribute(attribute(document, "extensions"), "extensions"));
  const py::dict data = data_dict(document);
  UnitBatch units;
  // Reserved whole: growing moves every record built so far, in one step.
  units.reserve(static_cast<std::size_t>(PyDict_Size(data.ptr())));
  each_data_item(data, [&](py::handle key, py::handle value) {
    UnitRecord unit = read_unit_data_object(value);
    if (po::is_gettext_domain_header_unit(unit.extensions)) {
      po::merge_gettext_domain_header_unit(extensions, unit);
      return true;
    }
    units.emplace_back(document_str(key, "BaseStructure.data key"), std::move(unit));
    return true;
  });
  std::uint64_t written = 0;
  {
    py::gil_scoped_release nogil;
    {
      // Freed here too: a large batch takes a while to free.
      const UnitBatch owned = std::move(units);
      written = po::write_base_po_file(path, owned, in.target_locale, extensions, mode);
    }
    settle_freed_memory();
  }
  return py::int_(written);
}

// `prepare`, when given, is called with each (unit id, unit) of the document
// and returns the unit to write, or None to decline the document: the units
// are prepared one at a time as they are read, and no prepared copy of the
// whole document is made (building one holds the lock while its table grows).
py::object export_base_po_interchange(py::handle document, py::handle target_path,
                                      py::handle output_format, py::handle check_obj, py::handle prepare) {
  const std::string path = po_str_arg(target_path, "target_path");
  const std::string format = po_str_arg(output_format, "output_format");
  const StopCheck check = arg_stop_check(check_obj, {"export_base_po_interchange", "check"});
  bool is_xliff = false;
  try {
    is_xliff = interchange::parse_format_name(format) == interchange::Format::Xliff;
  } catch (const interchange::InterchangeError& e) {
    raise_interchange_error(e);
  }
  const DocumentInput in = read_document_locales(document);
  if (!in.target_locale && !in.target_locales.empty()) return py::none();
  const po::ExtensionMap extensions =
      po::extension_map_of(read_extensions_attribute(attribute(document, "extensions"), "extensions"));
  const auto input_format = extensions.find("input_format");
  if (input_format == extensions.end() || input_format->second != "po") return py::none();
  const auto mode_it = extensions.find("po_import_mode");
  const po::PoMode mode =
      mode_it == extensions.end() ? po::PoMode::Gettext : po::parse_po_mode(mode_it->second);
  // The catalogue the document was read from, where its reader recorded it.
  const auto catalogue = extensions.find("source_po");
  const std::string shown_catalogue =
      catalogue == extensions.end() ? std::string() : shown_file_name(catalogue->second);
  const py::dict data = data_dict(document);
  UnitBatch units;
  // Reserved whole: growing moves every record built so far, in one step.
  units.reserve(static_cast<std::size_t>(PyDict_Size(data.ptr())));
  const bool whole = each_data_item(data, [&](py::handle key, py::handle value) {
    if (prepare.is_none()) {
      units.emplace_back(document_str(key, "BaseStructure.data key"), read_unit_data_object(value));
      return true;
    }
    const py::object prepared = prepare(key, value);
    if (prepared.is_none()) return false;
    units.emplace_back(document_str(key, "BaseStructure.data key"), read_unit_data_object(prepared));
    return true;
  });
  if (!whole) {
    py::gil_scoped_release nogil;
    const UnitBatch spent = std::move(units);
    return py::none();
  }
  std::optional<interchange::InterchangeError> failure;
  std::uint64_t written = 0;
  {
    py::gil_scoped_release nogil;
    {
      // Freed here too: a large batch takes a while to free.
      const UnitBatch owned = std::move(units);
      try {
        written = po::write_base_po_interchange_file(path, owned, in.source_locale, in.target_locale,
                                                     extensions, is_xliff, mode, check, shown_catalogue);
      } catch (const interchange::InterchangeError& e) {
        failure = e;
      }
    }
    settle_freed_memory();
  }
  if (failure) raise_interchange_error(*failure);
  return py::int_(written);
}

class PoCatalogueObject {
 public:
  explicit PoCatalogueObject(py::handle target_locale)
      : catalogue_(po_optional_str_arg(target_locale, "target_locale")) {}
  // A large catalogue takes a while to free: freed without the lock, but
  // for one dropped as the interpreter shuts down.
  ~PoCatalogueObject() {
    if (_Py_IsFinalizing()) return;
    py::gil_scoped_release nogil;
    const po::PoCatalogue spent = std::move(catalogue_);
  }
  PoCatalogueObject(const PoCatalogueObject&) = delete;
  PoCatalogueObject& operator=(const PoCatalogueObject&) = delete;

  // Reads every (unit id, Data) item; the header units, or None when the
  // engine declines the document (the items are then spent: the caller
  // starts again from the document). `tick` runs every 1024 items. The
  // items are read with the lock, kLockBreak at a time, and each such batch
  // is added to the catalogue without it when a release is due: other
  // threads run meanwhile.
  py::object read(py::handle items, py::handle tick) {
    py::list headers;
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(items.ptr()));
    if (!iterator) throw py::error_already_set();
    std::vector<std::pair<std::string, UnitRecord>> batch;
    std::vector<py::object> values;
    batch.reserve(kLockBreak);
    values.reserve(kLockBreak);
    // False when the catalogue declined a unit of the batch.
    auto add_batch = [&] {
      std::vector<std::size_t> header_at;
      bool declined = false;
      unlocked_when_due([&] {
        for (std::size_t i = 0; i < batch.size() && !declined; ++i) {
          try {
            const po::PoCatalogueStep step = catalogue_.add(batch[i].first, batch[i].second);
            if (step == po::PoCatalogueStep::Header) header_at.push_back(i);
            declined = step == po::PoCatalogueStep::Declined;
          } catch (const std::exception&) {
            declined = true;
          }
        }
        batch.clear();
      });
      for (std::size_t i : header_at) headers.append(values[i]);
      values.clear();
      return !declined;
    };
    for (std::size_t count = 1;; ++count) {
      if (!tick.is_none() && count % 1024 == 0) tick();
      PyObject* next = PyIter_Next(iterator.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) return decline();
        break;
      }
      py::object item = py::reinterpret_steal<py::object>(next);
      try {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) return decline();
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_CheckExact(key.ptr())) return decline();
        batch.emplace_back(read_required_string(key), read_unit_data_object(value));
        values.push_back(py::reinterpret_borrow<py::object>(value));
      } catch (py::error_already_set&) {
        return decline();
      } catch (const std::exception&) {
        return decline();
      }
      if (batch.size() == kLockBreak && !add_batch()) return py::none();
    }
    if (!add_batch()) return py::none();
    return std::move(headers);
  }

  py::tuple seen_locales() const {
    py::list out;
    for (const auto& locale : catalogue_.seen_locales()) out.append(py::str(locale));
    return py::tuple(out);
  }

  py::object most_plural_forms(py::handle indexes) const {
    const auto most = catalogue_.most_plural_forms(category_indexes(indexes));
    return most ? py::object(py::int_(*most)) : py::object(py::none());
  }

  std::int64_t highest_form_index() const { return catalogue_.highest_form_index(); }

  bool settle(py::handle indexes, py::handle nplurals, std::uint32_t pad_forms) {
    std::optional<std::uint32_t> count;
    if (!nplurals.is_none()) count = nplurals.cast<std::uint32_t>();
    const po::PoCategoryIndexes categories = category_indexes(indexes);
    py::gil_scoped_release nogil;
    return catalogue_.settle(categories, count, pad_forms);
  }

  // The plural entries settle() made fuzzy for a category they have no
  // form for: (the unit that opened each, its categories joined by ", ").
  py::list forms_left_out() const {
    py::list out;
    for (const auto& [unit_id, categories] : catalogue_.forms_left_out()) {
      std::string names;
      for (const PluralCategoryCode category : categories) {
        if (!names.empty()) names += ", ";
        names += plural_category_name(category).value_or("?");
      }
      out.append(py::make_tuple(py::str(unit_id), py::str(names)));
    }
    return out;
  }

  // Writes the entries through `fd` (taken over and closed); an entry the
  // engine cannot fold exactly goes to `fallback`, which returns its text.
  // Written without the lock: it is taken only for `fallback` and `tick`.
  std::size_t write(int fd, py::handle fallback, py::handle tick) const {
    text::NativeOutput out(fd);
    try {
      py::gil_scoped_release nogil;
      catalogue_.write(
          out,
          [&](const po::PoCatalogueEntry& entry) {
            py::gil_scoped_acquire gil;
            py::object text = fallback(entry_fields(entry));
            return read_required_string(text);
          },
          [&] {
            if (tick.is_none()) return;
            py::gil_scoped_acquire gil;
            tick();
          });
      out.close();
    } catch (const IoError& e) {
      out.close_quietly();
      throw_io_error(e);
    } catch (...) {
      out.close_quietly();
      throw;
    }
    return catalogue_.size();
  }

 private:
  py::object decline() {
    if (PyErr_Occurred()) {
      // Only an ordinary failure is the host's to tell; an interrupt goes on.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
    }
    return py::none();
  }

  static po::PoCategoryIndexes category_indexes(py::handle pairs) {
    po::PoCategoryIndexes out;
    for (py::handle pair : pairs) {
      auto tuple = py::reinterpret_borrow<py::tuple>(pair);
      const auto code = parse_plural_category_name(tuple[0].cast<std::string>());
      if (!code) raise(PyExc_ValueError, "unknown plural category");
      out.emplace_back(*code, tuple[1].cast<std::uint32_t>());
    }
    return out;
  }

  // The entry's fields as the host renders them with polib.
 public:
  static py::tuple entry_fields(const po::PoCatalogueEntry& entry) {
    py::dict forms;
    for (const auto& [n, text] : entry.msgstr_plural) forms[py::int_(n)] = py::str(text);
    py::list flags;
    for (const auto& flag : entry.flags) flags.append(py::str(flag));
    py::list references;
    for (const auto& reference : entry.references) {
      references.append(py::make_tuple(py::str(reference.file), py::str(reference.line)));
    }
    auto optional = [](const std::optional<std::string>& text) {
      return text ? py::object(py::str(*text)) : py::object(py::none());
    };
    return py::make_tuple(optional(entry.msgctxt), py::str(entry.msgid), py::str(entry.msgid_plural),
                          py::str(entry.msgstr), forms, py::str(entry.extracted), py::str(entry.translator),
                          references, flags, optional(entry.previous_msgctxt), optional(entry.previous_msgid),
                          optional(entry.previous_msgid_plural), py::bool_(entry.obsolete));
  }


 private:
  po::PoCatalogue catalogue_;
};

// An entry given as the fields _PoCatalogue hands its fallback, rendered as
// the catalogue renders it; None where it leaves the entry to polib. Lets
// the host compare the two renderings entry by entry.
py::object render_po_catalogue_entry(py::handle fields) {
  auto t = py::reinterpret_borrow<py::tuple>(fields);
  if (t.size() != 13) raise(PyExc_ValueError, "thirteen entry fields expected");
  po::PoCatalogueEntry entry;
  if (!t[0].is_none()) entry.msgctxt = read_required_string(t[0]);
  entry.msgid = read_required_string(t[1]);
  entry.msgid_plural = read_required_string(t[2]);
  entry.msgstr = read_required_string(t[3]);
  for (auto [n, text] : py::reinterpret_borrow<py::dict>(t[4])) {
    entry.msgstr_plural[n.cast<std::uint32_t>()] = read_required_string(text);
  }
  entry.extracted = read_required_string(t[5]);
  entry.translator = read_required_string(t[6]);
  for (py::handle reference : t[7]) {
    auto pair = py::reinterpret_borrow<py::tuple>(reference);
    entry.references.push_back({read_required_string(pair[0]), read_required_string(pair[1])});
  }
  for (py::handle flag : t[8]) entry.flags.push_back(read_required_string(flag));
  if (!t[9].is_none()) entry.previous_msgctxt = read_required_string(t[9]);
  if (!t[10].is_none()) entry.previous_msgid = read_required_string(t[10]);
  if (!t[11].is_none()) entry.previous_msgid_plural = read_required_string(t[11]);
  entry.obsolete = t[12].cast<bool>();
  const auto text = po::render_catalogue_entry(entry);
  return text ? py::object(py::str(*text)) : py::object(py::none());
}

// Whether a unit carries no tags at all, and so no placeholder token: the
// export preparation hands it on as it is.
bool untagged(const UnitRecord& unit) noexcept {
  if (unit.tags) return false;
  for (const auto& [locale, target] : unit.targets) {
    if (target.tags) return false;
  }
  return true;
}

// The entries of write.po's catalogue of a streamed TMX or XLIFF file,
// written through `fd` (taken over and closed): (entries, seen target
// locales), or None when the engine declines the file. The projection
// switches and syntaxes are the stream's; `fallback` renders an entry the
// engine cannot fold (as _PoCatalogue.write), `tick` runs every 1024 units.
// `head`, unless None, is called with the target locales seen once the
// first batch of units is taken and returns the header's bytes, written
// before the entries.
py::object write_interchange_catalogue(py::handle source_path, py::handle input_format, py::handle source_language,
                                       py::handle target_language, py::handle requested_target, py::handle mode,
                                       py::handle target_locale, int fd, py::handle runtime_placeholders,
                                       py::handle inline_placeholders, py::handle syntaxes, py::handle fallback,
                                       py::handle tick, py::handle head) {
  text::NativeOutput out(fd);
  po::InterchangeCatalogueSource source;
  std::optional<std::string> locale;
  // One projection per builder thread, and one for the caller's.
  constexpr std::size_t kBuilders = 3;
  std::vector<std::optional<RecordProjection>> projections(kBuilders + 1);
  try {
    source.path = po_str_arg(source_path, "source_path");
    try {
      source.is_xliff = interchange::parse_format_name(po_str_arg(input_format, "input_format")) ==
                        interchange::Format::Xliff;
      source.mode = interchange::parse_reader_mode(po_str_arg(mode, "mode"));
    } catch (const interchange::InterchangeError& e) {
      raise_interchange_error(e);
    }
    source.source_language = po_optional_str_arg(source_language, "source_language");
    source.target_language = po_optional_str_arg(target_language, "target_language");
    source.requested_target = requested_target.cast<bool>();
    locale = po_optional_str_arg(target_locale, "target_locale");
    if (runtime_placeholders.cast<bool>() || inline_placeholders.cast<bool>()) {
      for (auto& projection : projections) projection.emplace(runtime_placeholders, inline_placeholders, syntaxes);
    }
  } catch (...) {
    out.close_quietly();
    throw;
  }
  // What the stream and the export preparation make of a unit.
  std::vector<po::PrepareCatalogueUnit> prepares;
  for (auto& projection : projections) {
    prepares.emplace_back([&projection](UnitRecord& unit) {
      if (projection && !projection->leaves_unchanged(unit) && !projection->project_in_place(unit)) return false;
      if (untagged(unit)) return true;
      auto prepared = placeholder::resolve_data_tokens(std::move(unit));
      if (!prepared) return false;
      unit = std::move(prepared.value());
      return true;
    });
  }
  po::InterchangeCatalogueBody body;
  try {
    py::gil_scoped_release nogil;
    body = po::write_interchange_catalogue_body(
        source, locale, out, prepares,
        [&](const po::PoCatalogueEntry& entry) {
          py::gil_scoped_acquire gil;
          py::object text = fallback(PoCatalogueObject::entry_fields(entry));
          return read_required_string(text);
        },
        [&] {
          if (tick.is_none()) return;
          py::gil_scoped_acquire gil;
          tick();
        },
        head.is_none() ? po::CatalogueHead()
                       : po::CatalogueHead([&](const std::vector<std::string>& seen) {
                           py::gil_scoped_acquire gil;
                           py::tuple locales(seen.size());
                           for (std::size_t i = 0; i < seen.size(); ++i) locales[i] = py::str(seen[i]);
                           py::object bytes = head(locales);
                           if (!PyBytes_Check(bytes.ptr())) raise(PyExc_TypeError, "head must return bytes");
                           return std::string(PyBytes_AS_STRING(bytes.ptr()),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
                         }));
    if (body.declined) {
      out.close_quietly();
    } else {
      out.close();
    }
  } catch (const IoError& e) {
    out.close_quietly();
    throw_io_error(e);
  } catch (...) {
    out.close_quietly();
    throw;
  }
  if (body.declined) return py::none();
  py::list locales;
  for (const auto& seen : body.seen_locales) locales.append(py::str(seen));
  return py::make_tuple(py::int_(body.entries), py::tuple(locales));
}

}  // namespace

void register_po_export_functions(py::module_& m) {
  m.def("export_base_po", &export_base_po, py::arg("document"), py::arg("target_path"),
        py::arg("mode") = py::str("auto"),
        text_signature("export_base_po(document, target_path, mode=\"auto\")"));
  m.def("export_base_po_interchange", &export_base_po_interchange, py::arg("document"),
        py::arg("target_path"), py::arg("output_format"), py::arg("check") = py::none(),
        py::arg("prepare") = py::none(),
        text_signature("export_base_po_interchange(document, target_path, output_format, check=None, prepare=None)"));
}

void register_po_catalogue(py::module_& m) {
  // _po_form_categories(locale, plural_forms) -> ((each form's category or None, ...),
  //                                            (the categories each form holds, ...)) or None
  m.def(
      "_po_form_categories",
      [](std::string_view locale, std::string_view plural_forms) -> py::object {
        const std::optional<po::PoFormCategories> found = po::po_form_categories(locale, plural_forms);
        if (!found) return py::none();
        py::tuple forms(found->forms.size());
        for (std::size_t i = 0; i < found->forms.size(); ++i) {
          const auto& category = found->forms[i];
          forms[i] = category ? py::object(py::str(std::string(plural_category_name(*category).value_or("")))) :
                                py::object(py::none());
        }
        py::tuple held(found->held.size());
        for (std::size_t i = 0; i < found->held.size(); ++i) {
          py::list names;
          for (unsigned code = 0; code < 8; ++code) {
            if ((found->held[i] >> code) & 1u) {
              names.append(py::str(std::string(
                  plural_category_name(static_cast<PluralCategoryCode>(code)).value_or(""))));
            }
          }
          held[i] = py::tuple(names);
        }
        return py::make_tuple(forms, held);
      },
      py::arg("locale"), py::arg("plural_forms"), text_signature("_po_form_categories(locale, plural_forms)"));
  // _po_rule_on_counts(plural_forms) -> (nplurals, bytes of the form of each sample count) or None
  m.def(
      "_po_rule_on_counts",
      [](std::string_view plural_forms) -> py::object {
        const std::optional<po::PoFormCounts> found = po::po_rule_on_counts(plural_forms);
        if (!found || found->nplurals > 255) return py::none();
        std::string selected(found->selected.begin(), found->selected.end());
        return py::make_tuple(found->nplurals, py::bytes(selected));
      },
      py::arg("plural_forms"), text_signature("_po_rule_on_counts(plural_forms)"));
  // _po_language_rule_on_counts(locale) -> (nplurals, bytes of the form of
  // each sample count, (each form's category, ...)) or None
  m.def(
      "_po_language_rule_on_counts",
      [](std::string_view locale) -> py::object {
        const auto found = po::po_language_rule_on_counts(locale);
        if (!found) return py::none();
        std::string selected(found->first.selected.begin(), found->first.selected.end());
        py::tuple categories(found->second.size());
        for (std::size_t i = 0; i < found->second.size(); ++i) {
          categories[i] = py::str(std::string(plural_category_name(found->second[i]).value_or("")));
        }
        return py::make_tuple(found->first.nplurals, py::bytes(selected), categories);
      },
      py::arg("locale"), text_signature("_po_language_rule_on_counts(locale)"));
  // _po_form_sample_counts() -> the counts two rules are compared on
  m.def(
      "_po_form_sample_counts",
      []() {
        const auto counts = po::po_form_sample_counts();
        py::tuple out(counts.size());
        for (std::size_t i = 0; i < counts.size(); ++i) out[i] = py::int_(counts[i]);
        return out;
      },
      text_signature("_po_form_sample_counts()"));
  py::class_<PoCatalogueObject>(m, "_PoCatalogue", text_signature("_PoCatalogue(target_locale)"))
      .def(py::init<py::handle>(), py::arg("target_locale"), text_signature("__init__($self, target_locale)"))
      .def("read", &PoCatalogueObject::read, py::arg("items"), py::arg("tick"),
           text_signature("read($self, items, tick)"))
      .def("seen_locales", &PoCatalogueObject::seen_locales, text_signature("seen_locales($self)"))
      .def("most_plural_forms", &PoCatalogueObject::most_plural_forms, py::arg("indexes"),
           text_signature("most_plural_forms($self, indexes)"))
      .def("highest_form_index", &PoCatalogueObject::highest_form_index,
           text_signature("highest_form_index($self)"))
      .def("settle", &PoCatalogueObject::settle, py::arg("indexes"), py::arg("nplurals"), py::arg("pad_forms"),
           text_signature("settle($self, indexes, nplurals, pad_forms)"))
      .def("forms_left_out", &PoCatalogueObject::forms_left_out, text_signature("forms_left_out($self)"))
      .def("write", &PoCatalogueObject::write, py::arg("fd"), py::arg("fallback"), py::arg("tick"),
           text_signature("write($self, fd, fallback, tick)"));
  m.def("_write_interchange_catalogue", &write_interchange_catalogue, py::arg("source_path"), py::arg("input_format"),
        py::arg("source_language"), py::arg("target_language"), py::arg("requested_target"), py::arg("mode"),
        py::arg("target_locale"), py::arg("fd"), py::arg("runtime_placeholders"), py::arg("inline_placeholders"),
        py::arg("syntaxes"), py::arg("fallback"), py::arg("tick"), py::arg("head") = py::none(),
        text_signature("_write_interchange_catalogue(source_path, input_format, source_language, target_language, "
                       "requested_target, mode, target_locale, fd, runtime_placeholders, inline_placeholders, "
                       "syntaxes, fallback, tick, head=None)"));
  m.def("_render_po_catalogue_entry", &render_po_catalogue_entry, py::arg("fields"),
        text_signature("_render_po_catalogue_entry(fields)"));
}

}  // namespace tesra::bindings
