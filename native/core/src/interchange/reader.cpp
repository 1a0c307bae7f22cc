// The interchange record reader: the document layer (event loop,
// well-formedness rules the tokenizer leaves to its user, complex-unit
// fragments, batching) and the format layer (what TMX 1.4, XLIFF 1.2 and
// XLIFF 2.0 elements mean).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"
#include "tesra/io_error.hpp"
#include "tesra/message_value.hpp"
#include "tesra/po.hpp"
#include "tesra/registry.hpp"
#include "tesra/text_set.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_namespaces.hpp"
#include "tesra/xml_pull.hpp"
#include "inline_codes.hpp"
#include "tmx_unit_builder.hpp"
#include "xliff_unit_builder.hpp"

namespace tesra::interchange {

namespace {

using xml::Event;

constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(kWhitespace);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(kWhitespace);
  return s.substr(a, b - a + 1);
}

// A name for messages: bytes that are not UTF-8 become U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t bad = xml::find_invalid_utf8(s);
    if (bad == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, bad));
    out.append("\xEF\xBF\xBD");
    s.remove_prefix(bad + 1);
  }
  return out;
}

void check_utf8(std::string_view prefix, std::string_view text) {
  const std::size_t bad = xml::find_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    throw InterchangeError::message(std::string(prefix) + "invalid UTF-8 sequence at byte " +
                                    std::to_string(bad));
  }
}

// What an element open inside a unit is, so its end tag can undo it.
// Note, ContextGroup and Context: the plain XLIFF 1.x notes and context
// groups a flat unit may hold when the reader is asked to keep them
// (build_xliff_records).
enum class Role : std::uint8_t { Other, Tuv, Seg, Prop, Source, Target, Inline, Note, ContextGroup, Context };
enum class Dest : std::uint8_t { None, Source, Target };

struct UnitInProgress {
  std::string unit_id;
  std::string source;
  std::string target_text;
  std::vector<std::pair<std::string, std::string>> targets;
  std::unordered_set<std::string> target_set;  // their locales, once there are many
  std::string status = "unknown";
  std::string status_text;
  std::optional<std::string> tuv_language;
  bool tuv_is_source = false;  // the open tuv's language is the source's
  bool own_source_seen = false;  // a tuv of the source's own language was met
  ExtensionMap extensions;
  bool complex = false;
  bool id_pending = false;  // unit_id is the base, registered at the end
  std::optional<std::uint64_t> id_file_index;  // XLIFF: the file whose index qualifies a repeated id
  bool status_open = false;
  bool target_found = false;
  bool approved = false;  // XLIFF 1.2: approved="yes" on the unit
  bool unapproved = false;  // XLIFF 1.2: approved="no" on the unit
  bool not_done = false;  // XLIFF 1.2: a target in a state not yet done, not approved
  bool stated = false;  // XLIFF 2: the segment names its state
  // TMX: a seg was read in the current tuv; a source seg, a seg of the
  // requested target was read in the unit. XLIFF: a source was read.
  bool seg_in_tuv = false, source_seg = false, requested_seg = false;
  Dest dest = Dest::None;
  std::vector<Role> roles;  // elements open inside the unit
  // Plain notes and PO contexts of an XLIFF 1.x unit (see Role).
  std::vector<std::string> notes;
  std::vector<bool> note_from_translator;
  bool collecting = false;        // inside a note or a context
  std::string collected;          // its text so far
  std::string_view context_key;   // the extension a context's text goes to
  std::vector<std::string> previous;  // "x-po-previous" texts
  // Source locations as other tools keep them (a "po-reference" context
  // group of a "sourcefile" and a "linenumber" context): the open group's
  // file and line, and those read so far as a catalogue writes them.
  bool in_location = false;
  std::string location_file, location_line, locations;
  // An XLIFF 2 segment's unit notes (see InterchangeUnit::unit_notes).
  std::shared_ptr<const std::vector<std::string>> unit_notes;

  // Made ready for the next unit: every field as a fresh unit has it, the
  // room of its texts and lists kept (a large text's room is let go, so it
  // is not held to the end of the file).
  void restart() {
    // A spent target list lends its text's room to the next target.
    if (target_text.capacity() == 0 && !targets.empty()) target_text.swap(targets.back().second);
    for (std::string* text : {&unit_id, &source, &target_text, &status_text, &collected}) {
      if (text->capacity() > InterchangeReader::kMaxSpareUnitBytes) std::string().swap(*text);
      text->clear();
    }
    targets.clear();
    target_set.clear();
    status.assign("unknown");
    tuv_language.reset();
    tuv_is_source = false;
    own_source_seen = false;
    extensions.clear();
    complex = false;
    id_pending = false;
    id_file_index.reset();
    status_open = false;
    target_found = false;
    approved = unapproved = not_done = stated = false;
    seg_in_tuv = source_seg = requested_seg = false;
    dest = Dest::None;
    roles.clear();
    notes.clear();
    note_from_translator.clear();
    collecting = false;
    context_key = {};
    in_location = false;
    location_file.clear();
    location_line.clear();
    locations.clear();
    previous.clear();
    unit_notes.reset();
  }
};

// The unit being read, if any. One record serves every unit of the file, so
// that its texts and lists keep their room from one unit to the next.
class OpenUnit {
 public:
  explicit operator bool() const noexcept { return open_; }
  UnitInProgress* operator->() noexcept { return &unit_; }
  UnitInProgress& operator*() noexcept { return unit_; }
  // The record made ready for a new unit, which opens with open().
  UnitInProgress& prepare() {
    unit_.restart();
    return unit_;
  }
  void open() noexcept { open_ = true; }
  void reset() noexcept { open_ = false; }

 private:
  UnitInProgress unit_;
  bool open_ = false;
};

// `text` into `slot`, whose old room comes back in `text`.
void swap_into(std::optional<std::string>& slot, std::string& text) {
  if (!slot) slot.emplace();
  slot->swap(text);
}

struct FileContext {
  std::string resource;
  std::string data_type;
  std::optional<std::string> target_language;
  std::uint64_t index = 0;
};

// An open XLIFF 1.x `group` element (outside units).
struct GroupFrame {
  std::size_t depth = 0;  // the reader's depth at its start tag
  bool plural = false;    // restype "x-gettext-plurals"
  std::string start_tag;  // plural groups: the start tag as read, and its name
  std::string name;
  std::string content;    // plural groups: what was read inside it outside units
};

struct HeaderField {
  std::string element;
  std::string key;
  bool is_prop = false;
  std::optional<std::string> type;  // of a prop
  std::size_t depth = 0;  // nesting inside the field
  bool holds_elements = false;
};

// Re-reads byte ranges of the document for complex units.
struct RangeSource {
  int fd = -1;                  // file mode
  const std::string* bytes = nullptr;  // memory mode

  std::string read(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    if (bytes) {
      if (offset + length > bytes->size()) throw InterchangeError::io("failed to fill whole buffer");
      std::memcpy(out.data(), bytes->data() + offset, length);
      return out;
    }
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw InterchangeError::os(errno);
      }
      if (n == 0) throw InterchangeError::io("failed to fill whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }
};

constexpr std::size_t kXliffUnitAttributeCount = std::size(kXliffUnitAttributes);

// What an XLIFF unit's start tag says, read in one pass: the raw values of
// the first attributes named `id` and `space` under any prefix (null when
// absent), those of the unprefixed unit attributes (kXliffUnitAttributes),
// and for XLIFF 1.2 whether the tag leaves the unit flat: of its attributes
// only `id`, `xml:space` and the unit attributes mean anything to its reader
// (all are read here, a non-empty space only), and the others (foreign
// ones) are not read at all. A `restype` leaves the unit to its XML, where a
// PO conversion looks for the domain header it may name; so does a name
// that could be taken for one of those under another prefix.
struct XliffUnitTag {
  std::optional<std::string_view> id, space;
  std::optional<std::string_view> unit_attributes[kXliffUnitAttributeCount];
  bool flat12 = true;
};

// An attribute's name and value, as written and with its references
// replaced, are XML text.
bool attribute_is_text(std::string_view name, std::string_view raw_value) {
  if (!is_xml_text(name)) return false;
  if (raw_value.find('&') == std::string_view::npos) return is_xml_text(raw_value);
  try {
    decode_xml_attribute(raw_value);
  } catch (const InterchangeError&) {
    return false;
  }
  return true;
}

bool attributes_are_text(std::string_view attributes) {
  xml::AttributeIterator it(attributes);
  while (auto a = it.next()) {
    if (!attribute_is_text(a->name, a->raw_value)) return false;
  }
  return true;
}

XliffUnitTag read_xliff_unit_tag(std::string_view attributes) {
  XliffUnitTag tag;
  xml::AttributeIterator it(attributes);
  while (auto a = it.next()) {
    const std::string_view name = a->name;
    const std::string_view local = local_name(name);
    // Bytes that are not XML text leave the unit to the XML reader, which
    // refuses them, however plain its content.
    if (!attribute_is_text(name, a->raw_value)) tag.flat12 = false;
    if (local == "id" && !tag.id) tag.id = a->raw_value;
    if (local == "space" && !tag.space) tag.space = a->raw_value;
    if (name == "xmlns" || name.substr(0, 6) == "xmlns:") continue;
    if (local == "restype") tag.flat12 = false;
    for (std::size_t i = 0; i < kXliffUnitAttributeCount; ++i) {
      if (local != kXliffUnitAttributes[i].name) continue;
      if (name != local) tag.flat12 = false;
      else if (!tag.unit_attributes[i]) tag.unit_attributes[i] = a->raw_value;
    }
    if (local == "id" && name != "id") tag.flat12 = false;
    if (local == "space" && (name != "xml:space" || a->raw_value.empty())) tag.flat12 = false;
  }
  return tag;
}

// "1" or "2", then any number of ".digits" groups ("1.2", "2.1.1").
bool is_known_xliff_version(std::string_view version) {
  if (version.empty() || (version[0] != '1' && version[0] != '2')) return false;
  for (std::size_t i = 1; i < version.size(); ++i) {
    if (version[i] != '.' || i + 1 == version.size()) return false;
    std::size_t j = i + 1;
    while (j < version.size() && version[j] >= '0' && version[j] <= '9') ++j;
    if (j == i + 1) return false;
    i = j - 1;
  }
  return true;
}

}  // namespace

