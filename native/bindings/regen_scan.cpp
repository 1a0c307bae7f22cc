// class _RegenScanner: where a regeneration puts translations in a TMX or
// XLIFF original; class _PoRegenScanner: the same in a PO catalogue;
// _splice_tmx, _splice_xliff, _splice_po: the rest of a whole document's
// regeneration written by the engine (private).
//
//   scanner = _RegenScanner(fd, "tmx")    # "tmx", "xliff1" or "xliff2"; fd stays the caller's
//   scanner = _RegenScanner(fd, "xliff1", path, mismatch)   # the reader of `path` beside
//   scanner.source_locale                                     # the reader's, once it has read
//   scanner.next_records(256) -> [(raw_id, file_index, language,
//       [(label, start, end, before, after, prefix, unit_id, identity, source_start, source_end), ...]), ...]
//   scanner.encoding, scanner.transcoded
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge.hpp"
#include "errors.hpp"
#include "export_preparation.hpp"
#include "fastcall.hpp"
#include "interchange_bindings.hpp"
#include "lock_breaks.hpp"
#include "read_ahead.hpp"
#include "record_fields.hpp"
#include "registration.hpp"
#include "signature.hpp"
#include "tesra/codecs.hpp"
#include "tesra/engine_error.hpp"
#include "tesra/io_error.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/po.hpp"
#include "tesra/po_catalogue.hpp"
#include "tesra/po_regen_scan.hpp"
#include "tesra/regen_scan.hpp"
#include "tesra/regen_splice.hpp"
#include "tesra/xliff_unit.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::bindings {

namespace py = pybind11;
using namespace tesra::interchange;

namespace {

// Records scanned at once, as the host's own splice scans them.
constexpr std::size_t kScanBatch = 512;

RegenShape shape_of(const std::string& name) {
  if (name == "tmx") return RegenShape::Tmx;
  if (name == "xliff1") return RegenShape::Xliff1;
  if (name == "xliff2") return RegenShape::Xliff2;
  PyErr_SetString(PyExc_ValueError, "shape must be 'tmx', 'xliff1' or 'xliff2'");
  throw py::error_already_set();
}

// Raises the scanner's failure as the host's error.
[[noreturn]] void raise_scan_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const tesra::MessageError& error) {
    raise_message(PyExc_ValueError, error.what());
  } catch (const InterchangeError& error) {
    raise_interchange_error(error);
  } catch (const tesra::IoError& error) {
    throw_io_error(error);
  }
}

std::vector<RegenRecord> scan(RegenScanner& scanner, std::size_t n) {
  try {
    return scanner.next_records(n == 0 ? 1 : n);
  } catch (...) {
    raise_scan_error(std::current_exception());
  }
}

py::tuple mark_tuple(const RegenMark& mark) {
  return py::make_tuple(mark.placed, mark.present, mark.start, mark.end, py::str(mark.value), mark.attribute_start);
}

RegenMark mark_of_tuple(const py::handle& held) {
  const auto t = py::reinterpret_borrow<py::tuple>(held);
  RegenMark mark;
  mark.placed = t[0].cast<bool>();
  mark.present = t[1].cast<bool>();
  mark.start = t[2].cast<std::uint64_t>();
  mark.end = t[3].cast<std::uint64_t>();
  mark.value = t[4].cast<std::string>();
  mark.attribute_start = t[5].cast<std::uint64_t>();
  return mark;
}

py::list next_records(RegenScanner& scanner, std::size_t n) {
  std::vector<RegenRecord> records = scan(scanner, n);
  const bool xliff = scanner.shape() != RegenShape::Tmx;
  py::list out(records.size());
  std::size_t i = 0;
  for (RegenRecord& record : records) {
    py::list spots(record.spots.size());
    std::size_t j = 0;
    for (RegenSpot& spot : record.spots) {
      if (!xliff) {
        spots[j++] = py::make_tuple(py::str(spot.label), spot.start, spot.end, py::str(spot.before),
                                    py::str(spot.after), py::str(spot.prefix), py::str(spot.unit_id), spot.identity,
                                    spot.source_start, spot.source_end);
        continue;
      }
      // XLIFF: the marks of the translation's state (see _xliff_state_edits),
      // and the plural group the unit is a form of: None, or (its number,
      // on its first form its `approved` mark, else None).
      py::object plural = py::none();
      if (spot.plural_group != 0) {
        plural = py::make_tuple(spot.plural_group, spot.group_approved.placed ? py::object(mark_tuple(spot.group_approved))
                                                                              : py::object(py::none()));
      }
      spots[j++] = py::make_tuple(py::str(spot.label), spot.start, spot.end, py::str(spot.before),
                                  py::str(spot.after), py::str(spot.prefix), py::str(spot.unit_id), spot.identity,
                                  spot.source_start, spot.source_end,
                                  py::make_tuple(spot.new_target, mark_tuple(spot.approved), mark_tuple(spot.state),
                                                 spot.fuzzy_flag, py::str(marks_read(scanner.shape(), spot)),
                                                 std::move(plural),
                                                 spot.sub_state.present ? py::object(mark_tuple(spot.sub_state))
                                                                        : py::object(py::none())));
    }
    out[i++] = py::make_tuple(py::str(record.raw_id), record.file_index, py::str(record.language), spots);
  }
  return out;
}

py::list next_entries(tesra::po::PoRegenScanner& scanner, std::size_t n) {
  std::vector<tesra::po::PoRegenEntry> entries = scanner.next_entries(n == 0 ? 1 : n);
  py::list out(entries.size());
  std::size_t i = 0;
  for (auto& entry : entries) {
    py::list spots(entry.spots.size());
    std::size_t j = 0;
    for (auto& spot : entry.spots) {
      spots[j++] = py::make_tuple(py::str(spot.directive), spot.form, spot.start, spot.end, py::str(spot.line_end),
                                  py::str(spot.missing_line_end),
                                  spot.text ? py::object(py::str(*spot.text)) : py::none());
    }
    py::object forms = py::none();
    if (entry.forms) {
      py::dict ids;
      for (auto& [form, id] : *entry.forms) ids[py::int_(form)] = py::str(id);
      forms = std::move(ids);
    }
    const auto& state = entry.state_edit;
    out[i++] = py::make_tuple(entry.header, forms, entry.plural, spots,
                              entry.msgctxt ? py::object(py::str(*entry.msgctxt)) : py::none(), py::str(entry.msgid),
                              entry.fuzzy, state.start, state.end, py::str(state.directive), entry.format_checked,
                              entry.checked_formats,
                              entry.msgid_plural ? py::object(py::str(*entry.msgid_plural)) : py::none(),
                              entry.range ? py::object(py::make_tuple(entry.range->first, entry.range->second))
                                          : py::none());
  }
  return out;
}

// A str from the host as UTF-8; a lone surrogate raises the host's
// UnicodeEncodeError, as writing it would.
std::string_view utf8_of(const py::object& text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("a regeneration's text must be a str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// A text slot's value as UTF-8 (borrowed from its str; nullopt for None),
// or false when it is not a str the engine writes (a lone surrogate: the
// host refuses it).
bool text_utf8(PyObject* value, std::optional<std::string_view>& text) {
  text.reset();
  if (value == Py_None) return true;
  if (value == nullptr || !PyUnicode_CheckExact(value)) return false;
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(value, &size);
  if (bytes == nullptr) {
    PyErr_Clear();
    return false;
  }
  text = std::string_view(bytes, static_cast<std::size_t>(size));
  return true;
}

// Whether `unit` is a `Data` of the package, read from its slots (its
// `layout`), without translations by locale: its legacy target is all it
// can put in place.
bool untargeted(PyObject* unit, PyObject* data_class, SlotLayout& layout) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class ||
      !record_read_layout(Py_TYPE(unit), kDataFields, layout)) {
    return false;
  }
  PyObject* raw_targets = layout.raw(unit, data_field::targets);
  return raw_targets == nullptr || (PyDict_CheckExact(raw_targets) && PyDict_GET_SIZE(raw_targets) == 0);
}

// The unit's legacy target as UTF-8, as text_utf8 gives it.
bool target_utf8(const SlotLayout& layout, PyObject* unit, std::optional<std::string_view>& text) {
  return text_utf8(layout.raw(unit, data_field::target), text);
}

// The text a plain unit puts in place, as UTF-8 (borrowed from the str), or
// nullopt when the unit is not plain: not a `Data` of the package read from
// its slots, or one with tags or translations by locale, whose target the
// host works out. `*none` is set for a plain unit without a target.
std::optional<std::string_view> plain_target(PyObject* unit, PyObject* data_class, bool* none,
                                             PyObject** status = nullptr) {
  *none = false;
  SlotLayout layout;
  if (!untargeted(unit, data_class, layout) || layout.raw(unit, data_field::tags) != Py_None) return std::nullopt;
  std::optional<std::string_view> text;
  if (!target_utf8(layout, unit, text)) return std::nullopt;
  if (status != nullptr) *status = layout.raw(unit, data_field::status);
  *none = !text;
  return text ? text : std::string_view();
}

// The package's class of a translation by locale.
py::object target_data_class() { return py::module_::import("tesra.data.structure").attr("TargetData"); }

// Whether a unit's legacy target belongs in a file or variant of a locale:
// the host's `legacy_ok(locale)`, asked once per locale.
class LegacyCheck {
 public:
  explicit LegacyCheck(py::object legacy_ok) : legacy_ok_(std::move(legacy_ok)) {}
  bool operator()(const py::object& locale) {
    std::string key = locale.cast<std::string>();
    auto found = by_locale_.find(key);
    if (found == by_locale_.end()) found = by_locale_.emplace(std::move(key), legacy_ok_(locale).cast<bool>()).first;
    return found->second;
  }

 private:
  py::object legacy_ok_;
  std::unordered_map<std::string, bool> by_locale_;
};

// Appends `tag` to a key of a set of tags (its length first, so that no two
// sets make one key).
void append_tag(std::string& key, std::string_view tag) {
  const auto size = static_cast<std::uint32_t>(tag.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(tag);
}

// A str's UTF-8 (borrowed), or nullopt (the error cleared) where it has none.
std::optional<std::string_view> tag_utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

// The translations same_language_target was last asked about, kept while
// one splice runs (LanguageMemoScope): a record asks about the same
// translations once for each of its variants, so their set of tags is
// worked out once for the record, not once for each variant.
struct LastTargets {
  PyObject* targets = nullptr;  // held (a reference) until another is asked about or the splice ends
  std::uint64_t set = 0;  // the number of its set of tags
  std::vector<PyObject*> keys;  // its keys and translations, in its order (borrowed from it)
  std::vector<PyObject*> entries;
  bool active = false;  // a splice runs: `targets` may be held
  bool locales_held = false;  // and holds every locale it asks in until it ends
  // While such a splice runs, by a set's number and a locale it holds (the
  // same str for each record): the place of the key taken (-1: none).
  struct Asked {
    std::uint64_t set;
    PyObject* locale;
    bool operator==(const Asked&) const = default;
  };
  struct AskedHash {
    std::size_t operator()(const Asked& asked) const noexcept {
      return std::hash<std::uint64_t>{}(asked.set * 0x9E3779B97F4A7C15ULL ^ reinterpret_cast<std::uintptr_t>(asked.locale));
    }
  };
  std::unordered_map<Asked, int, AskedHash> answered;
};
thread_local LastTargets last_targets;

// Holds what same_language_target was last asked about for one splice (the
// document's units stay as they are while it runs), and lets it go after.
class LanguageMemoScope {
 public:
  // `locales_held`: the splice asks in locales it holds until it ends (a
  // str it makes for a record and lets go may be another's after).
  explicit LanguageMemoScope(bool locales_held) {
    release();
    last_targets.active = true;
    last_targets.locales_held = locales_held;
  }
  ~LanguageMemoScope() {
    release();
    last_targets.active = false;
    last_targets.locales_held = false;
  }
  LanguageMemoScope(const LanguageMemoScope&) = delete;
  LanguageMemoScope& operator=(const LanguageMemoScope&) = delete;

 private:
  static void release() {
    Py_CLEAR(last_targets.targets);
    last_targets.keys.clear();
    last_targets.entries.clear();
    last_targets.answered.clear();
  }
};

// The translation of `targets` for `locale` where none is held under that
// very key but one key alone names its language best (another spelling of
// it: `iw` for `he`, `zh-Hant-TW` for `zh-TW`, `pt-br` for `pt-BR`), as the
// host's choice takes it (locale_match_rank: a tag that only extends it, or
// several of one rank, are the host's to weigh); else null. A file's units
// hold their translations under the same few tags, asked for in the same
// few languages: each set of tags is numbered once for each unit, and
// ranked once for each language, not once for each translation written.
PyObject* same_language_target(PyObject* targets, PyObject* locale) {
  constexpr std::size_t kKeptSets = 4096;  // the sets (and the answers) kept at once
  // A set of tags (append_tag) -> its number; numbers are never given twice.
  thread_local std::unordered_map<std::string, std::uint64_t> set_numbers;
  thread_local std::uint64_t next_set = 0;
  // By a set's number and the language asked for: the place of the key taken (-1: none).
  thread_local std::unordered_map<std::string, int> chosen;
  thread_local std::string tags;
  thread_local std::string asked;
  thread_local std::vector<PyObject*> keys;
  thread_local std::vector<PyObject*> entries;
  LastTargets& last = last_targets;
  if (last.targets == targets && last.locales_held) {
    // Another variant of the record: asked in a locale of the splice's.
    if (const auto known = last.answered.find({last.set, locale}); known != last.answered.end()) {
      return known->second < 0 ? nullptr : last.entries[static_cast<std::size_t>(known->second)];
    }
  }
  const std::optional<std::string_view> wanted = tag_utf8(locale);
  if (!wanted) return nullptr;
  std::uint64_t set = 0;
  if (last.targets == targets) {
    set = last.set;
    keys = last.keys;
    entries = last.entries;
  } else {
    tags.clear();
    keys.clear();
    entries.clear();
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* entry = nullptr;
    while (PyDict_Next(targets, &at, &key, &entry)) {
      if (!PyUnicode_CheckExact(key)) return nullptr;
      const std::optional<std::string_view> tag = tag_utf8(key);
      if (!tag) return nullptr;
      keys.push_back(key);
      entries.push_back(entry);
      append_tag(tags, *tag);
    }
    auto numbered = set_numbers.find(tags);
    if (numbered == set_numbers.end()) {
      if (set_numbers.size() >= kKeptSets) set_numbers.clear();
      numbered = set_numbers.emplace(tags, next_set++).first;
    }
    set = numbered->second;
    if (last.active) {
      Py_INCREF(targets);
      Py_XSETREF(last.targets, targets);
      last.set = set;
      last.keys = keys;
      last.entries = entries;
    }
  }
  asked.assign(reinterpret_cast<const char*>(&set), sizeof set);
  asked.append(*wanted);
  auto found = chosen.find(asked);
  if (found == chosen.end()) {
    int best = 0;
    int place = -1;
    bool tied = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::optional<std::string_view> tag = tag_utf8(keys[i]);
      if (!tag) return nullptr;
      const int rank = tesra::locale_match_rank(*tag, *wanted);
      if (rank > best) {
        best = rank;
        place = static_cast<int>(i);
        tied = false;
      } else if (rank == best) {
        tied = true;
      }
    }
    if (chosen.size() >= kKeptSets) chosen.clear();
    found = chosen.emplace(asked, best >= tesra::kRankLanguage && !tied ? place : -1).first;
  }
  if (last.targets == targets && last.locales_held) {
    // The locale's str is held by the caller while the splice runs.
    if (last.answered.size() >= kKeptSets) last.answered.clear();
    last.answered.emplace(LastTargets::Asked{set, locale}, found->second);
  }
  return found->second < 0 ? nullptr : entries[static_cast<std::size_t>(found->second)];
}

