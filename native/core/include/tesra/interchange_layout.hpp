// The interchange writer in the package's own file layout: TMX 1.4 and
// XLIFF 1.2 exactly as the package's document writers lay them out (a
// declaration in single quotes, two spaces of indentation per depth, the
// unit mapping of properties, notes, variants and inline codes).
//
// Units come as views of the document model's fields (LayoutUnit: texts are
// borrowed UTF-8, valid while the caller holds the objects). Rendering a
// unit either appends its whole markup or, before touching the output,
// declines: the unit holds something only the host writer can judge (a
// character XML 1.0 refuses, an attribute name that needs checking, parts
// that no longer spell their text, a code missing from its tag map, a
// container that is not nested), and the caller has the host write that
// unit's markup, with the host's messages and logging.
//
//   LayoutFile file = LayoutFile::create(path);            // throws InterchangeError (Io)
//   file.raw(tmx_layout_head(header));
//   std::string markup;
//   if (render_tmx_unit(unit, document, markup)) file.raw(markup); else file.raw(from_host());
//   file.raw(tmx_layout_tail());
//   file.finish();                                          // renamed over the target
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/record.hpp"
#include "tesra/registry.hpp"
#include "tesra/text_set.hpp"

namespace tesra::interchange::layout {

using Text = std::string_view;
using TextPairList = std::vector<std::pair<Text, Text>>;

// One tag-map entry; `none` when the map holds None under the key.
struct Code {
  Text key;
  bool none = false;
  Text id;
  Text type;  // the TieType value, e.g. "b.open"
  TextPairList attributes;
  std::int64_t order = 0;
  std::optional<Text> pair_id;
  std::optional<Text> original_name;
  std::optional<Text> original_text;
  Text attribute_data;  // read only with an original text
};

// A text run, or the tag-map key of an inline code.
struct Part {
  bool code = false;
  Text value;
};

// The parts and tag map of one text; no parts means the plain text.
struct Segment {
  std::vector<Part> parts;
  std::vector<Code> tag_map;
  void clear() {
    parts.clear();
    tag_map.clear();
  }
};

struct Comment {
  Text context;
  std::optional<Text> system, project, creator_id;  // of its origin
  bool translator = false;  // its "po_comment_kind" extension is "translator"
  bool developer = false;   // ... is "extracted" (a catalogue's "#." comment)
  std::optional<Text> context_key;
  std::optional<Text> property_type;  // of the prop it was read from; none for a note
  bool on_target = false;  // a note on the unit's translation (record.hpp's kCommentAnnotates)
};

struct Context {
  std::optional<Text> unit_id, source, target;
};

// An extension value as the writers judge it: text, None, or anything else
// (which the TMX writer refuses and the XLIFF writer refuses where it reads
// the key).
struct Extension {
  enum class Kind : std::uint8_t { text, none, other };
  Text key;
  Kind kind = Kind::text;
  Text value;
};

struct Target {
  Text locale;
  std::optional<Text> text;
  StatusCode status = kStatusUnknown;
  bool has_tags = false;
  Segment segment;
  // What the target's own TMX tuv holds beside its segment.
  std::vector<Comment> comments;
  std::vector<Extension> extensions;
};

struct Unit {
  Text key;  // the document's unit id
  Text source;
  std::optional<Text> target;
  bool has_tags = false;
  Segment source_segment, target_segment;
  std::vector<Target> targets;
  std::optional<Text> created, updated, last_used;
  std::optional<std::int64_t> usage_count;
  // The meta extension "change_id": absent, text, None or another value.
  Extension::Kind change_id_kind = Extension::Kind::none;
  Text change_id;
  StatusCode status = kStatusUnknown;
  std::vector<Comment> comments;
  std::optional<Context> previous_context, next_context;
  std::vector<Extension> extensions;

