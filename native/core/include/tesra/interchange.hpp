// The TMX 1.4 / XLIFF 1.2 / XLIFF 2.0 interchange engine: flat records, the
// streaming record reader, the unit-record writer and their shared helpers.
//
// Reading (no interpreter lock needed; one thread per reader):
//
//   using namespace tesra::interchange;
//   auto reader = InterchangeReader::open(path, Format::Tmx, std::nullopt, std::nullopt,
//                                         ReaderMode::Full, /*strict=*/false);   // throws InterchangeError
//   for (;;) {
//     InterchangeBatch batch = reader->read_units(256);
//     for (InterchangeUnit& u : batch.units) use(u);   // records before an error are kept
//     if (batch.error) throw *batch.error;
//     if (batch.units.empty()) break;                   // or batch.finished
//   }
//   InterchangeHeader header = reader->close();
//
// Writing:
//
//   OutputFile out = OutputFile::create(target_path);                 // buffered, written by a thread
//   InterchangeWriter w = InterchangeWriter::begin(std::move(out), is_xliff, header, "plaintext");
//   w.write_unit(unit, /*write_empty_targets=*/true, header);
//   w.finish();                                                        // epilogue, flush, close
//
// Every failure is an InterchangeError of one of three kinds: Xml (the
// tokenizer's description), Message (the engine's own fixed texts) and Io
// (an operating-system error or a fixed text).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tesra/io_error.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/record.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/stop_check.hpp"

namespace tesra::text {
class NativeOutput;
}  // namespace tesra::text

namespace tesra::interchange {

// ------------------------------------------------------------------ errors

class InterchangeError : public std::runtime_error {
 public:
  enum class Kind { Xml, Message, Io };

  static InterchangeError xml(const std::string& description) { return {Kind::Xml, description, 0}; }
  static InterchangeError message(const std::string& text) { return {Kind::Message, text, 0}; }
  // An operating-system error: the text is "<os text> (os error N)".
  static InterchangeError os(int error_number, std::string path = {});
  static InterchangeError io(const std::string& text) { return {Kind::Io, text, 0}; }
  // The core's I/O error, its error number and file name kept.
  static InterchangeError from(const IoError& error);

  Kind kind() const noexcept { return kind_; }
  int error_number() const noexcept { return error_number_; }
  // The file an Io error concerns, or the empty text.
  const std::string& path() const noexcept { return path_; }
  // What the host shows: Xml errors get the "invalid XML: " prefix.
  std::string host_message() const {
    return kind_ == Kind::Xml ? "invalid XML: " + std::string(what()) : std::string(what());
  }

 private:
  InterchangeError(Kind kind, const std::string& text, int error_number, std::string path = {})
      : std::runtime_error(text), kind_(kind), error_number_(error_number), path_(std::move(path)) {}
  Kind kind_;
  int error_number_;
  std::string path_;
};

// ------------------------------------------------------------------ records

enum class Format : std::uint8_t { Tmx, Xliff };
enum class ReaderMode : std::uint8_t { Full = 0, Text = 1, TextStatus = 2 };

// Parses "tmx"/"xliff" and "full"/"text"/"text_status"; throws Message
// "format_name must be 'tmx' or 'xliff', got \"...\"" and
// "mode must be 'full', 'text', or 'text_status', got \"...\"".
Format parse_format_name(std::string_view text);
ReaderMode parse_reader_mode(std::string_view text);

// A map of text to text kept as pairs; set_extension replaces a key's value
// in place or appends it.
using ExtensionMap = TextPairs;
void set_extension(ExtensionMap& map, std::string_view key, std::string_view value);
const std::string* find_extension(const ExtensionMap& map, std::string_view key);

// The id a segment of an XLIFF 2 unit was read under: the unit's id, ":"
// and the segment's, or the segment's alone for a unit without an id.
std::string segment_unit_id(std::string_view own, std::string_view segment);

// set_extension in constant time per key, for maps that may grow large (a
// header with thousands of properties, a unit with thousands of extensions).
// Only this writer may add keys to the map while it lives.
class ExtensionWriter {
 public:
  explicit ExtensionWriter(ExtensionMap& map);
  void set(std::string_view key, std::string_view value);
  bool contains(std::string_view key) const;

