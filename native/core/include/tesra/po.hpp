// The gettext PO engine: a streaming entry parser with fixed line and entry
// limits, the catalogue header and its metadata, the mapping of entries to
// unit records (import modes, unique ids, plural forms and categories), the
// reverse mapping of unit records to entries and the PO writer.
//
// Reading:
//
//   auto state = tesra::po::read_po_header(path, std::nullopt, std::nullopt, PoMode::Auto);
//   tesra::po::PoUnitBatch batch;
//   do {
//     batch = tesra::po::read_po_units(*state, 256);
//     ... batch.units ...
//     if (batch.error) std::rethrow_exception(batch.error);
//   } while (!batch.exhausted && !batch.units.empty());
//
// Writing:
//
//   PoHeaderBlock header = build_po_export_header(extensions, target_locale);
//   auto entries = build_po_entries(units, target_locale, mode, po_plural_forms_nplurals(header.metadata));
//   text::NativeOutput out(open_po_output(path));
//   write_po_header(out, header);
//   for (const auto& e : entries) write_po_entry(out, e);
//   out.close();
//
// Failures are thrown: tesra::MessageError for what the input or the caller
// got wrong (positioned messages start with "path:line: "), tesra::IoError
// for the operating system's failures. Nothing here touches the host, so all
// of it runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tesra/engine_error.hpp"
#include "tesra/record.hpp"
#include "tesra/registry.hpp"
#include "tesra/text_set.hpp"
#include "tesra/safe_file.hpp"

namespace tesra::text {
class NativeOutput;
}

namespace tesra::po {

// ------------------------------------------------------------------ entries

struct PoReference {
  std::string file;
  std::string line;  // ASCII digits, empty when the reference has no line
  friend bool operator==(const PoReference&, const PoReference&) = default;
};

struct PoEntry {
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::string msgid_plural;
  std::string msgstr;
  std::map<std::uint32_t, std::string> msgstr_plural;
  std::vector<std::string> flags;
  std::vector<std::string> translator_comments;
  std::vector<std::string> extracted_comments;
  std::vector<PoReference> references;
  std::vector<std::string> previous;
  std::uint64_t msgid_line = 0;  // 0: no msgid keyword seen
  bool obsolete = false;
  friend bool operator==(const PoEntry&, const PoEntry&) = default;
  // Back to a default entry, keeping the memory of its texts and lists.
  void clear() {
    msgctxt.reset();
    msgid.clear();
    msgid_plural.clear();
    msgstr.clear();
    msgstr_plural.clear();
    flags.clear();
    translator_comments.clear();
    extracted_comments.clear();
    references.clear();
    previous.clear();
    msgid_line = 0;
    obsolete = false;
  }
};

inline constexpr std::uint64_t kPoMaxLineBytes = 1048576;
inline constexpr std::uint64_t kPoMaxEntryBytes = 16777216;
// Non-blank lines of one entry, and items of one entry's flags or
// references: the host reader's bounds, so both readers take the same files.
inline constexpr std::uint64_t kPoMaxEntryLines = 65536;
inline constexpr std::size_t kPoMaxRepeatedItems = 65536;
// Forms one plural entry is written with (gaps filled), as the host writer.
inline constexpr std::uint32_t kPoMaxPluralOutputForms = 256;
inline constexpr std::size_t kPoInputBuffer = 65536;
// The unit data one entry may expand to: each plural form repeats the
// entry's texts, so a large entry with many forms is refused.
inline constexpr std::uint64_t kPoMaxEntryUnitBytes = 268435456;

// An open PO file read line by line through a 64 KiB buffer. Owns the
// descriptor.
class PoLineInput {
 public:
  // Opens `path` read-only; IoError when it cannot (a NUL in the path too).
  explicit PoLineInput(const std::string& path);
  ~PoLineInput();
  PoLineInput(const PoLineInput&) = delete;
  PoLineInput& operator=(const PoLineInput&) = delete;