  // The extension under `key`, or nullptr (the last of repeated keys).
  const Extension* extension(Text name) const;
  void clear();
};

struct Document {
  Text source_locale;
  std::optional<Text> target_locale;
  Text export_timestamp;
  TextPairList extensions;
};

// The view of an engine record as the host writers see the unit the
// document model builds from it: every field a view into `record` (and
// `key`), valid while they live. `out` is cleared first; its vectors keep
// their room, so a caller reusing one unit allocates little per record.
void unit_of_record(const UnitRecord& record, Text key, Unit& out);

// The declaration, the root, the header and the start of the body.
std::string tmx_layout_head(const Document& document);
// The end of the body and of the root, and the final line break.
std::string_view tmx_layout_tail();
// Appends one `tu` (with the line break before it) to `out`; false, with
// `out` as it was, when the host must write the unit.
bool render_tmx_unit(const Unit& unit, const Document& document, std::string& out);

// The declaration, the root and the `file` element up to its open body.
std::string xliff_layout_head(const Document& document, Text datatype);
std::string_view xliff_layout_tail();
// A plural's forms are written in a group as other gettext tools write and
// read it: the group under the plural's id, each form under that id and its
// index ("[n]", the first's too). Whether a text is a form index (ASCII
// digits); the index an id's "[n]" gives; the plural's id from a form's id.
bool is_form_index(Text text);
std::optional<Text> id_form_index(Text id);
Text plural_root(Text id, Text index);
// The group's start tag (its approval: "" for none) after the line break
// and indent of a unit; false, with nothing written, for a value XML 1.0
// does not allow. Its end tag, on a line of its own.
bool xliff_plural_group_head(Text id, Text approved, std::string& out);
std::string_view xliff_plural_group_tail();
// The `file` element's datatype from the first unit's "data_type" extension
// (nullopt when the host must judge its value).
std::optional<Text> xliff_datatype(const Unit* first);
// Appends one `trans-unit` with the id `id` to `out`; false as above.
bool render_xliff_unit(const Unit& unit, Text id, const Document& document, std::string& out);
// The approved attribute a trans-unit of the unit is written with (empty:
// none), as render_xliff_unit writes it; nullopt where the host judges it.
std::optional<Text> xliff_approval(const Unit& unit, const Document& document);

// Trans-unit ids unique within one `file` element: the preferred id the
// first time, then the id with "#" and the next free number. A document
// held in memory already holds its ids, so its index stays in memory (a flat
// table of keyed hashes over one buffer of the ids' bytes).
class UniqueIds {
 public:
  // `in_memory`: the number of units of a document held in memory, or 0
  // for a stream, whose ids are kept in memory that does not grow with
  // them (the latest exactly, older ones on disk; counters only for ids
  // given again).
  explicit UniqueIds(std::size_t in_memory = 0);
  std::string unique(Text preferred);

 private:
  struct Entry {
    std::uint64_t hash;
    std::size_t offset;
    std::size_t size;
    std::uint64_t counter;
  };
  // The entry of `id` (its index), inserting it with counter 2 when new.
  std::pair<std::size_t, bool> insert(Text id);
  void grow();

  bool in_memory_;
  std::optional<SpilledTextSet> seen_;
  std::optional<UnitIdRegistry> repeated_;
  std::uint64_t k0_ = 0, k1_ = 0;
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is vacant
};

// The preferred trans-unit id of a unit: its "unit_id" extension `own`
// (nullptr when absent), else its key, else "tu-" and its position; nullopt
// when the extension's value is neither text nor None (the host reports it).
// A segment of a unit (its "segment_id" extension `segment` is not empty)
// keeps the id it was read under: the unit's id, ":" and the segment's, or
// the segment's alone for a unit without an id.
std::optional<std::string> preferred_xliff_id(const Extension* own, Text key, std::uint64_t position,
                                              const Extension* segment = nullptr);

// Whether a text is written unchanged by the layout (escaping, XML 1.0).
bool is_writable_text(Text text);

}  // namespace tesra::interchange::layout
