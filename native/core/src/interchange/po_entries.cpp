// PO entries as TMX and XLIFF, and the PO-to-interchange file conversion.
#include "tesra/interchange_po_entries.hpp"

#include "tesra/version.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::interchange {

namespace {

std::string join(const std::vector<std::string>& list, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.append(separator);
    out.append(list[i]);
  }
  return out;
}

bool is_fuzzy(const po::PoEntry& entry) {
  for (const auto& flag : entry.flags) {
    if (flag == "fuzzy") return true;
  }
  return false;
}

// The decoded id of the first marker line, and the other extracted comments.
std::pair<std::optional<std::string>, std::vector<const std::string*>> split_markers(const po::PoEntry& entry) {
  std::optional<std::string> marker;
  std::vector<const std::string*> rest;
  for (const auto& line : entry.extracted_comments) {
    if (auto id = po::decode_hex_unit_id(line)) {
      if (!marker) marker = std::move(id);
      continue;
    }
    rest.push_back(&line);
  }
  return {std::move(marker), std::move(rest)};
}

std::string unit_id_for(std::uint64_t index, bool plural, std::uint32_t form) {
  std::string id = "po-" + std::to_string(index);
  if (plural) id += "[" + std::to_string(form) + "]";
  return id;
}

// The four header comment lists, each only when not empty.
template <class Write>
void header_comment_props(const PoHeaderData& h, Write write) {
  if (!h.translator_comments.empty()) write("x-po-header-translator-comments", join(h.translator_comments, "\n"));
  if (!h.extracted_comments.empty()) write("x-po-header-extracted-comments", join(h.extracted_comments, "\n"));
  if (!h.flags.empty()) write("x-po-header-flags", join(h.flags, "\n"));
  if (!h.previous.empty()) write("x-po-header-previous", join(h.previous, "\n"));
}

}  // namespace

PoHeaderData po_header_data_of(const po::PoReaderState& state) {
  return {state.metadata, state.header_translator_comments, state.header_extracted_comments, state.header_flags,
          state.header_previous};
}

void write_po_tmx_prologue(XmlEventWriter& xml, const PoHeaderData& header,
                           const std::optional<std::string>& source_locale) {
  const std::string lang = bcp47_locale_tag(locale_or_undetermined(source_locale));
  xml.start("tmx", {{"version", "1.4"}});
  xml.start("header", {{"creationtool", "tesra"},
                       {"creationtoolversion", kBackendVersion},
                       {"segtype", "sentence"},
                       {"o-tmf", "tesra-gettext"},
                       {"adminlang", lang},
                       {"srclang", lang},
                       {"datatype", "text"}});
  if (!header.metadata.empty()) {
    xml.element("prop", {{"type", "x-po-metadata-json"}}, po::encode_po_metadata_json(header.metadata));
  }
  header_comment_props(header, [&](std::string_view type, const std::string& text) {
    xml.element("prop", {{"type", type}}, text);
  });
  xml.end("header");
  xml.start("body");
}

void write_po_xliff_prologue(XmlEventWriter& xml, std::string_view original, const PoHeaderData& header,
                             const std::optional<std::string>& source_locale,
                             const std::optional<std::string>& target_locale) {
  xml.start("xliff", {{"xmlns", "urn:oasis:names:tc:xliff:document:1.2"}, {"version", "1.2"}});
  std::string lossy_original;
  for (std::string_view rest = original; !rest.empty();) {
    const std::size_t bad = xml::find_invalid_utf8(rest);
    if (bad == std::string_view::npos) {
      lossy_original.append(rest);
      break;
    }
    lossy_original.append(rest.substr(0, bad));
    lossy_original.append("\xEF\xBF\xBD");
    rest.remove_prefix(bad + 1);
  }
  const std::string source_tag = bcp47_locale_tag(locale_or_undetermined(source_locale));
  const std::string target_tag = target_locale ? bcp47_locale_tag(*target_locale) : std::string();
  std::vector<XmlEventWriter::Attr> attributes = {
      {"original", lossy_original}, {"datatype", "po"}, {"source-language", source_tag}};
  if (!target_tag.empty()) attributes.emplace_back("target-language", target_tag);
  xml.start("file", attributes);
  xml.start("header");
  const bool comments = !header.translator_comments.empty() || !header.extracted_comments.empty() ||
                        !header.flags.empty() || !header.previous.empty();
  if (!header.metadata.empty() || comments) {
    xml.start("prop-group", {{"name", "tesra-gettext-header"}});
    if (!header.metadata.empty()) {
      xml.element("prop", {{"prop-type", "x-po-metadata-json"}}, po::encode_po_metadata_json(header.metadata));
    }
    header_comment_props(header, [&](std::string_view type, const std::string& text) {
      xml.element("prop", {{"prop-type", type}}, text);
    });
    xml.end("prop-group");
  }
  xml.end("header");
  xml.start("body");
}