struct InterchangeReader::Core {
  // input
  int fd = -1;
  int reread_fd = -1;
  std::string memory;
  std::unique_ptr<xml::ByteSource> source;
  std::unique_ptr<xml::PullParser> parser;
  RangeSource ranges;
  // settings
  Format format = Format::Tmx;
  bool xliff2 = false;
  ReaderMode mode = ReaderMode::Full;
  std::optional<std::string> requested_source, requested_target;
  bool read_header = true;
  bool strict = false;
  InterchangeHeader header;
  ExtensionWriter header_extensions{header.extensions};
  // document flags
  bool first_token = true, declaration_seen = false, doctype_seen = false;
  bool root_started = false, root_closed = false, done = false;
  std::size_t depth = 0;
  std::uint64_t unit_start = 0;
  std::vector<std::pair<std::string, std::string>> namespaces;
  // A declaration seen so far is not XML text: every later unit is left to
  // the XML reader, whose fragment carries the declarations.
  bool namespaces_not_text = false;
  xml::NamespaceScope scope;
  std::unordered_map<std::string, std::size_t> namespace_index;
  OpenUnit unit;
  std::optional<InterchangeUnit> held;
  // Where the next finished unit goes (read_units sets it).
  InterchangeUnit* out_slot = nullptr;
  // Spent units the caller handed back (InterchangeReader::recycle): the
  // next batch is read into them, and their texts and lists lend their room
  // to the units read, so that a long file costs no allocation per unit.
  std::vector<InterchangeUnit> spares;
  // The unit ids given so far.
  UniqueUnitIds unit_ids;
  std::uint64_t expected_units = 0;
  // The unit's bytes are captured as they are read when they cannot be read
  // again by position: a transcoded document (offsets count its UTF-8
  // form) or a pipe.
  bool seekable = true;
  std::string capture;
  bool capturing = false;
  // Every unit is captured (build_xliff_records: a unit that turns complex
  // hands its bytes so far to the builder).
  bool capture_units = false;
  bool unit_captured = false;  // the unit in progress is in the capture
  bool captures() const { return unit_captured; }
  // format-layer state
  std::uint64_t generated_ids = 0;
  std::uint64_t file_counter = 0;
  std::optional<FileContext> file;
  bool in_header = false;
  std::optional<HeaderField> header_field;
  std::string header_field_text;
  std::size_t header_notes = 1;  // the number the header's note keys go on from
  bool in_xliff2_unit = false;
  std::optional<std::string> xliff2_unit_id;
  // The open unit's segments without an id so far: the second and later are
  // told apart by their number, the unit's id + "#" + n, the id the writers
  // give them and so read back under.
  std::uint64_t xliff2_idless_segments = 0;
  // The open unit's notes read so far, shared by the records of its
  // segments: a note read after a segment was given them goes into a new
  // list (`unit_notes_given`), so that each segment keeps the notes it had.
  std::shared_ptr<std::vector<std::string>> unit_notes;
  bool unit_notes_given = false;
  std::optional<std::string> note_text;
  // Each segment shows the notes again (its comments, what a writer writes
  // of it): the notes one unit's segments show are bounded like its markup
  // and its bytes, so that a unit of many notes and many segments cannot
  // cost the product of the two.
  static constexpr std::size_t kMaxUnitNoteCopies = 65536;
  std::size_t unit_note_bytes = 0;
  std::size_t unit_note_copies = 0, unit_note_copy_bytes = 0;
  std::unordered_set<std::string> known_targets;  // mirror of header.target_locales
  std::string scratch;
  // Plural groups for unit fragments (see InterchangeReader::open).
  bool group_context = false;
  std::vector<GroupFrame> groups;
  // Groups nested deeper than kMaxGroupFrames are counted, not kept: no
  // reader of a unit's XML takes such depths, and a file of nothing but
  // nested groups stays a file of bounded memory.
  static constexpr std::size_t kMaxGroupFrames = 256;
  static constexpr std::size_t kMaxElementDepth = 2048;
  // The markup one unit may hold: far beyond what a unit of any tool holds
  // (its segments' inline codes are bounded on their own), and what keeps a
  // unit of a million empty elements from costing gigabytes once built.
  static constexpr std::size_t kMaxUnitNodes = 65536;
  // Those of the open unit so far (XLIFF 2: of the open unit element, its
  // segments included).
  std::size_t unit_nodes = 0;
  std::size_t untracked_groups = 0;
  bool unit_in_plural_group = false;
  bool unit_takes_group_content = false;
  // Complex TMX units built as they are read (build_tmx_records): the
  // builder starts when a unit turns complex, from the unit's bytes read so
  // far, and then takes each event as it comes.
  std::optional<TmxUnitContext> tmx_context;
  std::unique_ptr<TmxUnitBuilder> tmx_builder;
  bool tmx_building = false, tmx_declined = false;
  // Complex XLIFF units built as they are read (build_xliff_records): most
  // turn complex past their texts, so the builder starts then, from the
  // unit's captured bytes, and takes each event as it comes.
  std::optional<XliffUnitContext> xliff_context;
  std::unique_ptr<XliffUnitBuilder> xliff_builder;
  bool xliff_building = false, xliff_declined = false;
  // The inline codes of the segment being read, in every segment of every
  // unit, read or not: nothing past the bound is read, built or handed over.
  InlineCodeCount codes;
  // XLIFF 1.x units keep plain notes and PO contexts without turning
  // complex (build_xliff_records).
  bool flat_notes = false;
  // Complex units are left as trees (build_tmx_records, build_xliff_records).
  bool defer_tmx = false;
  bool defer_xliff = false;
  // Ids are made unique (ids_as_written turns it off).
  bool unique_ids = true;
  Event current_event = Event::End;

  ~Core() { close_files(); }

  void close_files() {
    if (fd >= 0) ::close(fd);
    if (reread_fd >= 0) ::close(reread_fd);
    fd = reread_fd = -1;
  }

  std::string_view unit_element() const {
    if (format == Format::Tmx) return "tu";
    return xliff2 ? "segment" : "trans-unit";
  }

  // register_target_locale with the distinct targets looked up in a set, so
  // a document naming many languages stays linear.
  void register_target(std::string_view text) {
    if (text.empty()) return;
    std::string tag = normalize_locale_tag(text);
    // Units name the same language over and over: the last one is checked first.
    if (!header.target_locales.empty() && header.target_locales.back() == tag) return;
    if (!known_targets.insert(tag).second) return;
    header.target_languages.push_back(primary_language_subtag(tag));
    header.target_locales.push_back(std::move(tag));
    if (header.target_locales.size() == 1) {
      header.target_locale = header.target_locales[0];
      header.target_language = header.target_languages[0];
    } else {
      header.target_locale.reset();
      header.target_language.reset();
    }
  }

  // ---------------------------------------------------------------- events

  // Reads one event; true when it finished a unit into *out_slot.
  bool advance() {
    Event event;
    try {
      event = parser->next();
    } catch (const xml::XmlSyntaxError& e) {
      throw InterchangeError::xml(e.what());
    } catch (const IoError& e) {
      // Its own text: a temporary file it could not create names the directory.
      throw InterchangeError::from(e);
    }
    if (capturing) capture.append(parser->raw());
    if (!unit && event != Event::StartTag && event != Event::EmptyTag && event != Event::EndTag) {
      keep_group_content();
    }
    current_event = event;
    const bool out = dispatch(event);
    if (unit && unit->complex) {
      if (tmx_context) feed_tmx_builder();
      if (xliff_context) feed_xliff_builder();
    }
    return out;
  }

