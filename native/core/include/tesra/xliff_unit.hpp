// Rich XLIFF units read in the engine: a unit the record reader could not
// flatten (inline codes, notes, contexts, unusual attributes) becomes the
// same unit record the host element reader builds from its XML fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/record.hpp"

namespace tesra::interchange {

// What the host XLIFF reader knows when it reads a unit beside the unit's
// own record: the document's version, and the target locale of the header
// as the reader had it when it was opened (the target of a unit whose file
// names none).
struct XliffUnitContext {
  std::string version;
  std::optional<std::string> target_locale;

  bool operator==(const XliffUnitContext&) const = default;
};

// Whether a unit's "flags" extension (PO flags, comma-separated) names
// "fuzzy": a 1.x unit so flagged is a draft.
bool has_fuzzy_flag(const ExtensionMap& extensions);

// Whether a record that is not complex is built without its XML: not one
// whose id may name a gettext plural form (forms complete each other across
// units, on the host), nor one with notes to turn into comments.
bool is_plain_xliff_record(const InterchangeUnit& unit);

// The unit of a plain record: both texts, one target per locale (a locale
// listed again keeps its place and takes the later text), all with the
// record's status, its extensions and its plain notes as comments. A 1.x
// unit flagged fuzzy is a draft (its targets keep the record's status).
UnitRecord plain_xliff_unit(InterchangeUnit&& unit, bool xliff1);

// The context of a reader whose header is `header` (as it stood at open).
XliffUnitContext xliff_unit_context(const InterchangeHeader& header);

// The unit record of a complex XLIFF record (one with an XML fragment), or
// nullopt when the unit needs the host reader after all: a 1.x member of a
// gettext plural group or a numbered plural form (read across units), text
// the host's Unicode rules could read otherwise, or limits the host parser
// enforces. Version 2 records keep their own extensions over those read
// from the XML, and their unit notes follow the segment's.
std::optional<UnitRecord> xliff_unit_record(const InterchangeUnit& unit, const XliffUnitContext& context);

// The text, inline codes and parts of XLIFF inline content as the host's
// tag parser reads the element `wrapped` that holds it (its start tag
// declaring the prefixes the content uses): a regeneration reads an
// original's source content so, once per record. nullopt where the host
// must read it itself (what its parser would read otherwise or refuse).
struct InlineContent {
  std::string text;
  TagMap tag_map;
  std::vector<PartRecord> parts;
};
std::optional<InlineContent> read_xliff_inline(std::string_view wrapped);

// The record of a unit whose reading the reader deferred (its
// `xliff_deferred`): what xliff_unit_record gives for its fragment, read on
// any thread. nullopt for a unit without one.
std::optional<UnitRecord> finish_deferred_xliff_unit(const InterchangeUnit& unit);

// A unit of a document with one target locale: its target for `locale`
// becomes its legacy target (text, status, meta, plural, comments and
// extensions, its target codes in the unit's tags), and its targets are
// emptied. A unit without a target for `locale` only loses its targets.
void collapse_single_target(UnitRecord& unit, std::string_view locale);

}  // namespace tesra::interchange