std::vector<std::uint32_t> po_entry_plural_indices(const po::PoEntry& entry) {
  std::vector<std::uint32_t> out{0};
  if (entry.msgid_plural.empty()) return out;
  for (const auto& [index, text] : entry.msgstr_plural) {
    if (index != 0) out.push_back(index);  // the map is ordered
  }
  return out;
}

std::pair<std::string_view, std::optional<std::string_view>> select_po_entry_texts(const po::PoEntry& entry,
                                                                                    std::uint32_t index,
                                                                                    po::PoMode mode) {
  const bool plural = !entry.msgid_plural.empty();
  const std::string_view base = index == 0 ? entry.msgid : entry.msgid_plural;
  std::string_view candidate;
  if (plural) {
    const auto it = entry.msgstr_plural.find(index);
    if (it != entry.msgstr_plural.end()) candidate = it->second;
  } else {
    candidate = entry.msgstr;
  }
  switch (mode) {
    case po::PoMode::Gettext:
      return {base, candidate.empty() ? std::nullopt : std::optional<std::string_view>(candidate)};
    case po::PoMode::TargetAsSource:
      return {candidate.empty() ? base : candidate, std::nullopt};
    case po::PoMode::Source:
    case po::PoMode::Auto:
      break;
  }
  return {base, std::nullopt};
}

std::uint64_t write_po_entry_tmx_unit(XmlEventWriter& xml, const po::PoEntry& entry, std::uint64_t index,
                                      const std::optional<std::string>& source_locale,
                                      const std::optional<std::string>& target_locale, po::PoMode mode,
                                      const std::function<std::string(std::uint32_t)>& form_id) {
  const bool plural = !entry.msgid_plural.empty();
  const auto [marker, extracted] = split_markers(entry);
  const std::vector<std::uint32_t> forms = po_entry_plural_indices(entry);
  const std::string flags = join(entry.flags, ", ");
  const std::string references = po::join_po_references(entry.references);
  auto prop = [&](std::string_view type, std::string_view text) { xml.element("prop", {{"type", type}}, text); };
  for (const std::uint32_t form : forms) {
    xml.start("tu", {{"tuid", form_id ? form_id(form) : unit_id_for(index, plural, form)}});
    if (marker) prop("x-tesra-unit-id", *marker);
    prop("x-po-msgid", entry.msgid);
    if (entry.msgctxt) prop("x-po-msgctxt", *entry.msgctxt);
    if (plural) {
      prop("x-po-msgid-plural", entry.msgid_plural);
      prop("x-po-plural-index", std::to_string(form));
      prop("x-po-entry-index", std::to_string(index));
    }
    if (!entry.flags.empty()) prop("x-po-flags", flags);
    if (!entry.references.empty()) prop("x-po-references", references);
    for (const auto& line : entry.translator_comments) prop("x-po-translator-comment", line);
    for (const std::string* line : extracted) prop("x-po-extracted-comment", *line);
    for (const auto& line : entry.previous) prop("x-po-previous", line);
    const auto [source, target] = select_po_entry_texts(entry, form, mode);
    write_tmx_variant(xml, locale_or_undetermined(source_locale), source);
    if (target_locale && !target_locale->empty() && target) write_tmx_variant(xml, *target_locale, *target);
    if (form == 0) {
      for (const auto& line : entry.translator_comments) xml.element("note", {}, line);
      for (const std::string* line : extracted) xml.element("note", {}, *line);
    }
    xml.end("tu");
  }
  return forms.size();
}

