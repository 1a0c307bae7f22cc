// Whole TMX and XLIFF documents: the reader must accept or reject any bytes
// with an InterchangeError, never crash, and every record it hands out must
// hold: unique non-empty ids, UTF-8 texts of XML 1.0 characters, a known
// status name, and a fragment exactly when the record is complex, wrapping
// the bytes of one unit element. The first input byte picks the format and
// the mode, so one corpus covers every combination.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "fuzz_input.hpp"
#include "tesra/interchange.hpp"
#include "tesra/xliff_unit.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using namespace tesra::interchange;
using tesra::fuzz::require;

bool valid_text(const std::string& text) { return is_xml_text(text); }

// A record kept for XLIFF (build_tmx_records with xliff_view) declines with
// the whole record and writes the same trans-unit.
void require_same_xliff_view(const InterchangeUnit& whole, const InterchangeUnit& view,
                             const InterchangeHeader& header) {
  require(whole.unit_id == view.unit_id && whole.xml_fragment == view.xml_fragment);
  require(static_cast<bool>(whole.tmx_record) == static_cast<bool>(view.tmx_record));
  if (!whole.tmx_record) return;
  const auto x = interchange_unit_from_native(whole.unit_id, tesra::UnitRecord(*whole.tmx_record), header, true);
  const auto y = interchange_unit_from_native(view.unit_id, tesra::UnitRecord(*view.tmx_record), header, true);
  require(x.has_value() == y.has_value());
  if (!x) return;
  require(x->source == y->source && x->target == y->target && x->targets == y->targets && x->status == y->status);
  require(x->notes == y->notes);
  for (const char* key : {"unit_id", "space"}) {
    const std::string* p = find_extension(x->extensions, key);
    const std::string* q = find_extension(y->extensions, key);
    require((!p && !q) || (p && q && *p == *q));
  }
}

// A TMX reader that builds its complex units as it reads them hands out the
// same units as one that leaves them as fragments, each record the one read
// from the other's fragment, and stops at the same error. A unit is built
// with the languages of the header at open, or with the source the file
// named since when the header named none.
void check_built_records(const std::string& bytes, ReaderMode mode, const std::optional<std::string>& target,
                         bool strict) {
  std::unique_ptr<InterchangeReader> plain, built, viewed;
  try {
    plain = InterchangeReader::open_bytes(bytes, Format::Tmx, std::nullopt, target, mode, strict);
    built = InterchangeReader::open_bytes(bytes, Format::Tmx, std::nullopt, target, mode, strict);
    viewed = InterchangeReader::open_bytes(bytes, Format::Tmx, std::nullopt, target, mode, strict);
  } catch (const InterchangeError&) {
    return;
  }
  const TmxUnitContext opened = tmx_unit_context(plain->header(), mode, target.has_value(), {});
  TmxUnitContext learned = opened;
  built->build_tmx_records(target.has_value());
  viewed->build_tmx_records(target.has_value(), true);
  for (;;) {
    InterchangeBatch a = plain->read_units(7);
    InterchangeBatch b = built->read_units(7);
    InterchangeBatch c = viewed->read_units(7);
    learn_tmx_source(learned, plain->header());
    require(a.units.size() == b.units.size() && a.error.has_value() == b.error.has_value());
    require(c.units.size() == b.units.size() && c.error.has_value() == b.error.has_value());
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      require_same_xliff_view(b.units[i], c.units[i], built->header());
    }
    if (a.error) require(std::string(a.error->what()) == b.error->what());
    for (std::size_t i = 0; i < a.units.size(); ++i) {
      const InterchangeUnit& x = a.units[i];
      const InterchangeUnit& y = b.units[i];
      require(x.unit_id == y.unit_id && x.complex == y.complex && !x.tmx_record);
      if (!x.complex) continue;
      std::optional<tesra::UnitRecord> first, later;
      if (x.xml_fragment) {
        first = tmx_unit_record(*x.xml_fragment, opened);
        later = tmx_unit_record(*x.xml_fragment, learned);
      }
      if (y.tmx_record) {
        require(!y.xml_fragment && ((first && *first == *y.tmx_record) || (later && *later == *y.tmx_record)));
      } else {
        require((!first || !later) && x.xml_fragment == y.xml_fragment);
      }
    }
    if (a.error || a.units.empty()) return;
  }
}