// The text of `unit`'s own translation for `locale`, held under that very
// key (or the one key of its language spelt otherwise: same_language_target), as UTF-8 (borrowed from its str), where neither the unit nor any of
// its translations carries tags (the host then hands the unit out as it
// stands); nullopt where the host works it out (tags, a locale spelt
// otherwise, records not of the package's classes, a str the engine does
// not write). `*none` is set for a translation without text.
std::optional<std::string_view> locale_target(PyObject* unit, PyObject* data_class, PyObject* target_class,
                                              PyObject* locale, bool* none, PyObject** status = nullptr) {
  *none = false;
  SlotLayout layout;
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class ||
      !record_read_layout(Py_TYPE(unit), kDataFields, layout) || layout.raw(unit, data_field::tags) != Py_None) {
    return std::nullopt;
  }
  PyObject* targets = layout.raw(unit, data_field::targets);
  if (targets == nullptr || !PyDict_CheckExact(targets) || !PyUnicode_CheckExact(locale)) return std::nullopt;
  PyObject* own = PyDict_GetItemWithError(targets, locale);
  if (own == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    own = same_language_target(targets, locale);
    if (own == nullptr) return std::nullopt;
  }
  SlotLayout target_layout;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* entry = nullptr;
  while (PyDict_Next(targets, &at, &key, &entry)) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(entry)) != target_class ||
        !record_read_layout(Py_TYPE(entry), kTargetFields, target_layout) ||
        target_layout.raw(entry, target_field::tags) != Py_None) {
      return std::nullopt;
    }
  }
  std::optional<std::string_view> text;
  if (!text_utf8(target_layout.raw(own, target_field::text), text)) return std::nullopt;
  if (status != nullptr) *status = target_layout.raw(own, target_field::status);
  *none = !text;
  return text ? text : std::string_view();
}