std::uint64_t write_po_entry_xliff_unit(XmlEventWriter& xml, const po::PoEntry& entry, std::uint64_t index,
                                        po::PoMode mode, std::string_view id) {
  const bool plural = !entry.msgid_plural.empty();
  // A first form named with its index (as XLIFF names it) names the group
  // by its root.
  if (plural && id.ends_with("[0]")) id.remove_suffix(3);
  const auto [marker, extracted] = split_markers(entry);
  const std::vector<std::uint32_t> forms = po_entry_plural_indices(entry);
  const std::string flags = join(entry.flags, ", ");
  const std::string references = po::join_po_references(entry.references);
  const bool fuzzy = is_fuzzy(entry);
  auto context = [&](std::string_view type, std::string_view text) {
    xml.element("context", {{"context-type", type}}, text);
  };
  // Other tools read a translation without approved="yes" as not approved,
  // and a plural's approval from its group.
  const std::string_view approval = fuzzy ? "no" : "yes";
  bool translated = false;
  for (const std::uint32_t form : forms) {
    const auto texts = select_po_entry_texts(entry, form, mode);
    translated = translated || (texts.second && !texts.second->empty());
  }
  if (plural && translated) {
    xml.start("group", {{"id", id}, {"restype", "x-gettext-plurals"}, {"approved", approval}});
  } else if (plural) {
    xml.start("group", {{"id", id}, {"restype", "x-gettext-plurals"}});
  }
  for (const std::uint32_t form : forms) {
    std::string unit_id(id);
    // Each form as other tools name it: the group's id and its index, the
    // first's too.
    if (plural) unit_id += "[" + std::to_string(form) + "]";
    const auto [source, target] = select_po_entry_texts(entry, form, mode);
    if (target && !target->empty()) {
      xml.start("trans-unit", {{"id", unit_id}, {"xml:space", "preserve"}, {"approved", approval}});
    } else {
      xml.start("trans-unit", {{"id", unit_id}, {"xml:space", "preserve"}});
    }
    xml.element("source", {}, source);
    if (target) xml.element("target", {{"state", fuzzy ? "needs-review-translation" : "translated"}}, *target);
    xml.start("context-group", {{"name", "tesra-gettext"}, {"purpose", "information"}});
    context("x-po-msgid", entry.msgid);
    if (marker) context("x-tesra-unit-id", *marker);
    if (entry.msgctxt) context("x-po-msgctxt", *entry.msgctxt);
    if (plural) {
      context("x-po-msgid-plural", entry.msgid_plural);
      context("x-po-plural-index", std::to_string(form));
      context("x-po-entry-index", std::to_string(index));
    }
    if (!entry.flags.empty()) context("x-po-flags", flags);
    if (!entry.references.empty()) context("x-po-references", references);
    for (const auto& line : entry.previous) context("x-po-previous", line);
    xml.end("context-group");
    if (form == 0) {
      for (const auto& line : entry.translator_comments) xml.element("note", {{"from", "po-translator"}}, line);
      for (const std::string* line : extracted) xml.element("note", {{"from", "developer"}}, *line);
    }
    xml.end("trans-unit");
  }
  if (plural) xml.end("group");
  return forms.size();
}

void check_po_tmx_target_locale(const po::PoEntry& entry, const std::optional<std::string>& target_locale,
                                po::PoMode mode, std::string_view catalogue) {
  if ((target_locale && !target_locale->empty()) || mode != po::PoMode::Gettext) return;
  bool translated = !entry.msgstr.empty();
  for (const auto& [index, text] : entry.msgstr_plural) translated = translated || !text.empty();
  if (!translated) return;
  std::string message = "the catalogue ";
  if (!catalogue.empty()) message.append(catalogue).push_back(' ');
  throw MessageError(
      message +
      "names no target language (it has no Language header), and a TMX translation is "
      "written only under its language: read the catalogue with target_locale (for example "
      "parse.po(path, target_locale=\"de\")) to keep its translations");
}

