// TMX and XLIFF to PO: the interchange units of a file regrouped into PO
// entries (plural forms gathered, the gettext header folded into the PO
// header) and written as a catalogue, file to file, one entry held at a time.
#include <algorithm>
#include <memory>

#include "po_text.hpp"
#include "unit_pipeline.hpp"
#include "tesra/codecs.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/po_interchange.hpp"
#include "tesra/text_format.hpp"

namespace tesra::po {

using detail::message_quote;

using interchange::InterchangeUnit;

namespace {

// The unit's translation without copying it: its settled target, else the
// target in the given language, else its only target; null when it has
// none. MessageError when several targets leave the choice open.
const std::string* po_target_text(const InterchangeUnit& unit, const std::optional<std::string>& target_language) {
  if (unit.target) return &*unit.target;
  if (target_language) {
    const auto* entry = find_locale_entry(unit.targets, *target_language);
    return entry ? &entry->second : nullptr;
  }
  if (unit.targets.empty()) return nullptr;
  if (unit.targets.size() == 1) return &unit.targets[0].second;
  throw MessageError("translation unit " + message_quote(unit.unit_id) +
                     " has multiple targets; select a target locale for PO export");
}

// The id of a form that keeps one of its own, as the file names it.
const std::string& own_form_id(const InterchangeUnit& unit) {
  const std::string* own = interchange::find_extension(unit.extensions, "unit_id");
  return own && !own->empty() ? *own : unit.unit_id;
}

}  // namespace

std::optional<std::string> select_po_target_text(const InterchangeUnit& unit,
                                                 const std::optional<std::string>& target_language) {
  if (const std::string* text = po_target_text(unit, target_language)) return *text;
  return std::nullopt;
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

bool PoEntryAssembler::assemble(const InterchangeUnit& unit, const InterchangeUnitPoData& data,
                                const TextPairs& metadata, const std::optional<std::string>& target_language,
                                PoEntry& out) {
  const std::string* found = po_target_text(unit, target_language);
  const std::string_view translation = found ? std::string_view(*found) : std::string_view();

  // Form index and group key: the PO data first, then an "[N]" id suffix.
  bool plural = false;
  std::uint32_t index = 0;
  bool own_ids = false;  // a form that keeps an id of its own, in its group
  std::string& key = key_;
  if (data.plural_index) {
    plural = true;
    index = *data.plural_index;
    if (data.entry_index) {
      key.assign("po-entry-");
      key += *data.entry_index;
    } else {
      key.assign(unit.unit_id);
    }
  } else {
    const std::string& id = own_form_id(unit);
    if (const auto n = parse_plural_index_suffix(id)) {
      plural = true;
      index = *n;
      key.assign(id, 0, id.rfind('['));
    } else if (data.plural_group) {
      // A form that keeps an id of its own: its place in its group is its
      // index.
      plural = own_ids = true;
      key.assign("po-group-");
      key += *data.plural_group;
      index = has_pending_ && group_key_ == key ? group_forms_ : 0;
      group_forms_ = index + 1;
    } else {
      key.assign(unit.unit_id);
      plural = data.msgid_plural.has_value();
    }
  }

  if (plural) {
    const auto nplurals = po_plural_forms_nplurals(metadata);
    if (nplurals && index >= *nplurals) {
      if (has_pending_ && group_key_ == key && pending_.msgid_plural.empty()) {
        pending_.msgid_plural = data.msgid_plural ? *data.msgid_plural : unit.source;
      }
      return false;
    }
  }

  bool finished = false;
  if (has_pending_ && group_key_ != key) {
    settle_singular_forms(pending_);
    // The entry goes out; the slot's memory stays for the next one.
    std::swap(out, pending_);
    has_pending_ = false;
    finished_id_.swap(pending_id_);
    finished_opener_.swap(pending_opener_);
    finished = true;
  }
  if (!has_pending_) {
    PoEntry& e = pending_;
    e.clear();
    e.msgid.assign(data.msgid ? *data.msgid : unit.source);
    if (data.msgid_plural) {
      e.msgid_plural.assign(*data.msgid_plural);
    } else if (plural && index != 0) {
      e.msgid_plural.assign(unit.source);
    }
    e.msgctxt = data.msgctxt;
    e.flags = data.flags;
    e.extracted_comments = data.extracted_comments;
    e.translator_comments = data.translator_comments;
    e.references = data.references;
    e.previous = data.previous;
    e.msgid_line = 1;
    if (data.tesra_unit_id) {
      e.extracted_comments.push_back(encode_hex_unit_id(*data.tesra_unit_id));
    } else if (own_ids) {
      e.extracted_comments.push_back(encode_hex_unit_id(own_form_id(unit)));
    }
    if (own_ids) e.extracted_comments.push_back(encode_hex_plural_group(*data.plural_group));
    seen_.flags.reset(e.flags);
    seen_.translator.reset(e.translator_comments);
    seen_.extracted.reset(e.extracted_comments);
    seen_.previous.reset(e.previous);
    seen_.references.reset({});
    for (const auto& r : e.references) seen_.references.add(r.file + '\0' + r.line);
    has_pending_ = true;
    group_key_.swap(key);
    pending_opener_.assign(own_form_id(unit));
    if (data.tesra_unit_id) {
      pending_id_.assign(*data.tesra_unit_id);
    } else {
      const std::string* own = interchange::find_extension(unit.extensions, "unit_id");
      pending_id_.assign(own && !own->empty() ? *own : unit.unit_id);
      if (plural && parse_plural_index_suffix(pending_id_)) pending_id_.resize(pending_id_.rfind('['));
    }
  }

  PoEntry& e = pending_;
  if (plural) {
    if (index == 0) {
      e.msgid.assign(data.msgid ? *data.msgid : unit.source);
    } else if (e.msgid_plural.empty()) {
      e.msgid_plural.assign(data.msgid_plural ? *data.msgid_plural : unit.source);
    }
    e.msgstr_plural[index].assign(translation);
  } else {
    e.msgstr.assign(translation);
  }
  Seen& seen = seen_;
  if (po_written_fuzzy(parse_status_name(unit.status).value_or(kStatusUnknown), !translation.empty()) &&
      !seen.flags.contains("fuzzy")) {
    seen.flags.push(e.flags, "fuzzy");
  }
  for (const auto& t : data.flags) seen.flags.push(e.flags, t);
  for (const auto& t : data.translator_comments) seen.translator.push(e.translator_comments, t);
  for (const auto& t : data.extracted_comments) seen.extracted.push(e.extracted_comments, t);
  if (data.tesra_unit_id) {
    seen.extracted.push(e.extracted_comments, encode_hex_unit_id(*data.tesra_unit_id));
  } else if (own_ids) {  // each form of such a group records its id, in order
    seen.extracted.push(e.extracted_comments, encode_hex_unit_id(own_form_id(unit)));
  }
  for (const auto& t : data.previous) seen.previous.push(e.previous, t);
  for (const auto& r : data.references) {
    if (seen.references.add(r.file + '\0' + r.line)) e.references.push_back(r);
  }
  return finished;
}

bool PoEntryAssembler::finish(PoEntry& out) {
  if (!has_pending_) return false;
  finished_id_.swap(pending_id_);
  finished_opener_.swap(pending_opener_);
  settle_singular_forms(pending_);
  std::swap(out, pending_);
  has_pending_ = false;
  return true;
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

// An entry kept as a slot for the next ones holds at most this much text.
constexpr std::size_t kKeptEntryBytes = 65536;

void append_pieces(std::vector<std::string>& list, std::string_view text) {
  detail::split_each(text, '\n', [&](std::string_view piece) { list.emplace_back(piece); });
}

}  // namespace

std::uint64_t convert_interchange_to_po(const std::string& source_path,
                                        const std::string& target_path, bool is_xliff,
                                        const std::optional<std::string>& source_language,
                                        const std::optional<std::string>& target_language,
                                        interchange::ReaderMode mode, const PluralFormsOf& plural_forms_of,
                                        PoFormsLeftOut* left_out) {
  const interchange::Format format = is_xliff ? interchange::Format::Xliff : interchange::Format::Tmx;
  // A plural group's comments and source locations describe its entry: its
  // first form is read with them.
  auto reader = interchange::InterchangeReader::open(source_path, format, source_language, target_language, mode,
                                                     /*strict=*/false, /*keep_header=*/true,
                                                     /*group_context=*/is_xliff);
  // The ids are made unique batch by batch in the order of the file, on the
  // builder threads (the pipeline's ordered step): neither the reader nor
  // this thread waits for them.
  reader->ids_as_written();
  interchange::UniqueUnitIds ids;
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
  const std::vector<std::string>* target_locales = &h.target_locales;
  const auto header_language = [&]() -> std::optional<std::string> {
    if (language) return language;
    if (target_locales->size() == 1) return target_locales->front();
    return std::nullopt;
  };

  text::NativeOutput out(open_po_output(target_path));
  bool header_written = false;
  // The header is written before the entries are known. Without a plural
  // rule of its own it takes its language's; with neither, and plural
  // entries following, the catalogue is copied once more at the end with
  // the default rule added (add_default_plural_forms).
  bool header_declares_plurals = false;
  std::optional<std::uint32_t> written_nplurals;
  std::uint32_t plural_forms = 0;
  // Where the rule written is the language's (the file carries none), the
  // index of its "one" form: an entry of fewer forms was numbered for
  // another rule, and fills the language's forms by their categories.
  bool language_rule = false;
  std::optional<std::uint32_t> language_one;
  std::optional<std::uint32_t> language_other;
  // The category of each form of the language's rule, where it is written.
  std::vector<std::optional<PluralCategoryCode>> language_categories;
  const auto write_header = [&] {
    const std::optional<std::string> language = header_language();
    add_standard_po_header_fields(header, language);
    const auto declares = [&] {
      return std::ranges::any_of(header.metadata, [](const auto& field) { return field.first == "Plural-Forms"; });
    };
    if (!declares() && language && plural_forms_of) {
      if (std::optional<std::string> rule = plural_forms_of(*language)) {
        set_po_metadata_value(header.metadata, "Plural-Forms", std::move(*rule));
        language_rule = true;
      }
    }
    write_po_header(out, header);
    header_written = true;
    header_declares_plurals = declares();
    written_nplurals = po_plural_forms_nplurals(header.metadata);
    static const std::optional<PluralCategoryCode> kOne = parse_plural_category_name("one");
    static const std::optional<PluralCategoryCode> kOther = parse_plural_category_name("other");
    if (language_rule && written_nplurals) {
      language_categories = po_catalogue_form_categories(*language, nullptr,
                                                         written_nplurals);
      language_categories.resize(*written_nplurals);
    }
    for (std::uint32_t i = 0; i < language_categories.size(); ++i) {
      if (language_categories[i] == kOne) language_one = i;
      if (language_categories[i] == kOther) language_other = i;
    }
  };
  // A compiler wants every plural entry to have the forms the header
  // declares: fewer are padded with untranslated ones, or, where the rule is
  // the language's, filled from the ones held (a form missing among them
  // takes the "other" one).
  // A translated entry with a form of the rule that nothing fills is
  // written fuzzy, and told to `left_out` (as `entry_id`).
  const auto pad_forms = [&](PoEntry& entry, const std::string& entry_id) {
    if (!entry.msgid_plural.empty() && written_nplurals && *written_nplurals > 0) {
      const std::uint32_t held = entry.msgstr_plural.empty() ? 0 : entry.msgstr_plural.rbegin()->first + 1;
      if (language_rule && held >= 2 && held < *written_nplurals) {
        fill_forms_by_category(entry.msgstr_plural, held, language_one, *written_nplurals);
      } else if (language_rule) {
        std::uint64_t given = 0;
        for (const auto& form : entry.msgstr_plural) given |= form_bit(form.first);
        if (language_other && (given & form_bit(*language_other)) != 0) {
          fill_missing_forms(entry.msgstr_plural, given, entry.msgstr_plural[*language_other], *written_nplurals);
        } else {
          std::vector<PluralCategoryCode> categories;
          for (const std::uint32_t index : forms_left_out(entry.msgstr_plural, given, *written_nplurals)) {
            if (index < language_categories.size() && language_categories[index]) {
              categories.push_back(*language_categories[index]);
            }
          }
          if (!categories.empty()) {
            mark_left_out_fuzzy(entry.flags);
            if (left_out != nullptr) left_out->emplace_back(entry_id, std::move(categories));
          }
        }
      }
      entry.msgstr_plural.try_emplace(*written_nplurals - 1);
    }
  };
  PoEntryAssembler assembler;
  PoMessageKeys keys;
  std::uint64_t written = 0;
  // A batch's entries are claimed and written together. The entries and
  // their unit ids are slots kept from batch to batch, so that assembling
  // them reuses the memory of those written before.
  std::vector<PoEntry> entries;
  std::vector<std::string> entry_ids;
  std::vector<std::string> openers;  // the unit that opened each entry
  std::size_t count = 0;
  const auto write_entries = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      keys.claim(entries[i], entry_ids[i]);
      pad_forms(entries[i], openers[i]);
      write_po_entry(out, entries[i], entry_ids[i]);
      plural_forms = std::max(plural_forms, po_written_forms(entries[i]));
      ++written;
      // A large entry's memory is let go rather than kept to the end (a
      // fresh entry assigned over it would keep its texts' memory).
      PoEntry& e = entries[i];
      if (e.msgid.capacity() + e.msgstr.capacity() + e.msgid_plural.capacity() > kKeptEntryBytes) {
        std::destroy_at(&e);
        std::construct_at(&e);
      }
      if (entry_ids[i].capacity() > kKeptEntryBytes) std::string().swap(entry_ids[i]);
    }
    count = 0;
  };
  // Each unit's PO data is read from its XML on builder threads beside the
  // reader's; a fault is told at its unit, in document order.
  struct Scanned {
    InterchangeUnitPoData data;
    std::exception_ptr fault;
    bool blank = true;  // `data` is a default one (slots are kept from batch to batch)
  };
  std::vector<detail::UnitPipeline<Scanned>::Build> scans(2, [](InterchangeUnit& unit, Scanned& out) {
    out.fault = nullptr;
    if (!unit.xml_fragment) {
      // A flat unit has no PO data of its own: most units of a plain file.
      if (!out.blank) out.data = InterchangeUnitPoData();
      out.blank = true;
      return;
    }
    out.blank = false;
    try {
      out.data = scan_unit_po_data(*unit.xml_fragment);
    } catch (...) {
      out.fault = std::current_exception();
    }
  });
  try {
    detail::UnitPipeline<Scanned> pipeline(*reader, std::move(scans), [&](detail::UnitPipeline<Scanned>::Batch& b) {
      for (InterchangeUnit& unit : b.units) ids.settle(unit, format);
    });
    std::vector<std::string> last_locales;
    while (auto* batch = pipeline.next()) {
      target_locales = &batch->target_locales;
      for (std::size_t u = 0; u < batch->units.size(); ++u) {
        InterchangeUnit& unit = batch->units[u];
        Scanned& scanned = batch->built[u];
        if (scanned.fault) std::rethrow_exception(scanned.fault);
        const InterchangeUnitPoData& data = scanned.data;
        if (data.is_domain_header) {
          merge_po_header_unit(header, unit, data, language);
          continue;
        }
        if (!header_written) write_header();
        if (count == entries.size()) {
          entries.emplace_back();
          entry_ids.emplace_back();
          openers.emplace_back();
        }
        if (assembler.assemble(unit, data, header.metadata, language, entries[count])) {
          entry_ids[count].assign(assembler.entry_id());
          openers[count].assign(assembler.opened_by());
          ++count;
        }
      }
      write_entries();
      last_locales = std::move(batch->target_locales);
      target_locales = &last_locales;
      pipeline.release(*batch);
    }
    if (pipeline.read_error()) throw *pipeline.read_error();
    if (!header_written) write_header();
    PoEntry last;
    if (assembler.finish(last)) {
      keys.claim(last, assembler.entry_id());
      pad_forms(last, assembler.opened_by());
      write_po_entry(out, last, assembler.entry_id());
      plural_forms = std::max(plural_forms, po_written_forms(last));
      ++written;
    }
    if (plural_forms > 0 && !header_declares_plurals) {
      out.flush();
      text::NativeOutput mended(open_po_output(target_path));
      copy_po_with_default_plural_forms(out.fd(), target_path, mended, std::max<std::uint32_t>(plural_forms, 2));
      mended.close();
      out.close_quietly();
    } else {
      out.close();
    }
  } catch (...) {
    out.close_quietly();
    throw;
  }
  return written;
}

}  // namespace tesra::po
