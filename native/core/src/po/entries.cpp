// Unit records back to PO entries: the plural forms of one message, which
// travel as separate units, are gathered into one entry, and the PO data the
// reader put on the units (context, flags, references, comments, id marker)
// is read back.
#include <algorithm>
#include <unordered_map>

#include "po_text.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/po.hpp"

namespace tesra::po {

namespace {


using detail::first_pair;

const std::string* find(const ExtensionMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool is_translator_comment(const CommentRecord& comment) {
  const std::string* kind = first_pair(comment.extensions, "po_comment_kind");
  return kind != nullptr && *kind == "translator";
}

std::string unit_translation(const UnitRecord& unit, const std::optional<std::string>& target_locale) {
  if (unit.target) return *unit.target;
  if (target_locale) {
    const auto* entry = find_locale_entry(unit.targets, *target_locale);
    if (entry && entry->second.text) return *entry->second.text;
  }
  if (unit.targets.size() == 1 && unit.targets[0].second.text) return *unit.targets[0].second.text;
  return std::string();
}

PoEntry new_entry(const std::string& id, const UnitRecord& unit, PoMode mode, std::string& entry_id) {
  const ExtensionMap ext = extension_map_of(unit.extensions);
  const std::size_t eot = id.find('\x04');
  PoEntry e;
  const std::string* po_msgid = find(ext, "po_msgid");
  if (po_msgid) {
    e.msgid = *po_msgid;
  } else if (eot != std::string::npos) {
    e.msgid = id.substr(eot + 1);
  } else if (mode == PoMode::TargetAsSource) {
    e.msgid = id;
  } else {
    e.msgid = unit.source;
  }
  if (const std::string* v = find(ext, "po_msgctxt")) {
    e.msgctxt = *v;
  } else if (eot != std::string::npos) {
    e.msgctxt = id.substr(0, eot);
  } else {
    for (const auto& c : unit.comments) {
      if (c.context_key) {
        e.msgctxt = *c.context_key;
        break;
      }
    }
  }
  if (const std::string* v = find(ext, "po_msgid_plural")) {
    e.msgid_plural = *v;
  } else if (unit.plural) {
    e.msgid_plural = unit.plural->variant;
  }
  if (const std::string* v = find(ext, "flags")) {
    detail::split_each(*v, ',', [&](std::string_view piece) {
      piece = po_trim(piece);
      if (!piece.empty() && piece != "fuzzy") e.flags.emplace_back(piece);
    });
  }
  if (const std::string* v = find(ext, "references")) {
    std::string spaced = *v;
    for (char& c : spaced) {
      if (c == ',') c = ' ';
    }
    e.references = parse_po_references(spaced);
  }
  if (const std::string* v = find(ext, "po_previous")) {
    // The reader joins the "#|" lines with line feeds; every piece is a line,
    // empty ones included.
    detail::split_each(*v, '\n', [&](std::string_view line) { e.previous.emplace_back(line); });
  }
  for (const auto& c : unit.comments) {
    (is_translator_comment(c) ? e.translator_comments : e.extracted_comments).push_back(c.context);
  }

  const std::string* marked = find(ext, "tesra_unit_id");
  std::string marker_id;
  if (marked) {
    marker_id = *marked;
  } else {
    marker_id = id;
    if (unit.plural && parse_plural_index_suffix(id)) marker_id = id.substr(0, id.rfind('['));
  }
  entry_id = marker_id;
  const bool msgid_restores =
      !e.msgctxt && !e.msgid.empty() && e.msgid == marker_id && is_xml_text(e.msgid);
  // A plural whose forms keep ids of their own records each, in order, and
  // their group.
  const std::string* group = unit.plural ? find(ext, "plural_group") : nullptr;
  if (group != nullptr || (!msgid_restores && (marked || !po_msgid))) {
    e.extracted_comments.push_back(encode_hex_unit_id(marker_id));
  }
  if (group != nullptr) e.extracted_comments.push_back(encode_hex_plural_group(*group));
  e.msgid_line = 1;
  return e;
}

}  // namespace

ExtensionMap extension_map_of(const TextPairs& pairs) {
  ExtensionMap map;
  map.reserve(pairs.size());
  for (const auto& [k, v] : pairs) map[k] = v;
  return map;
}

std::optional<std::uint32_t> parse_plural_index_suffix(std::string_view unit_id) noexcept {
  const std::size_t open = unit_id.rfind('[');
  if (open == std::string_view::npos || open == 0 || unit_id.back() != ']') return std::nullopt;
  return parse_po_u32(unit_id.substr(open + 1, unit_id.size() - open - 2));
}

void push_unique_text(std::vector<std::string>& list, const std::string& text) {
  for (const auto& item : list) {
    if (item == text) return;
  }
  list.push_back(text);
}

void settle_singular_forms(PoEntry& entry) {
  if (!entry.msgid_plural.empty() || entry.msgstr_plural.empty()) return;
  // Forms without a plural text cannot be written as forms: the entry is a
  // singular one, and its translation is the first form's.
  if (entry.msgstr.empty()) entry.msgstr = entry.msgstr_plural.begin()->second;
  entry.msgstr_plural.clear();
}

std::vector<PoEntry> build_po_entries(const UnitBatch& units,
                                      const std::optional<std::string>& target_locale, PoMode mode,
                                      std::optional<std::uint32_t> nplurals,
                                      std::vector<std::string>* entry_ids,
                                      std::vector<std::pair<std::size_t, std::uint32_t>>* unit_places) {
  UnitIdRegistry keys;
  std::vector<PoEntry> entries;
  // Comment indexes of the entries that later units joined, made on first need.
  struct CommentIndex {
    UniqueTexts translator, extracted;
  };
  std::unordered_map<std::size_t, CommentIndex> indexes;
  for (const auto& [id, unit] : units) {
    // The form index: "gettext_index" of the plural, else of the unit, else
    // an "[N]" suffix of the id.
    std::optional<std::uint32_t> form;
    const std::string* index_text = unit.plural ? first_pair(unit.plural->extensions, "gettext_index") : nullptr;
    if (index_text == nullptr) index_text = first_pair(unit.extensions, "gettext_index");
    if (index_text != nullptr) form = parse_po_u32(*index_text);
    const std::optional<std::uint32_t> suffix = parse_plural_index_suffix(id);
    if (!form) form = suffix;
    const std::uint32_t n = form.value_or(0);

    std::string key;
    if (const std::string* entry_index = first_pair(unit.extensions, "po_entry_index")) {
      key = "po-entry-" + *entry_index;
    } else if (suffix) {
      key = id.substr(0, id.rfind('['));
    } else {
      key = id;
    }
    if (unit.plural && nplurals && n >= *nplurals) {
      if (unit_places != nullptr) unit_places->emplace_back(kNoPoEntry, n);
      continue;
    }

    const RegisterResult registered = keys.register_id(key, entries.size());
    if (unit_places != nullptr) unit_places->emplace_back(static_cast<std::size_t>(registered.counter), n);
    PoEntry* entry;
    if (registered.inserted) {
      std::string entry_id;
      entries.push_back(new_entry(id, unit, mode, entry_id));
      if (entry_ids != nullptr) entry_ids->push_back(std::move(entry_id));
      entry = &entries.back();
    } else {
      const auto at = static_cast<std::size_t>(registered.counter);
      entry = &entries[at];
      if (unit.plural && first_pair(unit.extensions, "plural_group") != nullptr) {
        const std::string* own = first_pair(unit.extensions, "tesra_unit_id");
        entry->extracted_comments.push_back(encode_hex_unit_id(own != nullptr ? *own : id));
      } else if (const std::string* own = first_pair(unit.extensions, "tesra_unit_id"); own && !unit.plural) {
        // One more unit the entry names (catalogues joined by msgcat).
        push_unique_text(entry->extracted_comments, encode_hex_unit_id(*own));
      }
      if (!unit.comments.empty()) {
        auto found = indexes.find(at);
        if (found == indexes.end()) {
          found = indexes.emplace(at, CommentIndex{UniqueTexts(entry->translator_comments),
                                                   UniqueTexts(entry->extracted_comments)}).first;
        }
        for (const auto& c : unit.comments) {
          if (is_translator_comment(c)) {
            found->second.translator.push(entry->translator_comments, c.context);
          } else {
            found->second.extracted.push(entry->extracted_comments, c.context);
          }
        }
      }
    }

    std::string translation = unit_translation(unit, target_locale);
    const bool fuzzy = po_written_fuzzy(unit.status, !translation.empty());
    if (entry->msgid_plural.empty() && !unit.plural) {
      entry->msgstr = std::move(translation);
    } else {
      if (entry->msgid_plural.empty()) entry->msgid_plural = unit.plural->variant;
      entry->msgstr_plural[n] = std::move(translation);
    }
    if (fuzzy && std::ranges::find(entry->flags, "fuzzy") == entry->flags.end()) {
      entry->flags.insert(entry->flags.begin(), "fuzzy");
    }
  }
  for (auto& e : entries) settle_singular_forms(e);
  return entries;
}

}  // namespace tesra::po