 private:
  // Small maps are searched in place; one that grows past this many keys
  // gets an index, so that a long list stays linear to fill.
  static constexpr std::size_t kIndexedSize = 16;
  ExtensionMap* map_;
  std::unordered_map<std::string, std::size_t> index_;  // empty while the map is small
};

struct DeferredTmxUnit;
struct DeferredXliffUnit;

struct InterchangeUnit {
  std::string unit_id;
  // XLIFF: the index of the file element the unit is in, which qualifies
  // its id when the id is given again (UniqueUnitIds).
  std::uint64_t file_index = 0;
  std::string source;
  std::vector<std::pair<std::string, std::string>> targets;
  std::string status = "unknown";
  std::optional<std::string> target;
  std::optional<std::string> xml_fragment;
  ExtensionMap extensions;
  // XLIFF notes, in order: the writer's; a flat XLIFF 1.x unit's plain
  // notes (build_xliff_records), trimmed, with whether each is from the
  // PO translator.
  std::vector<std::string> notes;
  std::vector<bool> note_from_translator;
  // The notes of the XLIFF 2 unit a segment belongs to, read before the
  // segment: one list shared by the records of the unit's segments, so that
  // they cost their bytes once however many segments show them.
  std::shared_ptr<const std::vector<std::string>> unit_notes;
  bool complex = false;
  // A complex TMX unit the reader built as it read it (see
  // InterchangeReader::build_tmx_records); it then has no fragment.
  std::shared_ptr<UnitRecord> tmx_record;
  // A complex TMX unit the reader read into a tree but left to read into its
  // record (build_tmx_records with `deferred`); it then has no fragment.
  // finish_deferred_tmx_unit reads it.
  std::shared_ptr<DeferredTmxUnit> tmx_deferred;
  // A complex XLIFF unit the reader built as it read it (see
  // InterchangeReader::build_xliff_records); it then has no fragment.
  std::shared_ptr<UnitRecord> xliff_record;
  // A complex XLIFF unit the reader read into a tree but left to read into
  // its record (build_xliff_records with `deferred`); it then has no
  // fragment. finish_deferred_xliff_unit reads it.
  std::shared_ptr<DeferredXliffUnit> xliff_deferred;
};

struct InterchangeHeader {
  std::string version;
  std::vector<std::string> target_locales;
  std::vector<std::string> target_languages;
  std::string export_origin;
  std::string export_timestamp;
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  ExtensionMap extensions;
};

// Header languages: normalise and record (see the .cpp for the rules).
void set_source_locale(InterchangeHeader& header, std::string_view text);
void register_target_locale(InterchangeHeader& header, std::string_view text);

// ------------------------------------------------------------------ helpers

using tesra::normalize_locale_tag;     // locale_tag.hpp
using tesra::primary_language_subtag;  // locale_tag.hpp
std::string_view map_tmx_status_value(std::string_view value);
std::string_view map_xliff12_state(std::string_view value);
// A source location as other tools keep it in XLIFF 1.2: a context group of
// this name holding a context of each of these types, read as the
// reference "file:line".
inline constexpr std::string_view kLocationGroup = "po-reference";
inline constexpr std::string_view kLocationFile = "sourcefile";
inline constexpr std::string_view kLocationLine = "linenumber";
// The context group a unit's PO data go in, in XLIFF 1.2: named by this
// prefix and the trans-unit's id, as a group's name is unique within its
// file. Readers find the data by the contexts' types, whatever the group's
// name (files written with the bare "tesra-gettext" read alike).
inline constexpr std::string_view kPoContextGroupPrefix = "tesra-gettext:";
// The status of an XLIFF 1.2 target: its `state`, and the unit's `approved`
// ("" when absent) for a target holding text.
// The status of an approved XLIFF 1.2 translation whose state maps to
// `mapped`: a done state's own, else approved.
std::string_view approved_xliff12_status(std::string_view mapped);
std::string_view xliff12_target_status(std::string_view state, std::string_view approved, bool has_text);
std::string_view map_xliff2_state(std::string_view value);
// The status of an XLIFF 2 segment: its `state` (nullopt when absent), and
// whether its target holds text. A translation in the initial state is a
// draft; one of a segment that names no state is of no known state.
std::string_view xliff2_segment_status(std::optional<std::string_view> state, bool has_text);
// Whether a status is one of a translation done: translated, reviewed or
// approved.
bool is_done_status(std::string_view status) noexcept;
// The status of an XLIFF 1.2 unit whose marks (`approved`, the target's
// `state`) give `status`, beside the catalogue flags it carries: the marks
// decide where they say the translation is done, and then "fuzzy" leaves
// the flags (a reviewer approved the unit, leaving the flags as they were);
// else a fuzzy entry is a draft.
std::string_view settle_fuzzy_flag(std::string_view status, ExtensionMap& extensions);
bool is_status_property_name(std::string_view lower_type);
std::string make_property_key(std::string_view text);
// TMX properties and header notes as extensions: a prop under "property."
// and make_property_key of its type ("unknown" for none), with its type
// kept beside it under "property_type." and the same suffix when the key
// does not spell it; header notes under "property.note", then
// "property.note#2", ...
// In a header (`header_notes`: the number its note keys go on from), a note
// and a prop whose key is a note's take the first such key still free (the
// prop with its type beside it); both return the number to go on from.
std::size_t set_tmx_property(ExtensionWriter& extensions, const std::string* type, std::string_view value,
                             std::size_t header_notes = 0);
std::size_t add_tmx_header_note(ExtensionWriter& extensions, std::string_view value, std::size_t number);
// A prop of a tuv, where a type may repeat: the first of a key as
// set_tmx_property sets it, a later one under the first free key of that
// key and "#2", "#3", ..., its type always beside it. `numbers` holds the
// number to try next for each key, so many props of one type stay linear.
void add_repeatable_tmx_property(ExtensionWriter& extensions, const std::string* type, std::string_view value,
                                 std::unordered_map<std::string, std::size_t>& numbers);
std::string tmx_header_note_key(std::size_t number);
// Whether "property." + `suffix` is a header note's key.
bool is_tmx_note_suffix(std::string_view suffix);
inline constexpr std::string_view kPropertyTypePrefix = "property_type.";
// The props a reader takes into fields of the model, by the type the writer
// gives each, in the order their types as read are kept: where the file
// spelt one otherwise, under "property_type." and this type (the context
// key's always); a status word the writer would not give under
// kStatusValueKey; a comment read from a prop keeps its type in its own
// extensions under kCommentPropertyType.
inline constexpr std::array<std::string_view, 11> kTmxFieldTypes = {
    "x-status", "x-previous-id", "x-previous-source-text", "x-previous-target-text", "x-next-id",
    "x-next-source-text", "x-next-target-text", "x-project", "x-system", "x-context", "x-domain"};
inline constexpr std::string_view kStatusValueKey = "property_value.x-status";
inline constexpr std::string_view kCommentPropertyType = "property_type";
// Every character allowed by XML 1.0 (the text must be valid UTF-8; invalid
// bytes count as not allowed).
bool is_xml_text(std::string_view text) noexcept;
// Throws Message "<context> contains character U+XXXX, which is not
// permitted in XML 1.0" for the first forbidden character.
void check_xml_text(std::string_view context, std::string_view text);
// Whether a comment (its content) or a processing instruction (its target
// and the rest) is one an XML parser takes as it stands: XML characters, no
// "--" in a comment nor "-" at its end, and a target that is neither a form
// of "xml" nor a prefixed name. The tokenizer leaves these to the readers.
bool is_well_formed_comment(std::string_view content) noexcept;
bool is_well_formed_pi(std::string_view target, std::string_view content) noexcept;
// The XLIFF 1.2 trans-unit attributes that decide what a translator does
// with the unit, each with the extension that carries it, in the order the
// extensions are carried and the attributes written.
struct XliffUnitAttribute {
  std::string_view name, key;
};
inline constexpr XliffUnitAttribute kXliffUnitAttributes[] = {
    {"resname", "xliff_resname"}, {"restype", "xliff_restype"}, {"translate", "xliff_translate"},
    {"approved", "xliff_approved"},
};
// A `restype` as XLIFF 1.2 takes it: a value of its list, or of its own
// ("x-" and a name), as it stands; any other (an older file's
// "versionstring") "x-" and the value, each run of white space in it as
// one "_" (1.2's own names hold none). A unit read carries the value as the
// file holds it: another tool's "x-" names are theirs to keep.
std::string written_restype(std::string_view value);
// The first attribute whose local name is `local_name`, unescaped and
// checked ("XML attribute value"); nullopt when absent.
std::optional<std::string> find_xml_attribute(std::string_view raw_attributes,
                                              std::string_view local_name);
// A raw attribute value (as the tokenizer hands it) unescaped and checked
// as find_xml_attribute checks the one it finds.
std::string decode_xml_attribute(std::string_view raw_value);
bool has_unexpected_attribute(std::string_view raw_attributes,
                              std::initializer_list<std::string_view> allowed);
// Appends what a reference stands for: the character of a character
// reference or the one of a predefined entity. False, with `out` as it was,
// for another name, a malformed reference or a character XML 1.0 does not
// allow.
bool append_xml_reference(std::string& out, std::string_view name);
// The local name of a qualified name: after the first ':'.
std::string_view local_name(std::string_view qualified);

// ------------------------------------------------------------------ reader

// The ids a reader gives its units: each unit's own id the first time, a
// repeated one qualified by its XLIFF file's index and then numbered from 2
// ("id#2"). Kept in bounded memory (SpilledTextSet). A reader keeps one of
// its own; a caller that takes ids as written (ids_as_written) may settle
// them with one elsewhere, units in document order.
class UniqueUnitIds {
 public:
  UniqueUnitIds();
  ~UniqueUnitIds();
  UniqueUnitIds(UniqueUnitIds&&) noexcept;
  UniqueUnitIds& operator=(UniqueUnitIds&&) noexcept;

