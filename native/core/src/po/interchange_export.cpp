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

std::uint64_t write_base_po_interchange_file(const std::string& target_path, const UnitBatch& units,
                                             const std::string& source_locale,
                                             const std::optional<std::string>& target_locale,
                                             const ExtensionMap& extensions, bool is_xliff, PoMode mode) {
  const PoHeaderBlock header = build_po_export_header(extensions, target_locale);
  // TMX and XLIFF have room for every form of an entry, so none past the
  // header's form count is dropped: they are the translator's work.
  std::vector<std::string> entry_ids;
  const std::vector<PoEntry> entries = build_po_entries(units, target_locale, mode, std::nullopt, &entry_ids);
  const std::optional<std::string> source =
      source_locale.empty() ? std::nullopt : std::optional<std::string>(source_locale);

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
    if (!is_xliff) interchange::check_po_tmx_target_locale(entry, target_locale, mode);
  }

  const interchange::PoHeaderData data{header.metadata, header.translator_comments,
                                       header.extracted_comments, header.flags, header.previous};
  interchange::OutputFile out = interchange::OutputFile::create(target_path);
  interchange::XmlEventWriter xml(out);
  xml.declaration();
  std::uint64_t written = 0;
  if (is_xliff) {
    interchange::write_po_xliff_prologue(xml, interchange_original_name(target_path), data, source,
                                         target_locale);
    // Each entry under the id the document holds for it.
    UnitIdRegistry ids;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string id = assign_unique_unit_id(ids, std::move(entry_ids[i]));
      written += interchange::write_po_entry_xliff_unit(xml, entries[i], i, mode, id, ids);
    }
    xml.end("body");
    xml.end("file");
    xml.end("xliff");
  } else {
    interchange::write_po_tmx_prologue(xml, data, source);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      written += interchange::write_po_entry_tmx_unit(xml, entries[i], i, source, target_locale, mode);
    }
    xml.end("body");
    xml.end("tmx");
  }
  xml.raw("\n");
  out.finish();
  return written;
}

}  // namespace tesra::po
