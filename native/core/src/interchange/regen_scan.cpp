// The regeneration scanner: where translations go in a TMX or XLIFF original.
//
// Records are the elements of the record's local name (in any namespace)
// below the root, not nested in another record. Inside a record only its
// direct structure counts:
//
//   TMX       tu > tuv (language from xml:lang, else lang) > first seg
//   XLIFF 1.2 trans-unit > first target (else a new one after the first
//             source and the seg-source after it, as the schema orders
//             them, or first of all when there is no source)
//   XLIFF 2   unit > segment > first target (as in XLIFF 1.2)
//
// A new target is written in the record's own prefix and takes the
// source's place in the layout: the white space that stood before the
// source is written before it.
#include "tesra/regen_scan.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tesra/codecs.hpp"
#include "tesra/engine_error.hpp"
#include "tesra/interchange.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::interchange {

namespace {

bool is_layout_space(std::string_view text) noexcept {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string_view prefix_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon + 1);
}

// The unprefixed attribute `name` of a tag, unescaped; nullopt when absent.
std::optional<std::string> plain_attribute(std::string_view raw_attributes, std::string_view name) {
  xml::AttributeIterator it(raw_attributes);
  while (auto a = it.next()) {
    if (a->name == name) return decode_xml_attribute(a->raw_value);
  }
  return std::nullopt;
}

// A TMX variant's language: xml:lang when it is not empty, else lang.
std::string variant_language(std::string_view raw_attributes) {
  std::optional<std::string> xml_lang;
  std::optional<std::string> lang;
  xml::AttributeIterator it(raw_attributes);
  while (auto a = it.next()) {
    if (a->name == "xml:lang" && !xml_lang) xml_lang = decode_xml_attribute(a->raw_value);
    else if (a->name == "lang" && !lang) lang = decode_xml_attribute(a->raw_value);
  }
  if (xml_lang && !xml_lang->empty()) return *xml_lang;
  return lang ? *lang : std::string{};
}

// A variant's tag as the readers tell repeated languages apart: ASCII letters
// lower-cased, "_" as "-" (zh and zh-Hans are one language, but a reader
// asked for zh reads the variant spelt so: both are read).
char spelt_char(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c == '_' ? '-' : c;
}

std::string spelt_tag(std::string_view tag) {
  std::string out(tag);
  for (char& c : out) c = spelt_char(c);
  return out;
}

bool same_spelling(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (spelt_char(a[i]) != spelt_char(b[i])) return false;
  }
  return true;
}

// Of the variants of one tag in a unit (in any letter case or separator),
// only the last is read, so only its segment is written: the others keep
// their bytes. A variant that names no language is never written.
void keep_last_of_each_language(std::vector<RegenSpot>& spots) {
  if (spots.size() < 2) return;
  std::vector<bool> keep(spots.size(), true);
  bool dropped = false;
  constexpr std::size_t kCompared = 8;
  if (spots.size() <= kCompared) {
    for (std::size_t i = 0; i + 1 < spots.size(); ++i) {
      for (std::size_t j = i + 1; j < spots.size() && keep[i]; ++j) {
        if (!spots[i].label.empty() && same_spelling(spots[i].label, spots[j].label)) keep[i] = false;
      }
      dropped = dropped || !keep[i];
    }
  } else {
    std::unordered_set<std::string> later;
    for (std::size_t i = spots.size(); i-- > 0;) {
      if (spots[i].label.empty()) continue;
      keep[i] = later.insert(spelt_tag(spots[i].label)).second;
      dropped = dropped || !keep[i];
    }
  }
  if (!dropped) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < spots.size(); ++i) {
    if (keep[i]) {
      if (out != i) spots[out] = std::move(spots[i]);
      ++out;
    }
  }
  spots.resize(out);
}