// A str's text when it is all ASCII (borrowed), else nullopt: the check
// below answers only for these, so that no UTF-8 copy is kept inside a
// str of the document.
std::optional<std::string_view> ascii_of(PyObject* value) {
  if (value == nullptr || !PyUnicode_CheckExact(value) || !PyUnicode_IS_COMPACT_ASCII(value)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
}

// Whether `name` is an inline element of the original's format, and the
// attributes (in the order they are asked) a code of it is named by: the
// host's tables of the same rule (`_CODES_OF`, `_NAMED_BY`).
bool format_element(RegenShape shape, std::string_view name) {
  static constexpr std::string_view xliff1[] = {"g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk", "sub"};
  static constexpr std::string_view xliff2[] = {"pc", "ph", "sc", "ec", "sm", "em", "mrk"};
  static constexpr std::string_view tmx[] = {"bpt", "ept", "ph", "it", "ut", "hi", "sub"};
  using Names = std::span<const std::string_view>;
  const Names names = shape == RegenShape::Tmx ? Names(tmx) : shape == RegenShape::Xliff1 ? Names(xliff1) : Names(xliff2);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::span<const std::string_view> named_by(RegenShape shape) {
  static constexpr std::string_view xliff1[] = {"id"};
  static constexpr std::string_view xliff2[] = {"startRef", "id"};
  static constexpr std::string_view tmx[] = {"i", "x"};
  using Names = std::span<const std::string_view>;
  return shape == RegenShape::Tmx ? Names(tmx) : shape == RegenShape::Xliff1 ? Names(xliff1) : Names(xliff2);
}

// The start tags of element content, read once: the names of its
// elements and each attribute spelt `key="value"` (either quote), so that
// the naming of every code of a unit is one lookup, whatever their number.
class MarkupIndex {
 public:
  explicit MarkupIndex(std::string_view markup) {
    for (std::size_t at = markup.find('<'); at != std::string_view::npos; at = markup.find('<', at + 1)) {
      std::size_t p = at + 1;
      if (p >= markup.size() || markup[p] == '/' || markup[p] == '!' || markup[p] == '?') continue;
      const std::size_t name_start = p;
      while (p < markup.size() && !space(markup[p]) && markup[p] != '/' && markup[p] != '>') ++p;
      names_.insert(markup.substr(name_start, p - name_start));
      // Its attributes, up to the end of the tag.
      while (p < markup.size() && markup[p] != '>' && markup[p] != '<') {
        if (!space(markup[p])) {
          ++p;
          continue;
        }
        while (p < markup.size() && space(markup[p])) ++p;
        const std::size_t key_start = p;
        while (p < markup.size() && !space(markup[p]) && markup[p] != '=' && markup[p] != '>' && markup[p] != '/') ++p;
        if (p + 1 >= markup.size() || markup[p] != '=' || (markup[p + 1] != '"' && markup[p + 1] != '\'')) continue;
        const char quote = markup[p + 1];
        const std::size_t value_end = markup.find(quote, p + 2);
        if (value_end == std::string_view::npos) return;
        attributes_.insert(markup.substr(key_start, value_end - key_start));  // key=" and the value
        p = value_end + 1;
      }
      at = p == 0 ? at : p - 1;
    }
  }
  bool has_element(std::string_view name) const { return names_.contains(name); }
  // Whether an element has the attribute `key` of `value`, in either quote:
  // a whole attribute name, so `id="1"` is not found as `rid="1"`.
  bool has_attribute(std::string_view key, std::string_view value) const {
    std::string& spelt = spelt_;
    for (const char quote : {'"', '\''}) {
      spelt.assign(key).append(1, '=').append(1, quote).append(value);
      if (attributes_.contains(spelt)) return true;
    }
    return false;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::unordered_set<std::string_view> names_;
  std::unordered_set<std::string_view> attributes_;
  mutable std::string spelt_;
};

// What a code's attributes say of its name: the values of the attributes
// the original's format names a code by (named_by, in its order), and
// which of the others it has.
struct CodeNaming {
  std::array<PyObject*, 2> values{};
  bool i_or_x = false;
  bool id = false;
  bool start_ref = false;
};

// The naming of the code (a record read by `tie`); nullopt where the host
// reads its attributes (a key that is no str).
std::optional<CodeNaming> code_naming(const SlotLayout& tie, PyObject* code, RegenShape shape) {
  const std::span<const std::string_view> keys = named_by(shape);
  CodeNaming naming;
  bool unread = false;
  PyObject* attributes = tie.raw(code, tie_field::attributes);  // a compact form is read, not made
  if (attributes != nullptr && !each_entry(attributes, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_CheckExact(key)) return !(unread = true);
        const std::optional<std::string_view> k = ascii_of(key);
        if (!k) return true;  // none of the names asked
        for (std::size_t n = 0; n < keys.size(); ++n) {
          if (*k == keys[n]) naming.values[n] = value;
        }
        naming.i_or_x = naming.i_or_x || *k == "i" || *k == "x";
        naming.id = naming.id || *k == "id";
        naming.start_ref = naming.start_ref || *k == "startRef";
        return true;
      })) {
    return std::nullopt;
  }
  if (unread) return std::nullopt;
  return naming;
}

// Whether an XLIFF code of the element `local` (a record read by `tie`) may
// be written with no id: a marker, a `sub`, or the end of an element
// written around its content (its start names it). A code of no id that
// must have one (a memory's `ph` without `x`) is no code of the original's
// own. nullopt where the host tells (a type that is no str). The host's
// `_goes_unnamed`.
std::optional<bool> goes_unnamed(const SlotLayout& tie, PyObject* code, std::string_view local) {
  if (local == "mrk" || local == "sub") return true;
  if (local != "g" && local != "pc") return false;
  PyObject* type = tie.raw(code, tie_field::type);
  if (type == nullptr || !PyUnicode_Check(type)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* spelt = PyUnicode_AsUTF8AndSize(type, &size);
  if (spelt == nullptr) throw py::error_already_set();
  const std::string_view role(spelt, static_cast<std::size_t>(size));
  return role.substr(role.rfind('.') + 1) == "close";
}

// Whether the code (a record read by `tie`) is one of the original's
// format named in the markup `markup` indexes as it names itself; nullopt where the host
// tells (a value it reads otherwise).
std::optional<bool> code_named(const SlotLayout& tie, PyObject* code, const MarkupIndex& markup, RegenShape shape) {
  PyObject* name_object = tie.raw(code, tie_field::original_name);
  if (name_object == Py_None) return false;
  const std::optional<std::string_view> name = ascii_of(name_object);
  if (!name) return std::nullopt;
  const std::string_view local = name->substr(name->rfind(':') + 1);
  if (!format_element(shape, *name) && (name->empty() || !format_element(shape, local))) return false;
  if (!markup.has_element(*name)) return false;
  const std::span<const std::string_view> keys = named_by(shape);
  const std::optional<CodeNaming> naming = code_naming(tie, code, shape);
  if (!naming) return std::nullopt;
  const bool i_or_x = naming->i_or_x, id = naming->id;
  bool named = false;
  for (std::size_t n = 0; n < keys.size() && !named; ++n) {
    PyObject* value = naming->values[n];
    if (value == nullptr || (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 0)) continue;
    const std::optional<std::string_view> text = ascii_of(value);
    if (!text) return std::nullopt;
    if (!markup.has_attribute(keys[n], *text)) return false;
    named = true;
  }
  if (named) return !(shape == RegenShape::Tmx && id);
  // Named by none of the format's attributes: by none of the other's
  // either, and only where the format lets the element go unnamed.
  if (i_or_x) return false;
  if (shape == RegenShape::Tmx) return !id;
  if (id || naming->start_ref) return true;
  return goes_unnamed(tie, code, local);
}

// Whether each code of `source_map` (a tag map as its slot holds it) is one
// of the original's format, named in `markup`, the original's source
// content, as the map names it: codes read from the original itself, whose
// translation's own codes are the original's. nullopt where the host
// tells (codes not read here).
std::optional<bool> codes_named(PyObject* source_map, std::string_view markup, RegenShape shape) {
  SlotLayout tie;
  std::optional<bool> named = true;
  std::optional<MarkupIndex> index;  // read at the first code
  const bool passed = each_entry(source_map, [&](PyObject*, PyObject* code) {
    if (!record_read_layout(Py_TYPE(code), kTieFields, tie)) {
      named.reset();
      return false;
    }
    if (!index) index.emplace(markup);
    named = code_named(tie, code, *index, shape);
    return named == true;
  });
  return passed || named != true ? named : std::nullopt;
}

// Whether the code (a record read by `tie`) is named as the original's
// format names its codes: one of its elements, by its identifying attribute
// (XLIFF an `id` or `startRef`, where `mrk` and `sub` may have none; TMX no
// `id`) and not by the other format's. nullopt where the host tells. The
// host's `_of_format`.
std::optional<bool> code_of_format(const SlotLayout& tie, PyObject* code, RegenShape shape) {
  PyObject* name_object = tie.raw(code, tie_field::original_name);
  if (name_object == Py_None) return false;
  const std::optional<std::string_view> name = ascii_of(name_object);
  if (!name) return std::nullopt;
  const std::string_view local = name->substr(name->rfind(':') + 1);
  if (name->empty() || !format_element(shape, local)) return false;
  const std::optional<CodeNaming> naming = code_naming(tie, code, shape);
  if (!naming) return std::nullopt;
  if (shape == RegenShape::Tmx) return !naming->id;
  return naming->id || naming->start_ref || local == "mrk" || local == "sub" || !naming->i_or_x;
}

// Whether the source codes of `unit` (a record read from its slots, as
// the document holds it) are named in the source content of `spot` in the
// original as they were read there: their translation's codes are then
// written as they stand. False where the host looks for itself (no codes,
// no source content, a code not read here). The unit the host writes is
// this one prepared, whose source codes are these (those resolution leaves)
// with the same names.
bool source_codes_named(PyObject* unit, RegenSplice& splice, const RegenSpot& spot, RegenShape shape) {
  SlotLayout layout;
  if (spot.source_start >= spot.source_end || !record_read_layout(Py_TYPE(unit), kDataFields, layout)) return false;
  PyObject* tags = layout.raw(unit, data_field::tags);
  if (tags == nullptr || tags == Py_None || !record_read_layout(Py_TYPE(tags), kTagsFields, layout)) return false;
  PyObject* source_map = layout.raw(tags, tags_field::source_tag_map);  // a compact form is read, not made
  if (source_map == nullptr || !(PyDict_CheckExact(source_map) || PyTuple_CheckExact(source_map)) ||
      entry_count(source_map) == 0) {
    return false;
  }
  std::string scratch;
  return codes_named(source_map, splice.peek(spot.source_start, spot.source_end, scratch), shape) == true;
}

// Whether a str of the document holds `text` (UTF-8); an ASCII str is
// compared where it stands, any other through a str made of `text`.
bool str_holds(PyObject* value, std::string_view text) {
  if (const std::optional<std::string_view> ascii = ascii_of(value)) return *ascii == text;
  if (!PyUnicode_CheckExact(value)) return false;
  py::object made = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
  if (!made) throw py::error_already_set();
  const int same = PyObject_RichCompareBool(value, made.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same == 1;
}

// `text` without its tags (`<` then a letter, `_`, `/`, `!` or `?`, up to
// the next `>` with no `<` between), its references resolved; nullopt for
// a reference the engine does not resolve.
std::optional<std::string> loose_text(std::string_view text) {
  std::string stripped;
  stripped.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      stripped.append(text.substr(at));
      break;
    }
    stripped.append(text.substr(at, open - at));
    const char next = open + 1 < text.size() ? text[open + 1] : '\0';
    const bool tag_start = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') || next == '_' ||
                           next == '/' || next == '!' || next == '?';
    const std::size_t close = tag_start ? text.find_first_of("<>", open + 1) : std::string_view::npos;
    if (close != std::string_view::npos && text[close] == '>') {
      at = close + 1;
    } else {
      stripped.push_back('<');
      at = open + 1;
    }
  }
  if (stripped.find('&') == std::string::npos) return stripped;
  std::string resolved;
  try {
    tesra::xml::unescape_value(stripped, resolved);
  } catch (const tesra::xml::XmlSyntaxError&) {
    return std::nullopt;
  }
  return resolved;
}

// The role of an inline code of element `name` as the readers give it
// ("open", "close", "standalone"); empty for an element whose role the
// readers tell otherwise (by its attributes, its kind of marker), which
// the host then reads. `holds`: the element holds text of the unit
// between its two codes.
std::string_view code_role(std::string_view name, bool& holds) {
  holds = name == "g" || name == "pc" || name == "hi";
  if (holds) return "open";
  if (name == "bpt" || name == "bx" || name == "sc") return "open";
  if (name == "ept" || name == "ex" || name == "ec") return "close";
  if (name == "ph" || name == "x") return "standalone";
  return {};
}

// Appends an inline code to a key: its role and its content between two
// NULs (characters no XML text holds), as the host's key spells it.
void append_code(std::string& key, std::string_view role, std::string_view content) {
  key.push_back('\0');
  key.append(role);
  key.push_back('\1');
  key.append(content);
  key.push_back('\0');
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Appends the text `raw` of source content with its references resolved;
// false where it holds what the parser would read otherwise (a `>`, a
// reference other than the predefined ones and characters, a NUL).
bool append_content_text(std::string_view raw, std::string& key) {
  if (raw.find('>') != std::string_view::npos) return false;
  const std::size_t before = key.size();
  try {
    tesra::xml::unescape_value(raw, key);
  } catch (const tesra::xml::XmlSyntaxError&) {
    return false;
  }
  return key.find_first_of(std::string_view("\0\1", 2), before) == std::string::npos;
}

// The key of the source content `markup` as the original holds it: its
// text with its references resolved, each inline code its role and its
// content (an element that holds text of the unit: a code at each end).
// nullopt where it cannot be told by its tags alone (comments, sections,
// instructions, line ends the reader would normalise, elements that do not
// nest, a code holding elements, an element whose role the host tells),
// which the host then reads.
std::optional<std::string> content_text_key(std::string_view markup) {
  if (markup.find("<!") != std::string_view::npos || markup.find("<?") != std::string_view::npos ||
      markup.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string key;
  std::string content;
  std::vector<std::string_view> opened;  // the elements open that hold text of the unit
  std::string_view code;  // the code whose content is being read, if any
  std::string_view code_role_name;
  std::size_t place = 0;
  while (place < markup.size()) {
    const std::size_t open = markup.find('<', place);
    const std::string_view text = markup.substr(place, open == std::string_view::npos ? open : open - place);
    if (!append_content_text(text, code.empty() ? key : content)) return std::nullopt;
    if (open == std::string_view::npos) break;
    std::size_t p = open + 1;
    const bool closing = p < markup.size() && markup[p] == '/';
    if (closing) ++p;
    if (p >= markup.size() || !name_start(markup[p])) return std::nullopt;
    std::size_t name_at = p;
    while (p < markup.size() && name_char(markup[p])) ++p;
    if (p < markup.size() && markup[p] == ':') return std::nullopt;  // a prefix: the host reads its namespace
    const std::string_view name = markup.substr(name_at, p - name_at);
    const std::size_t end = markup.find_first_of("<>", p);
    if (end == std::string_view::npos || markup[end] != '>') return std::nullopt;
    if (end > p && markup[p] != '/' && markup[p] != ' ' && markup[p] != '\t' && markup[p] != '\n') {
      return std::nullopt;  // a name the scan does not read
    }
    const bool empty = markup[end - 1] == '/';
    if (empty && closing) return std::nullopt;
    place = end + 1;
    if (!code.empty()) {
      // Only the end of the code's own element: a code holding elements is the host's.
      if (!closing || name != code) return std::nullopt;
      append_code(key, code_role_name, content);
      code = {};
      content.clear();
      continue;
    }
    if (closing) {
      if (opened.empty() || opened.back() != name) return std::nullopt;
      opened.pop_back();
      append_code(key, "close", {});
      continue;
    }
    bool holds = false;
    const std::string_view role = code_role(name, holds);
    if (role.empty()) return std::nullopt;
    if (holds) {
      if (empty) {
        append_code(key, "open", {});
        append_code(key, "close", {});
      } else {
        append_code(key, "open", {});
        opened.push_back(name);
      }
      continue;
    }
    if (empty) {
      append_code(key, role, {});
      continue;
    }
    code = name;
    code_role_name = role;
  }
  if (!opened.empty() || !code.empty()) return std::nullopt;
  return key;
}

// The unit's source as read (a record of `tags_layout` holding the map
// `source_map`), each inline code its role and its content, where its
// codes were all read from markup; nullopt where the host tells (a code
// found in its text, parts in a form not read here, no code at all).
std::optional<std::string> unit_code_text_key(PyObject* tags, const SlotLayout& tags_layout, PyObject* source_map) {
  SlotLayout tie_layout;
  // Each code's tie by its ref, looked up once per code: a dict as it
  // stands, a compact form's entries gathered (the first of a ref kept).
  py::object gathered;
  PyObject* ties = source_map;
  if (!PyDict_CheckExact(source_map)) {
    gathered = py::reinterpret_steal<py::object>(PyDict_New());
    if (!gathered) throw py::error_already_set();
    ties = gathered.ptr();
  }
  // A code found in the unit's text is compared as its text: the host tells.
  const bool from_markup = each_entry(source_map, [&](PyObject* ref, PyObject* tie) {
    if (ties != source_map && PyDict_SetDefault(ties, ref, tie) == nullptr) {
      PyErr_Clear();  // a ref that is no key of a dict: the host tells
      return false;
    }
    return record_read_layout(Py_TYPE(tie), kTieFields, tie_layout) &&
           tie_layout.raw(tie, tie_field::original_name) != Py_None;
  });
  PyObject* parts = tags_layout.raw(tags, tags_field::source_parts);
  if (!from_markup || parts == nullptr || !PyList_CheckExact(parts)) return std::nullopt;
  std::string key;
  SlotLayout part_layout;
  bool coded = false;
  for (Py_ssize_t n = 0; n < PyList_GET_SIZE(parts); ++n) {
    PyObject* part = PyList_GET_ITEM(parts, n);
    if (record_read_layout(Py_TYPE(part), kCodePartFields, part_layout)) {
      PyObject* ref = part_layout.raw(part, 0);
      PyObject* tie = ref == nullptr ? nullptr : PyDict_GetItemWithError(ties, ref);
      if (tie == nullptr && PyErr_Occurred()) {
        PyErr_Clear();  // a ref that is no key of a dict: the host tells
        return std::nullopt;
      }
      if (tie == nullptr || !record_read_layout(Py_TYPE(tie), kTieFields, tie_layout)) return std::nullopt;
      PyObject* type = tie_layout.raw(tie, tie_field::type);
      PyObject* content = tie_layout.raw(tie, tie_field::original_text);
      if (type == nullptr || !PyUnicode_Check(type) || content == nullptr) return std::nullopt;
      Py_ssize_t size = 0;
      const char* spelt = PyUnicode_AsUTF8AndSize(type, &size);
      if (spelt == nullptr) throw py::error_already_set();
      std::string_view role(spelt, static_cast<std::size_t>(size));
      role = role.substr(role.rfind('.') + 1);
      std::string_view text;
      if (content != Py_None) {
        const std::optional<std::string_view> ascii = ascii_of(content);
        if (!ascii) return std::nullopt;  // content beyond ASCII: the host tells
        text = *ascii;
      }
      append_code(key, role, text);
      coded = true;
      continue;
    }
    if (!record_read_layout(Py_TYPE(part), kTextPartFields, part_layout)) return std::nullopt;
    PyObject* value = part_layout.raw(part, 0);
    if (const std::optional<std::string_view> ascii = ascii_of(value)) {
      key.append(*ascii);
      continue;
    }
    if (value == nullptr || !PyUnicode_CheckExact(value)) return std::nullopt;
    // Encoded aside: no UTF-8 copy is kept inside a str of the document.
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    key.append(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  }
  if (!coded) return std::nullopt;
  return key;
}

// The source content of `spot`'s record in the original. Content before
// the place is copied up to on the way (read a window at a time, as the
// place itself is); content after it is only looked at.
std::string_view source_content(RegenSplice& splice, const RegenSpot& spot, std::string& scratch) {
  if (spot.source_end > spot.start) return splice.peek(spot.source_start, spot.source_end, scratch);
  // Copied up to the first mark of the translation's state at most: the
  // marks may yet be written.
  std::uint64_t copied = spot.source_start;
  for (const RegenMark* mark : {&spot.approved, &spot.state}) {
    if (mark->placed) copied = std::min(copied, mark->start);
  }
  if (copied == spot.source_start) return splice.original(spot.source_start, spot.source_end, scratch);
  splice.original(copied, copied, scratch);
  return splice.peek(spot.source_start, spot.source_end, scratch);
}

// Whether `unit` was read from a record's source content (`content()`,
// asked at most once), told where that is plain: a unit without source
// codes whose source is the content as it stands, or with its references
// resolved; a unit with codes whose text and codes' places are the
// content's as its tags stand. nullopt where the host tells (markup it
// must read, a line end the reader would normalise, a unit not read here).
template <class Content>
std::optional<bool> read_from(PyObject* unit, PyObject* data_class, Content&& content) {
  SlotLayout layout;
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class ||
      !record_read_layout(Py_TYPE(unit), kDataFields, layout)) {
    return std::nullopt;
  }
  PyObject* source = layout.raw(unit, data_field::source);
  PyObject* tags = layout.raw(unit, data_field::tags);
  if (source == nullptr || !PyUnicode_CheckExact(source) || tags == nullptr) return std::nullopt;
  if (tags != Py_None) {
    SlotLayout tags_layout;
    if (!record_read_layout(Py_TYPE(tags), kTagsFields, tags_layout)) return std::nullopt;
    // A compact form is read, not made; an unset map holds no code.
    PyObject* source_map = tags_layout.raw(tags, tags_field::source_tag_map);
    if (source_map != nullptr && source_map != Py_None &&
        (!(PyDict_CheckExact(source_map) || PyTuple_CheckExact(source_map)) || entry_count(source_map) != 0)) {
      // A unit with codes: its text and its codes' places, as the content's
      // tags place them. Told here only where they agree.
      std::optional<std::string> unit_key = unit_code_text_key(tags, tags_layout, source_map);
      if (!unit_key) return std::nullopt;
      const std::optional<std::string> content_key = content_text_key(content());
      if (content_key && *content_key == *unit_key) return true;
      return std::nullopt;
    }
  }
  const std::string_view markup = content();
  const bool same = str_holds(source, markup);
  if (same || markup.find_first_of("<&\r") == std::string_view::npos) return same;
  if (markup.find('\r') != std::string_view::npos) return std::nullopt;
  if (markup.find('<') != std::string_view::npos) {
    // A unit read with its codes written into its text as markup (tags as
    // text, no code of its own): the same text once the markup is taken
    // out of both (the codes' content, escaped in the original, a second
    // time). Any other unit: its codes are compared as codes by the host.
    const std::optional<std::string_view> text = ascii_of(source);
    if (!text || tags == Py_None || text->find('<') == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> unit_text = loose_text(*text);
    std::optional<std::string> content = loose_text(markup);
    if (content) content = loose_text(*content);
    if (unit_text && content && *unit_text == *content) return true;
    return std::nullopt;
  }
  std::string resolved;
  try {
    tesra::xml::unescape_value(markup, resolved);
  } catch (const tesra::xml::XmlSyntaxError&) {
    return std::nullopt;
  }
  return str_holds(source, resolved);
}

// read_from for the source content of `spot` in the original (a place of
// no source content: a unit of an empty source alone).
std::optional<bool> read_from_source(PyObject* unit, PyObject* data_class, RegenSplice& splice,
                                     const RegenSpot& spot) {
  if (spot.source_start >= spot.source_end) return read_from(unit, data_class, [] { return std::string_view(); });
  std::string scratch;
  return read_from(unit, data_class, [&] { return source_content(splice, spot, scratch); });
}

// Whether `unit` is a catalogue's entry under an id line that also carries
// a context: the context may name another unit than the id line does (a
// catalogue whose id lines were moved), which the host weighs against the
// record's id, as it does for the records it splices itself.
bool context_beside_id_line(PyObject* unit, PyObject* data_class) {
  SlotLayout layout;
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class ||
      !record_read_layout(Py_TYPE(unit), kDataFields, layout)) {
    return false;
  }
  PyObject* extensions = layout.raw(unit, data_field::extensions);
  if (extensions == nullptr) return false;
  bool context = false, id_line = false;
  each_entry(extensions, [&](PyObject* key, PyObject*) {
    const std::optional<std::string_view> name = ascii_of(key);
    if (name) {
      context = context || *name == "po_msgctxt";
      id_line = id_line || *name == "tesra_unit_id";
    }
    return !(context && id_line);
  });
  return context && id_line;
}

// Whether the record of `spot` takes `unit`, its id's (`id`): a unit no
// record took yet (`taken`: the ids the host and this splice gave records)
// read from the record's source. Noted as taken when it does.
bool own_unit(py::set& taken, std::string_view id, PyObject* unit, PyObject* data_class, RegenSplice& splice,
              const RegenSpot& spot) {
  py::object key = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "surrogatepass"));
  if (!key) throw py::error_already_set();
  const int seen = PySet_Contains(taken.ptr(), key.ptr());
  if (seen < 0) throw py::error_already_set();
  if (seen == 1 || context_beside_id_line(unit, data_class) ||
      read_from_source(unit, data_class, splice, spot) != true) {
    return false;
  }
  if (PySet_Add(taken.ptr(), key.ptr()) < 0) throw py::error_already_set();
  return true;
}

// What a unit put: nothing (no translation for the place), its plain text,
// the host's markup, or nothing because the host left it, marks and all,
// and told why (its translation's codes cannot be written as the
// original's: one unit's codes leave that unit, never the whole file).
enum class Put { nothing, text, host, left };

// What `unit` puts in place for `locale` (None: the legacy target of a file
// without a locale): nothing, its plain legacy target or its plain
// translation for the locale (`*text`), or what the host works out (tags,
// translations by locale spelt otherwise).
Put plain_put(PyObject* unit, PyObject* data_class, PyObject* target_class, const py::object& locale,
              LegacyCheck& legacy_ok, std::string_view* text, PyObject** status = nullptr) {
  bool none = false;
  std::optional<std::string_view> plain = plain_target(unit, data_class, &none, status);
  if (!plain) {
    if (locale.is_none()) return Put::host;
    plain = locale_target(unit, data_class, target_class, locale.ptr(), &none, status);
    if (!plain) return Put::host;
    if (none) return Put::nothing;
    *text = *plain;
    return Put::text;
  }
  if (none || (!locale.is_none() && !legacy_ok(locale))) return Put::nothing;
  *text = *plain;
  return Put::text;
}

// Whether element content that holds references but no markup spells
// `text`, told by resolving them; nullopt where that takes the host (markup,
// a line end the reader would normalise, a reference it would refuse).
std::optional<bool> spells_text(std::string_view original, std::string_view text) {
  if (original.find_first_of("<\r") != std::string_view::npos) return std::nullopt;
  std::string resolved;
  try {
    tesra::xml::unescape_value(original, resolved);
  } catch (const tesra::xml::XmlSyntaxError&) {
    return std::nullopt;
  }
  return resolved == text;
}

// Whether the translation put in `spot`'s place leaves its target's content
// as it stands: its plain `text` (`plain`), else the host's markup, which
// `payload` gives (None: the target holds it already) and is kept in
// `early` for the put. The original is peeked at: the marks before it are
// yet to be written.
template <typename Payload>
bool text_kept(RegenSplice& splice, const RegenSpot& spot, bool plain, std::string_view text, Payload& payload,
               std::optional<py::object>& early) {
  if (!spot.before.empty()) return false;  // a target written new
  std::string scratch;
  const std::string_view original = splice.peek(spot.start, spot.end, scratch);
  if (plain) {
    std::string escaped;
    if (!append_xml_escaped(escaped, text, XmlEscape::text)) return false;
    if (original == escaped) return true;
    const std::optional<bool> same = spells_text(original, text);
    if (same) return *same;
  }
  if (!early) early = payload(py::bytes(original.data(), original.size()));
  return early->is_none();
}

// Whether the host's markup for a place is its word that the unit is left
// as it stands, marks and all (`...`): told why by the host.
bool host_left(const py::object& markup) { return markup.ptr() == Py_Ellipsis; }

// Whether `text` may hold the library's token of a code, whole or broken
// (any case): such a translation came through a catalogue, and the host
// reads its tokens back, or leaves the unit rather than write one as text.
bool may_hold_tokens(std::string_view text) {
  constexpr std::string_view name = "tesra";
  for (std::size_t at = text.find_first_of("Tt"); at != std::string_view::npos && text.size() - at >= name.size();
       at = text.find_first_of("Tt", at + 1)) {
    std::size_t matched = 1;
    while (matched < name.size() && (text[at + matched] | 0x20) == name[matched]) ++matched;
    if (matched == name.size()) return true;
  }
  return false;
}

// Puts `unit`'s translation for `locale` in `spot`'s place: a plain legacy
// target escaped here, else the markup the host's `payload(original)` gives
// of the place's own content (None: nothing is put; False: the unit has no
// translation for the place). A translation that holds what the place holds
// leaves its bytes as they are. `traced`: even a plain translation goes to
// the host, which puts back the codes of the source it lost (see
// lost_codes); so does one that may hold a token (may_hold_tokens).
// Returns what the unit put: nothing, its plain text or the host's.
// Before it, the marks of the translation's state (XLIFF 1.2 `approved`,
// `state`; XLIFF 2 `state`) are made to tell the state of the translation
// put (a plain unit's, else the host's `state_of()`: None, or (status, has
// text)), also where its text stays as it is.
// `*written`: the state the marks were made to tell, where they were
// written.
template <typename Payload, typename StateOf>
Put put_unit(RegenSplice& splice, const RegenSpot& spot, RegenShape shape, PyObject* unit, PyObject* data_class,
             PyObject* target_class, const py::object& locale, LegacyCheck& legacy, std::string& escaped,
             bool traced, Payload&& payload, StateOf&& state_of,
             std::optional<std::uint8_t>* written = nullptr) {
  std::string_view text;
  PyObject* status = nullptr;
  const Put put = plain_put(unit, data_class, target_class, locale, legacy, &text, &status);
  if (put == Put::nothing) return put;
  traced = traced || (put == Put::text && may_hold_tokens(text));
  // The host's markup, where it was asked early (see text_kept).
  std::optional<py::object> early;
  std::string before_held;
  std::string_view before = spot.before;
  if (shape != RegenShape::Tmx) {
    std::optional<std::uint8_t> code;
    bool has_text = !text.empty();
    if (put == Put::text && !traced) {
      if (status != nullptr && status != Py_None) code = read_status_value(py::handle(status));
    } else {
      // The host's answer: a translation whose codes it cannot put back is
      // left, marks and all.
      py::object state = state_of();
      if (!state.is_none()) {
        const auto pair = py::reinterpret_borrow<py::tuple>(state);
        code = read_status_value(pair[0]);
        has_text = pair[1].cast<bool>();
      }
    }
    std::vector<RegenEdit> edits;
    if (code && !(put == Put::text && !traced)) {
      // Codes to write: the host's markup is asked before the marks, so that
      // a unit whose codes cannot be written is left with its marks as they are.
      std::string peeked;
      const std::string_view content =
          spot.before.empty() ? splice.peek(spot.start, spot.end, peeked) : std::string_view();
      early = payload(py::bytes(content.data(), content.size()));
      if (host_left(*early)) return Put::left;
    }
    if (code) {
      before_held = spot.before;
      if (state_edits(shape, spot, *code, has_text, edits, before_held,
                      [&] { return text_kept(splice, spot, put == Put::text && !traced, text, payload, early); })) {
        for (const RegenEdit& edit : edits) splice.put(edit.start, edit.end, {}, edit.text, {});
        before = before_held;
        if (written != nullptr && (!edits.empty() || before.size() != spot.before.size())) *written = code;
      }
    }
  }
  std::string scratch;
  // The content the place holds now; none for an element written as one tag.
  const std::string_view original =
      spot.before.empty() ? splice.original(spot.start, spot.end, scratch) : std::string_view();
  if (put == Put::text && !traced) {
    escaped.clear();
    if (append_xml_escaped(escaped, text, XmlEscape::text)) {
      if (!spot.before.empty() || original.find_first_of("<&") == std::string_view::npos) {
        if (original != escaped) splice.put(spot.start, spot.end, before, escaped, spot.after);
        return put;
      }
      if (std::optional<bool> same = spells_text(original, text)) {
        if (!*same) splice.put(spot.start, spot.end, before, escaped, spot.after);
        return put;
      }
      // Markup: the host tells whether it spells this text.
    }
    // A character XML cannot carry: the host refuses it, naming the file.
  }
  py::object markup = early ? std::move(*early) : payload(py::bytes(original.data(), original.size()));
  if (markup.ptr() == Py_False) return Put::nothing;
  if (host_left(markup)) return Put::left;
  if (!markup.is_none()) splice.put(spot.start, spot.end, before, utf8_of(markup), spot.after);
  return put;
}

// Whether `unit`, left where no language written took a translation of it,
// holds one of another language: a translation by locale or a legacy text
// that is not empty (the host's `translated_elsewhere` without a locale).
// Asked only of a unit left, so a unit written costs nothing more.
bool translated_elsewhere(PyObject* unit) {
  if (unit == nullptr) return false;
  const py::handle held(unit);
  for (py::handle target : held.attr("targets").attr("values")()) {
    if (py::bool_(target.attr("text"))) return true;
  }
  return py::bool_(held.attr("target"));
}

// Whether the record of `spot`, whose unit the host found by its text
// (the engine could not tell it read from the source), has codes in its
// source content: a unit found so may have lost them on the way (through a
// catalogue), and the host puts them back where its translation keeps a
// trace of them.
bool lost_codes(RegenSplice& splice, const RegenSpot& spot) {
  if (spot.source_start >= spot.source_end) return false;
  std::string scratch;
  return source_content(splice, spot, scratch).find('<') != std::string_view::npos;
}

// Runs `each(record)` over the scanner's records from its next on (`check()`
// before each batch), then copies the rest of the original.
template <typename Each>
void splice_rest(RegenScanner& scanner, RegenSplice& splice, const py::object& check, Each&& each) {
  try {
    for (;;) {
      if (!check.is_none()) check();
      std::vector<RegenRecord> records = scan(scanner, kScanBatch);
      if (records.empty()) break;
      for (RegenRecord& record : records) each(record);
    }
    splice.finish();
  } catch (const tesra::IoError& error) {
    throw_io_error(error);
  }
}

// splice_rest with the scanner (and the reader it runs beside) on a thread
// of its own, a batch or two ahead of the lookups and the writing: it
// touches no host object. Its batches come as splice_rest reads them, a
// fault before any record of its batch is spliced. `ending()` runs after
// the last record.
template <typename Each, typename Ending>
void splice_rest_ahead(RegenScanner& scanner, RegenSplice& splice, const py::object& check, Each&& each,
                       Ending&& ending) {
  using Records = ReadAhead<RegenRecord>;
  Records ahead(Records::NextMany([&scanner](std::vector<RegenRecord>& out, std::size_t max) {
    std::vector<RegenRecord> records = scanner.next_records(max);
    for (RegenRecord& record : records) out.push_back(std::move(record));
    return records.size();
  }));
  try {
    ahead.start(kScanBatch);
    for (;;) {
      if (!check.is_none()) check();
      Records::Taken taken =
          unlocked_when_due([&] { return ahead.take(kScanBatch, {}); }, !ahead.ready());
      if (taken.error) {
        py::gil_scoped_release nogil;
        ahead.stop();
      }
      if (taken.error) raise_scan_error(taken.error);
      if (taken.units.empty()) break;
      for (RegenRecord& record : taken.units) each(record);
      ahead.recycle(std::move(taken.units));
    }
    ending();
    splice.finish();
  } catch (const tesra::IoError& error) {
    py::gil_scoped_release nogil;
    ahead.stop();
    throw_io_error(error);
  } catch (...) {
    py::gil_scoped_release nogil;
    ahead.stop();
    throw;
  }
}

// The unit id of the first record of each identity. A flat table of
// 16-byte slots (an identity and its id's place in one shared text): every
// record of a file is recorded, and a node and a text of its own each would
// cost the splice more than the rest of its work on the record.
class FirstOfIdentity {
 public:
  // The id first recorded under `identity`, and the language of its file;
  // `id` and `language` are recorded when none was.
  std::pair<std::string_view, std::string_view> first(std::uint64_t identity, std::string_view id,
                                                      std::string_view language) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot* slot = find(identity);
    if (slot->place == 0) {
      slot->identity = identity;
      slot->place = ids_.size() + 1;
      append(id);
      append(language);
      ++used_;
      return {id, language};
    }
    const std::size_t at = static_cast<std::size_t>(slot->place - 1);
    const std::string_view first = read(at);
    return {first, read(at + sizeof(std::uint64_t) + first.size())};
  }

 private:
  struct Slot {
    std::uint64_t identity = 0;
    std::uint64_t place = 0;  // 1 + the id's offset in ids_; 0: free
  };
  Slot* find(std::uint64_t identity) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>((identity * 0x9e3779b97f4a7c15ULL) >> 17) & mask;
    while (slots_[i].place != 0 && slots_[i].identity != identity) i = (i + 1) & mask;
    return &slots_[i];
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.place != 0) *find(slot.identity) = slot;
    }
  }
  void append(std::string_view text) {
    const auto size = static_cast<std::uint64_t>(text.size());
    ids_.append(reinterpret_cast<const char*>(&size), sizeof size);
    ids_.append(text);
  }
  std::string_view read(std::size_t at) const {
    std::uint64_t size = 0;
    std::memcpy(&size, ids_.data() + at, sizeof size);
    return std::string_view(ids_.data() + at + sizeof size, static_cast<std::size_t>(size));
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::string ids_;  // each id, then its file's language: each as its 8-byte size, then its bytes
};