  // Reads up to and including the next line end (LF, CR LF or a lone CR),
  // at most `cap` bytes, into `line` (replacing it). A lone CR inside a
  // quoted string is text, as compilers read it, not a line end. Returns
  // the number of bytes read; 0 at the end.
  std::size_t read_raw_line(std::string& line, std::size_t cap);
  // A regular file (not a pipe or terminal that could keep a read waiting).
  bool regular_file() const;

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  // Where the next CR of the buffer is (len_ when none); found once per
  // fill so that lines without one do not rescan the buffer.
  std::size_t next_cr_ = 0;
  // A CR ended the last line at the end of the buffer: an LF that starts
  // the next fill belongs to it.
  bool after_cr_ = false;
  // A CR inside a string was the last byte of the buffer: an LF that
  // starts the next fill makes it a CR LF line end after all.
  bool cr_in_string_ = false;
  // Whether the line read so far ends inside a quoted string, kept as the
  // line grows so that each byte is looked at once (only lines with a lone
  // CR are looked at at all).
  struct QuoteScan {
    std::size_t scanned = 0;
    enum class Kind : std::uint8_t { Unknown, Strings, Comment } kind = Kind::Unknown;
    bool in_string = false;
    bool escaped = false;
    bool inside(std::string_view line);
  };
  QuoteScan quotes_;
  bool fill();
};

// What the entry parser keeps between calls.
struct PoLexer {
  std::string path;
  std::unique_ptr<PoLineInput> input;
  std::uint64_t line_number = 0;
  std::uint64_t max_line_bytes = kPoMaxLineBytes;
  std::uint64_t max_entry_bytes = kPoMaxEntryBytes;
  bool finished = false;
  // The line that ended the previous entry by starting the next one (a
  // msgctxt or msgid after a msgstr); it is classified again first.
  bool held_line = false;
  std::size_t held_raw_bytes = 0;
  PoEntry carried;  // comments read before the held line
  std::string line;  // reused for every line

  // Opens the file (IoError when it cannot).
  PoLexer(std::string path_text);
};

// The next entry, or nullopt at the end of the input (and on every later call).
std::optional<PoEntry> read_next_po_entry(PoLexer& lexer);
// What the refusal of bytes that are not UTF-8 adds for the catalogue at
// `path` when its header declares another charset (one written in it, as
// compilers take it; catalogues are read as UTF-8 whatever they declare):
// " (the header declares charset X; ... msgconv --to-code=UTF-8)"; empty
// otherwise. The header is the first paragraph of the file's first 64 KiB.
std::string declared_charset_note(const std::string& path);

std::string parse_po_string(std::string_view value, std::string_view path, std::uint64_t line);
// The rest after `keyword` and one or more white space characters, left-trimmed.
std::optional<std::string_view> match_po_keyword(std::string_view line, std::string_view keyword);
std::vector<PoReference> parse_po_references(std::string_view text);

// Whether a translation of status `status` is written as a fuzzy entry: a
// translation that is not translated, reviewed or approved is never written
// active (a draft; a new or rejected one that holds text, `translated`).
bool po_written_fuzzy(std::uint8_t status, bool translated) noexcept;

// ------------------------------------------------------------------ text

// Unicode White_Space, as the PO parser understands blanks.
bool is_po_white_space(char32_t c) noexcept;
std::string_view po_trim(std::string_view text) noexcept;
std::string_view po_ltrim(std::string_view text) noexcept;
// Tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000 and above.
bool is_xml_char(char32_t c) noexcept;
// Every character of `text` (valid UTF-8) is an XML 1.0 character.
bool is_xml_text(std::string_view text) noexcept;
// MessageError "<label> contains U+XXXX, which is not permitted in XML 1.0"
// for the first character that is not an XML 1.0 character.
void check_xml_text_chars(std::string_view text, std::string_view label);
// The first character of `text` a PO catalogue cannot carry, or nullopt: a
// compiled catalogue ends every text at U+0000 (gettext's tools cut a comment
// there too) and joins a message's context to its msgid with U+0004, so a
// string (`in_string`) must hold neither and a comment no U+0000.
std::optional<char> po_uncarried_char(std::string_view text, bool in_string) noexcept;
// An unsigned 32-bit decimal: optional leading "+", digits only, no overflow.
std::optional<std::uint32_t> parse_po_u32(std::string_view text) noexcept;

// ------------------------------------------------------------------ modes

enum class PoMode : std::uint8_t { Auto, Gettext, Source, TargetAsSource };

// "auto", "gettext", "msgid_as_source", "source", "target_as_source",
// "msgid_as_id"; MessageError otherwise.
PoMode parse_po_mode(std::string_view text);
// "auto", "gettext", "source" or "target_as_source".
std::string_view po_mode_name(PoMode mode) noexcept;

// ------------------------------------------------------------------ header

// An open catalogue: header read, positioned after the first entry.
struct PoReaderState {
  PoLexer lexer;
  PoMode mode = PoMode::Gettext;  // resolved, never Auto
  TextPairs metadata;             // file order, duplicates kept
  std::vector<std::string> header_translator_comments;
  std::vector<std::string> header_extracted_comments;
  std::vector<std::string> header_flags;
  std::vector<std::string> header_previous;
  // source_locale empty means none.
  DocumentHeader header;
  std::optional<PoEntry> pending_entry;
  std::uint64_t entry_count = 0;
  std::deque<std::pair<std::string, UnitRecord>> unit_queue;
  UnitIdRegistry registry;
  // Fixed at opening: the declared plural count, the category of each
  // plural form (po_catalogue_form_categories), and whether the catalogue
  // declares a rule.
  std::optional<std::uint32_t> nplurals;
  std::vector<std::optional<PluralCategoryCode>> form_categories;
  bool plural_rule_declared = false;