  bool dispatch(Event event) {
    switch (event) {
      case Event::StartTag:
      case Event::EmptyTag:
        return on_tag(event == Event::EmptyTag);
      case Event::EndTag:
        return on_end_tag();
      case Event::Text:
        on_text(parser->content());
        return false;
      case Event::CData: {
        // The unit's XML reader takes an empty section for no text.
        if (unit && flat_notes && parser->content().empty()) unit->complex = true;
        if (!root_started || root_closed) {
          throw InterchangeError::message("XML document contains CDATA outside the root element");
        }
        check_utf8("cannot decode XML CDATA: ", parser->content());
        check_xml_text("XML CDATA", parser->content());
        append_character_data(parser->content());
        return false;
      }
      case Event::Comment:
        // A note or context is its text up to its first child node; a
        // comment the unit's XML reader refuses is its to report.
        if (unit && flat_notes && (unit->collecting || !is_well_formed_comment(parser->content()))) {
          unit->complex = true;
        }
        count_unit_node();
        if (unit && codes.active()) count_content(*unit);
        if (strict) strict_check("comment", "XML comment", parser->content());
        if (!root_started) first_token = false;
        return false;
      case Event::ProcessingInstruction:
        if (unit && flat_notes && (unit->collecting || !is_well_formed_pi(parser->name(), parser->content()))) {
          unit->complex = true;
        }
        count_unit_node();
        if (unit && codes.active()) count_content(*unit);
        // One passed over has no raw bytes: its content is what is wrong with it.
        if (strict) {
          strict_check("processing instruction", "XML processing instruction",
                       parser->raw().empty() ? parser->content() : parser->raw());
        }
        if (!root_started) first_token = false;
        return false;
      case Event::Declaration:
        if (root_started || declaration_seen || !first_token) {
          throw InterchangeError::message("XML declaration must be the first token and appear only once");
        }
        declaration_seen = true;
        first_token = false;
        return false;
      case Event::Doctype:
        if (root_started || doctype_seen) {
          throw InterchangeError::message("XML doctype must appear before the root element and only once");
        }
        if (strict) strict_check("doctype", "XML doctype", parser->content());
        doctype_seen = true;
        first_token = false;
        return false;
      case Event::Reference:
        on_reference(parser->name());
        return false;
      case Event::End:
        if (unit) throw InterchangeError::message("XML document ended inside a translation unit");
        if (root_started && !root_closed) {
          throw InterchangeError::message("XML document ended before the root element was closed");
        }
        done = true;
        return false;
    }
    return false;
  }

  void strict_check(std::string_view what, std::string_view context, std::string_view text) {
    check_utf8("cannot decode XML " + std::string(what) + ": ", text);
    check_xml_text(context, text);
  }

  void on_text(std::string_view text) {
    if (!is_xml_utf8_text(text)) {
      check_utf8("cannot decode XML text: ", text);
      check_xml_text("XML text", text);
    }
    if (!root_started || root_closed) {
      if (text.find_first_not_of(kWhitespace) != std::string_view::npos) {
        throw InterchangeError::message("XML document contains text outside the root element");
      }
      if (!root_started) first_token = false;
      return;
    }
    append_character_data(text);
  }

  void on_reference(std::string_view name) {
    if (!root_started || root_closed) {
      throw InterchangeError::message("XML document contains an entity reference outside the root element");
    }
    check_utf8("cannot decode XML entity: ", name);
    scratch.clear();
    if (name[0] == '#') {
      char32_t c;
      try {
        c = xml::parse_char_reference(name);
      } catch (const xml::XmlSyntaxError& e) {
        throw InterchangeError::message(std::string("invalid XML character reference: ") + e.what());
      }
      xml::append_utf8(scratch, c);
      check_xml_text("XML character reference", scratch);
    } else if (const char c = xml::predefined_entity(name)) {
      scratch += c;
    } else {
      throw InterchangeError::message("unresolved XML entity reference: &" + std::string(name) + ";");
    }
    append_character_data(scratch);
  }

  void strict_tag_checks(std::string_view name, std::string_view attributes) {
    check_utf8("cannot decode XML element name: ", name);
    check_xml_text("XML element name", name);
    xml::AttributeIterator it(attributes);
    while (auto a = it.next()) {
      check_utf8("cannot decode XML attribute name: ", a->name);
      check_xml_text("XML attribute name", a->name);
      std::string value;
      try {
        xml::unescape_value(a->raw_value, value);
      } catch (const xml::XmlSyntaxError& e) {
        throw InterchangeError::xml(e.what());
      }
      if (xml::find_invalid_utf8(value) != std::string_view::npos) {
        throw InterchangeError::xml("invalid UTF-8 in attribute value");
      }
      check_xml_text("XML attribute value", value);
    }
  }

  bool on_tag(bool empty) {
    if (root_closed) throw InterchangeError::message("XML document contains an element after the root element");
    // The host's XML parser refuses documents nested deeper than this, so
    // both roads read the same files.
    if (depth >= kMaxElementDepth) {
      throw InterchangeError::message("elements nested deeper than " + std::to_string(kMaxElementDepth) + " levels");
    }
    const std::string_view qname = parser->name();
    const std::string_view attributes = parser->attributes_raw();
    if (strict) strict_tag_checks(qname, attributes);
    try {
      scope.open(qname, attributes, empty);
    } catch (const xml::XmlSyntaxError& e) {
      throw InterchangeError::xml(e.what());
    }
    first_token = false;
    count_unit_node();
    if (!unit) record_namespace_declarations(attributes);
    const std::string_view name = local_name(qname);
    bool out = false;
    if (!root_started) {
      check_interchange_root(name, attributes);
      if (empty) root_closed = true;
    } else if (!unit && xliff2 && name == "unit") {
      begin_xliff2_unit(attributes);
      if (empty) reset_xliff2_unit();
    } else if (unit) {
      start_unit_child_element(name, attributes, empty);
      if (empty) end_unit_child_element();
    } else if (name == unit_element()) {
      unit_in_plural_group =
          untracked_groups == 0 && !groups.empty() && groups.back().plural && groups.back().depth + 1 == depth;
      unit_start = parser->event_start();
      unit_captured = capture_units || parser->transcoded() || !seekable;
      if (unit_captured) {
        capture.assign(parser->raw());
        capturing = !empty;
      }
      xliff_building = xliff_declined = false;
      begin_interchange_unit(attributes);
      // A member of a plural group is read from its fragment, wrapped in its group.
      if (unit_in_plural_group) xliff_declined = true;
      if (empty) {
        finish_unit();
        out = true;
      }
    } else {
      if (group_context && !empty && name == "group" && format == Format::Xliff && !xliff2) {
        begin_group(qname, attributes);
      } else {
        keep_group_content();
      }
      start_outside_unit_element(name, attributes);
      if (empty) end_outside_unit_element(name);
    }
    if (!empty) ++depth;
    return out;
  }

  bool on_end_tag() {
    if (depth == 0 || root_closed) {
      throw InterchangeError::message("XML document contains an unexpected closing element");
    }
    --depth;
    scope.close();
    if (depth == 0) root_closed = true;
    const std::string_view name = local_name(parser->name());
    if (unit) {
      if (unit->roles.empty() && name == unit_element()) {
        finish_unit();
        return true;
      }
      end_unit_child_element();
      return false;
    }
    if (untracked_groups > 0 && name == "group" && groups.back().depth < depth) {
      --untracked_groups;  // the innermost of the groups nested too deep
    } else if (!groups.empty() && groups.back().depth == depth && name == "group") {
      groups.pop_back();
    } else {
      keep_group_content();
    }
    end_outside_unit_element(name);
    return false;
  }

  // ---------------------------------------------------------------- groups

  void begin_group(std::string_view qname, std::string_view attributes) {
    // A nested group is not part of its parent's own content: its tags are
    // not kept, and neither is what it holds.
    if (untracked_groups > 0 || groups.size() >= kMaxGroupFrames) {
      ++untracked_groups;
      return;
    }
    GroupFrame frame;
    frame.depth = depth;
    frame.plural = find_xml_attribute(attributes, "restype") == std::optional<std::string>("x-gettext-plurals");
    if (frame.plural) {
      frame.start_tag.assign(parser->raw());
      frame.name.assign(qname);
    }
    groups.push_back(std::move(frame));
  }

  // The current event belongs to the innermost group's own content when that
  // group is a plural group and no unit is open.
  void keep_group_content() {
    if (unit || untracked_groups > 0 || groups.empty() || !groups.back().plural) return;
    GroupFrame& frame = groups.back();
    if (frame.content.size() + parser->raw().size() > kMaxComplexUnitBytes) {
      throw InterchangeError::message("gettext plural group exceeds the " + std::to_string(kMaxComplexUnitBytes) +
                                      "-byte limit");
    }
    frame.content.append(parser->raw());
  }