// The document's units by id, walked in the document's order: a document
// read from the same original holds its units in the order of the records,
// so the unit of a record is most often the next entry, found without
// making a key or hashing it. Any other is looked up by its id.
class UnitCursor {
 public:
  explicit UnitCursor(PyObject* data) : data_(data) {}

  // The unit under `id` (borrowed), or nullptr.
  PyObject* find(std::string_view id) {
    Py_ssize_t pos = pos_;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(data_, &pos, &key, &value) && is_key(key, id)) {
      pos_ = pos;
      return value;
    }
    // Several places of one record (the variants of a TMX unit) ask for the
    // entry just taken.
    if (pos_ > 0) {
      pos = pos_ - 1;
      if (PyDict_Next(data_, &pos, &key, &value) && pos == pos_ && is_key(key, id)) return value;
    }
    py::str made(id.data(), id.size());
    PyObject* unit = PyDict_GetItemWithError(data_, made.ptr());
    if (unit == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    // Back in step when the unit is a few entries on (the document holds
    // units the original lacks).
    pos = pos_;
    for (int ahead = 0; ahead < 4 && PyDict_Next(data_, &pos, &key, &value); ++ahead) {
      if (value == unit) {
        pos_ = pos;
        break;
      }
    }
    return unit;
  }

 private:
  static bool is_key(PyObject* key, std::string_view id) {
    return PyUnicode_CheckExact(key) && PyUnicode_IS_COMPACT_ASCII(key) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) == id.size() &&
           std::memcmp(PyUnicode_DATA(key), id.data(), id.size()) == 0;
  }
  PyObject* data_;
  // The position after the entry last taken in step.
  Py_ssize_t pos_ = 0;
};