  // The id for a unit whose id as written is `base`. Throws
  // InterchangeError when the set's temporary file fails.
  std::string unique(std::string base, bool xliff, std::uint64_t file_index);
  // Gives a unit read with ids as written the id the reader would have
  // given it.
  void settle(InterchangeUnit& unit, Format format) {
    unit.unit_id = unique(std::move(unit.unit_id), format == Format::Xliff, unit.file_index);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct InterchangeBatch {
  std::vector<InterchangeUnit> units;
  std::optional<InterchangeError> error;
  bool finished = false;
};

class InterchangeReader {
 public:
  static constexpr std::size_t kBatchByteBudget = 16777216;
  static constexpr std::size_t kMaxComplexUnitBytes = 67108864;

  // Opens the file and reads up to the first unit. Throws InterchangeError.
  //
  // A TMX reader given both languages normally skips the header element
  // (its languages are the caller's). `keep_header` reads its data all the
  // same (tool, date, properties, "input_format"), for callers that carry
  // the header on, such as a conversion to PO whose metadata travels in
  // header properties; the requested languages still take precedence.
  //
  // `group_context` (XLIFF 1.x, full mode): a unit that is a direct child of
  // a gettext plural group ("x-gettext-plurals") is complex, and its
  // fragment wraps it in a copy of that group's start tag, so that its
  // reader sees the group's id. A member whose id ends with "[0]" also gets
  // the group's other content read before it (its notes and context groups,
  // which describe the whole entry).
  static std::unique_ptr<InterchangeReader> open(const std::string& path, Format format,
                                                 const std::optional<std::string>& source_language,
                                                 const std::optional<std::string>& target_language,
                                                 ReaderMode mode, bool strict, bool keep_header = false,
                                                 bool group_context = false);
  // The same over bytes in memory (tests, fuzzing).
  static std::unique_ptr<InterchangeReader> open_bytes(
      std::string bytes, Format format, const std::optional<std::string>& source_language,
      const std::optional<std::string>& target_language, ReaderMode mode, bool strict,
      bool keep_header = false, bool group_context = false);

  ~InterchangeReader();

  // Complex TMX units are built into unit records as they are read (their
  // `tmx_record`), as tmx_unit_record would build them from their fragment
  // in the context of the header as it stood at open; a unit it would leave
  // to the host comes with its fragment as before. Called before the first
  // read_units.
  // With `xliff_view`, the records keep what XLIFF shows (TmxUnitContext).
  // With `deferred`, such units are read into trees only, and left to the
  // caller to read into records (their `tmx_deferred`), on another thread
  // perhaps. With `keep_repeated_languages`, see TmxUnitContext.
  void build_tmx_records(bool requested_target, bool xliff_view = false, bool deferred = false,
                         bool keep_repeated_languages = false);
  // Complex XLIFF units (full mode; with a plural-group context, those
  // outside plural groups: members keep their fragment) are built into
  // unit records as they are read (their `xliff_record`), as
  // xliff_unit_record would build them from their fragment in the context
  // of the header as it stands at this call; a unit it would leave to the
  // host comes with its fragment as before. Called before the first
  // read_units.
  // With `deferred`, the reader reads each such unit into a tree only and
  // leaves the record to the caller (the unit's `xliff_deferred`), so that
  // another thread may read it while this one reads on.
  void build_xliff_records(bool deferred = false);
  // Units keep the id the file gives them (or the one made for a unit
  // without), repeated ids included: for callers that never key anything
  // by it, which spares the registry of every id seen. Called before the
  // first read_units.
  void ids_as_written();
  // Up to n records (n >= 1), also bounded by 16 MiB of estimated size.
  InterchangeBatch read_units(std::size_t n);
  // Hands spent records back (their contents no longer needed): the next
  // read_units reads into them, and its units reuse their texts' and lists'
  // memory (up to a few hundred records; a text's room over 4 KiB is let go
  // when its record is read into). What the next read does not read into is
  // freed by it. `units` is left empty.
  void recycle(std::vector<InterchangeUnit>&& units);
  static constexpr std::size_t kMaxSpareUnits = 512;
  static constexpr std::size_t kMaxSpareUnitBytes = 4096;
  const InterchangeHeader& header() const;
  // A generous guess at the number of units, from the file's size (0 when
  // it has none), for tables that grow with the units.
  std::uint64_t expected_units() const noexcept;
  // True once the document's end was reached and no unit is held back.
  bool finished() const;
  // Releases files and buffers; hands the header back.
  InterchangeHeader close();

  struct Core;

 private:
  explicit InterchangeReader(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

// The estimated memory of one record, as the batching counts it.
std::size_t estimate_unit_size(const InterchangeUnit& unit);

// ------------------------------------------------------------------ writer

// An output file (a SafeOutputFile: written to a temporary, renamed over
// the target by finish) on the core's buffered output, whose full buffers a
// thread of its own writes while the next one fills. Dropping it unfinished
// removes the temporary: the target stays as it was.
class OutputFile {
 public:
  // The pieces worth gathering before a write.
  static constexpr std::size_t kBufferSize = 65536;

  // Prepares the temporary of `path`. Throws Io naming the path.
  static OutputFile create(const std::string& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  void write(std::string_view bytes);  // throws Io
  // Writes out the buffer and puts the file in place of the target; throws Io.
  void finish();
  bool is_open() const noexcept;

 private:
  explicit OutputFile(SafeOutputFile file);
  std::unique_ptr<text::NativeOutput> out_;
};

// Writes XML events to an OutputFile: no indentation, no line breaks, the
// five predefined entities in text and attribute values, CR (and in
// attribute values tab and line feed) as character references
// (XmlEscape::quoted_text, quoted_attribute). Its callers have checked that
// every character is one XML 1.0 holds.
class XmlEventWriter {
 public:
  using Attr = std::pair<std::string_view, std::string_view>;

  explicit XmlEventWriter(OutputFile& out) : out_(&out) {}
  void declaration();  // <?xml version="1.0" encoding="UTF-8"?>
  void start(std::string_view name, std::initializer_list<Attr> attributes = {});
  void start(std::string_view name, const std::vector<Attr>& attributes);
  void end(std::string_view name);
  void empty(std::string_view name);  // <name/>
  void text(std::string_view text);   // nothing for the empty text
  // start + text + end
  void element(std::string_view name, std::initializer_list<Attr> attributes, std::string_view text);
  void raw(std::string_view bytes) { out_->write(bytes); }

 private:
  void attribute_list(const Attr* begin, const Attr* end);
  OutputFile* out_;
  std::string scratch_;
};


struct WrittenIds;

class InterchangeWriter {
 public:
  // Writes the declaration and the TMX or XLIFF prologue. Throws
  // InterchangeError (Message for a missing source locale, Io).
  static InterchangeWriter begin(OutputFile out, bool is_xliff, const InterchangeHeader& header,
                                 std::string_view datatype);
  void write_unit(const InterchangeUnit& unit, bool write_empty_targets,
                  const InterchangeHeader& header);
  // Closes the document, writes the final line feed, flushes and closes.
  void finish();

  XmlEventWriter& xml() { return xml_; }
  bool is_xliff() const { return is_xliff_; }

  InterchangeWriter(InterchangeWriter&& other) noexcept;
  InterchangeWriter& operator=(InterchangeWriter&&) = delete;
  ~InterchangeWriter();

 private:
  InterchangeWriter(OutputFile out, bool is_xliff);
  // The XLIFF id of a unit: its "unit_id" extension when that is not empty
  // and not written yet, else its record id, else a "#n" variant of it.
  std::string xliff_unit_id(const InterchangeUnit& unit);
  std::unique_ptr<OutputFile> out_;
  XmlEventWriter xml_;
  bool is_xliff_;
  std::unique_ptr<struct WrittenIds> written_ids_;
};

// The end tags of body and tmx, or of body, file and xliff, then one line feed.
void end_interchange_document(XmlEventWriter& xml, bool is_xliff);

void write_tmx_variant(XmlEventWriter& xml, std::string_view language, std::string_view text);
void write_xliff_text_element(XmlEventWriter& xml, std::string_view name, std::string_view text,
                              std::optional<std::string_view> state);
// The XLIFF 1.2 state written for a status name; nullopt for none.
std::optional<std::string_view> xliff_state_for_status(std::string_view status);
// The approved attribute of a trans-unit whose translation has the status
// (other tools read one without approved="yes" as not approved); nullopt for
// none.
std::optional<std::string_view> xliff_approval_for_status(std::string_view status);

// ------------------------------------------------------------------ records

// The engine's unit record of a read record (whole-file materialisation):
// "unit_id" added to the extensions when missing, "domain" set when given
// and not empty.
UnitRecord unit_record_from_interchange(InterchangeUnit&& unit, bool is_xliff,
                                        const std::optional<std::string>& domain);
// The document header of a reader's final header (format_version "0.1").
DocumentHeader document_header_from_interchange(const InterchangeHeader& header);

// A host unit as a writer record, or nullopt when the writer cannot carry it
// without loss (tags that are more than the plain texts, plural, metadata,
// comments, TMX contexts, "property." extensions, rich targets); an XLIFF
// record keeps the comments' texts as notes.
std::optional<InterchangeUnit> interchange_unit_from_native(const std::string& unit_id, UnitRecord&& record,
                                                            const InterchangeHeader& header, bool is_xliff);
bool is_xml_safe_header(const InterchangeHeader& header);
bool is_xml_safe_unit(const InterchangeUnit& unit);
// True when the header extension "input_format" is "docx" or "pptx".
bool is_office_document(const InterchangeHeader& header);

// ------------------------------------------------------------------ TMX units

// What the host TMX reader knows when it reads a unit: the languages of the
// header as the reader had them when it was opened (and the source the first
// unit names when the header names none), whether the caller asked for one
// target language, and the domain stamped on every unit.
struct TmxUnitContext {
  ReaderMode mode = ReaderMode::Full;
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  bool requested_target = false;
  std::optional<std::string> domain;
  // Only what an XLIFF trans-unit shows is kept (texts, status, the notes'
  // texts, the unit id): dates, usage counts, origins, neighbours and other
  // properties are read and checked as ever, so that the same units
  // decline, but not stored.
  bool xliff_view = false;
  // A unit with two variants of one language is read (the last of them)
  // rather than left to the host, whose reader tells of it: for a
  // conversion, which has no reader to tell.
  bool keep_repeated_languages = false;

  bool operator==(const TmxUnitContext&) const = default;
};

// The context of a reader whose header is `header` (as it stood at open).
TmxUnitContext tmx_unit_context(const InterchangeHeader& header, ReaderMode mode, bool requested_target,
                                const std::optional<std::string>& domain);

// A file whose header names no source (none, or "*all*") takes its source
// from the first unit's first language: once the reader's header has it,
// every unit is read with it, the unit that named it included.
void learn_tmx_source(TmxUnitContext& context, const InterchangeHeader& header);

// What reading a TMX unit with `keep_repeated_languages` left out: a
// variant that names no language beside one in the source language, and
// every variant but the last of a language given twice (each language
// once, in order). A conversion hands them to its caller, whose reader
// would have told of them.
struct DroppedVariants {
  bool unlabelled = false;
  std::vector<std::string> repeated;
  bool any() const { return unlabelled || !repeated.empty(); }
};

// A unit's dropped variants, by the id it is written under.
using DroppedVariantReports = std::vector<std::pair<std::string, DroppedVariants>>;

// The record of a unit whose reading the reader deferred (its
// `tmx_deferred`): what tmx_unit_record gives for its fragment in the
// context the reader had then, read on any thread. nullopt for a unit
// without one. `dropped`, when given, receives what the reading left out.
std::optional<UnitRecord> finish_deferred_tmx_unit(const InterchangeUnit& unit, DroppedVariants* dropped = nullptr);

// The unit record of a TMX unit that a flat record cannot carry (inline
// codes, properties, notes, metadata), read from its XML fragment as the
// reader hands it on: the same values the host element reader gives the
// unit. nullopt when the unit needs the host reader after all: PO data in
// properties (read across units), names in a namespace, text the host's
// Unicode rules could read otherwise, or limits the host parser enforces.
std::optional<UnitRecord> tmx_unit_record(std::string_view fragment, const TmxUnitContext& context,
                                          DroppedVariants* dropped = nullptr);

// ------------------------------------------------------------------ conversion

// TMX/XLIFF to TMX/XLIFF: the number of units written, or nullopt when the
// conversion declines (a complex unit, several target locales, no source
// locale, formats that differ without a target locale). TMX to XLIFF in
// full mode takes TMX units with dates, properties and notes as well (read
// by tmx_unit_record; XLIFF keeps their notes), declining those with inline
// codes or that tmx_unit_record leaves to the host, and a unit repeating
// the target language; a TMX header without a target language takes the
// first one its units name (units are held back until then, up to 16 MiB).
// With `copy_if_same`
// and mode full, a document of the same format that needs no language
// change is validated strictly and copied byte for byte. `check` is called
// between batches and before the output is put in place; what it throws
// stops the conversion with no output (stop_check.hpp). `dropped`, when
// given, receives the units of a written file whose variants the
// conversion left out (DroppedVariants), in file order.
std::optional<std::uint64_t> convert_interchange_files(const std::string& source_path,
                                                       const std::string& target_path, Format input,
                                                       Format output,
                                                       const std::optional<std::string>& source_language,
                                                       const std::optional<std::string>& target_language,
                                                       ReaderMode mode, bool copy_if_same,
                                                       const StopCheck& check = {},
                                                       DroppedVariantReports* dropped = nullptr);

}  // namespace tesra::interchange