  // ---------------------------------------------------------------- fragments

  // The size of the wrapper a fragment gets around the unit's bytes.
  std::size_t fragment_wrapper_size() const {
    std::size_t size = std::string_view("<tesra-fragment>").size() + std::string_view("</tesra-fragment>").size();
    for (const auto& [name, value] : namespaces) {
      size += name.size() + value.size() + 4 + 5 * static_cast<std::size_t>(std::count(value.begin(), value.end(), '"'));
    }
    return size;
  }

  // Brings the builder of the current complex TMX unit up to the current
  // event: a builder not started yet first takes the unit's bytes before
  // it (the start tag at least), from the file or from the capture.
  void feed_tmx_builder() {
    if (tmx_declined) return;
    if (parser->event_end() - unit_start > UnitEventBuilder::kMaxFragmentBytes) {
      tmx_declined = true;  // left to the fragment, which is too large for the builder
      return;
    }
    if (!tmx_building) {
      if (!tmx_builder) tmx_builder = std::make_unique<TmxUnitBuilder>();
      tmx_builder->start();
      tmx_building = true;
      const std::uint64_t before = parser->event_start() - unit_start;
      if (before > 0) {
        if (captures()) {
          tmx_builder->feed_bytes(std::string_view(capture).substr(0, capture.size() - parser->raw().size()));
        } else {
          std::string bytes = ranges.read(unit_start, static_cast<std::size_t>(before));
          xml::normalize_line_ends(bytes);
          tmx_builder->feed_bytes(bytes);
        }
      }
    }
    tmx_builder->feed(current_event, *parser);
    if (tmx_builder->declined()) tmx_declined = true;
  }

  // Brings the builder of the current complex XLIFF unit up to the current
  // event: a builder not started yet first takes the unit's bytes before it
  // from the capture.
  void feed_xliff_builder() {
    if (xliff_declined) return;
    if (parser->event_end() - unit_start + fragment_wrapper_size() > UnitEventBuilder::kMaxFragmentBytes) {
      xliff_declined = true;  // left to the fragment, which is too large for the builder
      return;
    }
    if (!xliff_building) {
      xliff_building = true;
      xliff_builder->start(namespaces);
      // The capture ends with the current event.
      xliff_builder->feed_bytes(std::string_view(capture).substr(0, capture.size() - parser->raw().size()));
    }
    xliff_builder->feed(current_event, *parser);
    if (xliff_builder->declined()) xliff_declined = true;
  }

  // Finishes the open unit into *out_slot.
  void finish_unit() {
    const bool build = tmx_context && format == Format::Tmx && unit->complex;
    if (build) feed_tmx_builder();  // the unit's end tag, or its empty tag
    const bool build_xliff = xliff_context && unit->complex;
    if (build_xliff) feed_xliff_builder();  // the unit's end tag, or its empty tag
    InterchangeUnit& record = *out_slot;
    finish_interchange_unit(record);
    capturing = false;
    if (!record.complex) return;
    if (build_xliff && !xliff_declined && defer_xliff) {
      record.xliff_deferred = xliff_builder->defer(*xliff_context);
      capture.clear();
      return;
    }
    if (build_xliff && !xliff_declined) {
      if (std::optional<UnitRecord> built = xliff_builder->finish(record, *xliff_context)) {
        record.xliff_record = std::make_shared<UnitRecord>(std::move(*built));
        capture.clear();
        return;
      }
    }
    const std::uint64_t end = parser->event_end();
    if (build && !tmx_declined && end - unit_start + fragment_wrapper_size() <= UnitEventBuilder::kMaxFragmentBytes) {
      learn_tmx_source(*tmx_context, header);
      if (defer_tmx) {
        if (std::shared_ptr<DeferredTmxUnit> deferred = tmx_builder->defer(*tmx_context)) {
          record.tmx_deferred = std::move(deferred);
          capture.clear();
          return;
        }
      } else if (std::optional<UnitRecord> built = tmx_builder->finish(*tmx_context)) {
        record.tmx_record = std::make_shared<UnitRecord>(std::move(*built));
        capture.clear();
        return;
      }
    }
    if (end < unit_start) throw InterchangeError::message("invalid complex-unit byte range");
    const std::uint64_t length = end - unit_start;
    if (length > kMaxComplexUnitBytes) {
      throw InterchangeError::message("complex translation unit exceeds the " +
                                      std::to_string(kMaxComplexUnitBytes) + "-byte limit");
    }
    const GroupFrame* group = unit_in_plural_group ? &groups.back() : nullptr;
    std::size_t wrapped = length;
    if (group) {
      wrapped += group->start_tag.size() + group->name.size() + 3;
      if (unit_takes_group_content) wrapped += group->content.size();
      if (wrapped > kMaxComplexUnitBytes) {
        throw InterchangeError::message("complex translation unit exceeds the " +
                                        std::to_string(kMaxComplexUnitBytes) + "-byte limit");
      }
    }
    std::string fragment = "<tesra-fragment";
    for (const auto& [name, value] : namespaces) {
      fragment += ' ';
      fragment += name;
      fragment += "=\"";
      // The raw value may come from a single-quoted attribute.
      for (char c : value) {
        if (c == '"') fragment += "&quot;";
        else fragment += c;
      }
      fragment += '"';
    }
    fragment += '>';
    if (group) {
      fragment += group->start_tag;
      if (unit_takes_group_content) fragment += group->content;
    }
    if (captures()) {
      fragment += capture;
    } else {
      // The file's bytes, with line ends as the events hold them.
      std::string bytes = ranges.read(unit_start, static_cast<std::size_t>(length));
      xml::normalize_line_ends(bytes);
      fragment += bytes;
    }
    capture.clear();
    if (group) {
      fragment += "</";
      fragment += group->name;
      fragment += '>';
    }
    fragment += "</tesra-fragment>";
    record.xml_fragment = std::move(fragment);
  }

  // ---------------------------------------------------------------- format layer

  void check_interchange_root(std::string_view name, std::string_view attributes) {
    const std::string_view expected = format == Format::Tmx ? "tmx" : "xliff";
    if (name != expected) {
      throw InterchangeError::message(std::string("expected ") + (format == Format::Tmx ? "TMX" : "XLIFF") +
                                      " XML root, found " + clip_message_value(lossy(name)));
    }
    root_started = true;
    const auto version = find_xml_attribute(attributes, "version");
    header.version = version ? *version : (format == Format::Tmx ? "1.4" : "1.2");
    if (format == Format::Xliff) {
      // Versions 1.x and 2.x are read; another would read as no units at all.
      if (!is_known_xliff_version(header.version)) {
        throw InterchangeError::message("unsupported XLIFF version " + quote_for_message(header.version) +
                                        " (versions 1.x and 2.x are read)");
      }
      xliff2 = header.version[0] == '2';
      header_extensions.set("xliff_version", header.version);
      if (xliff2) {
        if (auto s = find_xml_attribute(attributes, "srcLang")) set_source_locale(header, *s);
        if (auto t = find_xml_attribute(attributes, "trgLang")) register_target(*t);
      }
    }
  }

  void record_namespace_declarations(std::string_view attributes) {
    if (attributes.find("xmlns") == std::string_view::npos) return;  // most tags declare nothing
    xml::AttributeIterator it(attributes);
    while (auto a = it.next()) {
      if (a->name != "xmlns" && a->name.substr(0, 6) != "xmlns:") continue;
      const auto [it, inserted] = namespace_index.try_emplace(std::string(a->name), namespaces.size());
      if (!attribute_is_text(a->name, a->raw_value)) namespaces_not_text = true;
      if (inserted) namespaces.emplace_back(std::string(a->name), std::string(a->raw_value));
      else namespaces[it->second].second.assign(a->raw_value);
    }
  }

  void start_outside_unit_element(std::string_view name, std::string_view attributes) {
    if (format == Format::Tmx) {
      if (header_field) {
        ++header_field->depth;
        header_field->holds_elements = true;
        return;
      }
      if (in_header && read_header) {
        HeaderField field;
        field.element = std::string(name);
        if (name == "prop") {
          field.is_prop = true;
          field.type = find_xml_attribute(attributes, "type");
        } else if (name != "note") {
          field.key = "property." + make_property_key(name);
        }
        header_field = std::move(field);
        header_field_text.clear();
        return;
      }
      if (name == "header") {
        in_header = true;
        if (read_header) read_tmx_header(attributes);
      }
      return;
    }
    if (name == "file") {
      begin_file(attributes);
      return;
    }
    if (xliff2 && in_xliff2_unit && name == "note") note_text.emplace();
  }