// The gettext plural groups of an XLIFF 1.2 splice: the output is held from
// a group's own `approved` on while its forms are spliced, then that mark
// is made to tell the state they are left in (PluralApproval).
class PluralGroupSplice {
 public:
  PluralGroupSplice(RegenSplice& splice, RegenShape shape) : splice_(splice), shape_(shape) {}
  // Before each spot: the group open ends where the spot is not its form,
  // and one starts at its first form.
  void enter(const RegenSpot& spot) {
    if (spot.plural_group == approval_.group) return;
    settle();
    if (spot.plural_group != 0 && approval_.start(spot)) splice_.hold(approval_.mark.start);
  }
  // After each spot: the state its marks tell (`written`: the status they
  // were made to tell, else as they were).
  void note(const RegenSpot& spot, std::optional<std::uint8_t> written) {
    if (spot.plural_group == 0 || spot.plural_group != approval_.group) return;
    const std::optional<std::string_view> name = written ? status_name(*written) : std::nullopt;
    approval_.note(name ? *name : marks_read(shape_, spot), name.has_value());
  }
  // Ends the group open, its mark settled.
  void settle() {
    if (approval_.group == 0) return;
    if (const std::optional<RegenEdit> edit = approval_.edit()) {
      splice_.release(edit->start, edit->end, edit->text);
    } else {
      splice_.release();
    }
    approval_ = PluralApproval{};
  }

 private:
  RegenSplice& splice_;
  RegenShape shape_;
  PluralApproval approval_;
};

// The rest of an XLIFF regeneration of a whole document, from the
// scanner's next record on: each target found in `data` (by the reader's
// unit id, else by the id of the first unit of the same identity) is
// written in its place, and the rest of the original copied. A plain unit
// (its legacy target, or its translation for the locale, without tags) is
// written here; any other goes to the host's
// `payload(unit_id, locale, prefix, original, source_start, source_end,
// named, record_id)` (the range of the place's source content; `named`:
// whether the unit's source codes are named there as they were read, see
// source_codes_named; `record_id`: the reader's id of the place, which a
// unit left is told by, a later copy's its own), which gives the target's
// markup or None (the target stays as it is), given its own content. `legacy_ok(locale)` tells whether a legacy target belongs in a
// file of that locale; `check()` raises when the work is cancelled.
// `first_of_identity` holds the identities of the records the host has
// spliced itself, each with (its first record's id, that record's file's
// language). A unit the document lacks, or has no translation of for
// the locale, is told to the host's `untranslated(unit_id, other_language)`,
// `other_language` whether it holds a translation of another language. A place whose
// unit was not read from its source text takes the unit the
// host's `source_unit(unit_id, locale, prefix, source_start, source_end)`
// names (None: none, and the place is left as it is: the host tells it);
// so does one whose unit a record took already (its id in `taken`, where
// each unit taken here is added). A record whose own unit is untranslated
// for the locale, where `data` holds a twin of it (`id#2`), takes the unit
// the host's `translated_twin(unit_id, locale, identity, language)` names
// instead (None: its own).
// Returns (the records' units found in `data`, the records' units).
py::tuple splice_xliff(RegenScanner& scanner, int source_fd, int out_fd, bool crlf, std::uint64_t position,
                       py::dict data, py::handle data_class, py::object target_locale, py::object document_locale,
                       py::object legacy_ok, py::object payload, py::object check, py::dict first_of_identity,
                       py::object untranslated, py::object source_unit, py::set taken, py::object state_of,
                       py::object translated_twin) {
  const LanguageMemoScope language_memo(false);  // a record's language is a str of its own
  RegenSplice splice(source_fd, out_fd, crlf, position);
  LegacyCheck legacy(std::move(legacy_ok));
  const py::object target_class = target_data_class();
  std::string escaped;
  FirstOfIdentity firsts;
  for (auto [identity, first] : first_of_identity) {
    const auto held = py::reinterpret_borrow<py::tuple>(first);
    firsts.first(identity.cast<std::uint64_t>(), utf8_of(py::object(held[0])), utf8_of(py::object(held[1])));
  }
  UnitCursor units(data.ptr());
  const RegenShape shape = scanner.shape();
  const auto chosen = [](const py::object& value) {
    return !value.is_none() && PyUnicode_GET_LENGTH(value.ptr()) > 0;
  };
  std::uint64_t found = 0, spots = 0;
  PluralGroupSplice plural(splice, shape);
  splice_rest_ahead(scanner, splice, check, [&](RegenRecord& record) {
    if (record.file_index < 0) return;
    py::object locale = chosen(target_locale)       ? target_locale
                        : !record.language.empty() ? py::object(py::str(record.language))
                                                    : document_locale;
    for (RegenSpot& spot : record.spots) {
      plural.enter(spot);
      std::string_view id = spot.unit_id;
      const auto [first, first_language] = firsts.first(spot.identity, id, record.language);
      PyObject* unit = units.find(id);
      // A later copy of a record (a file split by target locale): the unit
      // its first copy took is its own, never another of the same text. A
      // copy in a file of the first copy's own language is a twin, which
      // is found as any record is.
      bool copy = false;
      if (unit == nullptr && first != id && first_language != record.language) {
        id = first;
        unit = units.find(id);
        copy = unit != nullptr;
      }
      ++spots;
      std::string other;
      bool traced = false;
      // A unit of another text, or none: the host finds the one of the record's text.
      if (unit == nullptr || !(copy ? read_from_source(unit, data_class.ptr(), splice, spot) == true
                                    : own_unit(taken, id, unit, data_class.ptr(), splice, spot))) {
        traced = lost_codes(splice, spot);
        py::object named = source_unit(py::str(id.data(), id.size()), locale, py::str(spot.prefix),
                                       spot.source_start, spot.source_end, copy);
        if (named.is_none()) {
          ++found;  // a unit of another text: the host tells it
          plural.note(spot, std::nullopt);
          continue;
        }
        other = named.cast<std::string>();
        if (other != id) {
          id = other;
          unit = units.find(id);
        }
      }
      if (unit == nullptr) {
        untranslated(py::str(spot.unit_id));
        plural.note(spot, std::nullopt);
        continue;
      }
      ++found;
      std::optional<std::uint8_t> written;
      const auto put_found = [&] {
        return put_unit(splice, spot, shape, unit, data_class.ptr(), target_class.ptr(), locale, legacy, escaped,
                        traced, [&](py::bytes original) {
          return payload(py::str(id.data(), id.size()), locale, py::str(spot.prefix), original, spot.source_start,
                         spot.source_end, source_codes_named(unit, splice, spot, shape), py::str(spot.unit_id));
        }, [&] {
          return state_of(py::str(id.data(), id.size()), locale, py::str(spot.prefix), spot.source_start,
                          spot.source_end);
        }, &written);
      };
      Put put = put_found();
      // Its own unit, untranslated, where the memory holds a twin of it (a
      // file repeated, its later copy numbered `id#2`): the host hands the
      // record a translated twin, so that which copy takes a translation
      // follows the original's order, not the memory's.
      if (put == Put::nothing && !copy && id == spot.unit_id) {
        std::string twin(id);
        twin += "#2";
        if (units.find(twin) != nullptr) {
          py::object chosen_twin = translated_twin(py::str(id.data(), id.size()), locale, spot.identity,
                                                   py::str(record.language));
          if (!chosen_twin.is_none()) {
            other = chosen_twin.cast<std::string>();
            id = other;
            unit = units.find(id);
            written.reset();
            put = put_found();
          }
        }
      }
      plural.note(spot, written);
      if (put == Put::nothing) untranslated(py::str(spot.unit_id), translated_elsewhere(unit));
    }
  }, [&] { plural.settle(); });
  return py::make_tuple(found, spots);
}

// Whether every translation of `unit` has a variant of its record to go
// to, told without the host where that is plain: a unit without
// translations by locale whose legacy target is none or went to a variant,
// or one each of whose locales names one of `written`. False where the host
// must look (`unwritten`).
bool all_placed(PyObject* unit, PyObject* data_class, const std::vector<const py::object*>& written,
                LegacyCheck& legacy) {
  SlotLayout layout;
  if (untargeted(unit, data_class, layout)) {
    std::optional<std::string_view> text;
    if (!target_utf8(layout, unit, text)) return false;
    if (!text) return true;
    for (const py::object* locale : written) {
      if (legacy(*locale)) return true;
    }
    return false;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class) return false;
  PyObject* targets = layout.raw(unit, data_field::targets);
  if (targets == nullptr || !PyDict_CheckExact(targets)) return false;
  // A file's units and records repeat a few sets of languages: whether
  // each language of a unit has a variant written is worked out once for
  // each set of them (keyed by append_tag: the count written, the locales
  // written, the unit's).
  constexpr std::size_t kPlacedSets = 4096;  // the sets whose answer is kept at once
  thread_local std::unordered_map<std::string, bool> placed_sets;
  thread_local std::string languages;
  thread_local std::vector<std::string_view> written_tags;
  thread_local std::vector<std::string_view> wanted_tags;
  languages.clear();
  written_tags.clear();
  wanted_tags.clear();
  const auto count = static_cast<std::uint32_t>(written.size());
  languages.append(reinterpret_cast<const char*>(&count), sizeof count);
  for (const py::object* locale : written) {
    if (!PyUnicode_CheckExact(locale->ptr())) return false;
    const std::optional<std::string_view> tag = tag_utf8(locale->ptr());
    if (!tag) return false;
    written_tags.push_back(*tag);
    append_tag(languages, *tag);
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(targets, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    const std::optional<std::string_view> tag = tag_utf8(key);
    if (!tag) return false;
    wanted_tags.push_back(*tag);
    append_tag(languages, *tag);
  }
  if (const auto found = placed_sets.find(languages); found != placed_sets.end()) return found->second;
  // Many variants are looked up by their folded tag, so a unit of many
  // languages stays linear.
  constexpr std::size_t kCompared = 8;
  std::unordered_set<std::string> folded_written;
  if (written_tags.size() > kCompared) {
    for (const std::string_view tag : written_tags) folded_written.insert(folded_locale_tag(tag));
  }
  bool placed = true;
  for (const std::string_view wanted : wanted_tags) {
    if (!folded_written.empty()) {
      placed = folded_written.contains(folded_locale_tag(wanted));
    } else {
      placed = std::any_of(written_tags.begin(), written_tags.end(),
                           [&](std::string_view tag) { return same_locale_tag(tag, wanted); });
    }
    if (!placed) break;
  }
  if (placed_sets.size() >= kPlacedSets) placed_sets.clear();
  placed_sets.emplace(languages, placed);
  return placed;
}

// What a TMX variant's language answers: the locale it is written in
// (None: it is left as it is), the locale's key among a record's variants
// and how well it answers it (locale_match_rank).
struct VariantAnswer {
  py::object locale;
  std::size_t key = 0;
  int rank = 0;
};

// The variants of a record written to, by the answer each gives: of those
// answering one locale, the one a reader of it reads (the best answer, the
// last of equals), as the host's `_written_variants` chooses them.
void choose_variants(const std::vector<const VariantAnswer*>& answers, std::vector<bool>& chosen,
                     std::vector<std::pair<int, std::size_t>>& best) {
  chosen.assign(answers.size(), false);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const VariantAnswer* answer = answers[i];
    if (answer->locale.is_none()) continue;
    if (best.size() <= answer->key) best.resize(answer->key + 1, {0, 0});
    auto& [rank, at] = best[answer->key];
    if (answer->rank >= rank) {
      if (rank != 0) chosen[at] = false;
      rank = answer->rank;
      at = i;
      chosen[i] = true;
    }
  }
  for (const VariantAnswer* answer : answers) {
    if (!answer->locale.is_none()) best[answer->key] = {0, 0};  // clean for the next record
  }
}