// The mark `name` of the start tag the parser is at.
RegenMark mark_of(const xml::PullParser& p, std::string_view name) {
  RegenMark mark;
  const std::string_view raw = p.raw();
  const std::uint64_t start = p.event_start();
  // A tag whose line ends were normalised holds fewer bytes than the
  // stream's: where each LF stood for a CR LF (a file of CR LF lines), an
  // offset is its place in the tag plus the LFs before it; otherwise
  // (lone CRs) it is not known.
  const std::uint64_t crs = p.event_end() - start - raw.size();
  if (crs != 0 && static_cast<std::uint64_t>(std::count(raw.begin(), raw.end(), '\n')) != crs) return mark;
  std::size_t counted = 0;
  std::uint64_t lines = 0;
  const auto stream_at = [&](const char* at) {
    const auto k = static_cast<std::size_t>(at - raw.data());
    if (crs != 0) lines += static_cast<std::uint64_t>(std::count(raw.begin() + counted, raw.begin() + k, '\n'));
    counted = k;
    return start + k + lines;
  };
  const auto inside = [&](std::string_view piece) {
    return piece.data() >= raw.data() && piece.data() + piece.size() <= raw.data() + raw.size();
  };
  std::uint64_t after_last = start + 1 + p.name().size();
  xml::AttributeIterator it(p.attributes_raw());
  while (auto a = it.next()) {
    if (!inside(a->raw_value)) return mark;
    const std::uint64_t at = stream_at(a->raw_value.data());
    const std::uint64_t end = stream_at(a->raw_value.data() + a->raw_value.size());
    const std::uint64_t attribute_start = after_last;
    after_last = end + 1;  // past the closing quote
    if (a->name == name) {
      mark.present = true;
      mark.attribute_start = attribute_start;
      mark.start = at;
      mark.end = end;
      mark.value = decode_xml_attribute(a->raw_value);
    }
  }
  if (!mark.present) mark.start = mark.end = after_last;
  mark.placed = true;
  return mark;
}

// The part of an element's content where a target is found or made: an
// XLIFF 1.2 trans-unit or an XLIFF 2 segment.
struct Container {
  std::string qualified;       // the container's own name
  std::string label;           // the XLIFF 2 segment's id
  std::uint64_t content_start = 0;
  std::optional<std::uint64_t> first_child;
  bool source_seen = false;
  bool source_open = false;    // waiting for the first source's end
  bool seg_source_open = false;  // waiting for the end of the seg-source after it
  std::uint64_t source_end = 0;
  // The first source's content.
  std::uint64_t source_content_start = 0;
  std::uint64_t source_content_end = 0;
  std::optional<std::string> indent;  // the layout space before the source
  bool target_seen = false;
  bool target_open = false;
  std::uint64_t target_start = 0;
  std::string target_prefix;
  // Text since the last child node ended, while it is layout space only.
  std::string gap;
  bool gap_is_space = true;
  std::optional<RegenSpot> spot;
  // The marks of the translation's state (see RegenSpot).
  RegenMark approved;
  RegenMark state;
  RegenMark sub_state;
  bool fuzzy_flag = false;
  // XLIFF 1.2: the gettext plural group it is a form of (see RegenSpot).
  std::uint64_t plural_group = 0;
  RegenMark group_approved;
  // Inside a context of the catalogue's flags, and its text so far.
  bool flags_open = false;
  std::string flags;

  void reset_gap() {
    gap.clear();
    gap_is_space = true;
  }
};

// A 64-bit hash of what makes an XLIFF unit a copy of another: its file's
// resource, its ids and its source, each hashed on its own (no key text is
// built for it) and mixed in turn, so that the same texts split differently
// between the pieces give another hash.
std::uint64_t unit_identity(const std::string* resource, const std::string* raw_id, const std::string* segment_id,
                            const std::string& source) {
  std::uint64_t hash = 0x243f6a8885a308d3ULL;
  const auto mix = [&hash](std::string_view piece) {
    hash ^= std::hash<std::string_view>{}(piece) + 0x9e3779b97f4a7c15ULL + piece.size();
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
  };
  mix(resource ? std::string_view(*resource) : std::string_view());
  mix(raw_id ? std::string_view(*raw_id) : std::string_view());
  mix(segment_id ? std::string_view(*segment_id) : std::string_view());
  mix(source);
  return hash;
}

}  // namespace

