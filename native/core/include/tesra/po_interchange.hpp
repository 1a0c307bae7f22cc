// PO catalogues and the TMX/XLIFF interchange files: PO data carried by
// interchange units (properties, contexts, notes) read back into PO
// entries, the TMX/XLIFF to PO conversion, and PO-based documents written
// as TMX or XLIFF.
//
//   std::uint64_t entries = tesra::po::convert_interchange_to_po(
//       "in.tmx", "out.po", /*is_xliff=*/false, std::nullopt, "de", interchange::ReaderMode::Full);
//
// Failures are thrown: tesra::MessageError, tesra::IoError, and the
// interchange engine's own tesra::interchange::InterchangeError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/po.hpp"
#include "tesra/po_catalogue.hpp"

namespace tesra::po {

// What one interchange unit's XML says about its PO entry.
struct InterchangeUnitPoData {
  std::vector<std::string> flags;
  std::vector<PoReference> references;
  std::vector<std::string> previous;
  std::vector<std::string> translator_comments;
  std::vector<std::string> extracted_comments;
  std::optional<std::string> msgid;
  std::optional<std::string> msgctxt;
  std::optional<std::string> msgid_plural;
  std::optional<std::string> entry_index;
  std::optional<std::string> metadata_json;
  std::optional<std::string> tesra_unit_id;
  std::optional<std::uint32_t> plural_index;
  // The id of the plural group around the unit (XLIFF 1.2 `x-gettext-plurals`).
  std::optional<std::string> plural_group;
  bool is_domain_header = false;
};

// Trimmed, ASCII letters lower-cased, "-" and " " turned into "_".
std::string normalize_property_name(std::string_view text);
// The text of a reference ("amp", "#x41"); MessageError otherwise.
std::string resolve_xml_entity_reference(std::string_view name);
// Reads the PO data of one unit's XML fragment.
InterchangeUnitPoData scan_unit_po_data(std::string_view fragment);
// Every `prop` before the first unit of an XLIFF file: normalised name to text.
std::unordered_map<std::string, std::string> scan_xliff_header_properties(const std::string& path);

// The unit's translation: its settled target, else the target in the given
// language, else its only target. MessageError when several targets leave
// the choice open.
std::optional<std::string> select_po_target_text(const interchange::InterchangeUnit& unit,
                                                 const std::optional<std::string>& target_language);
// The pairs of a JSON object of strings, keys ascending; MessageError
// "invalid PO metadata JSON: ..." otherwise.
TextPairs decode_po_metadata_json(std::string_view text);
void merge_po_header_unit(PoHeaderBlock& header, const interchange::InterchangeUnit& unit,
                          const InterchangeUnitPoData& data,
                          const std::optional<std::string>& target_language);
void add_standard_po_header_fields(PoHeaderBlock& header,
                                  const std::optional<std::string>& target_language);

// Gathers consecutive units of one PO message into one entry.
class PoEntryAssembler {
 public:
  // Once a unit of another message arrives, completes the previous entry
  // into `out` and returns true. What `out` held is dropped, its memory
  // kept for the entries to come: a written entry is the slot to pass.
  bool assemble(const interchange::InterchangeUnit& unit, const InterchangeUnitPoData& data,
                const TextPairs& metadata, const std::optional<std::string>& target_language, PoEntry& out);
  // The entry still gathered, into `out`; false when there is none.
  bool finish(PoEntry& out);
  // The unit id of the entry completed last (an entry's plural forms share
  // their base id).
  const std::string& entry_id() const noexcept { return finished_id_; }
  // The id of the unit that opened that entry (a plural's first form's own).
  const std::string& opened_by() const noexcept { return finished_opener_; }

  PoEntryAssembler();
  ~PoEntryAssembler();