  void read_tmx_header(std::string_view attributes) {
    if (!requested_source) {
      if (auto s = find_xml_attribute(attributes, "srclang")) set_source_locale(header, *s);
    }
    if (!requested_target) {
      if (auto t = find_xml_attribute(attributes, "tgtlang")) register_target(*t);
    }
    const auto tool = find_xml_attribute(attributes, "creationtool");
    const std::string tool_name = tool ? *tool : "unknown_origin";
    const auto version = find_xml_attribute(attributes, "creationtoolversion");
    const std::string tool_version = version ? *version : "";
    header.export_origin = std::string(trim(tool_name + " " + tool_version));
    const auto date = find_xml_attribute(attributes, "creationdate");
    header.export_timestamp = date ? *date : "";
    static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
        {"adminlang", "admin_locale"},
        {"datatype", "data_type"},
        {"segtype", "segmentation"},
        {"o-tmf", "translation_memory_format"},
    };
    for (const auto& [attribute, key] : kKeys) {
      if (auto v = find_xml_attribute(attributes, attribute)) header_extensions.set(key, *v);
    }
    header_extensions.set("tool_name", tool_name);
    if (!tool_version.empty()) header_extensions.set("tool_version", tool_version);
  }

  void begin_file(std::string_view attributes) {
    FileContext context;
    context.index = file_counter++;
    auto source = find_xml_attribute(attributes, "source-language");
    std::string source_text = source ? *source : header.source_locale.value_or("");
    set_source_locale(header, source_text);
    // Targets are keyed by the canonical tag, the one the header lists: a
    // file that writes FR-FR or fr_fr names the same locale as fr-FR.
    std::optional<std::string> target = find_xml_attribute(attributes, "target-language");
    if (target && !target->empty()) *target = normalize_locale_tag(*target);
    else target = requested_target ? requested_target : header.target_locale;
    if (target) register_target(*target);
    context.target_language = target;
    if (auto original = find_xml_attribute(attributes, "original")) {
      context.resource = *original;
    } else {
      try {
        context.resource = find_xml_attribute(attributes, "id").value_or("");
      } catch (const InterchangeError&) {
        context.resource.clear();
      }
    }
    context.data_type = find_xml_attribute(attributes, "datatype").value_or("");
    file = std::move(context);
  }

  void end_outside_unit_element(std::string_view name) {
    if (format == Format::Tmx) {
      if (header_field) {
        if (header_field->depth > 0) {
          --header_field->depth;
          return;
        }
        if (header_field->is_prop) {
          const std::string* type = header_field->type ? &*header_field->type : nullptr;
          header_notes = set_tmx_property(header_extensions, type, header_field_text, header_notes);
        } else if (header_field->element == "note") {
          // Every note is kept, in its order.
          if (!header_field_text.empty()) header_notes = add_tmx_header_note(header_extensions, header_field_text, header_notes);
        } else if (!header_field_text.empty() && !header_field->holds_elements) {
          // An element of elements (ude and its maps) is no text to keep.
          header_extensions.set(header_field->key, header_field_text);
        }
        header_field.reset();
        return;
      }
      if (name == "header") in_header = false;
      return;
    }
    if (xliff2 && in_xliff2_unit && name == "note" && note_text) {
      if (!note_text->empty()) {
        if (!unit_notes || unit_notes_given) {
          unit_notes = unit_notes ? std::make_shared<std::vector<std::string>>(*unit_notes)
                                  : std::make_shared<std::vector<std::string>>();
          unit_notes_given = false;
        }
        unit_notes->emplace_back(trim(*note_text));
        unit_note_bytes += unit_notes->back().size();
      }
      note_text.reset();
      return;
    }
    if (name == "file") {
      file.reset();
      return;
    }
    if (xliff2 && name == "unit") reset_xliff2_unit();
  }

  void begin_xliff2_unit(std::string_view attributes) {
    in_xliff2_unit = true;
    unit_nodes = 0;
    xliff2_unit_id = find_xml_attribute(attributes, "id");
    xliff2_idless_segments = 0;
    clear_unit_notes();
  }

  void reset_xliff2_unit() {
    in_xliff2_unit = false;
    xliff2_unit_id.reset();
    xliff2_idless_segments = 0;
    clear_unit_notes();
  }

  void clear_unit_notes() {
    unit_notes.reset();
    unit_notes_given = false;
    note_text.reset();
    unit_note_bytes = unit_note_copies = unit_note_copy_bytes = 0;
  }

  // A segment of the open XLIFF 2 unit takes its notes: refused when the
  // notes the unit's segments show would pass the bound.
  void count_note_copies() {
    if (!unit_notes) return;
    unit_note_copies += unit_notes->size();
    unit_note_copy_bytes += unit_note_bytes;
    std::string past;
    if (unit_note_copies > kMaxUnitNoteCopies) past = std::to_string(kMaxUnitNoteCopies) + " notes";
    else if (unit_note_copy_bytes > kMaxComplexUnitBytes) past = std::to_string(kMaxComplexUnitBytes) + " bytes";
    else return;
    throw InterchangeError::message("unit '" + clip_message_value(lossy(xliff2_unit_id.value_or(""))) +
                                    "' has notes that, copied into each of its segments, come to more than " + past);
  }

  void begin_interchange_unit(std::string_view attributes) {
    if (!xliff2) unit_nodes = 0;
    UnitInProgress& u = unit.prepare();
    u.extensions.reserve(6);
    u.roles.reserve(4);
    if (format == Format::Tmx) {
      tmx_building = tmx_declined = false;
      const auto tuid = find_xml_attribute(attributes, "tuid");
      if (!tuid || tuid->empty()) {
        u.unit_id.assign("auto_");
        u.unit_id += std::to_string(generated_ids++);
      } else {
        u.unit_id.assign(*tuid);
      }
      u.id_pending = true;
      u.extensions.emplace_back("unit_id", tuid ? *tuid : "");
      u.complex = mode == ReaderMode::Full && has_unexpected_attribute(attributes, {"tuid"});
    } else {
      static const FileContext kNoFile;
      const FileContext& context = file ? *file : kNoFile;
      const XliffUnitTag tag = read_xliff_unit_tag(attributes);
      const std::string id = tag.id ? decode_xml_attribute(*tag.id) : std::string();
      if (!xliff2) {
        if (id.empty()) u.unit_id.assign(std::to_string(context.index));
        else u.unit_id.assign(id);
      } else {
        const std::string unit_id = xliff2_unit_id.value_or("");
        if (!id.empty() && !unit_id.empty()) u.unit_id = unit_id + ":" + id;
        else if (!unit_id.empty() && ++xliff2_idless_segments > 1) {
          u.unit_id = unit_id + "#" + std::to_string(xliff2_idless_segments);
        } else if (!unit_id.empty()) u.unit_id.assign(unit_id);
        else if (!id.empty()) u.unit_id.assign(id);
        else u.unit_id.assign(std::to_string(context.index));
      }
      u.id_pending = true;
      u.id_file_index = context.index;
      unit_takes_group_content = unit_in_plural_group && id.size() >= 3 && id.compare(id.size() - 3, 3, "[0]") == 0;
      u.extensions.emplace_back("resource", context.resource);
      u.extensions.emplace_back("resource_index", std::to_string(context.index));
      if (!xliff2) {
        u.extensions.emplace_back("unit_id", id);
      } else {
        u.extensions.emplace_back("unit_id", xliff2_unit_id.value_or(""));
        if (!id.empty()) u.extensions.emplace_back("segment_id", id);
        u.extensions.emplace_back("xliff_version", header.version);
        count_note_copies();
        u.unit_notes = unit_notes;
        unit_notes_given = unit_notes != nullptr;
      }
      if (!context.data_type.empty()) u.extensions.emplace_back("data_type", context.data_type);
      // "preserve" is what the writers put on every unit and what the reader
      // does anyway: only another value is worth carrying to be written back.
      if (tag.space) {
        if (std::string space = decode_xml_attribute(*tag.space); space != "preserve") {
          u.extensions.emplace_back("space", std::move(space));
        }
      }
      if (!xliff2 && tag.flat12) {
        for (std::size_t i = 0; i < kXliffUnitAttributeCount; ++i) {
          if (!tag.unit_attributes[i] || tag.unit_attributes[i]->empty()) continue;
          std::string value = decode_xml_attribute(*tag.unit_attributes[i]);
          // An approved translation is final whatever its state says.
          if (kXliffUnitAttributes[i].name == "approved") {
            u.approved = value == "yes";
            u.unapproved = value == "no";
          }
          u.extensions.emplace_back(kXliffUnitAttributes[i].key, std::move(value));
        }
      }
      if (xliff2 && mode != ReaderMode::Text) {
        const auto state = find_xml_attribute(attributes, "state");
        u.status = std::string(map_xliff2_state(state.value_or("")));
        u.stated = state.has_value();
      }
      if (mode == ReaderMode::Full) {
        u.complex = xliff2 ? (has_unexpected_attribute(attributes, {"id", "space", "state", "subState",
                                                                    "canResegment"}) ||
                              unit_notes != nullptr)
                           : unit_in_plural_group || !tag.flat12 || namespaces_not_text;
      }
    }
    unit.open();
  }

  std::string_view source_language() const {
    if (requested_source) return *requested_source;
    if (header.source_locale) return *header.source_locale;
    return {};
  }

  // A language asked for stands for the tags that extend it: "en" matches
  // "en-US" as well as "en", "zh-Hant" matches "zh-Hant-TW".
  static bool language_matches(std::string_view tag, std::string_view wanted) {
    return locale_tag_matches(tag, wanted);
  }

  void start_unit_child_element(std::string_view name, std::string_view attributes, bool empty) {
    UnitInProgress& u = *unit;
    const bool full = mode == ReaderMode::Full;
    // Markup inside segment text: the flat record cannot carry it (that of
    // a segment not read only makes the unit complex as any other element).
    if (codes.active()) {
      const std::string_view qname = parser->name();
      if (!codes.open(name, empty, [&] { return is_foreign_namespace(scope.element_namespace(qname)); })) {
        refuse_inline_codes(u);
      }
      if (u.dest != Dest::None || full) u.complex = true;
      u.roles.push_back(Role::Inline);
      return;
    }
    const std::size_t level = u.roles.size();
    const Role parent = level ? u.roles.back() : Role::Other;
    if (format == Format::Tmx) {
      if (name == "tuv" && level == 0) {
        std::optional<std::string> language;
        if (auto lang = find_xml_attribute(attributes, "lang")) language = normalize_locale_tag(*lang);
        const bool names_source = !header.source_locale && language;
        if (names_source) set_source_locale(header, *language);
        // Nothing inside a tuv changes the source: its seg and its end tag
        // take this answer.
        const std::string_view lang = language ? std::string_view(*language) : std::string_view();
        // Another region of the source's language ("en-GB" for "en") is
        // the source only in a unit without a tuv of that very language:
        // after one, a translation. One before it makes the unit's source
        // repeat, and the unit is read again whole, as the tree reader
        // decides it.
        const std::string_view source = source_language();
        const int source_rank = source.empty() ? (lang.empty() ? kRankSpelling : 0) : locale_match_rank(lang, source);
        if (source_rank >= kRankLanguage) u.own_source_seen = true;
        u.tuv_is_source = source_rank >= kRankLanguage || (source_rank == kRankExtends && !u.own_source_seen);
        // A language asked for as the target that extends the source's
        // ("en-AU" for "en"): the translation, not another source.
        if (u.tuv_is_source && requested_target && !lang.empty() &&
            locale_match_rank(lang, *requested_target) > locale_match_rank(lang, source_language())) {
          u.tuv_is_source = false;
        }
        if (!names_source && !requested_target && language && !u.tuv_is_source) register_target(*language);
        if (!language) u.complex = true;
        u.tuv_language = std::move(language);
        u.seg_in_tuv = false;
        u.roles.push_back(Role::Tuv);
        return;
      }
      if (name == "seg" && level == 1 && parent == Role::Tuv) {
        // A tuv holds one seg: the first is read, as the element reader
        // reads it, and a later one is skipped on every road.
        codes.start_segment(InlineCodeCount::Format::Tmx);
        if (u.seg_in_tuv) {
          u.dest = Dest::None;
          u.roles.push_back(Role::Seg);
          return;
        }
        u.seg_in_tuv = true;
        const std::string_view lang = u.tuv_language ? std::string_view(*u.tuv_language) : std::string_view();
        if (u.tuv_is_source) {
          u.dest = Dest::Source;
        } else if (!requested_target) {
          u.dest = Dest::Target;
          u.target_found = true;
        } else if (language_matches(lang, *requested_target)) {
          u.dest = Dest::Target;
          u.target_found = true;
        } else {
          u.dest = Dest::None;
        }
        // Of several tuvs of the source or the requested language the last
        // is read, as the element reader does.
        // A unit of several such segments is complex: its record tells
        // whether a language repeats.
        if (u.dest == Dest::Source) {
          if (u.source_seg) {
            u.source.clear();
            u.complex = true;
          }
          u.source_seg = true;
        } else if (u.dest == Dest::Target && requested_target) {
          if (u.requested_seg) {
            u.target_text.clear();
            u.complex = true;
          }
          u.requested_seg = true;
        }
        u.roles.push_back(Role::Seg);
        return;
      }
      if (name == "prop") {
        if (full) u.complex = true;
        const auto type = find_xml_attribute(attributes, "type");
        std::string lower = type ? *type : "";
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        u.status_open = type && is_status_property_name(lower);
        u.status_text.clear();
        u.roles.push_back(Role::Prop);
        return;
      }
      if (full) u.complex = true;
      u.roles.push_back(Role::Other);
      return;
    }
    if (level == 0 && (name == "source" || name == "target")) {
      codes.start_segment(InlineCodeCount::Format::Xliff);
      // Bytes that are not XML text leave the unit to the XML reader, which
      // refuses them.
      if (full && !attributes.empty() && !attributes_are_text(attributes)) u.complex = true;
    }
    // Of several sources or targets the first is read, as the element reader
    // reads it, and a later one is skipped on every road.
    if (level == 0 && name == "source") {
      u.dest = u.source_seg ? Dest::None : Dest::Source;
      u.source_seg = true;
      u.roles.push_back(Role::Source);
      return;
    }
    if (level == 0 && name == "target" && u.target_found) {
      u.dest = Dest::None;
      u.roles.push_back(Role::Target);
      return;
    }
    if (level == 0 && name == "target") {
      u.dest = Dest::Target;
      u.target_found = true;
      if (!xliff2 && mode != ReaderMode::Text) {
        const std::string_view mapped = map_xliff12_state(find_xml_attribute(attributes, "state").value_or(""));
        u.status = u.approved ? approved_xliff12_status(mapped) : mapped;
        u.not_done = !u.approved && mapped == "new";
      }
      u.roles.push_back(Role::Target);
      return;
    }
    if (flat_notes && !xliff2 && !u.complex && start_note_or_context(u, level, parent, attributes)) return;
    if (full) u.complex = true;
    u.roles.push_back(Role::Other);
  }

  // A plain note or PO context of a flat XLIFF 1.x unit: an unprefixed
  // note or context-group child of the unit, or context of such a group,
  // whose attributes its XML reader takes as they stand. False for anything
  // else, which makes the unit complex.
  bool start_note_or_context(UnitInProgress& u, std::size_t level, Role parent, std::string_view attributes) {
    const std::string_view qname = parser->name();
    Role role;
    if (level == 0 && qname == "note") role = Role::Note;
    else if (level == 0 && qname == "context-group") role = Role::ContextGroup;
    else if (level == 1 && parent == Role::ContextGroup && qname == "context") role = Role::Context;
    else return false;
    std::string_view from, type, annotates, name;
    xml::AttributeIterator it(attributes);
    while (auto a = it.next()) {
      const std::string_view raw = a->raw_value;
      // A value its reader would normalise, unescape or refuse.
      if (raw.find_first_of("&\t\n\r") != std::string_view::npos || !is_xml_text(raw) || !is_xml_text(a->name)) {
        return false;
      }
      // The first of a name counts, as its reader looks it up.
      if (a->name == "from" && from.data() == nullptr) from = raw;
      if (a->name == "context-type" && type.data() == nullptr) type = raw;
      if (a->name == "annotates" && annotates.data() == nullptr) annotates = raw;
      if (a->name == "name" && name.data() == nullptr) name = raw;
    }
    // A note on the translation goes onto the target the unit reader makes.
    if (role == Role::Note && annotates == "target") return false;
    if (role == Role::ContextGroup) {
      u.in_location = name == kLocationGroup;
      u.location_file.clear();
      u.location_line.clear();
    }
    if (role == Role::Note) {
      u.note_from_translator.push_back(from == "po-translator");
    } else if (role == Role::Context) {
      static constexpr std::pair<std::string_view, std::string_view> kContextKeys[] = {
          {"x-po-msgid", "po_msgid"},          {"x-po-msgctxt", "po_msgctxt"},
          {"x-po-msgid-plural", "po_msgid_plural"}, {"x-po-plural-index", "gettext_index"},
          {"x-po-entry-index", "po_entry_index"}, {"x-po-flags", "flags"},
          {"x-po-references", "references"},   {"x-po-previous", "po_previous"},
      };
      u.context_key = {};
      for (const auto& [context_type, key] : kContextKeys) {
        if (type == context_type) u.context_key = key;
      }
      if (u.in_location && type == kLocationFile) u.context_key = kLocationFile;
      if (u.in_location && type == kLocationLine) u.context_key = kLocationLine;
    }
    if (role != Role::ContextGroup) {
      u.collecting = true;
      u.collected.clear();
    }
    u.roles.push_back(role);
    return true;
  }

  // An element, comment or processing instruction: one more in the open unit.
  void count_unit_node() {
    if (!unit && !in_xliff2_unit) return;
    if (++unit_nodes <= kMaxUnitNodes) return;
    std::string_view id;
    if (!in_xliff2_unit) id = unit->unit_id;
    else if (xliff2_unit_id) id = *xliff2_unit_id;
    throw InterchangeError::message("unit '" + clip_message_value(lossy(id)) + "' holds more than " +
                                    std::to_string(kMaxUnitNodes) + " elements, comments and processing instructions");
  }

  void count_content(const UnitInProgress& u) {
    if (!codes.content()) refuse_inline_codes(u);
  }

  [[noreturn]] void refuse_inline_codes(const UnitInProgress& u) const {
    throw InterchangeError::message("a segment of unit '" + clip_message_value(lossy(u.unit_id)) +
                                    "' holds more than " + std::to_string(kMaxInlineCodes) + " inline codes");
  }

  void end_unit_child_element() {
    UnitInProgress& u = *unit;
    const Role role = u.roles.back();
    u.roles.pop_back();
    switch (role) {
      case Role::Tuv: {
        if (!requested_target && u.tuv_language && !u.tuv_is_source) {
          // A language read twice makes the unit complex: its record tells.
          constexpr std::size_t kListedTargets = 8;
          if (u.targets.size() < kListedTargets) {
            for (const auto& target : u.targets) u.complex = u.complex || target.first == *u.tuv_language;
          } else {
            if (u.target_set.empty()) {
              for (const auto& target : u.targets) u.target_set.insert(target.first);
            }
            if (!u.target_set.insert(*u.tuv_language).second) u.complex = true;
          }
          u.targets.emplace_back(*u.tuv_language, std::move(u.target_text));
          u.target_text.clear();
        }
        u.dest = Dest::None;
        u.tuv_language.reset();
        break;
      }
      case Role::Seg:
      case Role::Source:
      case Role::Target:
        u.dest = Dest::None;
        codes.end_segment();
        break;
      case Role::Inline:
        codes.close();
        break;
      case Role::Prop: {
        // An unrecognised word never overrides a recognised status.
        if (mode != ReaderMode::Text && u.status_open) {
          const std::string_view status = map_tmx_status_value(trim(u.status_text));
          if (status != "unknown") u.status = std::string(status);
        }
        u.status_open = false;
        u.status_text.clear();
        break;
      }
      case Role::Note:
        u.collecting = false;
        u.notes.emplace_back(po::po_trim(u.collected));
        break;
      case Role::Context:
        u.collecting = false;
        if (u.collected.empty() || u.context_key.empty()) break;
        if (u.context_key == "po_previous") u.previous.push_back(u.collected);
        else if (u.context_key == kLocationFile) u.location_file = u.collected;
        else if (u.context_key == kLocationLine) u.location_line = u.collected;
        else set_extension(u.extensions, u.context_key, u.collected);
        break;
      case Role::ContextGroup:
        if (u.in_location && !u.location_file.empty()) {
          if (!u.locations.empty()) u.locations += ", ";
          u.locations += u.location_file;
          if (!u.location_line.empty()) u.locations.append(":").append(u.location_line);
        }
        u.in_location = false;
        break;
      case Role::Other:
        break;
    }
  }

  void append_character_data(std::string_view text) {
    if (note_text) {
      note_text->append(text);
      return;
    }
    if (header_field) {
      header_field_text.append(text);
      return;
    }
    if (!unit) return;
    UnitInProgress& u = *unit;
    if (codes.active() && !text.empty()) count_content(u);
    if (u.dest == Dest::Source) u.source.append(text);
    else if (u.dest == Dest::Target) u.target_text.append(text);
    else if (u.status_open) u.status_text.append(text);
    else if (u.collecting) u.collected.append(text);
  }

  // The open unit into `r`, a spent unit or a fresh one: every field of `r`
  // is set, and its old texts and lists come back to the open unit's record
  // as room for the next unit.
  void finish_interchange_unit(InterchangeUnit& r) {
    UnitInProgress& u = *unit;
    unit.reset();
    r.file_index = u.id_file_index.value_or(0);
    r.unit_id.swap(u.unit_id);
    if (u.id_pending && unique_ids) {
      r.unit_id = unit_ids.unique(std::move(r.unit_id), u.id_file_index.has_value(), r.file_index);
    }
    r.source.swap(u.source);
    // A translation not approved, or in a state not yet done, is not to be
    // used yet.
    if ((u.unapproved || u.not_done) && u.target_found && !u.target_text.empty() && mode != ReaderMode::Text) {
      u.status = "draft";
    }
    if (xliff2 && u.target_found && !u.target_text.empty() && mode != ReaderMode::Text && u.status == "new") {
      u.status = xliff2_segment_status(u.stated ? std::optional<std::string_view>("initial") : std::nullopt, true);
    }
    // A translation's approval is its status, written from it again.
    if (u.target_found && mode != ReaderMode::Text && !u.extensions.empty()) {
      std::erase_if(u.extensions, [](const auto& e) { return e.first == "xliff_approved"; });
    }
    r.status.swap(u.status);
    r.xml_fragment.reset();
    r.tmx_record.reset();
    r.tmx_deferred.reset();
    r.xliff_record.reset();
    r.xliff_deferred.reset();
    if (!u.previous.empty() && !u.complex) {
      std::string joined;
      for (std::size_t i = 0; i < u.previous.size(); ++i) {
        if (i) joined += '\n';
        joined += u.previous[i];
      }
      set_extension(u.extensions, "po_previous", joined);
    }
    if (!u.locations.empty() && !u.complex && !find_extension(u.extensions, "references")) {
      u.extensions.emplace_back("references", u.locations);
    }
    r.extensions.swap(u.extensions);
    r.unit_notes = std::move(u.unit_notes);
    r.complex = u.complex;
    if (!u.complex) {
      r.notes.swap(u.notes);
      r.note_from_translator.swap(u.note_from_translator);
    } else {
      r.notes.clear();
      r.note_from_translator.clear();
    }
    bool settled_target = false;
    if (format == Format::Tmx) {
      if (!requested_target) {
        r.targets.swap(u.targets);
      } else {
        r.targets.clear();
        if (u.target_found) {
          swap_into(r.target, u.target_text);
          settled_target = true;
        }
      }
    } else if (u.target_found && file && file->target_language) {
      // The spent unit's one target takes the new one, room and all.
      if (r.targets.size() != 1) {
        r.targets.clear();
        r.targets.emplace_back();
      }
      r.targets[0].first.assign(*file->target_language);
      r.targets[0].second.swap(u.target_text);
    } else {
      r.targets.clear();
      if (u.target_found) {
        swap_into(r.target, u.target_text);
        settled_target = true;
      } else if (!xliff2 && mode != ReaderMode::Text) {
        // An XLIFF 1.x unit without a target is still to be translated.
        r.status = "new";
      }
    }
    if (!settled_target) r.target.reset();
    if (format == Format::Xliff && !xliff2 && mode != ReaderMode::Text && !r.complex) {
      const std::string_view settled = settle_fuzzy_flag(r.status, r.extensions);
      if (settled != r.status) r.status.assign(settled);
    }
  }
};