// The record of a unit as a conversion takes it: flat, built by the reader,
// or read from its fragment; nullopt when it is left to the host.
std::optional<tesra::UnitRecord> record_of(const InterchangeUnit& unit, const XliffUnitContext& context) {
  if (is_plain_xliff_record(unit)) return plain_xliff_unit(InterchangeUnit(unit), true);
  if (unit.xliff_record) return *unit.xliff_record;
  return xliff_unit_record(unit, context);
}

// An XLIFF reader that builds its units as it reads them (flat with their
// plain notes and PO contexts, or from their events) gives every unit the
// record read from a plain reader's fragment of it, declines the same units
// and stops at the same error.
void check_built_xliff_records(const std::string& bytes, bool strict) {
  std::unique_ptr<InterchangeReader> plain, built;
  try {
    plain = InterchangeReader::open_bytes(bytes, Format::Xliff, std::nullopt, std::nullopt, ReaderMode::Full, strict);
    built = InterchangeReader::open_bytes(bytes, Format::Xliff, std::nullopt, std::nullopt, ReaderMode::Full, strict);
  } catch (const InterchangeError&) {
    return;
  }
  const XliffUnitContext opened = xliff_unit_context(plain->header());
  if (!opened.version.starts_with("1")) return;
  built->build_xliff_records();
  for (;;) {
    InterchangeBatch a = plain->read_units(7);
    InterchangeBatch b = built->read_units(7);
    require(a.units.size() == b.units.size() && a.error.has_value() == b.error.has_value());
    if (a.error) require(std::string(a.error->what()) == b.error->what());
    for (std::size_t i = 0; i < a.units.size(); ++i) {
      const InterchangeUnit& x = a.units[i];
      const InterchangeUnit& y = b.units[i];
      require(x.unit_id == y.unit_id && !x.xliff_record && !(y.xliff_record && y.xml_fragment));
      const std::optional<tesra::UnitRecord> expected = record_of(x, opened);
      const std::optional<tesra::UnitRecord> got = record_of(y, opened);
      // A unit the plain reader keeps flat, the building one may leave to
      // the host (a comment or section only the host's parser judges).
      require(got ? expected && *expected == *got : !expected || (!x.complex && y.complex));
    }
    if (a.error || a.units.empty()) return;
  }
}

bool known_status(const std::string& s) {
  for (const char* name : {"new", "draft", "translated", "reviewed", "approved", "rejected", "unknown"}) {
    if (s == name) return true;
  }
  return false;
}

