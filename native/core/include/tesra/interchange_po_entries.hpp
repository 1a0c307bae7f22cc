// PO entries written as TMX 1.4 or XLIFF 1.2 so that every PO detail
// survives: message id and context, plural forms, flags, references,
// comments, previous-message lines, the unit-id marker and the header
// metadata. The TMX and XLIFF readers read the "x-po-" properties and
// contexts back, so their names and layout are a contract.
//
// One document, with the XML writer of interchange.hpp:
//
//   xml.declaration();
//   write_po_tmx_prologue(xml, header_data, source_locale);
//   for (each entry e, skipping obsolete and empty-msgid entries)
//     total += write_po_entry_tmx_unit(xml, e, index++, source_locale, target_locale, mode);
//   xml.end("body"); xml.end("tmx"); xml.raw("\n");
//
// A unit converted from a PO file is "po-N" (N its entry's position); a TMX
// or XLIFF unit written from a document read from PO keeps the unit id the
// document holds, so a file converted to PO and read back comes back under
// its own ids.
//
// These operations check no text; callers check every text first
// (check_po_entry_xml_chars and po::check_xml_text_chars).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tesra/interchange.hpp"
#include "tesra/po.hpp"

namespace tesra::interchange {

// The data of a PO file's header entry.
struct PoHeaderData {
  TextPairs metadata;
  std::vector<std::string> translator_comments;
  std::vector<std::string> extracted_comments;
  std::vector<std::string> flags;
  std::vector<std::string> previous;
};

PoHeaderData po_header_data_of(const po::PoReaderState& state);

// "und" stands for an absent source locale.
void write_po_tmx_prologue(XmlEventWriter& xml, const PoHeaderData& header,
                           const std::optional<std::string>& source_locale);
void write_po_xliff_prologue(XmlEventWriter& xml, std::string_view original, const PoHeaderData& header,
                             const std::optional<std::string>& source_locale,
                             const std::optional<std::string>& target_locale);
// The number of units written (one per plural index). `form_id(n)` gives
// the tuid of form n (without it, "po-N", or "po-N[n]" in a plural entry).
std::uint64_t write_po_entry_tmx_unit(XmlEventWriter& xml, const po::PoEntry& entry, std::uint64_t index,
                                      const std::optional<std::string>& source_locale,
                                      const std::optional<std::string>& target_locale, po::PoMode mode,
                                      const std::function<std::string(std::uint32_t)>& form_id = {});
// `id` is the trans-unit's id, or a plural entry's group's, whose form n
// is the trans-unit id[n]. A plural whose forms keep ids of their own (the
// catalogue carries their group's id) is written under its group's id, form
// n under `form_id(n)`, without it under the id its marker records.
std::uint64_t write_po_entry_xliff_unit(XmlEventWriter& xml, const po::PoEntry& entry, std::uint64_t index,
                                        po::PoMode mode, std::string_view id,
                                        const std::function<std::string(std::uint32_t)>& form_id = {});
// The same, where a singular entry names several units by its markers
// (catalogues joined by msgcat): one trans-unit for each, the k-th after the
// first under `unit_id(k)`, without it under `id`-k.
std::uint64_t write_po_entry_xliff_units(XmlEventWriter& xml, const po::PoEntry& entry, std::uint64_t index,
                                         po::PoMode mode, std::string_view id,
                                         const std::function<std::string(std::uint32_t)>& unit_id = {});

std::vector<std::uint32_t> po_entry_plural_indices(const po::PoEntry& entry);
// Source text and optional target text of one plural index.
// Views into `entry`.
std::pair<std::string_view, std::optional<std::string_view>> select_po_entry_texts(const po::PoEntry& entry,
                                                                                    std::uint32_t index,
                                                                                    po::PoMode mode);

// A TMX unit holds a translation only under its language: MessageError for
// an entry with a translation to write (in `mode`) when no target locale
// is known, rather than a file without the translations. The message names
// the catalogue the entry was read from by `catalogue`, its name as the
// caller's messages show it, when that is not empty.
void check_po_tmx_target_locale(const po::PoEntry& entry, const std::optional<std::string>& target_locale,
                                po::PoMode mode, std::string_view catalogue);

// Every text of an entry as XML 1.0 text; MessageError naming the field
// ("PO msgid", "PO msgid_plural", "PO msgstr", "PO msgctxt", "PO entry
// field", "PO reference path", "PO reference line").
void check_po_entry_xml_chars(const po::PoEntry& entry);

// PO to TMX or XLIFF, file to file: the number of units written. The PO
// header is checked before the target is created. Throws MessageError,
// IoError or InterchangeError. `check` is called between entries and before
// the output is put in place; what it throws stops the conversion with no
// output (stop_check.hpp). `shown_source` is the source as messages name it
// (check_po_tmx_target_locale).
std::uint64_t convert_po_to_interchange(const std::string& source_path, const std::string& target_path,
                                        bool is_xliff, const std::optional<std::string>& source_language,
                                        const std::optional<std::string>& target_language, po::PoMode mode,
                                        const StopCheck& check = {}, std::string_view shown_source = {});

}  // namespace tesra::interchange