// The rest of a TMX regeneration of a whole document, from the scanner's
// next record on: each variant whose language `variant_locale(language)`
// gives a locale and rank (asked once per language; None leaves the variant
// as it is), and which is the one its record's variants choose for that
// locale (choose_variants), gets the translation of its record's unit in
// `data` for that locale.
// A plain unit's legacy target, or its translation for that locale without
// tags, is written here; any other unit's markup
// (or None: the segment stays as it is) comes from the host's
// `payload(unit_id, locale, original, source_start, source_end, named)`,
// given the segment's own content, the range of its record's source content,
// whether the unit's source codes are named there as they were read and the
// locales of the record's variants written to (where no language is asked
// for, a translation without a variant of its own goes to the one it answers
// best).
// A unit with a translation no variant of its record takes is told to the
// host's `unwritten(unit_id, locales written)` (which tells whether it
// noted one); one the document lacks, or has no translation of for a
// variant's locale (the host's payload gives False) or no variant of the
// locale for, once to `untranslated(unit_id, other_language)`, as for
// splice_xliff; where it holds a translation and its record's variants
// written to took none, `other_language` is the host's
// `left_reason(unit, locales written)`. A record whose unit was not
// read from its source text (or, without a `tuid`, is missing) takes the unit the host's
// `source_unit(unit_id, locale, source_start, source_end)` names (None:
// none, and the record is left as it is: the host tells it); so does one
// whose unit a record took already (`taken`, as for splice_xliff).
void splice_tmx(RegenScanner& scanner, int source_fd, int out_fd, bool crlf, std::uint64_t position, py::dict data,
                py::handle data_class, py::object variant_locale, py::object legacy_ok, py::object payload,
                py::object check, py::object unwritten, py::object untranslated, py::object source_unit,
                py::set taken, py::object left_reason) {
  const LanguageMemoScope language_memo(true);  // its variants' locales, held in `locales`
  RegenSplice splice(source_fd, out_fd, crlf, position);
  LegacyCheck legacy(std::move(legacy_ok));
  const py::object target_class = target_data_class();
  std::unordered_map<std::string, VariantAnswer> locales;
  std::unordered_map<std::string, std::size_t> keys;  // a locale's folded tag -> its key
  std::string escaped;
  UnitCursor units(data.ptr());
  std::vector<const py::object*> written;  // the locales of a record's variants written to
  std::vector<const VariantAnswer*> answers;
  std::vector<bool> chosen;
  std::vector<std::pair<int, std::size_t>> best;  // by a locale's key: the best rank met and its variant
  splice_rest(scanner, splice, check, [&](RegenRecord& record) {
    written.clear();
    answers.clear();
    for (const RegenSpot& spot : record.spots) {
      auto found = locales.find(spot.label);
      if (found == locales.end()) {
        VariantAnswer answer;
        py::object given = variant_locale(py::str(spot.label));
        answer.locale = py::none();
        if (!given.is_none()) {
          auto pair = given.cast<py::tuple>();
          answer.locale = pair[0];
          answer.rank = pair[1].cast<int>();
          answer.key = keys.emplace(folded_locale_tag(utf8_of(answer.locale)), keys.size()).first->second;
        }
        found = locales.emplace(spot.label, std::move(answer)).first;
      }
      answers.push_back(&found->second);
    }
    choose_variants(answers, chosen, best);
    // The original's id of the record, which a unit left untranslated is told by.
    const std::string record_id = record.spots.empty() ? std::string() : record.spots.front().unit_id;
    PyObject* unit = nullptr;
    bool placed = false;  // a plain unit's text went to a variant: it has no other
    bool missing = false;  // a variant got no translation
    bool got = false;  // a variant got one
    bool looked_up = false;  // the record's unit was found by its source text
    bool traced = false;  // by the host, over a source holding codes
    py::object variants = py::none();  // made when the host is first asked for a payload
    for (std::size_t at = 0; at < record.spots.size(); ++at) {
      if (!chosen[at]) continue;
      RegenSpot& spot = record.spots[at];
      const py::object& locale = answers[at]->locale;
      if (!looked_up) {
        looked_up = true;
        // A unit without a `tuid` is known by its place: one the document
        // lacks there may stand at another.
        PyObject* first = units.find(spot.unit_id);
        if (first == nullptr || !own_unit(taken, spot.unit_id, first, data_class.ptr(), splice, spot)) {
          traced = lost_codes(splice, spot);
          py::object named = source_unit(py::str(spot.unit_id), locale, spot.source_start, spot.source_end);
          if (named.is_none()) return;  // a unit of another text: the host tells it
          std::string other = named.cast<std::string>();
          if (other != spot.unit_id) {
            for (RegenSpot& each : record.spots) each.unit_id = other;
          }
        }
      }
      written.push_back(&locale);
      unit = units.find(spot.unit_id);
      if (unit == nullptr) {
        missing = true;
        continue;
      }
      const Put put = put_unit(splice, spot, RegenShape::Tmx, unit, data_class.ptr(), target_class.ptr(), locale,
                               legacy, escaped, traced, [&](py::bytes original) {
        if (variants.is_none()) {
          // The locales of the record's variants written to: a translation
          // with none of its own language goes to the one it answers best.
          py::list chosen_locales;
          for (std::size_t i = 0; i < answers.size(); ++i) {
            if (chosen[i]) chosen_locales.append(answers[i]->locale);
          }
          variants = py::tuple(chosen_locales);
        }
        return payload(py::str(spot.unit_id), locale, original, spot.source_start, spot.source_end,
                       source_codes_named(unit, splice, spot, RegenShape::Tmx), variants);
      }, [] { return py::object(py::none()); });
      missing = missing || put == Put::nothing;
      got = got || put != Put::nothing;
      placed = placed || put == Put::text;
    }
    // A unit that got a translation in some language is not one left.
    // No language written took a translation: the host tells why, where the
    // unit holds any.
    if (missing && !got) {
      py::object why = py::bool_(false);
      if (translated_elsewhere(unit)) {
        py::list names;
        for (const py::object* locale : written) names.append(*locale);
        why = left_reason(py::handle(unit), names);
      }
      untranslated(py::str(record_id), why);
    }
    if (record.spots.empty()) return;
    if (placed) {
      // A unit of one plain text has no other translation to go anywhere.
      SlotLayout layout;
      if (unit != nullptr && untargeted(unit, data_class.ptr(), layout)) return;
    }
    if (unit == nullptr) unit = units.find(record.spots.front().unit_id);
    // A unit without a variant of the language is left untranslated too.
    if (unit == nullptr || all_placed(unit, data_class.ptr(), written, legacy)) {
      if (written.empty()) untranslated(py::str(record_id), translated_elsewhere(unit));
      return;
    }
    py::list names;
    for (const py::object* locale : written) names.append(*locale);
    const bool told = unwritten(py::str(record.spots.front().unit_id), names).cast<bool>();
    if (!told && written.empty()) untranslated(py::str(record_id), translated_elsewhere(unit));
  });
}

// Catalogue entries scanned at once, as the host's own splice scans them:
// a fault met in a batch comes before any unit of it is written.
constexpr std::size_t kPoScanBatch = 512;

// Whether `unit` was read from the catalogue entry of `entry`'s context
// and message, told by the "po_msgid" and "po_msgctxt" extensions the PO
// reader gives it; nullopt where the host tells (a unit without them, or
// not read here).
std::optional<bool> po_entry_named(PyObject* unit, PyObject* data_class, std::string_view entry_msgid,
                                   std::optional<std::string_view> entry_msgctxt) {
  SlotLayout layout;
  if (reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class ||
      !record_read_layout(Py_TYPE(unit), kDataFields, layout)) {
    return std::nullopt;
  }
  PyObject* extensions = layout.raw(unit, data_field::extensions);
  PyObject* msgid = nullptr;
  PyObject* msgctxt = nullptr;
  PyObject* index = nullptr;
  if (extensions == nullptr || !each_entry(extensions, [&](PyObject* key, PyObject* value) {
        const std::optional<std::string_view> k = ascii_of(key);
        if (!k) return true;
        if (*k == "po_msgid") msgid = value;
        else if (*k == "po_msgctxt") msgctxt = value;
        else if (*k == "gettext_index") index = value;
        return true;
      })) {
    return std::nullopt;
  }
  // A further plural form names no entry: the host tells.
  if (msgid == nullptr || (index != nullptr && !str_holds(index, "0"))) return std::nullopt;
  if (!str_holds(msgid, entry_msgid)) return false;
  if (msgctxt == nullptr) return !entry_msgctxt;
  return entry_msgctxt && str_holds(msgctxt, *entry_msgctxt);
}

std::optional<bool> po_entry_of(PyObject* unit, PyObject* data_class, const tesra::po::PoRegenEntry& entry) {
  return po_entry_named(unit, data_class, entry.msgid,
                        entry.msgctxt ? std::optional<std::string_view>(*entry.msgctxt) : std::nullopt);
}

bool po_string_ok(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find('\x04') == std::string_view::npos;
}

// Whether a translation may hold the library's token of a placeholder (or
// what is left of one a translator broke): its text is then the host's to
// spell as the placeholder it stands for, or to leave.
bool token_spelt(const std::optional<std::string_view>& text) {
  return text && (text->find("TESRA") != std::string_view::npos || text->find("tesra") != std::string_view::npos);
}

// The id a plural's further forms are named from, given its first form's:
// an XLIFF plural names its first form with its index ("f[0]"), a catalogue
// by the entry alone ("f").
std::string first_form_base(const std::string& first) {
  return first.ends_with("[0]") ? first.substr(0, first.size() - 3) : first;
}

