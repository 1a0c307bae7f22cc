// The bridge between native unit records (tesra/record.hpp) and the host's
// document model (tesra.data.structure, tesra.data.tag_types).
//
// The engine never links against the document model: every operation that
// builds host objects looks the classes up by name (load_document_model_classes)
// and drops them when it ends, so a host that swaps a class sees the swap on
// the next call. Host objects are read by attribute only, so subclasses and
// look-alikes are accepted alike. Everything here needs the interpreter lock.
//
// Building (records -> host objects): every constructor gets all its
// arguments by position, absent optionals as None. Builders take records by
// const reference and leave them intact, so a failed build can be retried.
// A class of the set that is the package's own record class, with the
// fields its builder fills, is not called: the instance is allocated and its
// slots filled directly (record_slots.hpp), which gives an object equal to
// and indistinguishable from a constructed one. Any other class is called.
// A batch is built with the cyclic collector paused (CollectorPause).
//
//   ClassSet classes = load_document_model_classes();
//   py::object data = build_unit_data_object(classes, record);
//
// A reader queues the units it has read and hands them over with
// build_unit_batch(), which empties the queue only when the whole batch was
// built: if a host class raises mid-batch, the units stay queued and the next
// call retries them instead of skipping them.
//
//   // in read_batch, with an exclusive hold:
//   if (self.pending.empty()) {
//     py::gil_scoped_release nogil;
//     read up to n units into self.pending;   // file work
//   }
//   return build_unit_batch(self.pending);     // list of (unit_id, Data)
//
// Reading (host objects -> records): attribute by attribute in a fixed
// order; the first failure ends the read with the host exception set
// (thrown as py::error_already_set) and no partial record is returned. A
// dict changed by host code while it is walked throws tesra::InternalFault
// ("dictionary changed size during iteration", "dictionary keys changed
// during iteration"), which reaches the host as RuntimeError.
//
//   UnitRecord record = read_unit_data_object(data);
//   TextPairs ext = read_extensions_attribute(extensions_value, "extensions");
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_slots.hpp"
#include "tesra/record.hpp"

namespace tesra::bindings {

namespace py = pybind11;

// ---------------------------------------------------------------- class set

// The 22 host objects the builders call. The seven TranslationStatus members
// are held themselves; PluralCategory and TieType are classes called with a
// value text.
struct ClassSet {
  py::object AdjacentContext, BaseStructure, CodePart, Comment, Data, Meta, Origin, Plural,
      PluralCategory;
  py::object APPROVED, DRAFT, NEW, REJECTED, REVIEWED, TRANSLATED, UNKNOWN;
  py::object Tags, TargetData, TargetTags, TextPart, TieData, TieType;

  // The member for a status code; ValueError for a code outside 0..6.
  py::handle status_member(StatusCode code) const;

  // The record classes of the set that are built straight into their slots
  // (nullopt: called). Filled by load_document_model_classes.
  struct FastBuild {
    std::optional<SlotLayout> AdjacentContext, CodePart, Comment, Data, Meta, Origin, Plural, Tags,
        TargetData, TargetTags, TextPart, TieData;
  };
  FastBuild fast;
};

// Which classes of `classes` qualify for building into their slots.
ClassSet::FastBuild fast_build_layouts(const ClassSet& classes);

// Imports tesra.data.structure and tesra.data.tag_types and looks the 22
// objects up afresh (never cached). Import and attribute errors propagate.
ClassSet load_document_model_classes();

// ---------------------------------------------------------------- builders

py::object build_unit_data_object(const ClassSet& classes, const UnitRecord& unit);
// Builds many units, one after another, with what they share made once
// (locale keys, extension keys, repeated extension values). For one batch:
// the class set must outlive it. Given the str that will key the unit in its
// document, an extension value of the same text (TMX keeps the unit id among
// them) is that very str rather than a copy.
// The strs of long comment texts a builder keeps, by the comment's place in
// its unit (see Builder::comment_text): a reader that builds its units batch
// by batch keeps one for all its batches, so that the notes an XLIFF 2 unit
// shows in each of its segments are one str per note across batches too.
// Dropped with the interpreter lock held.
class CommentTexts {
 public:
  CommentTexts() = default;
  ~CommentTexts();
  CommentTexts(const CommentTexts&) = delete;
  CommentTexts& operator=(const CommentTexts&) = delete;

  // A new reference to the str of `text` at `position`.
  PyObject* get(std::size_t position, const std::string& text);