struct RegenScanner::State {
  RegenShape shape;
  std::string_view record_name;
  // Outside a record: the open elements, each marked when it is a `file`.
  std::vector<bool> outer;
  bool root_closed = false;
  std::vector<std::pair<std::int64_t, std::string>> files;
  std::int64_t file_count = 0;
  std::string document_language;  // XLIFF 2: the root's trgLang
  // Inside a record.
  int depth = 0;  // open elements of the record, itself included
  RegenRecord record;
  std::string record_name_qualified;
  // TMX
  bool in_variant = false;
  bool seg_seen = false;
  bool seg_open = false;
  std::uint64_t seg_start = 0;
  std::string variant_language;
  // XLIFF
  std::optional<Container> container;
  // XLIFF 1.2: the gettext plural group open (its number, 0: none, and how
  // many elements are open outside records with it) and its `approved`
  // mark, until its first form takes it.
  std::uint64_t plural_groups = 0;
  std::uint64_t plural_group = 0;
  std::size_t plural_depth = 0;
  RegenMark plural_mark;
};

RegenScanner::RegenScanner(std::unique_ptr<xml::ByteSource> source, RegenShape shape)
    : source_(std::move(source)),
      parser_(std::make_unique<xml::PullParser>(*source_)),
      state_(std::make_unique<State>()) {
  state_->shape = shape;
  state_->record_name = shape == RegenShape::Tmx ? "tu" : shape == RegenShape::Xliff1 ? "trans-unit" : "unit";
}

RegenScanner::RegenScanner(std::unique_ptr<xml::ByteSource> source, RegenShape shape,
                           std::unique_ptr<InterchangeReader> reader, std::string mismatch)
    : RegenScanner(std::move(source), shape) {
  reader_ = std::move(reader);
  mismatch_ = std::move(mismatch);
  // XLIFF: the reader is the slowest side; the ids it would make unique
  // are settled beside it instead (settle_ahead), in the same order and by
  // the same rule.
  if (shape != RegenShape::Tmx) reader_->ids_as_written();
}

RegenScanner::~RegenScanner() = default;

const std::string& RegenScanner::encoding() const { return parser_->encoding(); }
bool RegenScanner::transcoded() const { return parser_->transcoded(); }
RegenShape RegenScanner::shape() const { return state_->shape; }

namespace {
constexpr std::size_t kReaderBatch = 1024;
}  // namespace

void RegenScanner::settle_ids(InterchangeBatch& batch) {
  for (InterchangeUnit& unit : batch.units) unit_ids_.settle(unit, Format::Xliff);
}

std::future<InterchangeBatch> RegenScanner::read_ahead(std::vector<InterchangeUnit> spent) {
  InterchangeReader* reader = reader_.get();
  return std::async(std::launch::async, [reader, spent = std::move(spent)]() mutable {
    reader->recycle(std::move(spent));
    return reader->read_units(kReaderBatch);
  });
}

// XLIFF: three stages, each on a thread of its own, one batch apart: the
// reader reads the batch after next, the ids of the next one are settled
// (in order: each batch's settling starts once the one before it is
// done), and this thread lines the current one up with the records. The
// settling stage starts the next read as soon as the read it waits for is
// done, so the reader (the slowest stage) never waits for the others.
std::future<InterchangeBatch> RegenScanner::settle_ahead(std::vector<InterchangeUnit> spent) {
  return std::async(std::launch::async,
                    [this, reading = std::move(read_), spent = std::move(spent)]() mutable {
                      InterchangeBatch batch = reading.get();
                      if (!batch.error && !batch.units.empty()) read_ = read_ahead(std::move(spent));
                      settle_ids(batch);
                      return batch;
                    });
}