 private:
  // Membership of the pending entry's lists, so that long groups stay
  // linear; one set of tables serves every entry in turn.
  struct Seen {
    UniqueTexts flags, translator, extracted, previous, references;  // references: file NUL line
  };
  PoEntry pending_;
  bool has_pending_ = false;
  std::string group_key_, key_;
  std::uint32_t group_forms_ = 0;  // forms of the pending entry's plural read so far
  std::string pending_id_, finished_id_;
  std::string pending_opener_, finished_opener_;
  Seen seen_;
};

// The "Plural-Forms" value of a language's plural rule, none for a language
// of unknown rule. The rules live with the host (the same rule a document
// written as PO gets), so the caller supplies the lookup.
using PluralFormsOf = std::function<std::optional<std::string>(const std::string& language)>;

// TMX or XLIFF file to PO catalogue; returns the number of entries written.
// A header without a plural rule gets `plural_forms_of` the catalogue's
// language when both are known, else, under plural entries, the default
// rule (default_po_plural_forms).
std::uint64_t convert_interchange_to_po(const std::string& source_path,
                                        const std::string& target_path, bool is_xliff,
                                        const std::optional<std::string>& source_language,
                                        const std::optional<std::string>& target_language,
                                        interchange::ReaderMode mode,
                                        const PluralFormsOf& plural_forms_of = {},
                                        PoFormsLeftOut* left_out = nullptr);

// A TMX or XLIFF file read as its streamed document reads it: the reader's
// languages and mode (TMX; an XLIFF stream reads with none), and whether the
// stream was asked for a target language (`requested_target`).
struct InterchangeCatalogueSource {
  std::string path;
  bool is_xliff = false;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  bool requested_target = false;
  interchange::ReaderMode mode = interchange::ReaderMode::Full;
};

// Makes one unit what the writer of the stream would get: its placeholders
// projected as the stream projects them, then prepared for export; false
// when that would fail (the host then names the fault). Each one serves one
// thread.
using PrepareCatalogueUnit = std::function<bool(UnitRecord& unit)>;

struct InterchangeCatalogueBody {
  bool declined = false;
  std::uint64_t entries = 0;
  // The distinct target locales of the units (at most two kept) when the
  // catalogue has no target locale: the header's language may come from them.
  std::vector<std::string> seen_locales;
};

// The header of a catalogue, given the target locales seen so far (as
// InterchangeCatalogueBody::seen_locales): its bytes as they go to the file.
using CatalogueHead = std::function<std::string(const std::vector<std::string>& seen_locales)>;

// The entries of `write.po`'s catalogue of a streamed TMX or XLIFF document,
// each after a blank line, written to `out` as the file is read: the bytes
// the host writer gives the same stream, its header aside. With `head`, the
// header goes first: `head` is asked for it once the first batch of units
// is taken (the locales seen then), before any entry is written; the caller
// compares those locales with the final ones (a header that depends on them
// is written again then). Declines, having written part of the body perhaps, a unit the
// engine does not build as the stream would (left to the host reader),
// header units of a gettext domain, plural units, and whatever the
// catalogue declines; also a file the reader faults (the host's read then
// tells the fault). Units are built on one thread per `prepares` but the
// last beside the reader's, and the last serves the caller's thread (at
// least two are given); `out`, `fallback`, `tick` (every 1024 units) and
// `head` are used on the caller's thread only.
InterchangeCatalogueBody write_interchange_catalogue_body(const InterchangeCatalogueSource& source,
                                                          const std::optional<std::string>& target_locale,
                                                          text::NativeOutput& out,
                                                          const std::vector<PrepareCatalogueUnit>& prepares,
                                                          const PoEntryFallback& fallback,
                                                          const std::function<void()>& tick,
                                                          const CatalogueHead& head = {});

// The name the XLIFF `original` attribute gives for an output written to
// `target_path`: its file name, or, for the temporary sibling of an atomic
// output ("." + name + "." + random + ".tmp"), the name of the final file.
std::string interchange_original_name(std::string_view target_path);

// A PO-based document's units as TMX or XLIFF with all their PO data; every
// text is checked as XML 1.0 text before `target_path` is created. Returns
// the number of TMX `tu` or XLIFF `trans-unit` elements written. `check`
// is called between entries and before the output is put in place; what it
// throws stops the write with no output (stop_check.hpp). `shown_catalogue`
// is the catalogue the units were read from as messages name it, or empty
// when it is not known (check_po_tmx_target_locale).
std::uint64_t write_base_po_interchange_file(const std::string& target_path, const UnitBatch& units,
                                             const std::string& source_locale,
                                             const std::optional<std::string>& target_locale,
                                             const ExtensionMap& extensions, bool is_xliff, PoMode mode,
                                             const StopCheck& check = {}, std::string_view shown_catalogue = {});

}  // namespace tesra::po