 private:
  struct Entry {
    std::string text;
    PyObject* object = nullptr;
  };
  // As many as a unit's notes may be.
  static constexpr std::size_t kMaxPositions = 65536;
  std::vector<Entry> entries_;
};

class UnitDataBuilder {
 public:
  explicit UnitDataBuilder(const ClassSet& classes, CommentTexts* comment_texts = nullptr);
  ~UnitDataBuilder();
  UnitDataBuilder(const UnitDataBuilder&) = delete;
  UnitDataBuilder& operator=(const UnitDataBuilder&) = delete;
  py::object unit(const UnitRecord& record, py::handle unit_id = py::handle());
  // A tag map and a part list, as a unit's are built.
  py::dict tag_map(const TagMap& map);
  py::list parts(const std::vector<PartRecord>& parts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
py::object build_base_structure_object(py::handle base_structure_class,
                                       const DocumentHeader& header, py::handle data);
py::dict build_tag_map_objects(const ClassSet& classes, const TagMap& tag_map);
py::list build_part_list(const ClassSet& classes, const std::vector<PartRecord>& parts);
// Later repeated keys replace the value and keep the first position.
py::dict build_text_pairs_dict(const TextPairs& pairs);
py::object build_meta_object(const ClassSet& classes, const MetaRecord& meta);
py::object build_plural_object(const ClassSet& classes, const PluralRecord& plural);
py::list build_comment_list(const ClassSet& classes, const std::vector<CommentRecord>& comments);
py::object build_adjacent_context_object(const ClassSet& classes, const ContextRecord& context);

// Pauses the host's cyclic collector for its lifetime and then restores the
// state it found (on every path, an exception included). A batch build makes
// thousands of objects that all survive it; collecting while they are made
// only walks them again and again.
class CollectorPause {
 public:
  CollectorPause() noexcept;
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Header getters and other small conversions.
py::str build_str(std::string_view text);
py::object build_optional_str(const std::optional<std::string>& text);  // str or None
py::tuple build_str_tuple(const std::vector<std::string>& texts);
// callable(argument), straight through the host's one-argument call.
py::object call_one(py::handle callable, py::handle argument);

// A new empty mapping for the units of a whole document: the document
// model's UnitMap when tesra.data.structure has one that is a dict subclass
// made without arguments, else a plain dict. Fill it with PyDict_SetItem: a
// document read whole is handed over in the mapping it was built in.
py::dict new_unit_map();

// Loads the class set, builds a list of (unit_id, Data) tuples from `pending`
// in order, then empties `pending` (moving its records into `spent` when
// given, for the caller to release elsewhere). On any failure `pending` is
// left as it was and the host exception propagates.
py::list build_unit_batch(UnitBatch& pending, UnitBatch* spent = nullptr);
// Same, with a class set the caller already loaded for this operation.
py::list build_unit_batch(const ClassSet& classes, UnitBatch& pending, UnitBatch* spent = nullptr);

// ---------------------------------------------------------------- readers

UnitRecord read_unit_data_object(py::handle data);
// The same into a record that held an earlier unit, every field set again;
// the storage of its strings and lists is used again where it can be.
void read_unit_data_into(py::handle data, UnitRecord& record);
std::pair<std::string, TargetRecord> read_target_entry(py::handle locale, py::handle target);
PluralRecord read_plural_object(py::handle plural);
TagsRecord read_tags_object(py::handle tags);
MetaRecord read_meta_object(py::handle meta);
StatusCode read_status_value(py::handle status);
std::vector<CommentRecord> read_comments_list(py::handle comments);
CommentRecord read_comment_object(py::handle comment);
ContextRecord read_adjacent_context_object(py::handle context);
TagMap read_tag_map(py::handle tag_map, const char* field_name);
std::pair<std::string, TagRecord> read_tag_map_entry(py::handle key, py::handle tie);
std::vector<PartRecord> read_segment_parts(py::handle parts);
// `value` is the attribute's value; `field_name` ("extensions", "attributes")
// only names it in the "<field> must be a dict" error.
TextPairs read_extensions_attribute(py::handle value, const char* field_name);

// ValueError "<field_name> must be a dict" unless a dict or dict subclass.
void require_dict(py::handle value, const char* field_name);
// The attribute's value, or nullopt when it is None; a missing attribute raises.
std::optional<py::object> get_optional_attribute(py::handle object, const char* name);

// Value extraction used by the readers: a str (or subclass, e.g. a StrEnum
// member) copied as UTF-8; TypeError "'<type>' object is not an instance of
// 'str'" otherwise. Integers through the host's int64 conversion.
std::string read_required_string(py::handle value);
std::optional<std::string> read_optional_string(py::handle value);
// The same into an existing string, whose buffer is used again.
void read_required_string_into(py::handle value, std::string& out);
void read_optional_string_into(py::handle value, std::optional<std::string>& out);
std::int64_t read_required_integer(py::handle value);
std::optional<std::int64_t> read_optional_integer(py::handle value);

}  // namespace tesra::bindings
