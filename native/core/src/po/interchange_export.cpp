// A document read from PO written as TMX or XLIFF with all its PO data: the
// units regrouped into entries as the PO writer does, every text checked as
// XML 1.0 text before the file is created, then the PO-aware interchange
// writers.
#include "tesra/interchange_po_entries.hpp"
#include "tesra/po_interchange.hpp"

namespace tesra::po {

std::string interchange_original_name(std::string_view target_path) {
  const std::size_t slash = target_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);
  // A temporary sibling of an atomic output: "." + name + "." + random + ".tmp".
  if (name.size() > 6 && name.front() == '.' && name.substr(name.size() - 4) == ".tmp") {
    const std::string_view inner = name.substr(1, name.size() - 5);
    const std::size_t dot = inner.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = inner.substr(0, dot);
  }
  return std::string(name);
}

namespace {

// The units each entry was built from, by entry (a unit left out joins none).
class EntryUnits {
 public:
  EntryUnits(const UnitBatch& units, const std::vector<std::pair<std::size_t, std::uint32_t>>& places,
             std::size_t entries)
      : units_(units), places_(places), start_(entries + 1, 0) {
    for (const auto& [entry, form] : places) {
      if (entry != kNoPoEntry) ++start_[entry + 1];
    }
    for (std::size_t e = 0; e < entries; ++e) start_[e + 1] += start_[e];
    order_.resize(start_[entries]);
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t u = 0; u < places.size(); ++u) {
      if (places[u].first != kNoPoEntry) order_[next[places[u].first]++] = u;
    }
  }

  // The id of the entry's first unit of `form`, else of its first unit.
  std::string_view id(std::size_t entry, std::uint32_t form) const {
    const std::size_t* found = unit_of(entry, form);
    return units_[found != nullptr ? *found : order_[start_[entry]]].first;
  }

  // The id of the entry's k-th unit (a singular entry naming several); past
  // its units, `first`-k.
  std::string nth_id(std::size_t entry, std::uint32_t k, std::string_view first) const {
    if (start_[entry] + k < start_[entry + 1]) return units_[order_[start_[entry] + k]].first;
    return std::string(first) + "-" + std::to_string(k);
  }

  // The id of form `form`'s unit; a form no unit gave is `group`[form].
  std::string form_id(std::size_t entry, std::uint32_t form, std::string_view group) const {
    const std::size_t* found = unit_of(entry, form);
    if (found != nullptr) return units_[*found].first;
    return std::string(group) + "[" + std::to_string(form) + "]";
  }

 private:
  const std::size_t* unit_of(std::size_t entry, std::uint32_t form) const {
    for (std::size_t i = start_[entry]; i < start_[entry + 1]; ++i) {
      if (places_[order_[i]].second == form) return &order_[i];
    }
    return nullptr;
  }

  const UnitBatch& units_;
  const std::vector<std::pair<std::size_t, std::uint32_t>>& places_;
  std::vector<std::size_t> start_;
  std::vector<std::size_t> order_;
};

}  // namespace

std::uint64_t write_base_po_interchange_file(const std::string& target_path, const UnitBatch& units,
                                             const std::string& source_locale,
                                             const std::optional<std::string>& target_locale,
                                             const ExtensionMap& extensions, bool is_xliff, PoMode mode,
                                             const StopCheck& check, std::string_view shown_catalogue) {
  StopPoints stops(check);
  const PoHeaderBlock header = build_po_export_header(extensions, target_locale);
  // TMX and XLIFF have room for every form of an entry, so none past the
  // header's form count is dropped: they are the translator's work.
  std::vector<std::pair<std::size_t, std::uint32_t>> places;
  const std::vector<PoEntry> entries = build_po_entries(units, target_locale, mode, std::nullopt, nullptr, &places);
  const std::optional<std::string> source =
      source_locale.empty() ? std::nullopt : std::optional<std::string>(source_locale);
  stops.now();

  for (const auto& [key, value] : header.metadata) {
    check_xml_text_chars(key, "PO metadata key");
    check_xml_text_chars(value, "PO metadata value");
  }
  for (const auto* list : {&header.translator_comments, &header.extracted_comments, &header.flags,
                           &header.previous}) {
    for (const auto& text : *list) check_xml_text_chars(text, "PO header comment");
  }
  for (const auto& entry : entries) {
    interchange::check_po_entry_xml_chars(entry);
    if (!is_xliff) interchange::check_po_tmx_target_locale(entry, target_locale, mode, shown_catalogue);
  }

  const interchange::PoHeaderData data{header.metadata, header.translator_comments,
                                       header.extracted_comments, header.flags, header.previous};
  interchange::OutputFile out = interchange::OutputFile::create(target_path);
  interchange::XmlEventWriter xml(out);
  xml.declaration();
  std::uint64_t written = 0;
  // Each form under the id of the unit it was read from: the ids are the
  // document's, so unique; a plural entry's XLIFF group under its first
  // form's, its forms named by the group's id and their index.
  const EntryUnits entry_units(units, places, entries.size());
  if (is_xliff) {
    interchange::write_po_xliff_prologue(xml, interchange_original_name(target_path), data, source,
                                         target_locale);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      stops.step();
      const std::string_view id = entry_units.id(i, 0);
      if (entries[i].msgid_plural.empty()) {
        written += interchange::write_po_entry_xliff_units(
            xml, entries[i], i, mode, id, [&](std::uint32_t k) { return entry_units.nth_id(i, k, id); });
      } else {
        written += interchange::write_po_entry_xliff_unit(
            xml, entries[i], i, mode, id, [&](std::uint32_t form) { return entry_units.form_id(i, form, id); });
      }
    }
    xml.end("body");
    xml.end("file");
    xml.end("xliff");
  } else {
    interchange::write_po_tmx_prologue(xml, data, source);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      stops.step();
      const std::string_view id = entry_units.id(i, 0);
      written += interchange::write_po_entry_tmx_unit(
          xml, entries[i], i, source, target_locale, mode,
          [&](std::uint32_t form) { return entry_units.form_id(i, form, id); });
    }
    xml.end("body");
    xml.end("tmx");
  }
  xml.raw("\n");
  stops.now();
  out.finish();
  return written;
}

}  // namespace tesra::po