InterchangeUnit* RegenScanner::next_unit() {
  if (next_unit_ == units_.size()) {
    if (units_done_) return nullptr;
    InterchangeBatch batch;
    if (state_->shape == RegenShape::Tmx) {
      // The TMX source language may come from the first unit while the
      // host asks for it: the reader stays on this thread.
      reader_->recycle(std::move(units_));
      batch = reader_->read_units(kReaderBatch);
    } else {
      const bool first = !settled_.valid();
      if (first) {
        batch = reader_->read_units(kReaderBatch);
        settle_ids(batch);
      } else {
        batch = settled_.get();
      }
      if (!batch.error && !batch.units.empty()) {
        // The spent units the reader can reuse go back to it (it makes
        // fewer texts and lists), the rest are released here.
        std::vector<InterchangeUnit> spent;
        const std::size_t reused = std::min(units_.size(), InterchangeReader::kMaxSpareUnits);
        spent.reserve(reused);
        std::move(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(reused), std::back_inserter(spent));
        units_.clear();
        if (first) read_ = read_ahead({});
        // After the first batch the settling stage has started this read.
        if (read_.valid()) settled_ = settle_ahead(std::move(spent));
      }
    }
    if (batch.error) throw *batch.error;
    units_ = std::move(batch.units);
    next_unit_ = 0;
    if (units_.empty()) {
      units_done_ = true;
      return nullptr;
    }
  }
  return &units_[next_unit_++];
}

std::optional<std::string> RegenScanner::source_locale() const {
  if (!reader_) return std::nullopt;
  return reader_->header().source_locale;
}

void RegenScanner::line_up(RegenRecord& record) {
  if (!reader_ || record.file_index < 0) return;
  if (state_->shape == RegenShape::Tmx) {
    // One unit per record, whatever its variants.
    InterchangeUnit* unit = next_unit();
    const std::string* raw_id = unit ? find_extension(unit->extensions, "unit_id") : nullptr;
    if (unit == nullptr || (raw_id ? *raw_id : std::string()) != record.raw_id) throw MessageError(mismatch_);
    for (RegenSpot& spot : record.spots) spot.unit_id = unit->unit_id;
    // The source variant's content, for the inline codes the others stand
    // for: the variant of the source language, else one that names none.
    const std::optional<std::string>& source_locale = reader_->header().source_locale;
    const RegenSpot* source = nullptr;
    for (const RegenSpot& spot : record.spots) {
      if (!spot.before.empty() || !source_locale || spot.label.empty()) continue;
      // The languages of a file repeat record after record: one spelling is compared once.
      if (spot.label != source_label_) {
        if (!same_locale_tag(spot.label, *source_locale)) continue;
        source_label_ = spot.label;
      }
      source = &spot;
      break;
    }
    for (const RegenSpot& spot : record.spots) {
      if (source == nullptr && spot.before.empty() && spot.label.empty()) source = &spot;
    }
    if (source != nullptr) {
      const std::uint64_t start = source->start, end = source->end;
      for (RegenSpot& spot : record.spots) {
        spot.source_start = start;
        spot.source_end = end;
      }
    }
    return;
  }
  const std::string file = std::to_string(record.file_index);
  for (RegenSpot& spot : record.spots) {
    InterchangeUnit* unit = next_unit();
    if (unit == nullptr) throw MessageError(mismatch_);
    const std::string* raw_id = nullptr;
    const std::string* resource_index = nullptr;
    const std::string* segment_id = nullptr;
    const std::string* resource = nullptr;
    // One pass over the unit's few extensions; the first of each key counts.
    for (const auto& [key, value] : unit->extensions) {
      const std::string** slot = key == "unit_id"          ? &raw_id
                                 : key == "resource_index" ? &resource_index
                                 : key == "segment_id"     ? &segment_id
                                 : key == "resource"       ? &resource
                                                           : nullptr;
      if (slot != nullptr && *slot == nullptr) *slot = &value;
    }
    if ((raw_id ? *raw_id : std::string()) != record.raw_id || resource_index == nullptr || *resource_index != file ||
        (state_->shape == RegenShape::Xliff2 && !spot.label.empty() && segment_id != nullptr &&
         *segment_id != spot.label)) {
      throw MessageError(mismatch_);
    }
    spot.identity = unit_identity(resource, raw_id, segment_id, unit->source);
    spot.unit_id = std::move(unit->unit_id);
  }
}