// ------------------------------------------------------------------ public

InterchangeReader::InterchangeReader(std::unique_ptr<Core> core) : core_(std::move(core)) {}
InterchangeReader::~InterchangeReader() = default;

namespace {

void start_core(InterchangeReader::Core& c, Format format,
                const std::optional<std::string>& source_language,
                const std::optional<std::string>& target_language, ReaderMode mode, bool strict,
                bool keep_header, bool group_context) {
  c.parser = std::make_unique<xml::PullParser>(*c.source);
  c.group_context = group_context;
  c.format = format;
  c.mode = mode;
  c.strict = strict;
  c.read_header = keep_header || !(format == Format::Tmx && source_language && target_language);
  if (c.read_header) c.header_extensions.set("input_format", format == Format::Tmx ? "tmx" : "xliff");
  if (source_language) {
    c.requested_source = normalize_locale_tag(*source_language);
    set_source_locale(c.header, *c.requested_source);
  }
  if (target_language) {
    c.requested_target = normalize_locale_tag(*target_language);
    c.register_target(*c.requested_target);
  }
  // A unit whole in its start tag may be read before any unit opens.
  c.held.emplace();
  c.out_slot = &*c.held;
  bool finished = false;
  while (!c.unit && !c.done && !finished) finished = c.advance();
  c.out_slot = nullptr;
  if (!finished) c.held.reset();
  if (!c.root_started) {
    throw InterchangeError::message("XML document does not contain the expected root element");
  }
  c.parser->shrink_buffer();
}

}  // namespace