  explicit PoReaderState(std::string path);
};

std::unique_ptr<PoReaderState> read_po_header(const std::string& path,
                                              const std::optional<std::string>& source_locale,
                                              const std::optional<std::string>& target_locale,
                                              PoMode mode);

// Compact JSON object of the pairs, keys in byte order, the later of equal
// keys winning. MessageError "cannot encode PO metadata: ..." on failure.
std::string encode_po_metadata_json(const TextPairs& metadata);
// The pairs of a JSON object of strings in ascending key order (a repeated
// key keeps its last value). MessageError "<prefix>: <detail>" otherwise.
TextPairs decode_po_metadata_object(std::string_view json, std::string_view prefix);
// The "nplurals" count of the first "Plural-Forms" pair.
std::optional<std::uint32_t> po_plural_forms_nplurals(const TextPairs& metadata);
// The form count a catalogue is written with; MessageError for a header that
// declares no forms at all, which would leave every plural translation out.
std::optional<std::uint32_t> po_output_nplurals(const TextPairs& metadata);
// The (key, value) pairs of header text: one per line holding a colon, both
// sides trimmed; CR before LF dropped; lines without a colon skipped.
TextPairs parse_po_metadata_lines(std::string_view text);

// ------------------------------------------------------------------ units

struct PoUnitBatch {
  UnitBatch units;
  std::exception_ptr error;  // set when reading stopped on a failure
  bool exhausted = false;
};

PoUnitBatch read_po_units(PoReaderState& state, std::size_t batch_size);
// The next unit (true), or false at the end of the input; throws on failure.
bool next_po_unit(PoReaderState& state, std::string& id, UnitRecord& unit);

std::string assign_unique_unit_id(UnitIdRegistry& registry, std::string candidate);
// The next entry that makes units (neither obsolete nor a header), its
// position counted in `state.entry_count` (given in `index`), or nullopt at
// the end of the input.
std::optional<PoEntry> next_unit_entry(PoReaderState& state, std::uint64_t& index);
// The registered unit id of an entry's first form: its id marker (also
// given in `marker`), else its msgid when that can stand as one, else its
// position.
std::string register_entry_unit_id(PoReaderState& state, const PoEntry& entry, std::uint64_t index,
                                   std::optional<std::string>& marker);
// The registered unit id of plural form `n` (n >= 1) of `entry`, whose
// first form has `id`: the entry's n-th id marker where it records one for
// each form (forms that keep ids of their own), else the first form's id
// (without its "[0]") and the index.
std::string register_form_unit_id(PoReaderState& state, const PoEntry& entry, const std::string& id, std::uint32_t n);
// The registered ids of the further units a singular entry names: one per
// id marker after its first (catalogues joined by msgcat make one entry of
// units that share a text, each recorded by its marker); none else.
std::vector<std::string> register_further_unit_ids(PoReaderState& state, const PoEntry& entry);
std::optional<std::string> decode_hex_unit_id(std::string_view text);
std::string encode_hex_unit_id(std::string_view id);
// The group id of a plural whose forms keep ids of their own, carried as an
// extracted comment beside the forms' unit-id markers.
std::optional<std::string> decode_hex_plural_group(std::string_view text);
std::string encode_hex_plural_group(std::string_view id);
// One more than the highest form a "Plural-Forms" value's rule selects for
// the counts 0 to 1000, 10000, 100000 and 1000000, as gettext evaluates it;
// nullopt for a value that is not ASCII, a rule gettext refuses, or one that
// fails or selects a form past its nplurals for one of those counts.
std::optional<std::uint32_t> po_plural_forms_reached(std::string_view plural_forms);
// Whether each form of a "Plural-Forms" value's rule is taken by many
// counts (five or more of 0 to 1000), as gettext's format checks reckon
// it: a form taken by fewer may leave out the number. Empty for a rule
// that cannot be read or fails for one of those counts.
std::vector<bool> po_plural_forms_often(std::string_view plural_forms);
// How many counts of [min, max] (from 0, at most a thousand and one of
// them) a "Plural-Forms" value's rule sends to each form; empty for a rule
// that cannot be read.
std::vector<std::uint32_t> po_plural_forms_taken(std::string_view plural_forms, std::int64_t min, std::int64_t max);
// The form a "Plural-Forms" value's rule selects for each of `counts`, and
// in `nplurals` its count of forms; empty for a value that is not one, or a
// rule that fails or selects a form past its count for one of them.
std::vector<std::uint32_t> po_plural_forms_selected(std::string_view plural_forms,
                                                   std::span<const std::int64_t> counts, std::uint32_t& nplurals);
// What each form of a catalogue's rule holds, by the categories of sample
// counts under its language's CLDR rule. `forms`: the category of each
// form, none for one whose counts no one category has to itself (a rule
// that splits a category over two forms, or joins two without "other") or
// that no count reaches; `held`: a bit (1 << code) for each category whose
// counts the form takes.
struct PoFormCategories {
  std::vector<std::optional<PluralCategoryCode>> forms;
  std::vector<std::uint8_t> held;
};
// The forms of a catalogue of `locale` under its "Plural-Forms" value
// (blank: its language's own rule, forms in CLDR's order); nullopt for a
// language CLDR does not know or a rule that cannot be read.
std::optional<PoFormCategories> po_form_categories(std::string_view locale, std::string_view plural_forms);
// The counts two catalogues' rules are compared on to tell which form of one
// takes the counts of a form of the other: 0 to 1000 and a few large ones.
std::span<const std::int64_t> po_form_sample_counts() noexcept;
// A rule's forms on those counts: its count of forms and the form it
// selects for each count, as gettext evaluates it.
struct PoFormCounts {
  std::uint32_t nplurals = 0;
  std::vector<std::uint32_t> selected;
};
// `plural_forms` (a "Plural-Forms" value) on the sample counts; nullopt for
// a rule that cannot be read, or that sends one of them past its forms.
std::optional<PoFormCounts> po_rule_on_counts(std::string_view plural_forms);
// The rule of `locale`'s language by CLDR (forms in CLDR's order) on the
// sample counts, with the category of each of its forms; nullopt for a
// language CLDR does not know.
std::optional<std::pair<PoFormCounts, std::vector<PluralCategoryCode>>> po_language_rule_on_counts(
    std::string_view locale);
// The category of each plural form of a catalogue of `locale`: by its own
// rule (`plural_forms`, its "Plural-Forms" value; null: it declares none,
// and is read by its language's rule). A rule that cannot be read is read
// as its language's where it declares as many forms (`declared`); else only
// the first form's category is known. Empty for a language CLDR does not know.
std::vector<std::optional<PluralCategoryCode>> po_catalogue_form_categories(std::string_view locale,
                                                                            const std::string* plural_forms,
                                                                            std::optional<std::uint32_t> declared);
// The category of form `index` of an entry of `entry_forms` forms, in a
// catalogue whose forms have `categories` (po_catalogue_form_categories):
// where the catalogue declares no rule (`declared_rule`), an entry of fewer
// forms than its language's rule knows only its first form's. A form past
// the rule's has none.
std::optional<PluralCategoryCode> po_form_category(const std::vector<std::optional<PluralCategoryCode>>& categories,
                                                   bool declared_rule, std::uint32_t index,
                                                   std::uint32_t entry_forms);

// The forms of a language's rule, the first `rule_forms`, from the `held`
// forms (at least two) an entry holds numbered for a rule of fewer forms
// the document does not carry. They are read as gettext reads forms without
// a rule: the first is the singular and the last every other count, so the
// rule's "one" form (`one`) takes the first and every other form the last.
// Left at their numbers, the rule's later forms would be empty: the counts
// they serve would show the source text.
void fill_forms_by_category(std::map<std::uint32_t, std::string>& forms, std::uint32_t held,
                            std::optional<std::uint32_t> one, std::uint32_t rule_forms);

// A form of a language's rule, among the first `rule_forms`, that an entry
// was not given (`given`: bit n set where form n was) takes the text of the
// entry's "other" form (`other`: none where the entry has none). A group
// placed by category that leaves a category out ("one" and "other" under a
// rule that has "many" too) would otherwise have that form empty, and every
// count of the category would show the source text; "other" is the form
// CLDR gives every count no other category takes. Without an "other" form
// the forms stay as they are.
void fill_missing_forms(std::map<std::uint32_t, std::string>& forms, std::uint64_t given,
                        const std::optional<std::string>& other, std::uint32_t rule_forms);
// The bit of form `index` in fill_missing_forms's `given` (none past 63,
// which no rule reaches).
constexpr std::uint64_t form_bit(std::uint32_t index) { return index < 64 ? std::uint64_t{1} << index : 0; }
// The forms of a language's rule, among the first `rule_forms`, that a
// translated entry (a form it was `given` holds text) was not given, once
// fill_missing_forms found nothing to fill them: each is empty, and every
// count of its category would show the source text beside the translated
// forms. None for an entry with no text.
std::vector<std::uint32_t> forms_left_out(const std::map<std::uint32_t, std::string>& forms, std::uint64_t given,
                                          std::uint32_t rule_forms);
// Such an entry is written fuzzy: gettext then uses none of its forms (no
// count shows a mix of languages), and the translator's forms are kept.
void mark_left_out_fuzzy(std::vector<std::string>& flags);
// The plural entries written fuzzy for categories they have no form for:
// the unit that opened each, and those categories.
using PoFormsLeftOut = std::vector<std::pair<std::string, std::vector<PluralCategoryCode>>>;

// ------------------------------------------------------------------ writing

struct PoHeaderBlock {
  TextPairs metadata;
  std::vector<std::string> translator_comments;
  std::vector<std::string> extracted_comments;
  std::vector<std::string> flags;
  std::vector<std::string> previous;
};

// Document extensions (text to text, order of no account).
using ExtensionMap = std::unordered_map<std::string, std::string>;
// Later repeated keys win.
ExtensionMap extension_map_of(const TextPairs& pairs);

// Unit records regrouped into entries (plural forms of one message gathered).
// `entry_ids`, when given, receives the unit id each entry stands for;
// `unit_places`, for each unit, the entry it joined (kNoPoEntry when it was
// left out) and its form.
inline constexpr std::size_t kNoPoEntry = static_cast<std::size_t>(-1);
std::vector<PoEntry> build_po_entries(const UnitBatch& units,
                                      const std::optional<std::string>& target_locale,
                                      PoMode mode, std::optional<std::uint32_t> nplurals,
                                      std::vector<std::string>* entry_ids = nullptr,
                                      std::vector<std::pair<std::size_t, std::uint32_t>>* unit_places = nullptr);
std::optional<std::uint32_t> parse_plural_index_suffix(std::string_view unit_id) noexcept;
void push_unique_text(std::vector<std::string>& list, const std::string& text);

// A list kept free of repeats with constant-time membership, for lists that
// grow with the input (comments gathered from many units).
class UniqueTexts {
 public:
  UniqueTexts() = default;
  explicit UniqueTexts(const std::vector<std::string>& seed) : seen_(seed.begin(), seed.end()) {}
  // Appends `text` to `list` unless it was seen; true when appended.
  bool push(std::vector<std::string>& list, const std::string& text) {
    if (!add(text)) return false;
    list.push_back(text);
    return true;
  }
  // Marks `text` seen; true when it was not.
  bool add(const std::string& text) { return seen_.insert(text).second; }
  bool contains(const std::string& text) const { return seen_.count(text) != 0; }
  // Starts over from `seed`, keeping the table when it is small: clearing a
  // table costs its bucket count, so one grown by a long list is dropped.
  void reset(const std::vector<std::string>& seed) {
    if (seen_.bucket_count() > kKeptBuckets) {
      seen_ = std::unordered_set<std::string>();
    } else if (!seen_.empty()) {
      seen_.clear();  // clears every bucket, even of an empty table
    }
    seen_.insert(seed.begin(), seed.end());
  }

