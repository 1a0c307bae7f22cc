// TMX and XLIFF to PO: the interchange units of a file regrouped into PO
// entries (plural forms gathered, the gettext header folded into the PO
// header) and written as a catalogue, file to file, one entry held at a time.
#include "po_text.hpp"
#include "tesra/codecs.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"

namespace tesra::po {

using detail::message_quote;

using interchange::InterchangeUnit;

std::optional<std::string> select_po_target_text(const InterchangeUnit& unit,
                                                 const std::optional<std::string>& target_language) {
  if (unit.target) return unit.target;
  if (target_language) {
    const auto* entry = find_locale_entry(unit.targets, *target_language);
    if (entry) return entry->second;
    return std::nullopt;
  }
  if (unit.targets.empty()) return std::nullopt;
  if (unit.targets.size() == 1) return unit.targets[0].second;
  throw MessageError("translation unit " + message_quote(unit.unit_id) +
                     " has multiple targets; select a target locale for PO export");
}

TextPairs decode_po_metadata_json(std::string_view text) {
  return decode_po_metadata_object(text, "invalid PO metadata JSON");
}

void merge_po_header_unit(PoHeaderBlock& header, const InterchangeUnit& unit,
                          const InterchangeUnitPoData& data,
                          const std::optional<std::string>& target_language) {
  const std::optional<std::string> text = select_po_target_text(unit, target_language);
  for (const auto& [k, v] : parse_po_metadata_lines(text ? *text : unit.source)) {
    set_po_metadata_value(header.metadata, k, v);
  }
  if (data.metadata_json) {
    for (const auto& [k, v] : decode_po_metadata_json(*data.metadata_json)) {
      set_po_metadata_value(header.metadata, k, v);
    }
  }
  for (const auto& t : data.translator_comments) push_unique_text(header.translator_comments, t);
  for (const auto& t : data.extracted_comments) push_unique_text(header.extracted_comments, t);
  for (const auto& t : data.flags) push_unique_text(header.flags, t);
  for (const auto& t : data.previous) push_unique_text(header.previous, t);
}

void add_standard_po_header_fields(PoHeaderBlock& header,
                                  const std::optional<std::string>& target_language) {
  set_po_metadata_value(header.metadata, "Content-Type", "text/plain; charset=UTF-8");
  set_po_metadata_value(header.metadata, "Content-Transfer-Encoding", "8bit");
  if (target_language) set_po_metadata_value(header.metadata, "Language", *target_language);
}

PoEntryAssembler::PoEntryAssembler() = default;
PoEntryAssembler::~PoEntryAssembler() = default;

std::optional<PoEntry> PoEntryAssembler::assemble(const InterchangeUnit& unit,
                                                  const InterchangeUnitPoData& data,
                                                  const TextPairs& metadata,
                                                  const std::optional<std::string>& target_language) {
  std::string translation = select_po_target_text(unit, target_language).value_or(std::string());

  // Form index and group key: the PO data first, then an "[N]" id suffix.
  bool plural = false;
  std::uint32_t index = 0;
  std::string key;
  if (data.plural_index) {
    plural = true;
    index = *data.plural_index;
    key = data.entry_index ? "po-entry-" + *data.entry_index : unit.unit_id;
  } else {
    const std::string* own = interchange::find_extension(unit.extensions, "unit_id");
    const std::string& id = own && !own->empty() ? *own : unit.unit_id;
    if (const auto n = parse_plural_index_suffix(id)) {
      plural = true;
      index = *n;
      key = id.substr(0, id.rfind('['));
    } else {
      key = unit.unit_id;
      plural = data.msgid_plural.has_value();
    }
  }

  if (plural) {
    const auto nplurals = po_plural_forms_nplurals(metadata);
    if (nplurals && index >= *nplurals) {
      if (pending_ && group_key_ == key && pending_->msgid_plural.empty()) {
        pending_->msgid_plural = data.msgid_plural ? *data.msgid_plural : unit.source;
      }
      return std::nullopt;
    }
  }

  std::optional<PoEntry> finished;
  if (pending_ && group_key_ != key) {
    finished = std::move(pending_);
    pending_.reset();
    settle_singular_forms(*finished);
    finished_id_ = std::move(pending_id_);
  }
  if (!pending_) {
    PoEntry e;
    e.msgid = data.msgid ? *data.msgid : unit.source;
    if (data.msgid_plural) {
      e.msgid_plural = *data.msgid_plural;
    } else if (plural && index != 0) {
      e.msgid_plural = unit.source;
    }
    e.msgctxt = data.msgctxt;
    e.flags = data.flags;
    e.extracted_comments = data.extracted_comments;
    e.translator_comments = data.translator_comments;
    e.references = data.references;
    e.previous = data.previous;
    e.msgid_line = 1;
    if (data.tesra_unit_id) e.extracted_comments.push_back(encode_hex_unit_id(*data.tesra_unit_id));
    seen_.flags.reset(e.flags);
    seen_.translator.reset(e.translator_comments);
    seen_.extracted.reset(e.extracted_comments);
    seen_.previous.reset(e.previous);
    seen_.references.reset({});
    for (const auto& r : e.references) seen_.references.add(r.file + '\0' + r.line);
    pending_ = std::move(e);
    group_key_ = std::move(key);
    if (data.tesra_unit_id) {
      pending_id_ = *data.tesra_unit_id;
    } else {
      const std::string* own = interchange::find_extension(unit.extensions, "unit_id");
      pending_id_ = own && !own->empty() ? *own : unit.unit_id;
      if (plural && parse_plural_index_suffix(pending_id_)) pending_id_.resize(pending_id_.rfind('['));
    }
  }

  PoEntry& e = *pending_;
  if (plural) {
    if (index == 0) {
      e.msgid = data.msgid ? *data.msgid : unit.source;
    } else if (e.msgid_plural.empty()) {
      e.msgid_plural = data.msgid_plural ? *data.msgid_plural : unit.source;
    }
    e.msgstr_plural[index] = std::move(translation);
  } else {
    e.msgstr = std::move(translation);
  }
  Seen& seen = seen_;
  if ((unit.status == "draft" || unit.status == "rejected") && !seen.flags.contains("fuzzy")) {
    seen.flags.push(e.flags, "fuzzy");
  }
  for (const auto& t : data.flags) seen.flags.push(e.flags, t);
  for (const auto& t : data.translator_comments) seen.translator.push(e.translator_comments, t);
  for (const auto& t : data.extracted_comments) seen.extracted.push(e.extracted_comments, t);
  if (data.tesra_unit_id) seen.extracted.push(e.extracted_comments, encode_hex_unit_id(*data.tesra_unit_id));
  for (const auto& t : data.previous) seen.previous.push(e.previous, t);
  for (const auto& r : data.references) {
    if (seen.references.add(r.file + '\0' + r.line)) e.references.push_back(r);
  }
  return finished;
}

std::optional<PoEntry> PoEntryAssembler::finish() {
  std::optional<PoEntry> out = std::move(pending_);
  pending_.reset();
  if (out) settle_singular_forms(*out);
  finished_id_ = std::move(pending_id_);
  return out;
}

namespace {

constexpr const char* kHeaderLists[] = {"po_header_translator_comments", "po_header_extracted_comments",
                                        "po_header_flags", "po_header_previous"};

std::vector<std::string>& header_list(PoHeaderBlock& header, std::size_t i) {
  switch (i) {
    case 0: return header.translator_comments;
    case 1: return header.extracted_comments;
    case 2: return header.flags;
    default: return header.previous;
  }
}

void append_pieces(std::vector<std::string>& list, std::string_view text) {
  detail::split_each(text, '\n', [&](std::string_view piece) { list.emplace_back(piece); });
}

}  // namespace

std::uint64_t convert_interchange_to_po(const std::string& source_path,
                                        const std::string& target_path, bool is_xliff,
                                        const std::optional<std::string>& source_language,
                                        const std::optional<std::string>& target_language,
                                        interchange::ReaderMode mode) {
  auto reader = interchange::InterchangeReader::open(
      source_path, is_xliff ? interchange::Format::Xliff : interchange::Format::Tmx, source_language,
      target_language, mode, /*strict=*/false, /*keep_header=*/true);
  std::unordered_map<std::string, std::string> xliff_properties;
  if (is_xliff) xliff_properties = scan_xliff_header_properties(source_path);

  const interchange::InterchangeHeader& h = reader->header();
  const std::optional<std::string> language = h.target_locale;
  PoHeaderBlock header;
  const std::string* json = interchange::find_extension(h.extensions, "property.x_po_metadata_json");
  if (json == nullptr && is_xliff) {
    for (const char* name : {"po_metadata_json", "x_po_metadata_json"}) {
      const auto it = xliff_properties.find(name);
      if (it != xliff_properties.end()) {
        json = &it->second;
        break;
      }
    }
  }
  if (json != nullptr) header.metadata = decode_po_metadata_json(*json);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string name = kHeaderLists[i];
    const std::string* text = interchange::find_extension(h.extensions, "property." + name);
    if (text == nullptr) text = interchange::find_extension(h.extensions, "property.x_" + name);
    if (text != nullptr) append_pieces(header_list(header, i), *text);
    if (is_xliff) {
      for (const std::string& key : {name, "x_" + name}) {
        const auto it = xliff_properties.find(key);
        if (it != xliff_properties.end()) append_pieces(header_list(header, i), it->second);
      }
    }
  }