std::unique_ptr<InterchangeReader> InterchangeReader::open(
    const std::string& path, Format format, const std::optional<std::string>& source_language,
    const std::optional<std::string>& target_language, ReaderMode mode, bool strict, bool keep_header,
    bool group_context) {
  auto core = std::make_unique<Core>();
  try {
    core->fd = open_input_file(path);
  } catch (const IoError& e) {
    throw InterchangeError::from(e);
  }
  // Fragments are re-read by position, which leaves the stream's offset alone.
  core->reread_fd = ::fcntl(core->fd, F_DUPFD_CLOEXEC, 0);
  if (core->reread_fd < 0) throw InterchangeError::os(errno, path);
  core->source = std::make_unique<xml::FdSource>(core->fd);
  core->ranges.fd = core->reread_fd;
  core->seekable = ::lseek(core->reread_fd, 0, SEEK_CUR) != -1;
  // Few units are written in fewer bytes than this.
  constexpr std::uint64_t kSmallUnitBytes = 128;
  struct stat st {};
  if (::fstat(core->fd, &st) == 0 && S_ISREG(st.st_mode)) {
    core->expected_units = static_cast<std::uint64_t>(st.st_size) / kSmallUnitBytes;
  }
  start_core(*core, format, source_language, target_language, mode, strict, keep_header, group_context);
  return std::unique_ptr<InterchangeReader>(new InterchangeReader(std::move(core)));
}