 private:
  static constexpr std::size_t kKeptBuckets = 64;
  std::unordered_set<std::string> seen_;
};
// An entry with indexed forms but no plural text is written as a singular
// one: its msgstr becomes the lowest form's text when it has none of its own.
void settle_singular_forms(PoEntry& entry);

void set_po_metadata_value(TextPairs& metadata, std::string_view key, std::string_view value);
std::vector<std::string> extension_lines(const ExtensionMap& extensions, const std::string& key);
bool is_gettext_domain_header_unit(const TextPairs& extensions) noexcept;
void merge_gettext_domain_header_unit(ExtensionMap& extensions, const UnitRecord& unit);
PoHeaderBlock build_po_export_header(const ExtensionMap& extensions,
                                     const std::optional<std::string>& target_locale);

std::string escape_po_string(std::string_view text);
std::string join_po_references(const std::vector<PoReference>& references);
// Both refuse a text a catalogue cannot carry (po_uncarried_char), a
// string as it is escaped: MessageError "[unit '<id>': ]PO <field> contains
// U+XXXX, which a PO catalogue cannot carry", naming the unit when
// `unit_id` is given; the caller then gives the output up. Comments, flags
// and references may hold U+0004.
void write_po_header(text::NativeOutput& out, const PoHeaderBlock& header);
void write_po_entry(text::NativeOutput& out, const PoEntry& entry,
                    std::optional<std::string_view> unit_id = std::nullopt);

// An entry's text as written (lines each ended by `line_end`) fitted to
// what the readers take, so that every writer writes what they read: a
// string line longer than kPoMaxLineBytes goes on in continuation lines
// ("..." alone, after "#~ " or "#| " where it stood), cut between two
// characters and never inside an escape. Refused (MessageError "[unit
// '<id>': ]PO ..."): any other line longer than that (a comment, flags,
// references), and an entry of more than kPoMaxEntryLines lines or
// kPoMaxEntryBytes bytes. An entry of at most kPoFittedEntryBytes bytes
// fits as it is.
inline constexpr std::size_t kPoFittedEntryBytes = 65536;
std::string fit_po_entry(std::string_view text, std::optional<std::string_view> unit_id,
                         std::string_view line_end = "\n");
// Appends `text` to `out`, fitted (fit_po_entry).
void append_fitted_po_entry(text::NativeOutput& out, std::string_view text,
                            std::optional<std::string_view> unit_id);

// The (msgctxt, msgid) keys of the messages a catalogue holds. A compiler
// keeps one message per key (and the header holds the empty msgid), so an
// entry whose key an earlier one took would lose its translation: it gets a
// context of its own, its unit id, and an id marker so that it reads back
// under that id. Keys spill to disk in bounded memory (SpilledTextSet).
class PoMessageKeys {
 public:
  PoMessageKeys();
  void claim(PoEntry& entry, std::string_view unit_id);

