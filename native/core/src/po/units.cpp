// PO entries to unit records: ids, modes, plural forms and their categories,
// and the PO data each unit carries in its extensions and comments.
#include <algorithm>

#include "po_text.hpp"
#include "tesra/po.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::po {

namespace {

// A unit id crosses a catalogue as an extracted comment: this prefix, then
// two hexadecimal digits per UTF-8 byte of the id. The prefix holds no
// hyphen or space, where a tool that wraps comments (at 78 columns) could
// break the line; catalogues written before carry the hyphenated one.
constexpr std::string_view kUnitIdMarker = "tesra_unit_id_v1:";
constexpr std::string_view kHyphenatedUnitIdMarker = "tesra-unit-id-v1:";
static_assert(kUnitIdMarker.size() == kHyphenatedUnitIdMarker.size());
// The id of a plural's group whose forms keep ids of their own, the same way.
constexpr std::string_view kPluralGroupMarker = "tesra_plural_group_v1:";
constexpr StatusCode kNew = 0, kDraft = 1, kTranslated = 2;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  for (const auto& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

}  // namespace

namespace {

std::optional<std::string> decode_hex_id(std::string_view digits) {
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::string id;
  id.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (text::valid_utf8_prefix(id) != id.size() || !is_xml_text(id)) return std::nullopt;
  return id;
}

std::string encode_hex_id(std::string_view prefix, std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out.reserve(prefix.size() + id.size() * 2);
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_hex_unit_id(std::string_view text) {
  if (!text.starts_with(kUnitIdMarker) && !text.starts_with(kHyphenatedUnitIdMarker)) return std::nullopt;
  return decode_hex_id(text.substr(kUnitIdMarker.size()));
}

std::string encode_hex_unit_id(std::string_view id) { return encode_hex_id(kUnitIdMarker, id); }

std::optional<std::string> decode_hex_plural_group(std::string_view text) {
  if (!text.starts_with(kPluralGroupMarker)) return std::nullopt;
  return decode_hex_id(text.substr(kPluralGroupMarker.size()));
}

std::string encode_hex_plural_group(std::string_view id) { return encode_hex_id(kPluralGroupMarker, id); }

std::string assign_unique_unit_id(UnitIdRegistry& registry, std::string candidate) {
  if (registry.register_id(candidate, 2).inserted) return candidate;
  while (true) {
    const std::uint64_t n = registry.next_suffix(candidate);
    std::string next = candidate + "#" + std::to_string(n);
    if (registry.register_id(next, 2).inserted) return next;
  }
}

std::optional<PoEntry> next_unit_entry(PoReaderState& state, std::uint64_t& index) {
  while (true) {
    std::optional<PoEntry> entry;
    if (state.pending_entry) {
      entry = std::move(state.pending_entry);
      state.pending_entry.reset();
    } else {
      entry = read_next_po_entry(state.lexer);
    }
    if (!entry) return std::nullopt;
    if (entry->obsolete || (entry->msgid.empty() && !entry->msgctxt)) continue;
    index = state.entry_count++;
    return entry;
  }
}

std::string register_entry_unit_id(PoReaderState& state, const PoEntry& entry, std::uint64_t index,
                                   std::optional<std::string>& marker) {
  marker.reset();
  for (const auto& comment : entry.extracted_comments) {
    if ((marker = decode_hex_unit_id(comment))) break;
  }
  std::string candidate;
  if (marker) {
    candidate = *marker;
  } else if (!entry.msgctxt && is_xml_text(entry.msgid)) {
    candidate = entry.msgid;
  } else {
    candidate = "po-" + std::to_string(index);
  }
  return assign_unique_unit_id(state.registry, std::move(candidate));
}

std::vector<std::string> register_further_unit_ids(PoReaderState& state, const PoEntry& entry) {
  std::vector<std::string> ids;
  if (!entry.msgid_plural.empty()) return ids;
  std::vector<std::string> named;  // a marker given twice names one unit
  for (const auto& comment : entry.extracted_comments) {
    auto marker = decode_hex_unit_id(comment);
    if (!marker || std::ranges::find(named, *marker) != named.end()) continue;
    named.push_back(*marker);
    if (named.size() > 1) ids.push_back(assign_unique_unit_id(state.registry, std::move(*marker)));
  }
  return ids;
}

std::string register_form_unit_id(PoReaderState& state, const PoEntry& entry, const std::string& id, std::uint32_t n) {
  std::uint32_t markers = 0;
  for (const auto& comment : entry.extracted_comments) {
    auto marker = decode_hex_unit_id(comment);
    if (marker && markers++ == n) return assign_unique_unit_id(state.registry, std::move(*marker));
  }
  // A first form named with its index (as XLIFF names it) names the later
  // ones by its root.
  const std::string_view root = std::string_view(id).ends_with("[0]") ? std::string_view(id).substr(0, id.size() - 3)
                                                                      : std::string_view(id);
  return assign_unique_unit_id(state.registry, std::string(root) + "[" + std::to_string(n) + "]");
}

std::vector<std::optional<PluralCategoryCode>> po_catalogue_form_categories(std::string_view locale,
                                                                            const std::string* plural_forms,
                                                                            std::optional<std::uint32_t> declared) {
  const std::optional<PoFormCategories> language = po_form_categories(locale, "");
  if (!language) return {};
  std::vector<std::optional<PluralCategoryCode>> categories = language->forms;
  if (plural_forms != nullptr) {
    std::optional<PoFormCategories> own;
    if (plural_forms->find_first_not_of(" \t\r\n") != std::string::npos) own = po_form_categories(locale, *plural_forms);
    if (own) {
      categories = std::move(own->forms);
    } else if (declared != categories.size()) {
      categories.resize(1);
    }
  }
  return categories;
}

std::optional<PluralCategoryCode> po_form_category(const std::vector<std::optional<PluralCategoryCode>>& categories,
                                                   bool declared_rule, std::uint32_t index,
                                                   std::uint32_t entry_forms) {
  if (!declared_rule && entry_forms < categories.size() && index > 0) return std::nullopt;
  return index < categories.size() ? categories[index] : std::nullopt;
}

namespace {

struct EntryUnits {
  PoReaderState& state;

  explicit EntryUnits(PoReaderState& s) : state(s) {}

  // Builds the units of one accepted entry and hands each to `emit`.
  template <class Emit>
  void build(PoEntry& entry, std::uint64_t index, Emit&& emit) {
    std::optional<std::string> marker;
    const std::string id = register_entry_unit_id(state, entry, index, marker);

    TextPairs extensions;
    extensions.reserve(8);
    extensions.emplace_back("po_msgid", entry.msgid);
    extensions.emplace_back("po_entry_index", std::to_string(index));
    if (entry.msgctxt) extensions.emplace_back("po_msgctxt", *entry.msgctxt);
    if (!entry.msgid_plural.empty()) extensions.emplace_back("po_msgid_plural", entry.msgid_plural);
    std::string flags;
    for (const auto& flag : entry.flags) {
      if (flag == "fuzzy") continue;
      if (!flags.empty()) flags += ", ";
      flags += flag;
    }
    if (!flags.empty()) extensions.emplace_back("flags", std::move(flags));
    if (!entry.references.empty()) {
      std::string refs;
      for (const auto& r : entry.references) {
        if (!refs.empty()) refs += ", ";
        refs += r.file;
        if (!r.line.empty()) {
          refs.push_back(':');
          refs += r.line;
        }
      }
      extensions.emplace_back("references", std::move(refs));
    }
    if (!entry.previous.empty()) {
      std::string prev;
      for (std::size_t i = 0; i < entry.previous.size(); ++i) {
        if (i > 0) prev.push_back('\n');
        prev += entry.previous[i];
      }
      extensions.emplace_back("po_previous", std::move(prev));
    }
    if (marker) extensions.emplace_back("tesra_unit_id", *marker);

    std::vector<CommentRecord> comments;
    comments.reserve(entry.translator_comments.size() + entry.extracted_comments.size());
    for (auto& text : entry.translator_comments) {
      CommentRecord c;
      c.context = std::move(text);
      c.extensions.emplace_back("po_comment_kind", "translator");
      comments.push_back(std::move(c));
    }
    // A plural whose forms keep ids of their own: each form's id, in order,
    // and their group's, when the catalogue carries it.
    std::optional<std::string> group;
    std::vector<std::string> form_markers;
    for (auto& text : entry.extracted_comments) {
      if (entry.msgid_plural.empty()) break;
      if (auto found = decode_hex_unit_id(text)) {
        form_markers.push_back(std::move(*found));
      } else if (!group) {
        group = decode_hex_plural_group(text);
      }
    }
    if (form_markers.size() < 2) group.reset();
    for (auto& text : entry.extracted_comments) {
      if (decode_hex_unit_id(text) || (!entry.msgid_plural.empty() && decode_hex_plural_group(text))) continue;
      CommentRecord c;
      c.context = std::move(text);
      c.context_key = entry.msgctxt;
      c.extensions.emplace_back("po_comment_kind", "extracted");
      comments.push_back(std::move(c));
    }

    const bool fuzzy = has_flag(entry.flags, "fuzzy");
    if (entry.msgid_plural.empty()) {
      UnitRecord unit;
      switch (state.mode) {
        case PoMode::Gettext:
          unit.source = std::move(entry.msgid);
          if (!entry.msgstr.empty()) unit.target = entry.msgstr;
          unit.status = fuzzy ? kDraft : (!entry.msgstr.empty() ? kTranslated : kNew);
          break;
        case PoMode::TargetAsSource:
          unit.source = entry.msgstr.empty() ? std::move(entry.msgid) : std::move(entry.msgstr);
          unit.status = kNew;
          break;
        default:
          unit.source = std::move(entry.msgid);
          unit.status = kNew;
      }
      unit.comments = std::move(comments);
      unit.extensions = std::move(extensions);
      // Each further unit the entry names takes its translation too.
      std::vector<std::string> further = register_further_unit_ids(state, entry);
      if (further.empty()) {
        emit(id, std::move(unit));
        return;
      }
      emit(id, UnitRecord(unit));
      for (std::string& other : further) {
        UnitRecord copy = unit;
        for (auto& [key, value] : copy.extensions) {
          if (key == "tesra_unit_id") value = other;
        }
        emit(std::move(other), std::move(copy));
      }
      return;
    }

    // Plural entry: form 0 and every indexed form, ascending.
    std::vector<std::uint32_t> forms;
    forms.reserve(entry.msgstr_plural.size() + 1);
    forms.push_back(0);
    std::uint64_t form_bytes = 0;
    for (const auto& [n, text] : entry.msgstr_plural) {
      if (n != 0) forms.push_back(n);
      form_bytes += text.size();
    }
    std::uint64_t shared_bytes = entry.msgid_plural.size() * 2 + entry.msgid.size();
    for (const auto& [k, v] : extensions) shared_bytes += k.size() + v.size();
    if (form_bytes + shared_bytes * forms.size() > kPoMaxEntryUnitBytes) {
      throw MessageError(detail::position_prefix(state.lexer.path, entry.msgid_line) +
                         "PO entry with " + std::to_string(forms.size()) +
                         " plural forms expands to more than " +
                         std::to_string(kPoMaxEntryUnitBytes) + " bytes of unit data");
    }
    static const std::string kEmpty;
    const std::uint32_t entry_forms = forms.back() + 1;
    for (std::uint32_t n : forms) {
      const auto found = entry.msgstr_plural.find(n);
      const std::string& text = found == entry.msgstr_plural.end() ? kEmpty : found->second;
      const std::string& base = n == 0 ? entry.msgid : entry.msgid_plural;
      UnitRecord unit;
      switch (state.mode) {
        case PoMode::Gettext:
          unit.source = base;
          if (!text.empty()) unit.target = text;
          unit.status = fuzzy ? kDraft : (!text.empty() ? kTranslated : kNew);
          break;
        case PoMode::TargetAsSource:
          unit.source = text.empty() ? base : text;
          unit.status = kNew;
          break;
        default:
          unit.source = base;
          unit.status = kNew;
      }
      const std::string index_text = std::to_string(n);
      if (n == 0) unit.comments = comments;
      unit.extensions = extensions;
      unit.extensions.emplace_back("gettext_index", index_text);
      if (group && n < form_markers.size()) {
        for (auto& [key, value] : unit.extensions) {
          if (key == "tesra_unit_id") value = form_markers[n];
        }
        unit.extensions.emplace_back("plural_group", *group);
      }
      PluralRecord plural;
      plural.variant = entry.msgid_plural;
      plural.category = po_form_category(state.form_categories, state.plural_rule_declared, n, entry_forms);
      plural.extensions.emplace_back("gettext_index", index_text);
      unit.plural = std::move(plural);
      if (n == 0) {
        emit(id, std::move(unit));
      } else {
        emit(register_form_unit_id(state, entry, id, n), std::move(unit));
      }
    }
  }
};

}  // namespace

bool next_po_unit(PoReaderState& state, std::string& id, UnitRecord& unit) {
  if (!state.unit_queue.empty()) {
    id = std::move(state.unit_queue.front().first);
    unit = std::move(state.unit_queue.front().second);
    state.unit_queue.pop_front();
    return true;
  }
  EntryUnits builder(state);
  std::uint64_t index = 0;
  std::optional<PoEntry> entry = next_unit_entry(state, index);
  if (!entry) return false;
  // The first unit goes out now; further plural forms wait in the queue.
  bool first = true;
  builder.build(*entry, index, [&](std::string unit_id, UnitRecord&& built) {
    if (first) {
      id = std::move(unit_id);
      unit = std::move(built);
      first = false;
    } else {
      state.unit_queue.emplace_back(std::move(unit_id), std::move(built));
    }
  });
  return true;
}

PoUnitBatch read_po_units(PoReaderState& state, std::size_t batch_size) {
  PoUnitBatch out;
  out.units.reserve(std::min<std::size_t>(batch_size, 256));
  try {
    std::string id;
    UnitRecord unit;
    while (out.units.size() < batch_size && next_po_unit(state, id, unit)) {
      out.units.emplace_back(std::move(id), std::move(unit));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  out.exhausted = !out.error && !state.pending_entry && state.lexer.finished && state.unit_queue.empty();
  return out;
}

}  // namespace tesra::po