namespace {

// The spot of a new target in a container that has ended at `end_tag_start`
// (or, empty, at the bytes [empty_start, empty_end) of its empty tag).
RegenSpot new_target_spot(Container& c, std::uint64_t end_tag_start, bool empty, std::uint64_t empty_end) {
  RegenSpot spot;
  spot.new_target = true;
  spot.label = c.label;
  const std::string name(prefix_of(c.qualified));
  spot.prefix = name;
  const std::string open = "<" + name + "target>";
  const std::string close = "</" + name + "target>";
  if (empty) {
    spot.start = empty_end - 2;
    spot.end = empty_end;
    spot.before = ">" + open;
    spot.after = close + "</" + c.qualified + ">";
  } else if (c.source_seen) {
    spot.start = spot.end = c.source_end;
    spot.before = c.indent.value_or(std::string{}) + open;
    spot.after = close;
  } else {
    spot.start = spot.end = c.first_child.value_or(end_tag_start);
    spot.before = open;
    spot.after = close;
  }
  return spot;
}

// The spot of a container that has ended at `end_tag_start` (or, empty, at
// the bytes [empty_start, empty_end) of its empty tag).
RegenSpot finish_container(Container& c, std::uint64_t end_tag_start, bool empty, std::uint64_t empty_end) {
  RegenSpot spot = c.spot ? std::move(*c.spot) : new_target_spot(c, end_tag_start, empty, empty_end);
  spot.approved = std::move(c.approved);
  spot.state = std::move(c.state);
  spot.sub_state = std::move(c.sub_state);
  spot.fuzzy_flag = c.fuzzy_flag;
  spot.plural_group = c.plural_group;
  spot.group_approved = std::move(c.group_approved);
  return spot;
}

}  // namespace