 private:
  bool take(const std::optional<std::string>& msgctxt, const std::string& msgid);
  SpilledTextSet keys_{"PO message key table"};
  // The key's text, reused from entry to entry.
  std::string key_;
};

// The safe output of `path`: a private temporary that replaces `path` only
// when the writer closes it complete (see tesra/safe_file.hpp).
SafeOutputFile open_po_output(const std::string& path);

// Gives a header without a "Plural-Forms" field one when `entries` hold
// plural entries: gettext's two-form default ("nplurals=2; plural=(n != 1);"),
// or as many forms as the longest entry has, every plural entry padded to
// that count so that compilers accept the catalogue.
void add_default_plural_forms(PoHeaderBlock& header, std::vector<PoEntry>& entries);

// The forms `entry` is written with: 0 for a singular entry, else msgstr[0]
// to its highest form (at least one).
std::uint32_t po_written_forms(const PoEntry& entry) noexcept;

// The "Plural-Forms" value of a catalogue with no known rule whose plural
// entries have at most `forms` forms (see add_default_plural_forms): one
// for a count of 1, the last form for every other count, as gettext's
// two-form default does.
std::string default_po_plural_forms(std::uint32_t forms);

// add_default_plural_forms for a catalogue already written: copies the
// catalogue that write_po_header and write_po_entry wrote to `fd` (read from
// its start) to `out`, with the "Plural-Forms" field of
// default_po_plural_forms(`forms`) after the header's last field and every
// plural entry padded with empty forms up to `forms`. Reads a bounded
// amount at a time. Throws IoError naming `path`.
void copy_po_with_default_plural_forms(int fd, const std::string& path, text::NativeOutput& out,
                                       std::uint32_t forms);

// The whole PO export of a document's units; returns the number of entries.
std::uint64_t write_base_po_file(const std::string& path, const UnitBatch& units,
                                 const std::optional<std::string>& target_locale,
                                 const ExtensionMap& extensions, PoMode mode);

}  // namespace tesra::po