// A rich XLIFF unit read in the engine holds XML texts, and its part lists
// name codes of its tag maps.
void require_sound_xliff_record(const tesra::UnitRecord& record) {
  require(valid_text(record.source) && (!record.target || valid_text(*record.target)));
  for (const auto& [locale, target] : record.targets) require(!target.text || valid_text(*target.text));
  for (const auto& comment : record.comments) require(valid_text(comment.context));
  if (!record.tags) return;
  const std::pair<const tesra::TagMap*, const std::vector<tesra::PartRecord>*> sides[] = {
      {&record.tags->source_tag_map, &record.tags->source_parts},
      {&record.tags->target_tag_map, &record.tags->target_parts}};
  for (const auto& [map, parts] : sides) {
    for (const auto& part : *parts) {
      if (const auto* code = std::get_if<tesra::CodePartRecord>(&part)) {
        bool found = false;
        for (const auto& [key, tag] : *map) found = found || key == code->ref;
        require(found);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const Format format = (selector & 1) ? Format::Xliff : Format::Tmx;
  const ReaderMode mode = static_cast<ReaderMode>((selector >> 1) % 3);
  std::optional<std::string> target;
  if (selector & 8) target = "de";
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (format == Format::Tmx) check_built_records(bytes, mode, target, (selector & 16) != 0);
  if (format == Format::Xliff && mode == ReaderMode::Full) check_built_xliff_records(bytes, (selector & 16) != 0);
  std::unique_ptr<InterchangeReader> reader, recycling;
  try {
    // A second reader takes every spent batch back: its units, read into
    // the memory of earlier ones, must be the first reader's.
    recycling = InterchangeReader::open_bytes(bytes, format, std::nullopt, target, mode, (selector & 16) != 0, false,
                                              (selector & 32) != 0);
    reader = InterchangeReader::open_bytes(std::move(bytes), format, std::nullopt, target, mode, (selector & 16) != 0,
                                          false, (selector & 32) != 0);
  } catch (const InterchangeError&) {
    return 0;
  }
  std::set<std::string> ids;
  for (;;) {
    InterchangeBatch batch = reader->read_units(1 + (selector >> 5));
    InterchangeBatch again = recycling->read_units(1 + (selector >> 5));
    require(again.units.size() == batch.units.size() && again.error.has_value() == batch.error.has_value());
    for (std::size_t i = 0; i < batch.units.size(); ++i) {
      const InterchangeUnit& x = batch.units[i];
      const InterchangeUnit& y = again.units[i];
      require(x.unit_id == y.unit_id && x.source == y.source && x.target == y.target && x.targets == y.targets &&
              x.status == y.status && x.extensions == y.extensions && x.complex == y.complex &&
              x.xml_fragment == y.xml_fragment);
    }
    recycling->recycle(std::move(again.units));
    for (const InterchangeUnit& u : batch.units) {
      require(!u.unit_id.empty());
      require(ids.insert(u.unit_id).second);
      require(valid_text(u.unit_id) && valid_text(u.source));
      require(!u.target || valid_text(*u.target));
      for (const auto& [locale, text] : u.targets) require(valid_text(locale) && valid_text(text));
      for (const auto& [key, value] : u.extensions) require(valid_text(key) && valid_text(value));
      require(known_status(u.status));
      require(u.complex == u.xml_fragment.has_value());
      if (u.xml_fragment) {
        const std::string& f = *u.xml_fragment;
        require(f.rfind("<tesra-fragment", 0) == 0);
        require(f.size() >= 17 && f.compare(f.size() - 17, 17, "</tesra-fragment>") == 0);
        // Line ends are normalised: a CR can stand in it only as a reference.
        require(f.find('\r') == std::string::npos);
        // The fragment is well-formed XML in UTF-8.
        tesra::xml::MemorySource source(f);
        tesra::xml::PullParser parser(source);
        int depth = 0;
        for (auto e = parser.next(); e != tesra::xml::Event::End; e = parser.next()) {
          if (e == tesra::xml::Event::StartTag) ++depth;
          if (e == tesra::xml::Event::EndTag) --depth;
          if (e == tesra::xml::Event::Text) require(tesra::xml::find_invalid_utf8(parser.content()) == std::string::npos);
        }
        require(depth == 0);
        // A rich TMX unit read in the engine holds XML texts, and its part
        // lists name codes of its tag maps.
        if (format == Format::Xliff) {
          if (const auto record = xliff_unit_record(u, xliff_unit_context(reader->header()))) {
            require_sound_xliff_record(*record);
          }
        }
        if (format == Format::Tmx) {
          const auto record = tmx_unit_record(f, tmx_unit_context(reader->header(), mode, target.has_value(), {}));
          if (record) {
            require(valid_text(record->source) && (!record->target || valid_text(*record->target)));
            if (record->tags) {
              for (const auto* side : {&record->tags->source_parts, &record->tags->target_parts}) {
                const auto& map = side == &record->tags->source_parts ? record->tags->source_tag_map
                                                                     : record->tags->target_tag_map;
                for (const auto& part : *side) {
                  if (const auto* code = std::get_if<tesra::CodePartRecord>(&part)) {
                    bool found = false;
                    for (const auto& [key, tag] : map) found = found || key == code->ref;
                    require(found);
                  }
                }
              }
            }
          }
        }
      }
    }
    if (batch.error || batch.units.empty()) break;
  }
  const InterchangeHeader header = reader->close();
  for (const auto& t : header.target_locales) require(valid_text(t));
  if (header.target_locale) require(header.target_locales.size() == 1);
  return 0;
}