std::vector<RegenRecord> RegenScanner::next_records(std::size_t n) {
  State& s = *state_;
  xml::PullParser& p = *parser_;
  std::vector<RegenRecord> out;
  const bool tmx = s.shape == RegenShape::Tmx;
  const int container_level = s.shape == RegenShape::Xliff2 ? 2 : 1;
  auto start_record = [&](std::string_view qualified, std::string_view raw_attributes) {
    s.record = RegenRecord{};
    s.record_name_qualified = std::string(qualified);
    s.record.raw_id = plain_attribute(raw_attributes, tmx ? "tuid" : "id").value_or(std::string{});
    if (tmx) {
      s.record.file_index = 0;
    } else if (s.files.empty()) {
      s.record.file_index = -1;
    } else {
      s.record.file_index = s.files.back().first;
      s.record.language = s.shape == RegenShape::Xliff1 ? s.files.back().second : s.document_language;
    }
    s.in_variant = s.seg_open = false;
    s.container.reset();
  };
  auto open_container = [&](std::string_view qualified, std::string_view raw_attributes) {
    Container c;
    c.qualified = std::string(qualified);
    if (s.shape == RegenShape::Xliff2) c.label = plain_attribute(raw_attributes, "id").value_or(std::string{});
    if (s.shape == RegenShape::Xliff2) {
      c.state = mark_of(p, "state");
      if (raw_attributes.find("subState") != std::string_view::npos) c.sub_state = mark_of(p, "subState");
    } else {
      c.approved = mark_of(p, "approved");
      c.plural_group = s.plural_group;
      if (s.plural_group != 0) c.group_approved = std::exchange(s.plural_mark, RegenMark{});
    }
    c.content_start = p.event_end();
    s.container = std::move(c);
  };
  try {
    while (out.size() < n) {
      const xml::Event kind = p.next();
      if (kind == xml::Event::End) {
        if (s.depth > 0 || !s.outer.empty()) {
          throw InterchangeError::xml("the document ended before all elements were closed");
        }
        if (!s.root_closed) throw InterchangeError::xml("the document has no root element");
        break;
      }
      if (s.depth == 0) {
        // Outside a record.
        if (kind == xml::Event::StartTag || kind == xml::Event::EmptyTag) {
          const std::string_view name = local_name(p.name());
          if (s.outer.empty() && s.root_closed) throw InterchangeError::xml("the document has more than one root");
          if (!s.outer.empty() && name == s.record_name) {
            start_record(p.name(), p.attributes_raw());
            if (kind == xml::Event::EmptyTag) {
              if (!tmx && s.shape == RegenShape::Xliff1) {
                open_container(p.name(), p.attributes_raw());
                s.record.spots.push_back(finish_container(*s.container, 0, true, p.event_end()));
              }
              line_up(s.record);
              out.push_back(std::move(s.record));
            } else {
              s.depth = 1;
              if (s.shape == RegenShape::Xliff1) open_container(p.name(), p.attributes_raw());
            }
            continue;
          }
          const bool is_file = !tmx && name == "file" && !s.outer.empty();
          if (s.outer.empty() && s.shape == RegenShape::Xliff2) {
            s.document_language = plain_attribute(p.attributes_raw(), "trgLang").value_or(std::string{});
          }
          if (is_file) {
            std::string language;
            if (s.shape == RegenShape::Xliff1) {
              language = plain_attribute(p.attributes_raw(), "target-language").value_or(std::string{});
            }
            s.files.emplace_back(s.file_count++, std::move(language));
          }
          if (kind == xml::Event::StartTag) {
            s.outer.push_back(is_file);
            if (s.shape == RegenShape::Xliff1 && name == "group" &&
                plain_attribute(p.attributes_raw(), "restype") == "x-gettext-plurals") {
              s.plural_group = ++s.plural_groups;
              s.plural_depth = s.outer.size();
              s.plural_mark = mark_of(p, "approved");
            }
          } else {
            if (is_file) s.files.pop_back();
            if (s.outer.empty()) s.root_closed = true;
          }
        } else if (kind == xml::Event::EndTag) {
          if (s.plural_depth == s.outer.size()) {
            s.plural_group = 0;
            s.plural_depth = 0;
            s.plural_mark = RegenMark{};
          }
          if (s.outer.back()) s.files.pop_back();
          s.outer.pop_back();
          if (s.outer.empty()) s.root_closed = true;
        }
        continue;
      }

      // Inside a record: `s.depth` elements are open, the record included.
      if (tmx) {
        if (kind == xml::Event::StartTag || kind == xml::Event::EmptyTag) {
          const int level = s.depth + 1;
          const std::string_view name = local_name(p.name());
          if (level == 2) {
            s.in_variant = name == "tuv" && kind == xml::Event::StartTag;
            if (s.in_variant) {
              s.variant_language = variant_language(p.attributes_raw());
              s.seg_seen = false;
            }
          } else if (level == 3 && s.in_variant && !s.seg_seen && name == "seg") {
            s.seg_seen = true;
            if (kind == xml::Event::EmptyTag) {
              RegenSpot spot;
              spot.label = s.variant_language;
              spot.start = p.event_end() - 2;
              spot.end = p.event_end();
              spot.before = ">";
              spot.after = "</" + std::string(p.name()) + ">";
              s.record.spots.push_back(std::move(spot));
            } else {
              s.seg_open = true;
              s.seg_start = p.event_end();
            }
          }
          if (kind == xml::Event::StartTag) ++s.depth;
        } else if (kind == xml::Event::EndTag) {
          const int level = s.depth--;
          if (level == 3 && s.seg_open) {
            s.seg_open = false;
            RegenSpot spot;
            spot.label = s.variant_language;
            spot.start = s.seg_start;
            spot.end = p.event_start();
            s.record.spots.push_back(std::move(spot));
          } else if (level == 2) {
            s.in_variant = false;
          } else if (level == 1) {
            keep_last_of_each_language(s.record.spots);
            line_up(s.record);
            out.push_back(std::move(s.record));
          }
        }
        continue;
      }

      // XLIFF: the container's direct children are at container_level + 1.
      Container* c = s.container ? &*s.container : nullptr;
      const bool at_child_level = c != nullptr && s.depth == container_level;
      switch (kind) {
        case xml::Event::StartTag:
        case xml::Event::EmptyTag: {
          const int level = s.depth + 1;
          const std::string_view name = local_name(p.name());
          const bool empty = kind == xml::Event::EmptyTag;
          if (c != nullptr && s.shape == RegenShape::Xliff1 && !empty && name == "context" &&
              plain_attribute(p.attributes_raw(), "context-type") == "x-po-flags") {
            c->flags_open = true;
            c->flags.clear();
          }
          if (s.shape == RegenShape::Xliff2 && level == 2 && name == "segment") {
            open_container(p.name(), p.attributes_raw());
            if (empty) {
              s.record.spots.push_back(finish_container(*s.container, 0, true, p.event_end()));
              s.container.reset();
            }
          } else if (at_child_level) {
            if (!c->first_child) c->first_child = p.event_start();
            if (name == "source" && !c->source_seen) {
              c->source_seen = true;
              if (c->gap_is_space) c->indent = c->gap;
              if (empty) {
                c->source_end = p.event_end();
              } else {
                c->source_open = true;
                c->source_content_start = c->source_content_end = p.event_end();
              }
            } else if (name == "seg-source" && c->source_seen && !c->target_seen && !c->source_open) {
              // The schema puts the target after it.
              if (empty) {
                c->source_end = p.event_end();
              } else {
                c->seg_source_open = true;
              }
            } else if (name == "target" && !c->target_seen) {
              c->target_seen = true;
              if (s.shape == RegenShape::Xliff1) c->state = mark_of(p, "state");
              if (empty) {
                RegenSpot spot;
                spot.label = c->label;
                spot.prefix = std::string(prefix_of(p.name()));
                spot.start = p.event_end() - 2;
                spot.end = p.event_end();
                spot.before = ">";
                spot.after = "</" + std::string(p.name()) + ">";
                c->spot = std::move(spot);
              } else {
                c->target_open = true;
                c->target_start = p.event_end();
                c->target_prefix = std::string(prefix_of(p.name()));
              }
            }
            if (empty) c->reset_gap();
          }
          if (!empty) ++s.depth;
          break;
        }
        case xml::Event::EndTag: {
          const int level = s.depth--;
          if (c != nullptr && c->flags_open) {
            c->flags_open = false;
            ExtensionMap flags{{"flags", c->flags}};
            c->fuzzy_flag = c->fuzzy_flag || settle_fuzzy_flag("unknown", flags) == "draft";
          }
          if (c != nullptr && level == container_level + 1) {
            if (c->source_open) {
              c->source_open = false;
              c->source_end = p.event_end();
              c->source_content_end = p.event_start();
            } else if (c->seg_source_open) {
              c->seg_source_open = false;
              c->source_end = p.event_end();
            } else if (c->target_open) {
              c->target_open = false;
              RegenSpot spot;
              spot.label = c->label;
              spot.prefix = c->target_prefix;
              spot.start = c->target_start;
              spot.end = p.event_start();
              c->spot = std::move(spot);
            }
            c->reset_gap();
          } else if (c != nullptr && level == container_level) {
            s.record.spots.push_back(finish_container(*c, p.event_start(), false, 0));
            s.record.spots.back().source_start = c->source_content_start;
            s.record.spots.back().source_end = c->source_content_end;
            s.container.reset();
          }
          if (level == 1) {
            line_up(s.record);
            out.push_back(std::move(s.record));
          }
          break;
        }
        case xml::Event::Text:
          if (c != nullptr && c->flags_open) c->flags.append(p.raw());
          if (at_child_level && c->gap_is_space) {
            if (is_layout_space(p.raw())) c->gap.append(p.raw());
            else c->gap_is_space = false;
          }
          break;
        case xml::Event::CData:
        case xml::Event::Reference:
          if (at_child_level) c->gap_is_space = false;
          break;
        case xml::Event::Comment:
        case xml::Event::ProcessingInstruction:
          if (at_child_level) {
            if (!c->first_child) c->first_child = p.event_start();
            c->reset_gap();
          }
          break;
        default:
          break;
      }
    }
  } catch (const xml::XmlSyntaxError& error) {
    throw InterchangeError::xml(error.what());
  }
  return out;
}

}  // namespace tesra::interchange