void check_po_entry_xml_chars(const po::PoEntry& e) {
  po::check_xml_text_chars(e.msgid, "PO msgid");
  po::check_xml_text_chars(e.msgid_plural, "PO msgid_plural");
  po::check_xml_text_chars(e.msgstr, "PO msgstr");
  if (e.msgctxt) po::check_xml_text_chars(*e.msgctxt, "PO msgctxt");
  for (const auto* list : {&e.flags, &e.extracted_comments, &e.translator_comments, &e.previous}) {
    for (const auto& line : *list) po::check_xml_text_chars(line, "PO entry field");
  }
  for (const auto& [index, text] : e.msgstr_plural) po::check_xml_text_chars(text, "PO entry field");
  for (const auto& reference : e.references) {
    po::check_xml_text_chars(reference.file, "PO reference path");
    po::check_xml_text_chars(reference.line, "PO reference line");
  }
}

std::uint64_t convert_po_to_interchange(const std::string& source_path, const std::string& target_path,
                                        bool is_xliff, const std::optional<std::string>& source_language,
                                        const std::optional<std::string>& target_language, po::PoMode mode,
                                        const StopCheck& check, std::string_view shown_source) {
  StopPoints stops(check);
  std::unique_ptr<po::PoReaderState> state = po::read_po_header(source_path, source_language, target_language, mode);
  const PoHeaderData header = po_header_data_of(*state);
  for (const auto& [key, value] : header.metadata) {
    po::check_xml_text_chars(key, "PO metadata key");
    po::check_xml_text_chars(value, "PO metadata value");
  }
  for (const auto* list : {&header.translator_comments, &header.extracted_comments, &header.flags, &header.previous}) {
    for (const auto& line : *list) po::check_xml_text_chars(line, "PO header comment");
  }
  std::optional<std::string> source_locale;
  if (!state->header.source_locale.empty()) source_locale = state->header.source_locale;
  const std::optional<std::string> target_locale = state->header.target_locale;
  if (source_locale) po::check_xml_text_chars(*source_locale, "PO source locale");
  if (target_locale) po::check_xml_text_chars(*target_locale, "PO target locale");

  OutputFile out = OutputFile::create(target_path);
  XmlEventWriter xml(out);
  xml.declaration();
  // The source file's name, never its full path: a path would tell the
  // reader of the file where it was made.
  if (is_xliff) {
    const std::size_t slash = source_path.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(source_path) : std::string_view(source_path).substr(slash + 1);
    write_po_xliff_prologue(xml, name, header, source_locale, target_locale);
  } else {
    write_po_tmx_prologue(xml, header, source_locale);
  }
  std::uint64_t index = 0, total = 0;
  for (;;) {
    stops.step();
    std::optional<po::PoEntry> entry;
    if (state->pending_entry) {
      entry = std::move(state->pending_entry);
      state->pending_entry.reset();
    } else {
      entry = po::read_next_po_entry(state->lexer);
    }
    if (!entry) break;
    if (entry->obsolete || (entry->msgid.empty() && !entry->msgctxt)) continue;
    check_po_entry_xml_chars(*entry);
    if (is_xliff) {
      total += write_po_entry_xliff_unit(xml, *entry, index, state->mode, unit_id_for(index, false, 0));
    } else {
      check_po_tmx_target_locale(*entry, target_locale, state->mode, shown_source);
      total += write_po_entry_tmx_unit(xml, *entry, index, source_locale, target_locale, state->mode);
    }
    ++index;
  }
  end_interchange_document(xml, is_xliff);
  stops.now();
  out.finish();
  return total;
}

}  // namespace tesra::interchange