  // A file that names no target language in its header may still hold a
  // single one in its units: by the time the header is written the reader
  // has a batch of units behind it, and their one target locale is the
  // catalogue's language, as a whole read of the file would report it.
  const auto header_language = [&]() -> std::optional<std::string> {
    if (language) return language;
    if (h.target_locales.size() == 1) return h.target_locales.front();
    return std::nullopt;
  };

  text::NativeOutput out(open_po_output(target_path));
  bool header_written = false;
  PoEntryAssembler assembler;
  PoMessageKeys keys;
  keys.expect(reader->expected_units());
  std::uint64_t written = 0;
  // A batch's entries are claimed and written together, so that the keys'
  // table loads the places of all of them at once.
  std::vector<PoEntry> entries;
  std::vector<std::string> entry_ids;
  const auto write_entries = [&] {
    keys.prefetch(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      keys.claim(entries[i], entry_ids[i]);
      write_po_entry(out, entries[i], entry_ids[i]);
      ++written;
    }
    entries.clear();
    entry_ids.clear();
  };
  try {
    while (true) {
      interchange::InterchangeBatch batch = reader->read_units(256);
      for (const InterchangeUnit& unit : batch.units) {
        const InterchangeUnitPoData data =
            unit.xml_fragment ? scan_unit_po_data(*unit.xml_fragment) : InterchangeUnitPoData();
        if (data.is_domain_header) {
          merge_po_header_unit(header, unit, data, language);
          continue;
        }
        if (!header_written) {
          add_standard_po_header_fields(header, header_language());
          write_po_header(out, header);
          header_written = true;
        }
        if (auto entry = assembler.assemble(unit, data, header.metadata, language)) {
          entries.push_back(std::move(*entry));
          entry_ids.emplace_back(assembler.entry_id());
        }
      }
      write_entries();
      if (batch.error) throw *batch.error;
      if (batch.units.empty()) break;
    }
    if (!header_written) {
      add_standard_po_header_fields(header, header_language());
      write_po_header(out, header);
    }
    if (auto entry = assembler.finish()) {
      keys.claim(*entry, assembler.entry_id());
      write_po_entry(out, *entry, assembler.entry_id());
      ++written;
    }
    out.close();
  } catch (...) {
    out.close_quietly();
    throw;
  }
  return written;
}

}  // namespace tesra::po