namespace tesra::interchange {

std::optional<std::string_view> xliff2_state_for_status(std::string_view status) {
  if (status == "translated" || status == "reviewed") return status;
  if (status == "approved") return "final";
  if (status == "draft" || status == "rejected") return "initial";
  return std::nullopt;
}

namespace {

std::optional<std::string_view> value_of(const RegenMark& mark) {
  return mark.present ? std::optional<std::string_view>(mark.value) : std::nullopt;
}

// Sets `mark` to `value`: none where it holds it, else an edit of its value
// or a new attribute `name`; false where it has no known place.
bool set_mark(const RegenMark& mark, std::string_view name, std::string_view value, std::vector<RegenEdit>& edits) {
  if (mark.present && mark.value == value) return true;
  if (!mark.placed) return false;
  RegenEdit& edit = edits.emplace_back();
  edit.start = mark.start;
  edit.end = mark.end;
  if (!mark.present) {
    edit.text.append(" ").append(name).append("=\"");
  }
  edit.text.append(value);
  if (!mark.present) edit.text.push_back('"');
  return true;
}

}  // namespace

namespace {

std::string_view read_marks(RegenShape shape, const RegenSpot& spot, bool has_text) {
  if (shape == RegenShape::Xliff2) return xliff2_segment_status(value_of(spot.state), has_text);
  if (spot.new_target) return "new";
  const std::string_view read =
      xliff12_target_status(value_of(spot.state).value_or(""), value_of(spot.approved).value_or(""), has_text);
  return spot.fuzzy_flag && !is_done_status(read) ? std::string_view("draft") : read;
}

}  // namespace

std::string_view marks_read(RegenShape shape, const RegenSpot& spot) { return read_marks(shape, spot, true); }

bool state_edits(RegenShape shape, const RegenSpot& spot, std::uint8_t status, bool has_text,
                 std::vector<RegenEdit>& edits, std::string& before, const std::function<bool()>& text_kept) {
  const std::optional<std::string_view> name = status_name(status);
  if (!name || shape == RegenShape::Tmx) return true;
  if (*name == "translated" && !spot.new_target) {
    const std::string_view read = read_marks(shape, spot, has_text);
    // A state of the file's own (an "x-" word) says something a catalogue
    // cannot carry either.
    const bool own_word = read == "unknown" && spot.state.present && !spot.state.value.empty();
    if ((read == "reviewed" || read == "approved" || own_word) && text_kept()) return true;
  }
  if (shape == RegenShape::Xliff2) {
    const std::optional<std::string_view> state = xliff2_state_for_status(*name);
    if (!state || read_marks(shape, spot, has_text) == xliff2_segment_status(state, has_text)) {
      return true;
    }
    const std::size_t held = edits.size();
    if (!set_mark(spot.state, "state", *state, edits)) return false;
    if (edits.size() != held && spot.sub_state.present) {
      // Removed rather than left to tell of the state it refined.
      RegenEdit& removed = edits.emplace_back();
      removed.start = spot.sub_state.attribute_start;
      removed.end = spot.sub_state.end + 1;
      if (removed.start < edits[held].start) std::swap(edits[held], removed);
    }
    return true;
  }
  const std::optional<std::string_view> state = xliff_state_for_status(*name);
  const std::optional<std::string_view> approval = xliff_approval_for_status(*name);
  if (!state || !approval) return true;
  const std::string_view wanted = xliff12_target_status(*state, *approval, has_text);
  if (!spot.new_target && read_marks(shape, spot, has_text) == wanted) return true;
  if (!set_mark(spot.approved, "approved", *approval, edits)) return false;
  if (spot.new_target) {
    // The new target's start tag ends `before`.
    before.insert(before.size() - 1, std::string(" state=\"").append(*state).append("\""));
    return true;
  }
  return set_mark(spot.state, "state", *state, edits);
}

bool PluralApproval::start(const RegenSpot& spot) {
  *this = PluralApproval{};
  if (!spot.group_approved.placed) return false;
  group = spot.plural_group;
  mark = spot.group_approved;
  return true;
}

void PluralApproval::note(std::string_view status, bool written) {
  changed = changed || written;
  done = done && is_done_status(status);
  draft = draft || status == "draft" || status == "rejected";
}

std::optional<RegenEdit> PluralApproval::edit() const {
  if (!changed || (!draft && !done)) return std::nullopt;
  std::vector<RegenEdit> edits;
  set_mark(mark, "approved", draft ? "no" : "yes", edits);
  if (edits.empty()) return std::nullopt;
  return std::move(edits.front());
}

}  // namespace tesra::interchange
