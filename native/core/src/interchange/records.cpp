// Conversions between the interchange records and the engine's unit records.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"

namespace tesra::interchange {

UnitRecord unit_record_from_interchange(InterchangeUnit&& unit, bool is_xliff,
                                        const std::optional<std::string>& domain) {
  UnitRecord record;
  record.source = std::move(unit.source);
  if (is_xliff) {
    if (!unit.targets.empty()) record.target = std::move(unit.targets.front().second);
    else record.target = std::move(unit.target);
  } else {
    // An empty TMX target segment is no translation, as in the targets below.
    if (unit.target && !unit.target->empty()) record.target = std::move(unit.target);
    record.targets.reserve(unit.targets.size());
    for (auto& [locale, text] : unit.targets) {
      TargetRecord target;
      if (!text.empty()) target.text = std::move(text);
      target.status = kStatusUnknown;
      record.targets.emplace_back(std::move(locale), std::move(target));
    }
  }
  record.status = parse_status_name(unit.status).value_or(kStatusUnknown);
  if (!find_extension(unit.extensions, "unit_id")) set_extension(unit.extensions, "unit_id", unit.unit_id);
  if (domain && !domain->empty()) set_extension(unit.extensions, "domain", *domain);
  record.extensions = std::move(unit.extensions);
  return record;
}

DocumentHeader document_header_from_interchange(const InterchangeHeader& h) {
  DocumentHeader d;
  d.source_locale = h.source_locale.value_or("");
  d.target_locale = h.target_locale;
  d.target_locales = h.target_locales;
  d.format_version = "0.1";
  d.export_origin = h.export_origin;
  d.export_timestamp = h.export_timestamp;
  d.source_language = h.source_language;
  d.target_language = h.target_language;
  d.target_languages = h.target_languages;
  d.extensions = h.extensions;
  return d;
}

namespace {

bool parts_are_plain_text(const std::vector<PartRecord>& parts, const std::string& text) {
  std::string joined;
  for (const PartRecord& part : parts) {
    const auto* t = std::get_if<TextPartRecord>(&part);
    if (!t) return false;
    joined += t->value;
  }
  return joined == text;
}

// A segment's codes by key (the first of a repeated key), so that a segment
// of many codes is rendered in linear time.
using TagIndex = std::unordered_map<std::string_view, const TagRecord*>;

TagIndex index_tags(const TagMap& map) {
  TagIndex index;
  index.reserve(map.size());
  for (const auto& [key, tag] : map) index.try_emplace(key, &tag);
  return index;
}

const TagRecord* find_tag(const TagIndex& index, const std::string& ref) {
  const auto it = index.find(ref);
  return it == index.end() ? nullptr : it->second;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The XLIFF content of a segment whose parts carry codes, as the host's
// writer makes it: text escaped, each code an empty "bx" (it opens a pair),
// "ex" (it closes one) or "x" with its id and pair id. nullopt when the
// parts are plain text (the text is written alone); false in `ok` for what
// the host would report and change (parts that no longer spell the text, a
// code missing from its map, a placeholder token), which declines.
// Whether `parts` hold codes, each in the map and one `accepts` takes, and
// spell `text`; false in `ok` for what declines (see segment_markup).
template <class Accepts>
bool coded_parts(const std::vector<PartRecord>& parts, const TagIndex& map, const std::string& text, bool& ok,
                 Accepts accepts) {
  bool codes = false;
  std::string joined;
  for (const PartRecord& part : parts) {
    if (const auto* t = std::get_if<TextPartRecord>(&part)) {
      joined += t->value;
      continue;
    }
    codes = true;
    const TagRecord* tag = find_tag(map, std::get<CodePartRecord>(part).ref);
    if (!tag || find_extension(tag->attributes, "tesra.placeholder.token") || !accepts(*tag)) ok = false;
  }
  if (!codes || !ok) return false;
  if (joined != text) ok = false;
  return ok;
}

// The parts' text escaped, each code as `code` writes it (given the code and
// the name of its type); the codes are all in the map.
template <class Code>
std::string rendered_parts(const std::vector<PartRecord>& parts, const TagIndex& map, Code code) {
  std::string out;
  for (const PartRecord& part : parts) {
    if (const auto* t = std::get_if<TextPartRecord>(&part)) {
      append_escaped(out, t->value, false);
      continue;
    }
    const TagRecord& tag = *find_tag(map, std::get<CodePartRecord>(part).ref);
    code(out, tag, tag_type_name(tag.type));
  }
  return out;
}

std::optional<std::string> segment_markup(const std::vector<PartRecord>& parts, const TagMap& tags,
                                          const std::string& text, bool& ok) {
  const TagIndex map = index_tags(tags);
  if (!coded_parts(parts, map, text, ok, [](const TagRecord&) { return true; })) return std::nullopt;
  return rendered_parts(parts, map, [](std::string& out, const TagRecord& tag, std::string_view type) {
    out += ends_with(type, ".open") ? "<bx id=\"" : ends_with(type, ".close") ? "<ex id=\"" : "<x id=\"";
    append_escaped(out, tag.id, true);
    out += '"';
    if (tag.pair_id) {
      out += " rid=\"";
      append_escaped(out, *tag.pair_id, true);
      out += '"';
    }
    out += "/>";
  });
}

// The content of a TMX seg whose parts carry XLIFF codes ("g", "x", "bx",
// "ex"), as the host's writer makes it: an opening code a "bpt" and a
// closing one an "ept", their "i" the number of their pair (pairs numbered
// from 0 by the order of their first code), a code alone a "ph" whose "x"
// is its order; each holds a stand-in tag naming its pair or itself.
// TMX's own codes and containers keep attributes and content of their own,
// which this writer leaves to the host (false in `ok`), as it does the rest
// that segment_markup declines.
std::optional<std::string> tmx_segment_markup(const std::vector<PartRecord>& parts, const TagMap& tags,
                                              const std::string& text, bool& ok) {
  const TagIndex map = index_tags(tags);
  const auto accepts = [](const TagRecord& tag) {
    if (!tag.original_name) return false;
    const std::string& name = *tag.original_name;
    if (name != "g" && name != "x" && name != "bx" && name != "ex") return false;
    const std::string_view type = tag_type_name(tag.type);
    return tag.pair_id || !(ends_with(type, ".open") || ends_with(type, ".close"));
  };
  if (!coded_parts(parts, map, text, ok, accepts)) return std::nullopt;
  std::vector<std::pair<std::int64_t, const std::string*>> paired;
  for (const auto& [key, tag] : tags) {
    if (tag.pair_id) paired.emplace_back(tag.order, &*tag.pair_id);
  }
  std::stable_sort(paired.begin(), paired.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<std::string_view, std::size_t> numbers;  // pair id to its number
  numbers.reserve(paired.size());
  for (const auto& [order, pair_id] : paired) numbers.try_emplace(*pair_id, numbers.size());
  const auto number_of = [&](const std::string& pair_id) { return std::to_string(numbers.at(pair_id)); };
  std::string stand_in;
  return rendered_parts(parts, map, [&](std::string& out, const TagRecord& tag, std::string_view type) {
    if (ends_with(type, ".open") || ends_with(type, ".close")) {
      const bool open = ends_with(type, ".open");
      out += open ? "<bpt i=\"" : "<ept i=\"";
      out += number_of(*tag.pair_id);
      out += '"';
      if (open) {
        out += " type=\"";
        append_escaped(out, type, true);
        out += '"';
        stand_in = "<tesra id=\"" + (tag.pair_id->empty() ? tag.id : *tag.pair_id) + "\">";
      } else {
        stand_in = "</tesra>";
      }
      out += '>';
      append_escaped(out, stand_in, false);
      out += open ? "</bpt>" : "</ept>";
      return;
    }
    out += "<ph x=\"" + std::to_string(tag.order) + "\" type=\"";
    append_escaped(out, type, true);
    out += "\">";
    append_escaped(out, "<tesra id=\"" + tag.id + "\"/>", false);
    out += "</ph>";
  });
}

bool has_property_extension(const TextPairs& extensions) {
  for (const auto& [key, value] : extensions) {
    if (key.size() >= 9 && key.compare(0, 9, "property.") == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<InterchangeUnit> interchange_unit_from_native(const std::string& unit_id, UnitRecord&& r,
                                                            const InterchangeHeader& header, bool is_xliff,
                                                            bool codes_and_notes) {
  // Inline codes are written into XLIFF when asked; TMX keeps the codes'
  // own content, which this writer does not.
  std::optional<std::string> source_markup, unit_target_markup;
  if (r.tags) {
    const TagsRecord& tags = *r.tags;
    if (!codes_and_notes) {
      if (!is_xliff || !tags.source_tag_map.empty() || !tags.target_tag_map.empty()) return std::nullopt;
      if (!tags.source_parts.empty() && !parts_are_plain_text(tags.source_parts, r.source)) return std::nullopt;
      if (!tags.target_parts.empty() && (!r.target || !parts_are_plain_text(tags.target_parts, *r.target))) {
        return std::nullopt;
      }
    } else {
      bool ok = true;
      const auto markup = is_xliff ? segment_markup : tmx_segment_markup;
      source_markup = markup(tags.source_parts, tags.source_tag_map, r.source, ok);
      if (r.target) unit_target_markup = markup(tags.target_parts, tags.target_tag_map, *r.target, ok);
      if (!ok) return std::nullopt;
    }
  }
  if (r.plural) return std::nullopt;
  // An XLIFF trans-unit shows a unit's comments as notes and nothing of its
  // metadata, properties or neighbours; TMX keeps them all, which this
  // writer does not.
  // TMX shows a comment's origin as unit attributes and properties, which
  // this writer does not; comments without one are its notes.
  if (!is_xliff && !r.meta.empty()) return std::nullopt;
  if (!is_xliff) {
    for (const CommentRecord& comment : r.comments) {
      if (comment.origin || !codes_and_notes) return std::nullopt;
    }
  }
  if (!is_xliff && (r.previous_context || r.next_context)) return std::nullopt;
  if (!is_xliff && has_property_extension(r.extensions)) return std::nullopt;
  if (is_xliff && !header.target_locale && !r.targets.empty()) return std::nullopt;
  for (const auto& [locale, t] : r.targets) {
    if ((t.tags && (!is_xliff || !codes_and_notes)) || t.plural || !t.meta.empty() || !t.comments.empty() || !t.extensions.empty()) {
      return std::nullopt;
    }
  }
  InterchangeUnit u;
  u.unit_id = unit_id;
  u.source = std::move(r.source);
  const auto name = [](StatusCode code) { return std::string(status_name(code).value_or("unknown")); };
  const std::pair<std::string, TargetRecord>* chosen = nullptr;
  if (is_xliff) {
    for (const auto& entry : r.targets) {
      if (header.target_locale && entry.first == *header.target_locale) {
        chosen = &entry;
        break;
      }
    }
    if (!chosen && r.targets.size() == 1 && !r.target) chosen = &r.targets.front();
  }
  u.source_markup = std::move(source_markup);
  if (chosen) {
    u.target = chosen->second.text;
    u.status = name(chosen->second.status == kStatusUnknown ? r.status : chosen->second.status);
    if (chosen->second.tags && chosen->second.text) {
      bool ok = true;
      const TargetTagsRecord& tags = *chosen->second.tags;
      u.target_markup = segment_markup(tags.parts, tags.tag_map, *chosen->second.text, ok);
      if (!ok) return std::nullopt;
    }
  } else {
    u.target = std::move(r.target);
    u.status = name(r.status);
    u.target_markup = std::move(unit_target_markup);
  }
  // Targets other than the written one are dropped by the XLIFF writer;
  // one with codes that it would pick by its locale is not expected here.
  if (is_xliff && !chosen && !u.target) {
    for (const auto& [locale, t] : r.targets) {
      if (t.tags) return std::nullopt;
    }
  }
  u.targets.reserve(r.targets.size());
  for (auto& [locale, t] : r.targets) {
    if (t.text) u.targets.emplace_back(std::move(locale), std::move(*t.text));
  }
  for (CommentRecord& comment : r.comments) {
    if (!comment.context.empty()) u.notes.push_back(std::move(comment.context));
  }
  ExtensionWriter extensions(u.extensions);
  for (auto& [key, value] : r.extensions) extensions.set(key, value);
  if (!find_extension(u.extensions, "unit_id")) extensions.set("unit_id", unit_id);
  return u;
}

bool is_xml_safe_header(const InterchangeHeader& h) {
  if (!is_xml_text(h.version) || !is_xml_text(h.export_origin) || !is_xml_text(h.export_timestamp)) return false;
  if (h.source_locale && !is_xml_text(*h.source_locale)) return false;
  if (h.target_locale && !is_xml_text(*h.target_locale)) return false;
  for (const auto& t : h.target_locales) {
    if (!is_xml_text(t)) return false;
  }
  for (const auto& [k, v] : h.extensions) {
    if (!is_xml_text(k) || !is_xml_text(v)) return false;
  }
  return true;
}

bool is_xml_safe_unit(const InterchangeUnit& u) {
  if (!is_xml_text(u.unit_id) || !is_xml_text(u.source) || !is_xml_text(u.status)) return false;
  if (u.target && !is_xml_text(*u.target)) return false;
  for (const auto& [l, t] : u.targets) {
    if (!is_xml_text(l) || !is_xml_text(t)) return false;
  }
  for (const auto& [k, v] : u.extensions) {
    if (!is_xml_text(k) || !is_xml_text(v)) return false;
  }
  for (const auto& note : u.notes) {
    if (!is_xml_text(note)) return false;
  }
  return true;
}

bool is_office_document(const InterchangeHeader& header) {
  const std::string* format = find_extension(header.extensions, "input_format");
  return format && (*format == "docx" || *format == "pptx");
}

}  // namespace tesra::interchange
