// Conversions between the interchange records and the engine's unit records.
#include <algorithm>
#include <string_view>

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

bool has_property_extension(const TextPairs& extensions) {
  for (const auto& [key, value] : extensions) {
    if (key.size() >= 9 && key.compare(0, 9, "property.") == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<InterchangeUnit> interchange_unit_from_native(const std::string& unit_id, UnitRecord&& r,
                                                            const InterchangeHeader& header, bool is_xliff) {
  // Only tags that are the plain texts are carried, into XLIFF.
  if (r.tags) {
    const TagsRecord& tags = *r.tags;
    if (!is_xliff || !tags.source_tag_map.empty() || !tags.target_tag_map.empty()) return std::nullopt;
    if (!tags.source_parts.empty() && !parts_are_plain_text(tags.source_parts, r.source)) return std::nullopt;
    if (!tags.target_parts.empty() && (!r.target || !parts_are_plain_text(tags.target_parts, *r.target))) {
      return std::nullopt;
    }
  }
  if (r.plural) return std::nullopt;
  // An XLIFF trans-unit shows a unit's comments as notes and nothing of its
  // metadata, properties or neighbours; TMX keeps them all, which this
  // writer does not.
  if (!is_xliff && (!r.meta.empty() || !r.comments.empty() || r.previous_context || r.next_context ||
                    has_property_extension(r.extensions))) {
    return std::nullopt;
  }
  if (is_xliff && !header.target_locale && !r.targets.empty()) return std::nullopt;
  // A note on the translation is written as one, which this writer does not.
  if (std::ranges::any_of(r.comments, is_target_note)) return std::nullopt;
  for (const auto& [locale, t] : r.targets) {
    if (t.tags || t.plural || !t.meta.empty() || !t.comments.empty() || !t.extensions.empty()) return std::nullopt;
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
  if (chosen) {
    u.target = chosen->second.text;
    u.status = name(chosen->second.status == kStatusUnknown ? r.status : chosen->second.status);
  } else {
    u.target = std::move(r.target);
    u.status = name(r.status);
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