// A PO regeneration of a whole document: every entry of the catalogue
// whose forms' units `data` translates gets its msgstr lines written, and
// the rest is copied. A plain unit's legacy target is written when
// `legacy_allowed`; so is one whose placeholder tokens the engine's own
// preparer (`prepare`, the bound `prepare` of an `_ExportPreparer`)
// resolves. Any other unit's text and whether it makes its entry fuzzy
// (None, or a (text, fuzzy) pair, fuzzy True, False or None as
// po_fuzzy_of_status tells it) come from the host's
// `replacement(unit_id)`, which also refuses what no catalogue carries and
// tells a refused resolution. A translation the catalogue already holds
// leaves its lines as they are; the entry's fuzzy flag follows its
// translations' state. A unit without a translation is told to the
// host's `untranslated(unit_id)` (`untranslated(unit_id, None, False, True)`
// where the engine found its only text a legacy one of another language;
// else the host tells why), a plural form whose translation is
// empty where the entry's format is checked as `untranslated(unit_id, None, True)`. An entry whose unit was not read from its
// context and message (or is missing) takes the unit the host's
// `entry_id(unit_id, msgctxt, msgid)` names (None: none, and the entry is
// left as it is: the host tells it), its further forms those of that unit;
// an (id, True) pair names an entry that holds its codes as tokens, whose
// every form's text comes from `replacement(unit_id, True)`. An entry of a
// format gettext checks whose translation would fail that check is left
// as it was and told to `formats_changed(unit_id)` (None: not checked, as
// where tokens are kept literal).
void splice_po(tesra::po::PoRegenScanner& scanner, int source_fd, int out_fd, py::dict data, py::handle data_class,
               bool legacy_allowed, py::object replacement, py::object prepare, py::object check,
               py::object untranslated, py::object entry_id, py::object formats_changed, py::object placed,
               bool indexed_in_place) {
  RegenSplice splice(source_fd, out_fd, false, 0);
  struct Edit {
    std::uint64_t start, end;
    std::string lines;
  };
  std::vector<Edit> edits;
  // Each form's text as written, for an entry whose format is checked.
  std::vector<std::pair<std::int64_t, std::string>> finals;
  std::vector<std::pair<std::int64_t, std::string_view>> final_views;
  const auto formats_agree = [&](const tesra::po::PoRegenEntry& entry) {
    std::sort(finals.begin(), finals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    final_views.assign(finals.begin(), finals.end());
    std::optional<std::string_view> plural;
    if (entry.msgid_plural) plural = *entry.msgid_plural;
    return scanner.formats_kept(entry.checked_formats, entry.msgid, plural, final_views, entry.range);
  };
  py::object held;  // a text from the host, kept while it is written
  const TextPreparer* preparer = prepare.is_none() ? nullptr : text_preparer_of(prepare);
  UnitRecord prepared;
  std::string shown;  // a prepared target with its codes' content, as write.po shows it
  // The legacy target `preparer` makes ready to write; false when the host
  // works it out (or refuses the unit: it then tells why).
  const auto prepared_target = [&](PyObject* unit, std::optional<std::string_view>& text) -> bool {
    SlotLayout layout;
    if (preparer == nullptr || !untargeted(unit, data_class.ptr(), layout)) return false;
    TextPreparer::Kind kind;
    try {
      kind = preparer->prepare_texts(unit, prepared);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      return false;
    }
    std::optional<std::string_view> found;
    if (kind == TextPreparer::Kind::host) return false;
    if (kind == TextPreparer::Kind::resolved) {
      if (prepared.target) {
        if (prepared.tags) {
          shown = tesra::po::shown_text(*prepared.target, prepared.tags->target_parts, prepared.tags->target_tag_map);
          found = shown;
        } else {
          found = *prepared.target;
        }
      }
    } else if (!target_utf8(layout, unit, found)) {
      return false;
    }
    if (!found || !legacy_allowed) {
      text.reset();
      return true;
    }
    if (!po_string_ok(*found)) return false;
    text = found;
    return true;
  };
  const auto unit_of = [&](const py::str& id) -> PyObject* {
    PyObject* unit = PyDict_GetItemWithError(data.ptr(), id.ptr());
    if (unit == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return unit;
  };
  // The state a legacy target has: its unit's.
  const auto unit_fuzzy = [&](PyObject* unit) -> std::optional<bool> {
    SlotLayout layout;
    if (!record_read_layout(Py_TYPE(unit), kDataFields, layout)) return std::nullopt;
    PyObject* status = layout.raw(unit, data_field::status);
    if (status == nullptr) return std::nullopt;
    return tesra::po::po_fuzzy_of_status(read_status_value(py::handle(status)));
  };
  // Whether a unit is a plural form whose group's forms may stand
  // otherwise than their ids' numbers say (the host places each by its
  // category under the catalogue's rule): any, unless the host tells that
  // the translation's catalogue has the original's rule
  // (`indexed_in_place`): then not one with a gettext index, read from it.
  const auto is_plural_form = [&](PyObject* unit) -> bool {
    SlotLayout layout;
    if (!record_read_layout(Py_TYPE(unit), kDataFields, layout)) return false;
    PyObject* plural = layout.raw(unit, data_field::plural);
    if (plural == nullptr || plural == Py_None) return false;
    if (!indexed_in_place) return true;
    const auto indexed = [](PyObject* extensions) {
      return extensions != nullptr && PyDict_Check(extensions) &&
             PyDict_GetItemString(extensions, "gettext_index") != nullptr;
    };
    if (indexed(layout.raw(unit, data_field::extensions))) return false;
    py::object extensions = py::reinterpret_steal<py::object>(PyObject_GetAttrString(plural, "extensions"));
    if (!extensions) throw py::error_already_set();
    return !indexed(extensions.ptr());
  };
  // Set when the host leaves the entry whole, told: a translation holding
  // a token of a placeholder that stands for nothing its source holds, or
  // one broken on the way, would be written as text.
  bool tokens_left = false;
  // Set where the unit's only text is a legacy translation of another
  // language than the catalogue's: told as such, the host need not ask why.
  bool other_language = false;
  // The unit's text, and in `fuzzy` whether it makes its entry fuzzy
  // (`tokened`: the entry holds its codes as tokens, its texts the host's).
  const auto text_of = [&](const py::str& id, PyObject* unit, bool tokened,
                           std::optional<bool>& fuzzy) -> std::optional<std::string_view> {
    other_language = false;
    if (unit == nullptr) return std::nullopt;
    if (!tokened) {
      bool none = false;
      std::optional<std::string_view> text = plain_target(unit, data_class.ptr(), &none);
      if (text && (none || !legacy_allowed)) {
        other_language = !none && !text->empty();
        return std::nullopt;
      }
      if (((text && po_string_ok(*text)) || (!text && prepared_target(unit, text))) && !token_spelt(text)) {
        if (text) fuzzy = unit_fuzzy(unit);
        return text;
      }
    }
    py::object found = tokened ? replacement(id, true) : replacement(id);
    if (found.is_none()) return std::nullopt;
    if (found.ptr() == Py_False) {
      tokens_left = true;
      return std::nullopt;
    }
    py::tuple pair = py::reinterpret_borrow<py::tuple>(found);
    held = pair[0];
    py::object state = pair[1];
    fuzzy = state.is_none() ? std::nullopt : std::optional<bool>(state.ptr() == Py_True);
    return utf8_of(held);
  };
  // The scanner (the catalogue's blocks, and its reader beside them) runs
  // on a thread of its own, a batch or two ahead, while this one looks the
  // units up and writes: it touches no host object. Its batches come in
  // order, a fault after the batches before it, as scanning here would.
  using Entries = std::vector<tesra::po::PoRegenEntry>;
  ReadAhead<Entries> ahead(ReadAhead<Entries>::Next([&scanner](Entries& batch) {
    batch = scanner.next_entries(kPoScanBatch);
    return !batch.empty();
  }));
  try {
    ahead.start(1);
    for (;;) {
      if (!check.is_none()) check();
      ReadAhead<Entries>::Taken taken =
          unlocked_when_due([&] { return ahead.take(1, {}); }, !ahead.ready());
      if (taken.units.empty()) {
        if (taken.error) std::rethrow_exception(taken.error);
        break;
      }
      for (tesra::po::PoRegenEntry& entry : taken.units.front()) {
        if (entry.header) {
          for (const auto& spot : entry.spots) splice.put(spot.start, spot.end, "", spot.directive, "");
          continue;
        }
        if (!entry.forms) continue;
        edits.clear();
        bool appended = false;
        // The id of the unit of the entry's text, where it is not the reader's.
        std::optional<std::string> other;
        // Each form's unit id where the host placed the forms by category
        // (nullopt: no unit for the form); empty where their ids place them.
        std::vector<std::optional<std::string>> placed_ids;
        // Whether the entry holds its codes as tokens (the host writes its texts).
        bool tokened = false;
        // Whether the entry's translations make it fuzzy (any draft form)
        // or active; nullopt when none tells.
        std::optional<bool> fuzzy;
        // The forms the translator left empty, and whether any form is translated.
        std::vector<std::pair<const tesra::po::PoRegenSpot*, const std::string*>> emptied;
        bool translated = false;
        // The forms translated as empty text where the entry's format is
        // checked, and whether another form holds text.
        std::vector<const std::string*> blank;
        bool worded = false;
        // Where the entry's format is checked: each form's text as it will
        // read, the catalogue's until a translation replaces it.
        finals.clear();
        const bool checking = entry.checked_formats != 0 && !formats_changed.is_none();
        if (checking) {
          for (const auto& spot : entry.spots) {
            if (spot.text) finals.emplace_back(spot.form, *spot.text);
          }
        }
        const auto set_final = [&](std::int64_t form, std::string_view text) {
          for (auto& [at, held_text] : finals) {
            if (at == form) {
              held_text.assign(text);
              return;
            }
          }
          finals.emplace_back(form, std::string(text));
        };
        for (const auto& spot : entry.spots) {
          const std::string* unit_id = nullptr;
          for (const auto& [form, id] : *entry.forms) {
            if (form == spot.form) {
              unit_id = &id;
              break;
            }
          }
          if (unit_id == nullptr) continue;  // a form the reader gave no unit
          const std::string& own_id = *unit_id;  // the original's, which the warning names
          std::string moved;
          if (!placed_ids.empty()) {
            const auto form = static_cast<std::size_t>(spot.form);
            if (form >= placed_ids.size() || !placed_ids[form]) {
              // No form of the translation is of this form's category (the
              // host told it): the catalogue's text stays, the entry fuzzy.
              fuzzy = true;
              continue;
            }
            moved = *placed_ids[form];
            unit_id = &moved;
          } else if (other) {
            moved = spot.form == 0 ? *other : first_form_base(*other) + "[" + std::to_string(spot.form) + "]";
            unit_id = &moved;
          }
          py::str id(*unit_id);
          PyObject* unit = unit_of(id);
          if (unit == nullptr && spot.form == 0 && entry.plural) {
            // A plural read back from XLIFF names its first form with its index, as every other.
            std::string indexed = *unit_id + "[0]";
            py::str indexed_id(indexed);
            if (PyObject* first = unit_of(indexed_id)) {
              other = std::move(indexed);
              moved = *other;
              unit_id = &moved;
              id = indexed_id;
              unit = first;
            }
          }
          if (spot.form == 0 && (unit == nullptr || po_entry_of(unit, data_class.ptr(), entry) != true)) {
            py::object found = entry_id(id, entry.msgctxt ? py::object(py::str(*entry.msgctxt)) : py::none(),
                                        py::str(entry.msgid));
            if (found.is_none()) break;  // another entry's unit: left as it is
            if (PyTuple_Check(found.ptr())) {
              tokened = true;
              found = py::reinterpret_borrow<py::tuple>(found)[0];
            }
            if (!found.equal(id)) {
              other = found.cast<std::string>();
              moved = *other;
              unit_id = &moved;
              id = py::str(found);
              unit = unit_of(id);
            }
          }
          if (spot.form == 0 && entry.plural && !placed.is_none() && unit != nullptr && is_plural_form(unit)) {
            std::int64_t count = 0;
            for (const auto& [form, form_id] : *entry.forms) count = std::max(count, form + 1);
            py::object found = placed(id, py::int_(count));
            if (!found.is_none() && py::len(found) == 0) break;  // left as it is: the host told why
            if (!found.is_none()) {
              for (const py::handle item : found) {
                placed_ids.emplace_back(item.is_none() ? std::nullopt
                                                       : std::optional<std::string>(item.cast<std::string>()));
              }
              if (placed_ids.empty() || !placed_ids[0]) {
                fuzzy = true;  // as a later form the translation has none for
                continue;
              }
              if (*placed_ids[0] != *unit_id) {
                moved = *placed_ids[0];
                unit_id = &moved;
                id = py::str(moved);
                unit = unit_of(id);
              }
            }
          }
          std::optional<bool> form_fuzzy;
          const std::optional<std::string_view> text = text_of(id, unit, tokened, form_fuzzy);
          if (tokens_left) {
            // Left whole, every form as it was: the host told it.
            tokens_left = false;
            edits.clear();
            emptied.clear();
            fuzzy.reset();
            break;
          }
          if (!text) {
            // A form the translator left empty (its unit is there): gettext's
            // checks refuse an empty form beside translated ones only where
            // they check a format; so it is written as the translator left
            // it, else the entry is left whole.
            const bool left_empty = entry.plural && unit != nullptr;
            if (left_empty && !entry.format_checked) {
              emptied.emplace_back(&spot, &own_id);
              continue;
            }
            // A form the translator left empty where its format is checked
            // is told apart from one the document lacks.
            if (left_empty) {
              untranslated(py::str(own_id), py::none(), true);
            } else if (other_language) {
              untranslated(py::str(own_id), py::none(), false, true);
            } else {
              untranslated(py::str(own_id));
            }
            // A form another file dropped keeps the catalogue's text.
            if (entry.plural && !left_empty && spot.text && !spot.text->empty()) continue;
            edits.clear();
            emptied.clear();
            blank.clear();
            fuzzy.reset();
            break;
          }
          translated = true;
          if (entry.plural && entry.format_checked && text->empty()) {
            blank.push_back(&own_id);
          } else {
            worded = true;
          }
          if (form_fuzzy && !fuzzy.value_or(false)) fuzzy = form_fuzzy;
          if (checking) set_final(spot.form, *text);
          if (spot.text && *spot.text == *text) continue;  // the catalogue holds it already
          Edit edit{spot.start, spot.end, {}};
          if (spot.start == spot.end && !appended) {
            // Added at the end of the block, whose last line gets its line end first.
            edit.lines = spot.missing_line_end;
            appended = true;
          }
          tesra::po::append_po_directive_lines(edit.lines, spot.directive, *text, spot.line_end);
          if (edit.lines.size() > tesra::po::kPoFittedEntryBytes) {
            edit.lines = tesra::po::fit_po_entry(edit.lines, *unit_id, spot.line_end);
          }
          edits.push_back(std::move(edit));
        }
        if (!blank.empty() && worded) {
          // An empty form beside worded ones fails gettext's check of the
          // entry's format: the entry is left whole.
          for (const std::string* own : blank) untranslated(py::str(*own), py::none(), true);
          edits.clear();
          fuzzy.reset();
        }
        if (!emptied.empty()) {
          if (!translated) {
            // No form translated: the entry is left as it is.
            for (const auto& [spot, own] : emptied) untranslated(py::str(*own));
            edits.clear();
            fuzzy.reset();
          } else {
            for (const auto& [spot, own] : emptied) {
              if (!spot->text || spot->text->empty()) {
                untranslated(py::str(*own));  // empty in both: left as it was
                continue;
              }
              Edit edit{spot->start, spot->end, {}};
              tesra::po::append_po_directive_lines(edit.lines, spot->directive, "", spot->line_end);
              edits.push_back(std::move(edit));
              if (checking) set_final(spot->form, "");
            }
          }
        }
        if (checking && !edits.empty() && !fuzzy.value_or(entry.fuzzy) && !formats_agree(entry)) {
          // A translation that drops or adds a placeholder its format
          // checks would have gettext refuse the whole catalogue (which
          // checks no fuzzy entry: a draft is written as it is): the entry
          // is left as it was, told.
          formats_changed(py::str(entry.forms->front().second));
          edits.clear();
          fuzzy.reset();
        }
        if (fuzzy && *fuzzy != entry.fuzzy) {
          const auto& state = entry.state_edit;
          edits.push_back(Edit{state.start, state.end, state.directive});
        }
        std::stable_sort(edits.begin(), edits.end(),
                         [](const Edit& a, const Edit& b) { return a.start < b.start; });
        for (const Edit& edit : edits) splice.put(edit.start, edit.end, "", edit.lines, "");
      }
      ahead.recycle(std::move(taken.units));
      if (taken.error) std::rethrow_exception(taken.error);
    }
    splice.finish();
  } catch (const tesra::IoError& error) {
    throw_io_error(error);
  }
}

// _codes_named(source_map, markup, shape): source_codes_named's answer for
// a tag map and the original's source content (a str) the host holds; None
// where the host tells.
PyObject* codes_named_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&]() -> py::object {
    PyObject* a[3];
    fast_method_args("_codes_named", {"source_map", "markup", "shape"}, args, nargs, kwnames, a);
    const RegenShape shape = shape_of(py::cast<std::string>(py::handle(a[2])));
    if (!PyDict_CheckExact(a[0]) || !PyUnicode_Check(a[1])) return py::none();
    Py_ssize_t size = 0;
    const char* markup = PyUnicode_AsUTF8AndSize(a[1], &size);
    if (markup == nullptr) {
      PyErr_Clear();  // a lone surrogate
      return py::none();
    }
    const std::optional<bool> named =
        codes_named(a[0], std::string_view(markup, static_cast<std::size_t>(size)), shape);
    return named ? py::object(py::bool_(*named)) : py::none();
  });
}

// _codes_of_format(tag_map, shape): whether every code of a tag map is
// named as the original's format names its codes (code_of_format); None
// where the host tells.
PyObject* codes_of_format_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&]() -> py::object {
    PyObject* a[2];
    fast_method_args("_codes_of_format", {"tag_map", "shape"}, args, nargs, kwnames, a);
    const RegenShape shape = shape_of(py::cast<std::string>(py::handle(a[1])));
    if (!PyDict_CheckExact(a[0])) return py::none();
    SlotLayout tie;
    std::optional<bool> of_format = true;
    each_entry(a[0], [&](PyObject*, PyObject* code) {
      if (!record_read_layout(Py_TYPE(code), kTieFields, tie)) {
        of_format.reset();
        return false;
      }
      of_format = code_of_format(tie, code, shape);
      return of_format == true;
    });
    return of_format ? py::object(py::bool_(*of_format)) : py::none();
  });
}

// _read_from_content(unit, data_class, content): whether `unit` (of
// `data_class`) was read from a record's source content (a str), as
// read_from tells it; False where the host tells.
PyObject* read_from_content_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&]() -> py::object {
    PyObject* a[3];
    fast_method_args("_read_from_content", {"unit", "data_class", "content"}, args, nargs, kwnames, a);
    std::optional<std::string_view> markup;
    if (!text_utf8(a[2], markup) || !markup) return py::bool_(false);
    return py::bool_(read_from(a[0], a[1], [&] { return *markup; }) == true);
  });
}

// _po_entry_of(unit, data_class, msgctxt, msgid): whether `unit` (of
// `data_class`) was read from the catalogue entry of `msgctxt` (None: the
// entry has none) and `msgid`, as po_entry_of tells it; None where the host
// tells.
PyObject* po_entry_of_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_method_call([&]() -> py::object {
    PyObject* a[4];
    fast_method_args("_po_entry_of", {"unit", "data_class", "msgctxt", "msgid"}, args, nargs, kwnames, a);
    std::optional<std::string_view> msgctxt;
    std::optional<std::string_view> msgid;
    if (!text_utf8(a[2], msgctxt) || !text_utf8(a[3], msgid) || !msgid) return py::none();
    const std::optional<bool> of = po_entry_named(a[0], a[1], *msgid, msgctxt);
    return of ? py::object(py::bool_(*of)) : py::none();
  });
}