std::unique_ptr<InterchangeReader> InterchangeReader::open_bytes(
    std::string bytes, Format format, const std::optional<std::string>& source_language,
    const std::optional<std::string>& target_language, ReaderMode mode, bool strict, bool keep_header,
    bool group_context) {
  auto core = std::make_unique<Core>();
  core->memory = std::move(bytes);
  core->source = std::make_unique<xml::MemorySource>(core->memory);
  core->ranges.bytes = &core->memory;
  start_core(*core, format, source_language, target_language, mode, strict, keep_header, group_context);
  return std::unique_ptr<InterchangeReader>(new InterchangeReader(std::move(core)));
}

std::size_t estimate_unit_size(const InterchangeUnit& u) {
  std::size_t size = 200 + u.unit_id.capacity() + u.source.capacity() + u.status.capacity();
  if (u.target) size += u.target->capacity();
  if (u.xml_fragment) size += u.xml_fragment->capacity();
  if (const UnitRecord* r = u.tmx_record ? u.tmx_record.get() : u.xliff_record.get()) {
    // The record's texts and a share for its many small parts.
    size += sizeof(UnitRecord) + r->source.capacity() + (r->target ? r->target->capacity() : 0);
    for (const auto& [locale, target] : r->targets) size += 512 + (target.text ? target.text->capacity() : 0);
    if (r->tags) size += 256 * (r->tags->source_tag_map.size() + r->tags->target_tag_map.size());
    size += 256 * (r->comments.size() + r->extensions.size());
  }
  for (const auto& [l, t] : u.targets) size += l.capacity() + t.capacity();
  for (const auto& [k, v] : u.extensions) size += k.capacity() + v.capacity();
  size += 48 * (u.targets.capacity() + u.extensions.capacity());
  return size;
}

InterchangeBatch InterchangeReader::read_units(std::size_t n) {
  InterchangeBatch batch;
  Core& c = *core_;
  // Units are read into the spent ones handed back, in place.
  batch.units.swap(c.spares);
  batch.units.reserve(std::min<std::size_t>(n, 256));
  std::size_t count = 0;
  std::size_t total = 0;
  try {
    while (count < n) {
      if (count == batch.units.size()) batch.units.emplace_back();
      InterchangeUnit& unit = batch.units[count];
      if (c.held) {
        unit = std::move(*c.held);
        c.held.reset();
      } else {
        c.out_slot = &unit;
        bool finished = false;
        while (!c.done && !finished) finished = c.advance();
        c.out_slot = nullptr;
        if (!finished) break;
      }
      const std::size_t size = estimate_unit_size(unit);
      if (count > 0 && total + size > kBatchByteBudget) {
        c.held = std::move(unit);
        break;
      }
      ++count;
      total += size;
      if (total >= kBatchByteBudget) break;
    }
  } catch (const InterchangeError& e) {
    c.out_slot = nullptr;
    batch.error = e;
  }
  // Spent units not read into are dropped (a batch cut short is rare).
  batch.units.resize(count);
  c.parser->shrink_buffer();
  batch.finished = !batch.error && c.done && !c.held;
  return batch;
}

// ------------------------------------------------------------------ unit ids

struct UniqueUnitIds::Impl {
  // The ids given so far, in bounded memory; the suffix counters of ids
  // given more than once (few, in most files) in a registry of their own.
  SpilledTextSet given{"unit ID registry"};
  UnitIdRegistry repeated;
};

UniqueUnitIds::UniqueUnitIds() : impl_(std::make_unique<Impl>()) {}
UniqueUnitIds::~UniqueUnitIds() = default;
UniqueUnitIds::UniqueUnitIds(UniqueUnitIds&&) noexcept = default;
UniqueUnitIds& UniqueUnitIds::operator=(UniqueUnitIds&&) noexcept = default;

std::string UniqueUnitIds::unique(std::string base, bool xliff, std::uint64_t file_index) {
  try {
    if (impl_->given.insert(base)) return base;
    std::string stem = base;
    if (xliff) {
      std::string candidate = std::to_string(file_index) + ":" + base;
      if (impl_->given.insert(candidate)) return candidate;
      stem = std::move(candidate);
    }
    // Every id given counts from 2 on when it comes again.
    impl_->repeated.register_id(stem, 2);
    for (;;) {
      std::string candidate = stem + "#" + std::to_string(impl_->repeated.next_suffix(stem));
      if (impl_->given.insert(candidate)) return candidate;
    }
  } catch (const IoError& e) {
    // Its own text: a temporary file it could not create names the directory.
    throw InterchangeError::from(e);
  }
}

void InterchangeReader::build_tmx_records(bool requested_target, bool xliff_view, bool deferred,
                                          bool keep_repeated_languages) {
  Core& c = *core_;
  if (c.format != Format::Tmx) return;
  c.defer_tmx = deferred;
  c.tmx_context = tmx_unit_context(c.header, c.mode, requested_target, std::nullopt);
  c.tmx_context->xliff_view = xliff_view;
  c.tmx_context->keep_repeated_languages = keep_repeated_languages;
  // A unit that was whole in its start tag may already have been read.
  if (c.held && c.held->complex && c.held->xml_fragment) {
    if (std::optional<UnitRecord> built = tmx_unit_record(*c.held->xml_fragment, *c.tmx_context)) {
      c.held->tmx_record = std::make_shared<UnitRecord>(std::move(*built));
      c.held->xml_fragment.reset();
    }
  }
}

void InterchangeReader::build_xliff_records(bool deferred) {
  Core& c = *core_;
  if (c.format != Format::Xliff || c.mode != ReaderMode::Full) return;
  c.xliff_context = xliff_unit_context(c.header);
  c.xliff_builder = std::make_unique<XliffUnitBuilder>();
  c.defer_xliff = deferred;
  c.capture_units = true;
  c.flat_notes = true;
  // The unit in progress was started before the capture: its fragment is read.
  if (c.unit) c.xliff_declined = true;
  // A unit that was whole in its start tag may already have been read.
  if (c.held && c.held->complex && c.held->xml_fragment) {
    if (std::optional<UnitRecord> built = xliff_unit_record(*c.held, *c.xliff_context)) {
      c.held->xliff_record = std::make_shared<UnitRecord>(std::move(*built));
      c.held->xml_fragment.reset();
    }
  }
}

void InterchangeReader::ids_as_written() { core_->unique_ids = false; }

void InterchangeReader::recycle(std::vector<InterchangeUnit>&& units) {
  std::vector<InterchangeUnit>& spares = core_->spares;
  if (units.size() > kMaxSpareUnits) units.resize(kMaxSpareUnits);
  // The spent units are kept as they are: a unit read into one lets go of
  // what it held, and its texts lend their room to the units after it (a
  // large text's room is let go then).
  if (spares.empty()) {
    spares.swap(units);
  } else {
    for (InterchangeUnit& unit : units) {
      if (spares.size() >= kMaxSpareUnits) break;
      spares.push_back(std::move(unit));
    }
  }
  units.clear();
}

const InterchangeHeader& InterchangeReader::header() const { return core_->header; }

std::uint64_t InterchangeReader::expected_units() const noexcept { return core_->expected_units; }

bool InterchangeReader::finished() const { return core_->done && !core_->held; }

InterchangeHeader InterchangeReader::close() {
  InterchangeHeader header = std::move(core_->header);
  core_.reset();
  return header;
}

}  // namespace tesra::interchange