// Reads an original's XLIFF source content into the host's (text, codes,
// parts) as its tag parser would, for one regeneration: the document
// model's classes are looked up when it is made and dropped with it.
class XliffInlineReader {
 public:
  XliffInlineReader() : classes_(load_document_model_classes()), builder_(classes_) {}

  // (text, tag map, parts, keys) of the content of the element `wrapped`
  // (a str); None where the host reads it itself. `keys`: (key, roles,
  // flat, bare) as the host keys a source's parts: its text with each code
  // as its role and its content, as its role alone, as its content, and
  // its text alone.
  py::object read(py::handle wrapped) {
    if (!PyUnicode_Check(wrapped.ptr())) return py::none();
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(wrapped.ptr(), &size);
    if (bytes == nullptr) {
      PyErr_Clear();  // a lone surrogate: the host's parser refuses it
      return py::none();
    }
    const std::optional<InlineContent> read =
        read_xliff_inline(std::string_view(bytes, static_cast<std::size_t>(size)));
    if (!read) return py::none();
    std::array<std::string, 4> keys;  // key, roles, flat, bare
    for (const PartRecord& part : read->parts) {
      if (const auto* text = std::get_if<TextPartRecord>(&part)) {
        for (std::string& key : keys) key += text->value;
        continue;
      }
      const std::string& ref = std::get<CodePartRecord>(part).ref;
      const auto tie = std::find_if(read->tag_map.begin(), read->tag_map.end(),
                                    [&](const auto& entry) { return entry.first == ref; });
      if (tie == read->tag_map.end()) continue;  // a reference to no code stands for nothing
      std::string_view role = tag_type_name(tie->second.type);
      role = role.substr(role.rfind('.') + 1);
      const std::string_view content = tie->second.original_text ? *tie->second.original_text : std::string_view();
      append_code(keys[0], role, content);
      keys[1].push_back('\0');
      keys[1].append(role);
      keys[1].push_back('\0');
      keys[2].append(content);
    }
    // One builder for every source: the names, ids and roles of codes are one str each.
    return py::make_tuple(build_str(read->text), builder_.tag_map(read->tag_map), builder_.parts(read->parts),
                          py::make_tuple(build_str(keys[0]), build_str(keys[1]), build_str(keys[2]),
                                         build_str(keys[3])));
  }

 private:
  ClassSet classes_;
  UnitDataBuilder builder_;  // builds with `classes_` above
};

}  // namespace

// The edits of a spot of the host's splice}  // namespace

// The edits of a spot of the host's splice (a tuple of next_records) that
// make its marks tell a translation's `status` (state_edits): None where
// there are none or they have no known place, else ([(start, end, text),
// ...], the spot's `before`). `text_kept()`: whether the translation leaves
// the target's text as it was (asked only where that keeps the marks).
py::object xliff_state_edits(const std::string& shape, py::tuple spot, py::handle status, bool has_text,
                             py::object text_kept) {
  if (status.is_none() || spot.size() < 11) return py::none();
  const auto marks = py::reinterpret_borrow<py::tuple>(spot[10]);
  RegenSpot place;
  place.new_target = marks[0].cast<bool>();
  place.approved = mark_of_tuple(marks[1]);
  place.state = mark_of_tuple(marks[2]);
  place.fuzzy_flag = marks[3].cast<bool>();
  if (!marks[6].is_none()) place.sub_state = mark_of_tuple(marks[6]);
  const std::string held = spot[3].cast<std::string>();
  std::string before = held;
  std::vector<RegenEdit> edits;
  if (!state_edits(shape_of(shape), place, read_status_value(status), has_text, edits, before,
                   [&] { return text_kept().cast<bool>(); }) ||
      (edits.empty() && before == held)) {
    return py::none();
  }
  py::list out(edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) out[i] = py::make_tuple(edits[i].start, edits[i].end, py::str(edits[i].text));
  return py::make_tuple(out, py::str(before));
}

// The edit of a plural group's `approved` mark (a mark of next_records'
// spots) that tells the state of its forms, each (status, written): the
// status its marks were made to tell where `written`, else the name of the
// state they read as. None where there is none.
py::object xliff_plural_edit(py::handle mark, py::list forms) {
  PluralApproval approval;
  approval.group = 1;
  approval.mark = mark_of_tuple(mark);
  for (const py::handle form : forms) {
    const auto pair = py::reinterpret_borrow<py::tuple>(form);
    const bool written = pair[1].cast<bool>();
    if (written) {
      approval.note(status_name(read_status_value(pair[0])).value_or("unknown"), true);
    } else {
      approval.note(pair[0].cast<std::string>(), false);
    }
  }
  const std::optional<RegenEdit> edit = approval.edit();
  if (!edit) return py::none();
  return py::make_tuple(edit->start, edit->end, py::str(edit->text));
}

void register_regen_scanner(py::module_& m) {
  py::class_<RegenScanner>(m, "_RegenScanner", text_signature("_RegenScanner(fd, shape, path=None, mismatch='')"))
      .def(py::init([](int fd, const std::string& shape, std::optional<std::string> path, std::string mismatch) {
             const RegenShape parsed = shape_of(shape);
             try {
               auto source = std::make_unique<xml::FdSource>(fd);
               if (path) {
                 auto reader = InterchangeReader::open(*path, parsed == RegenShape::Tmx ? Format::Tmx : Format::Xliff,
                                                       std::nullopt, std::nullopt, ReaderMode::Text, false);
                 return std::make_unique<RegenScanner>(std::move(source), parsed, std::move(reader),
                                                       std::move(mismatch));
               }
               return std::make_unique<RegenScanner>(std::move(source), parsed);
             } catch (const InterchangeError& error) {
               raise_interchange_error(error);
             } catch (const xml::XmlSyntaxError& error) {
               raise_interchange_error(InterchangeError::xml(error.what()));
             }
           }),
           py::arg("fd"), py::arg("shape"), py::arg("path") = py::none(), py::arg("mismatch") = std::string(),
           text_signature("__init__($self, fd, shape, path=None, mismatch='')"))
      .def("next_records", &next_records, py::arg("n"), text_signature("next_records($self, n)"))
      .def_property_readonly("encoding", [](const RegenScanner& s) { return s.encoding(); })
      .def_property_readonly("transcoded", [](const RegenScanner& s) { return s.transcoded(); })
      .def_property_readonly("source_locale", [](const RegenScanner& s) { return s.source_locale(); });
  py::class_<XliffInlineReader>(m, "_XliffInlineReader", text_signature("_XliffInlineReader()"))
      .def(py::init<>(), text_signature("__init__($self)"))
      .def("read", &XliffInlineReader::read, py::arg("wrapped"), text_signature("read($self, wrapped)"));
  // The host's regeneration calls these once per unit, record or entry.
  static PyMethodDef fast_functions[] = {
      {"_codes_named", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&codes_named_call)),
       METH_FASTCALL | METH_KEYWORDS,
       "_codes_named(source_map, markup, shape)\n--\n\n"
       "Whether each code of the source tag map is one of the original's format named in its source "
       "content markup as the map names it, or None where the host must tell."},
      {"_codes_of_format", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&codes_of_format_call)),
       METH_FASTCALL | METH_KEYWORDS,
       "_codes_of_format(tag_map, shape)\n--\n\n"
       "Whether every code of the tag map is named as the original's format names its codes, or None "
       "where the host must tell."},
      {"_po_entry_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&po_entry_of_call)),
       METH_FASTCALL | METH_KEYWORDS,
       "_po_entry_of(unit, data_class, msgctxt, msgid)\n--\n\n"
       "Whether the unit was read from the catalogue entry of that context and message, or None where "
       "the host must tell."},
      {"_read_from_content", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_from_content_call)),
       METH_FASTCALL | METH_KEYWORDS,
       "_read_from_content(unit, data_class, content)\n--\n\n"
       "Whether the unit was read from the record's source content, told from its text and its codes' "
       "places; False where the host must tell."},
  };
  for (PyMethodDef& def : fast_functions) add_fast_function(m, &def);
  m.def("_xliff_plural_edit", &xliff_plural_edit, py::arg("mark"), py::arg("forms"),
        text_signature("_xliff_plural_edit(mark, forms)"));
  m.def("_xliff_state_edits", &xliff_state_edits, py::arg("shape"), py::arg("spot"), py::arg("status"),
        py::arg("has_text"), py::arg("text_kept"),
        text_signature("_xliff_state_edits(shape, spot, status, has_text, text_kept)"));
  m.def("_splice_xliff", &splice_xliff, py::arg("scanner"), py::arg("source_fd"), py::arg("out_fd"),
        py::arg("crlf"), py::arg("position"), py::arg("data"), py::arg("data_class"), py::arg("target_locale"),
        py::arg("document_locale"), py::arg("legacy_ok"), py::arg("payload"), py::arg("check"),
        py::arg("first_of_identity"), py::arg("untranslated"), py::arg("source_unit"), py::arg("taken"),
        py::arg("state_of"), py::arg("translated_twin"),
        text_signature("_splice_xliff(scanner, source_fd, out_fd, crlf, position, data, data_class, "
                       "target_locale, document_locale, legacy_ok, payload, check, first_of_identity, untranslated, "
                       "source_unit, taken, state_of, translated_twin)"));
  m.def("_splice_tmx", &splice_tmx, py::arg("scanner"), py::arg("source_fd"), py::arg("out_fd"), py::arg("crlf"),
        py::arg("position"), py::arg("data"), py::arg("data_class"), py::arg("variant_locale"),
        py::arg("legacy_ok"), py::arg("payload"), py::arg("check"), py::arg("unwritten"), py::arg("untranslated"),
        py::arg("source_unit"), py::arg("taken"), py::arg("left_reason"),
        text_signature("_splice_tmx(scanner, source_fd, out_fd, crlf, position, data, data_class, "
                       "variant_locale, legacy_ok, payload, check, unwritten, untranslated, source_unit, taken, "
                       "left_reason)"));
  // _PoRegenScanner(path, shown_path, max_block_characters).next_entries(n) ->
  //   [(header, forms, plural, [(directive, form, start, end, line_end, missing_line_end), ...]), ...]
  // forms: {form: unit id} of the reader's entry the block is, or None.
  // formats_kept(checked_formats, msgid, msgid_plural, [(form, text), ...], range=None):
  // whether an entry's forms keep its message's placeholders as gettext's checks ask.
  py::class_<tesra::po::PoRegenScanner>(m, "_PoRegenScanner",
                                        text_signature("_PoRegenScanner(path, shown_path, max_block_characters)"))
      .def(py::init([](const std::string& path, std::string shown_path, std::uint64_t max_block_characters) {
             return std::make_unique<tesra::po::PoRegenScanner>(path, std::move(shown_path), max_block_characters);
           }),
           py::arg("path"), py::arg("shown_path"), py::arg("max_block_characters"),
           text_signature("__init__($self, path, shown_path, max_block_characters)"))
      .def("next_entries", &next_entries, py::arg("n"), text_signature("next_entries($self, n)"))
      .def("lined_up", &tesra::po::PoRegenScanner::lined_up, text_signature("lined_up($self)"))
      .def_property_readonly("language", &tesra::po::PoRegenScanner::language)
      .def_property_readonly("plural_forms", &tesra::po::PoRegenScanner::plural_forms)
      .def(
          "formats_kept",
          [](const tesra::po::PoRegenScanner& scanner, std::uint32_t checked_formats, const std::string& msgid,
             const std::optional<std::string>& msgid_plural,
             const py::list& forms, std::optional<std::pair<std::int64_t, std::int64_t>> range) {
            // The forms' texts read in place: a checked entry of every
            // written catalogue passes here.
            std::vector<std::pair<std::int64_t, std::string_view>> views;
            views.reserve(forms.size());
            for (const py::handle item : forms) {
              if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
                throw py::type_error("formats_kept takes (form, text) pairs");
              }
              const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
              views.emplace_back(pair[0].cast<std::int64_t>(), utf8_of(py::reinterpret_borrow<py::object>(pair[1])));
            }
            std::optional<std::string_view> plural;
            if (msgid_plural) plural = *msgid_plural;
            return scanner.formats_kept(checked_formats, msgid, plural, views, range);
          },
          py::arg("checked_formats"), py::arg("msgid"), py::arg("msgid_plural"), py::arg("forms"),
          py::arg("range") = py::none(),
          text_signature("formats_kept($self, checked_formats, msgid, msgid_plural, forms, range=None)"));
  // _po_messages_in_contexts(path, shown_path, max_block_characters) -> {message: entries}
  m.def(
      "_po_messages_in_contexts",
      [](const std::string& path, std::string shown_path, std::uint64_t max_block_characters) {
        const auto counts = tesra::po::po_messages_in_contexts(path, std::move(shown_path), max_block_characters);
        py::dict out;
        for (const auto& [message, count] : counts) out[py::str(message)] = py::int_(count);
        return out;
      },
      py::arg("path"), py::arg("shown_path"), py::arg("max_block_characters"),
      text_signature("_po_messages_in_contexts(path, shown_path, max_block_characters)"));
  m.def("_splice_po", &splice_po, py::arg("scanner"), py::arg("source_fd"), py::arg("out_fd"), py::arg("data"),
        py::arg("data_class"), py::arg("legacy_allowed"), py::arg("replacement"), py::arg("prepare"),
        py::arg("check"), py::arg("untranslated"), py::arg("entry_id"), py::arg("formats_changed"),
        py::arg("placed"), py::arg("indexed_in_place") = false,
        text_signature("_splice_po(scanner, source_fd, out_fd, data, data_class, legacy_allowed, replacement, "
                       "prepare, check, untranslated, entry_id, formats_changed, placed, indexed_in_place=False)"));
}

}  // namespace tesra::bindings
