// The document catalogue: units gathered into entries with the document
// writer's rules, then rendered as polib renders them at 78 columns (but
// for comments, which are never folded).
#include "tesra/po_catalogue.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "po_text.hpp"
#include "tesra/codecs.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/registry.hpp"
#include "tesra/text_format.hpp"

namespace tesra::po {

namespace {

constexpr std::size_t kMaxRepeated = 65536;
constexpr std::uint64_t kMaxEntryBytes = 16777216;
constexpr std::uint64_t kMaxGettextIndex = 4294967295ULL;
constexpr std::size_t kMaxPluralForms = 256;
constexpr std::string_view kMarkerPrefix = "tesra_unit_id_v1:";
constexpr std::size_t kMaxMarkerIdBytes = (kMaxEntryBytes - kMarkerPrefix.size()) / 2;
constexpr std::size_t kWrapWidth = 78;

const std::string* ext(const TextPairs& pairs, std::string_view key) { return detail::first_pair(pairs, key); }

// What Python's str.isspace() holds to be white space.
bool host_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// str.strip() with no argument.
std::string_view host_strip(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const char32_t c = detail::decode_at(text, i, &n);
    if (!host_space(c)) {
      if (begin == text.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == text.size() ? std::string_view() : text.substr(begin, end - begin);
}

bool ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// len() of the text: its code points.
std::size_t code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// CR LF and a lone CR as LF.
std::string lf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// CR LF, CR and LF each replaced by `with`.
std::string replace_line_ends(std::string_view text, char with) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.push_back(with);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void append_block(std::string& block, std::string_view line) {
  if (!block.empty()) block.push_back('\n');
  block += line;
}

// Whole ASCII decimal digits up to the largest gettext index; nullopt for
// anything else (the host tells what is wrong with it).
std::optional<std::uint32_t> strict_index(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxGettextIndex) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A unit id ending in "[N]": its base and N. `ok` is false where the host
// would refuse the id or read digits this does not.
struct Suffix {
  bool ok = true;
  std::optional<std::pair<std::string, std::uint32_t>> value;
};

Suffix plural_suffix(std::string_view id) {
  Suffix out;
  if (id.empty() || id.back() != ']' || id.find('\n') != std::string_view::npos) return out;
  const std::size_t open = id.rfind('[');
  if (open == std::string_view::npos) return out;
  const std::string_view digits = id.substr(open + 1, id.size() - open - 2);
  if (digits.empty()) return out;
  bool all_digits = true;
  for (char c : digits) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.ok = false;  // perhaps digits of another script
      return out;
    }
    all_digits = all_digits && c >= '0' && c <= '9';
  }
  if (!all_digits) return out;
  // Past ten digits (leading zeros too) the host tells the index apart.
  const auto value = strict_index(digits);
  if (!value) {
    out.ok = false;
    return out;
  }
  out.value.emplace(std::string(id.substr(0, open)), *value);
  return out;
}

struct Selected {
  const std::optional<std::string>* text = nullptr;
  StatusCode status = kStatusUnknown;
};

std::optional<Selected> selected_target(const UnitRecord& unit, const std::optional<std::string>& locale) {
  if (locale) {
    const auto* entry = find_locale_entry(unit.targets, *locale);
    if (entry == nullptr) return std::nullopt;
    return Selected{&entry->second.text, entry->second.status};
  }
  if (unit.targets.size() == 1) return Selected{&unit.targets[0].second.text, unit.targets[0].second.status};
  if (!unit.target) return std::nullopt;
  return Selected{&unit.target, unit.status};
}

// Whether an inline code is shown in a catalogue by its content: a code of
// an interchange file whose content is the native code it stands for (`%s`
// in a `ph`, `<b>` in a `bpt`), so that a translator sees it and keeps it,
// and a regeneration puts the code back where its content stands.
bool shows_content(const TagRecord& code) {
  if (!code.original_text || code.original_text->empty() || !code.original_name) return false;
  std::string_view name = *code.original_name;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name == "ph" || name == "bpt" || name == "ept" || name == "it" || name == "ut";
}

}  // namespace

// `text` with each code of `parts` that shows its content (shows_content)
// standing there as that content; `text` as it is where none does, or where
// its text parts no longer spell it (its codes written as tokens, say).
std::string shown_text(const std::string& text, const std::vector<PartRecord>& parts, const TagMap& tag_map) {
  if (parts.empty() || std::ranges::none_of(tag_map, [](const auto& entry) { return shows_content(entry.second); })) {
    return text;
  }
  // Each key's code, the last of a repeated key (as in a dict).
  std::unordered_map<std::string_view, const TagRecord*> codes;
  codes.reserve(tag_map.size());
  for (const auto& [key, code] : tag_map) codes[key] = &code;
  std::string shown, spelt;
  bool any = false;
  for (const PartRecord& part : parts) {
    if (const auto* run = std::get_if<TextPartRecord>(&part)) {
      shown += run->value;
      spelt += run->value;
      continue;
    }
    const auto found = codes.find(std::get<CodePartRecord>(part).ref);
    if (found != codes.end() && shows_content(*found->second)) {
      shown += *found->second->original_text;
      any = true;
    }
  }
  return any && spelt == text ? shown : text;
}

namespace {

std::string target_text(const UnitRecord& unit, const std::optional<std::string>& locale) {
  const auto selected = selected_target(unit, locale);
  const std::optional<std::string>& text = selected ? *selected->text : unit.target;
  return text ? *text : std::string();
}

// The unit's translation for `locale` as a catalogue shows it (shown_text).
std::string shown_target_text(const UnitRecord& unit, const std::optional<std::string>& locale) {
  std::string text = target_text(unit, locale);
  if (text.empty()) return text;
  if (locale || unit.targets.size() == 1) {
    const TargetRecord* target = nullptr;
    if (locale) {
      const auto* entry = find_locale_entry(unit.targets, *locale);
      if (entry != nullptr) target = &entry->second;
    } else {
      target = &unit.targets[0].second;
    }
    if (target != nullptr) return target->tags ? shown_text(text, target->tags->parts, target->tags->tag_map) : text;
  }
  // The legacy target's codes (parts that do not spell it show nothing).
  return unit.tags ? shown_text(text, unit.tags->target_parts, unit.tags->target_tag_map) : text;
}

StatusCode target_status(const UnitRecord& unit, const std::optional<std::string>& locale) {
  const auto selected = selected_target(unit, locale);
  return selected ? selected->status : unit.status;
}

// JSON text as the host's json.dumps(..., ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 15]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The unit id an entry stands for: the one recorded on the unit, else its
// own (a plural variant's without its form suffix).
std::optional<std::string> marker_unit_id(const std::string& unit_id, const UnitRecord& unit) {
  if (const std::string* recorded = ext(unit.extensions, "tesra_unit_id")) return *recorded;
  if (unit.plural) {
    const Suffix suffix = plural_suffix(unit_id);
    if (!suffix.ok) return std::nullopt;
    // A first form named with its index keeps it: the catalogue's reader
    // names the later forms by the same root.
    if (suffix.value && suffix.value->second != 0) return suffix.value->first;
  }
  return unit_id;
}

std::optional<std::string> unit_id_marker(std::string_view id) {
  if (id.size() > kMaxMarkerIdBytes) return std::nullopt;
  return encode_hex_unit_id(id);
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted PO string of a previous field with its escapes decoded (octal
// and hexadecimal escapes name code points); nullopt where the host fails.
std::optional<std::string> decode_previous_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out.push_back(body[i++]);
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char marker = body[i + 1];
    i += 2;
    switch (marker) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      default: break;
    }
    char32_t code = 0;
    if (marker >= '0' && marker <= '7') {
      code = static_cast<char32_t>(marker - '0');
      for (int taken = 1; taken < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++taken) {
        code = code * 8 + static_cast<char32_t>(body[i++] - '0');
      }
    } else if (marker == 'x' || marker == 'u' || marker == 'U') {
      const std::size_t width = marker == 'x' ? 2 : marker == 'u' ? 4 : 8;
      if (body.size() - i < width) return std::nullopt;
      for (std::size_t k = 0; k < width; ++k) {
        const int digit = hex_digit(body[i + k]);
        if (digit < 0) return std::nullopt;
        code = code * 16 + static_cast<char32_t>(digit);
      }
      i += width;
      // Past the last code point, or half a surrogate pair: no text holds it.
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    } else {
      out.push_back(marker);  // any other character stands for itself
      continue;
    }
    detail::append_utf8(out, code);
  }
  return out;
}

// The "#|" lines the reader kept (keyword lines and the string lines that
// continue them) as the entry's previous fields.
bool apply_previous(PoCatalogueEntry& entry, std::string_view raw) {
  if (raw.size() > kMaxEntryBytes) return false;
  std::optional<std::string>* current = nullptr;
  std::size_t number = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = raw.find('\n', start);
    std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (++number > kMaxRepeated) return false;
    line = host_strip(line);
    bool keyword = false;
    for (const auto& [name, field] :
         {std::pair<std::string_view, std::optional<std::string>*>("msgctxt ", &entry.previous_msgctxt),
          std::pair<std::string_view, std::optional<std::string>*>("msgid_plural ", &entry.previous_msgid_plural),
          std::pair<std::string_view, std::optional<std::string>*>("msgid ", &entry.previous_msgid)}) {
      if (line.substr(0, name.size()) != name) continue;
      const auto value = decode_previous_literal(host_strip(line.substr(name.size())));
      if (!value) return false;
      *field = *value;
      current = field;
      keyword = true;
      break;
    }
    if (!keyword && !line.empty() && line.front() == '"' && current != nullptr) {
      const auto value = decode_previous_literal(line);
      if (!value) return false;
      **current += *value;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The entry a unit opens; false for what the host must handle.
bool build_entry(PoCatalogueEntry& entry, const std::string& unit_id, const UnitRecord& unit,
                 const std::string& identity_id, const std::optional<std::string>& locale) {
  const TextPairs& x = unit.extensions;
  const std::size_t eot = unit_id.find('\x04');
  if (const std::string* v = ext(x, "po_msgctxt")) {
    entry.msgctxt = *v;
  } else if (eot != std::string::npos) {
    entry.msgctxt = unit_id.substr(0, eot);
  }
  const std::string* po_msgid = ext(x, "po_msgid");
  if (po_msgid) {
    entry.msgid = *po_msgid;
  } else {
    entry.msgid = eot != std::string::npos ? unit_id.substr(eot + 1)
                  : unit.tags                  ? shown_text(unit.source, unit.tags->source_parts, unit.tags->source_tag_map)
                                               : unit.source;
  }
  for (const auto& comment : unit.comments) {
    if (comment.context_key) {
      entry.msgctxt = *comment.context_key;
      break;
    }
  }
  entry.msgstr = shown_target_text(unit, locale);

  if (unit.comments.size() > kMaxRepeated) return false;
  bool translator = false, extracted = false;  // "\n".join of each kind's texts
  for (const auto& comment : unit.comments) {
    const std::string* kind = ext(comment.extensions, "po_comment_kind");
    const bool is_translator = kind && *kind == "translator";
    bool& started = is_translator ? translator : extracted;
    std::string& block = is_translator ? entry.translator : entry.extracted;
    if (started) block.push_back('\n');
    block += comment.context;
    started = true;
  }
  // A comment line ends at CR LF and at a lone CR too.
  if (entry.translator.find('\r') != std::string::npos) entry.translator = lf_lines(entry.translator);
  if (entry.extracted.find('\r') != std::string::npos) entry.extracted = lf_lines(entry.extracted);

  if (po_written_fuzzy(target_status(unit, locale), !entry.msgstr.empty())) entry.flags.emplace_back("fuzzy");
  if (const std::string* raw = ext(x, "flags"); raw && !raw->empty()) {
    // A line end separates flags as a comma does.
    const std::string flags = replace_line_ends(*raw, ',');
    bool over = false;
    detail::split_each(flags, ',', [&](std::string_view piece) {
      const std::string_view flag = host_strip(piece);
      if (flag.empty() || flag == "fuzzy" || over) return;
      if (entry.flags.size() >= kMaxRepeated) {
        over = true;
        return;
      }
      entry.flags.emplace_back(flag);
    });
    if (over) return false;
  }
  if (const std::string* raw = ext(x, "references"); raw && !raw->empty()) {
    bool over = false;
    detail::split_each(*raw, ',', [&](std::string_view piece) {
      const std::string_view stripped = host_strip(piece);
      if (stripped.empty() || over) return;
      if (entry.references.size() >= kMaxRepeated) {
        over = true;
        return;
      }
      // References are separated by blanks on their line.
      const std::string reference = replace_line_ends(stripped, ' ');
      const std::size_t colon = reference.rfind(':');
      if (colon == std::string::npos) {
        entry.references.push_back({reference, std::string()});
      } else {
        entry.references.push_back({reference.substr(0, colon), reference.substr(colon + 1)});
      }
    });
    if (over) return false;
  }
  if (const std::string* previous = ext(x, "po_previous"); previous && !previous->empty()) {
    if (!apply_previous(entry, *previous)) return false;
  }
  const std::string* obsolete = ext(x, "po_obsolete");
  if (obsolete == nullptr) obsolete = ext(x, "obsolete");
  if (obsolete != nullptr) {
    const std::string_view value = host_strip(*obsolete);
    if (!ascii(value)) return false;  // casefold() may bring other spellings to these
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    entry.obsolete = lower == "1" || lower == "on" || lower == "true" || lower == "yes";
  }

  // The id marker, unless the entry reads back under its id without one (a
  // plural's forms named as XLIFF names them, by index or each by an id of
  // its own, do not).
  const bool from_catalogue = ext(x, "tesra_unit_id") == nullptr && po_msgid != nullptr;
  if (from_catalogue && !unit.plural) return true;
  const auto recorded = marker_unit_id(identity_id, unit);
  if (!recorded) return false;
  if (from_catalogue && !recorded->ends_with("[0]") && ext(x, "plural_group") == nullptr) return true;
  // A plural whose forms keep ids of their own records each, in order.
  if (!entry.msgctxt && !entry.msgid.empty() && is_xml_text(entry.msgid) && *recorded == entry.msgid &&
      ext(x, "plural_group") == nullptr) {
    return true;
  }
  const auto marker = unit_id_marker(*recorded);
  if (!marker) return false;
  append_block(entry.extracted, *marker);
  // The group of such forms goes with them, so that it is written again.
  if (const std::string* group = ext(x, "plural_group"); group != nullptr && unit.plural) {
    if (group->size() > kMaxMarkerIdBytes) return false;
    append_block(entry.extracted, encode_hex_plural_group(*group));
  }
  return true;
}

// Whether the catalogue can carry every text of the entry (po_uncarried_char);
// the host refuses the others, naming the unit.
bool carried(const PoCatalogueEntry& entry) noexcept {
  const auto string = [](std::string_view text) { return !po_uncarried_char(text, true); };
  const auto comment = [](std::string_view text) { return !po_uncarried_char(text, false); };
  for (const auto* text : {&entry.msgctxt, &entry.previous_msgctxt, &entry.previous_msgid,
                           &entry.previous_msgid_plural}) {
    if (*text && !string(**text)) return false;
  }
  if (!string(entry.msgid) || !string(entry.msgid_plural) || !string(entry.msgstr)) return false;
  for (const auto& [index, text] : entry.msgstr_plural) {
    if (!string(text)) return false;
  }
  if (!comment(entry.extracted) || !comment(entry.translator)) return false;
  for (const auto& flag : entry.flags) {
    if (!comment(flag)) return false;
  }
  for (const auto& reference : entry.references) {
    if (!comment(reference.file) || !comment(reference.line)) return false;
  }
  return true;
}

// Whether the host writes the entry as it stands: its lists and size within
// the limits, every text carried.
bool writable(const PoCatalogueEntry& entry) noexcept {
  if (entry.flags.size() > kMaxRepeated || entry.references.size() > kMaxRepeated) return false;
  std::uint64_t size = (entry.msgctxt ? entry.msgctxt->size() : 0) +
                       (entry.previous_msgctxt ? entry.previous_msgctxt->size() : 0) +
                       (entry.previous_msgid ? entry.previous_msgid->size() : 0) +
                       (entry.previous_msgid_plural ? entry.previous_msgid_plural->size() : 0) + entry.msgid.size() +
                       entry.msgid_plural.size() + entry.msgstr.size() + entry.extracted.size() +
                       entry.translator.size();
  for (const auto& [n, text] : entry.msgstr_plural) size += text.size();
  for (const auto& flag : entry.flags) size += flag.size();
  for (const auto& reference : entry.references) size += reference.file.size() + reference.line.size();
  return size <= kMaxEntryBytes && carried(entry);
}

// The plural forms of an entry at their gettext indexes; nullopt where the
// host refuses them. `left_out` takes the categories forms_left_out finds.
std::optional<std::map<std::uint32_t, std::string>> plural_translations(
    const std::vector<PoCatalogueForm>& forms, const PoCategoryIndexes& indexes,
    std::optional<std::uint32_t> nplurals, std::vector<PluralCategoryCode>* left_out = nullptr) {
  std::map<std::uint32_t, std::string> translations;
  for (const auto& [category, index] : indexes) {
    if (!nplurals || index < *nplurals) translations.try_emplace(index);
  }
  if (translations.size() > kMaxPluralForms) return std::nullopt;
  std::int64_t size = 0;
  // The forms the entry holds by their own numbers, and whether a category placed any.
  std::uint64_t held = 0;
  std::uint64_t given = 0;
  bool by_category = false;
  static const std::optional<PluralCategoryCode> kOne = parse_plural_category_name("one");
  static const std::optional<PluralCategoryCode> kOther = parse_plural_category_name("other");
  // The text of the form named "other", which a rule of whole counts may
  // have no form for (Russian's): what a category left out takes.
  std::optional<std::string> other_text;
  // The forms a category placed.
  std::uint64_t categorised = 0;
  for (std::size_t position = 0; position < forms.size(); ++position) {
    const PoCatalogueForm& form = forms[position];
    if (form.category == kOther && !other_text) other_text = form.target;
    std::optional<std::uint32_t> index = form.explicit_index;
    // Placed by its category; or of a category the rule has no form for
    // (Russian's "other", of fractions).
    bool placed_by_category = false;
    bool unplaced_category = false;
    if (!index && form.category) {
      for (const auto& [category, at] : indexes) {
        if (category == *form.category) {
          index = at;
          break;
        }
      }
      // A category places a form among the declared forms only: the count
      // is widened for the forms' own numbers, not for categories.
      if (index && nplurals && *index >= *nplurals) continue;
      placed_by_category = index.has_value();
      unplaced_category = !index;
      by_category = by_category || placed_by_category;
    }
    if (!index) index = form.suffix_index;
    if (!index && position == 0) index = 0;
    if (!index) continue;
    // Such a form keeps to its own number only where no category placed
    // a form: it would replace that category's text with its own.
    if (unplaced_category && (categorised & form_bit(*index)) != 0) continue;
    if (placed_by_category) categorised |= form_bit(*index);
    auto found = translations.find(*index);
    if (found == translations.end()) {
      if (translations.size() >= kMaxPluralForms) return std::nullopt;
      found = translations.emplace(*index, std::string()).first;
    }
    size += static_cast<std::int64_t>(form.target.size()) - static_cast<std::int64_t>(found->second.size());
    if (size > static_cast<std::int64_t>(kMaxEntryBytes)) return std::nullopt;
    found->second = form.target;
    held = std::max<std::uint64_t>(held, std::uint64_t(*index) + 1);
    given |= form_bit(*index);
  }
  // Every form from msgstr[0] to the highest, a missing one empty.
  std::uint64_t count = translations.empty() ? 1 : std::uint64_t(translations.rbegin()->first) + 1;
  count = std::max<std::uint64_t>(count, nplurals.value_or(0));
  if (count > kMaxPluralForms) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) translations.try_emplace(i);
  std::uint32_t rule_forms = 0;
  std::optional<std::uint32_t> one;
  std::optional<std::uint32_t> other;
  for (const auto& [category, at] : indexes) {
    if (nplurals && at >= *nplurals) continue;
    ++rule_forms;
    if (category == kOne) one = at;
    if (category == kOther) other = at;
  }
  if (held >= 2 && held < rule_forms && !by_category) {
    fill_forms_by_category(translations, static_cast<std::uint32_t>(held), one, rule_forms);
  } else {
    if (!other_text && other && (given & form_bit(*other)) != 0) other_text = translations[*other];
    fill_missing_forms(translations, given, other_text, rule_forms);
    if (!other_text && left_out != nullptr) {
      for (const std::uint32_t index : forms_left_out(translations, given, rule_forms)) {
        for (const auto& [category, at] : indexes) {
          if (at == index) {
            left_out->push_back(category);
            break;
          }
        }
      }
    }
  }
  return translations;
}

// ---------------------------------------------------------------- rendering

// polib's escape(): backslash, tab, CR, LF, VT, BS, FF and the double quote.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '"': out += "\\\""; break;
      default: out.push_back(c);
    }
  }
}

using detail::line_break_at;

// textwrap's classes on ASCII text.
bool word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool letter(char c) noexcept { return word_char(c) && !(c >= '0' && c <= '9'); }
bool word_punct(char c) noexcept {
  return word_char(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}
// Escaped text holds no tab, LF, VT, FF or CR: a space is its only white space.
bool wrap_space(char c) noexcept { return c == ' '; }

// Where textwrap's word separator matches from `p` on escaped text: a run
// of spaces, an em-dash between words, or a word up to its end or to a
// hyphen between letters. The class tests go by byte: they are reached on
// ASCII text only, as text without a hyphen never reaches them.
std::size_t chunk_end(std::string_view t, std::size_t p) {
  const std::size_t n = t.size();
  auto at = [&](std::size_t i) { return i < n ? t[i] : '\0'; };
  if (wrap_space(t[p])) {
    while (p < n && wrap_space(t[p])) ++p;
    return p;
  }
  auto dashes = [&](std::size_t i) {
    std::size_t k = 0;
    while (i + k < n && t[i + k] == '-') ++k;
    return k;
  };
  if (p > 0 && word_punct(t[p - 1]) && t[p] == '-') {
    const std::size_t k = dashes(p);
    if (k >= 2 && p + k < n && word_char(t[p + k])) return p + k;
  }
  for (std::size_t q = p + 1;; ++q) {
    // text[p..q) is the word so far
    if (q < n && t[q] == '-') {
      const bool behind = (q >= 2 && letter(t[q - 1]) && letter(t[q - 2])) ||
                          (q >= 3 && letter(t[q - 1]) && t[q - 2] == '-' && letter(t[q - 3]));
      const bool ahead = letter(at(q + 1)) && (letter(at(q + 2)) || (at(q + 2) == '-' && letter(at(q + 3))));
      if (behind && ahead) return q + 1;
    }
    if (q >= n || wrap_space(t[q])) return q;
    if (word_punct(t[q - 1])) {
      const std::size_t k = dashes(q);
      if (k >= 2 && q + k < n && word_char(t[q + k])) return q;
    }
  }
}

// textwrap.wrap(text, 76, drop_whitespace=False, break_long_words=False).
std::vector<std::string_view> wrap_escaped(std::string_view t) {
  std::vector<std::string_view> chunks;
  for (std::size_t p = 0; p < t.size();) {
    const std::size_t end = chunk_end(t, p);
    chunks.push_back(t.substr(p, end - p));
    p = end;
  }
  constexpr std::size_t width = kWrapWidth - 2;
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < chunks.size()) {
    const std::size_t start = i;
    std::size_t length = 0;
    while (i < chunks.size()) {
      const std::size_t l = code_points(chunks[i]);
      if (length + l > width) break;
      length += l;
      ++i;
    }
    if (i == start) ++i;  // a word longer than the line stands alone
    const char* begin = chunks[start].data();
    const char* last = chunks[i - 1].data() + chunks[i - 1].size();
    lines.emplace_back(begin, static_cast<std::size_t>(last - begin));
  }
  return lines;
}

void append_line(std::string& out, std::string_view prefix, std::string_view name, std::string_view plural_index,
                 std::string_view escaped_text, bool first) {
  out += prefix;
  if (first) {
    out += name;
    out += plural_index;
    out += " \"";
  } else {
    out.push_back('"');
  }
  out += escaped_text;
  out += "\"\n";
}

}  // namespace

std::optional<std::string> render_catalogue_field(std::string_view name, std::string_view plural_index,
                                                  std::string_view field, std::string_view prefix,
                                                  std::string_view width_name) {
  if (width_name.empty()) width_name = name;
  std::string out;
  std::string escaped;
  // A field of several lines: an empty first line, then one per line.
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < field.size();) {
    const std::size_t n = line_break_at(field, i);
    if (n == 0) {
      ++i;
      continue;
    }
    i += n;
    if (i < field.size()) {
      breaks = 1;
      break;
    }
  }
  if (breaks) {
    append_line(out, prefix, name, plural_index, "", true);
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size();) {
      const std::size_t n = line_break_at(field, i);
      if (n == 0) {
        ++i;
        continue;
      }
      i += n;
      escaped.clear();
      append_escaped(escaped, field.substr(start, i - start));
      append_line(out, prefix, name, plural_index, escaped, false);
      start = i;
    }
    if (start < field.size()) {
      escaped.clear();
      append_escaped(escaped, field.substr(start));
      append_line(out, prefix, name, plural_index, escaped, false);
    }
    out.pop_back();
    return out;
  }
  append_escaped(escaped, field);
  // polib counts an escape as a column of its own beside its character;
  // each escape is two bytes for one, so the escaped text's growth counts them.
  const std::size_t special = escaped.size() - field.size();
  const std::size_t taken = width_name.size() + 3 + plural_index.size();
  if (code_points(field) + taken <= kWrapWidth + special) {
    append_line(out, prefix, name, plural_index, escaped, true);
    out.pop_back();
    return out;
  }
  // Where a hyphen may break a word, textwrap tests Unicode classes.
  if (escaped.find('-') != std::string::npos && !ascii(escaped)) return std::nullopt;
  append_line(out, prefix, name, plural_index, "", true);
  for (std::string_view line : wrap_escaped(escaped)) append_line(out, prefix, name, plural_index, line, false);
  out.pop_back();
  return out;
}

std::optional<std::string> render_catalogue_entry(const PoCatalogueEntry& entry) {
  std::string out;
  for (const auto& [block, prefix] : {std::pair<const std::string&, std::string_view>(entry.translator, "# "),
                                      std::pair<const std::string&, std::string_view>(entry.extracted, "#. ")}) {
    if (block.empty()) continue;
    bool done = false;
    for (std::size_t start = 0; !done;) {
      std::size_t end = block.find('\n', start);
      if (end == std::string::npos) {
        end = block.size();
        done = true;
      }
      // A comment line is written whole, however long: gettext never folds one.
      const std::string_view line(block.data() + start, end - start);
      out += prefix;
      out += line;
      out.push_back('\n');
      start = end + 1;
    }
  }
  if (!entry.references.empty()) {
    std::string line = "#: ";
    for (std::size_t i = 0; i < entry.references.size(); ++i) {
      if (i > 0) line.push_back(' ');
      line += entry.references[i].file;
      if (!entry.references[i].line.empty()) {
        line.push_back(':');
        line += entry.references[i].line;
      }
    }
    if (code_points(line) > kWrapWidth) return std::nullopt;
    out += line;
    out.push_back('\n');
  }
  if (!entry.flags.empty()) {
    out += "#, ";
    for (std::size_t i = 0; i < entry.flags.size(); ++i) {
      if (i > 0) out += ", ";
      out += entry.flags[i];
    }
    out.push_back('\n');
  }
  auto field = [&](std::string_view name, std::string_view index, std::string_view text,
                   std::string_view prefix = "", std::string_view width_name = {}) {
    auto rendered = render_catalogue_field(name, index, text, prefix, width_name);
    if (!rendered) return false;
    out += *rendered;
    out.push_back('\n');
    return true;
  };
  if (entry.previous_msgctxt && !field("msgctxt", "", *entry.previous_msgctxt, "#| ", "previous_msgctxt")) {
    return std::nullopt;
  }
  if (entry.previous_msgid && !field("msgid", "", *entry.previous_msgid, "#| ", "previous_msgid")) {
    return std::nullopt;
  }
  if (entry.previous_msgid_plural &&
      !field("msgid_plural", "", *entry.previous_msgid_plural, "#| ", "previous_msgid_plural")) {
    return std::nullopt;
  }
  if (entry.msgctxt && !field("msgctxt", "", *entry.msgctxt)) return std::nullopt;
  if (!field("msgid", "", entry.msgid)) return std::nullopt;
  if (!entry.msgid_plural.empty() && !field("msgid_plural", "", entry.msgid_plural)) return std::nullopt;
  if (!entry.msgstr_plural.empty()) {
    std::string index;
    for (const auto& [n, text] : entry.msgstr_plural) {
      index = "[" + std::to_string(n) + "]";
      if (!field("msgstr", index, text)) return std::nullopt;
    }
  } else if (!field("msgstr", "", entry.msgstr)) {
    return std::nullopt;
  }
  if (!entry.obsolete) return out;
  // An obsolete entry is its live text with every line but the comments
  // (and the empty last one) behind "#~ ".
  std::string obsolete;
  obsolete.reserve(out.size() + 64);
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    const std::string_view line(out.data() + start, end - start);
    if (!line.empty() && line.front() != '#') obsolete += "#~ ";
    obsolete += line;
    obsolete.push_back('\n');
    start = end + 1;
  }
  return obsolete;
}

PoTextTable::PoTextTable() : slots_(1024) {
  std::tie(k0_, k1_) = random_hash_key();
}

std::pair<std::uint32_t, bool> PoTextTable::emplace(std::string_view text, std::uint32_t value) {
  if (text.size() >= kVacant || value == kVacant) throw MessageError("PO catalogue key too large");
  const std::uint64_t hash = siphash13(k0_, k1_, text);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.value == kVacant) {
      slot = Slot{hash, texts_.size(), static_cast<std::uint32_t>(text.size()), value};
      texts_.append(text);
      if (++count_ * 2 > slots_.size()) grow();
      return {value, true};
    }
    if (slot.hash == hash && slot.length == text.size() &&
        std::string_view(texts_).substr(slot.offset, slot.length) == text) {
      return {slot.value, false};
    }
  }
}

void PoTextTable::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.value == kVacant) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].value != kVacant) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

PoCatalogue::PoCatalogue(std::optional<std::string> target_locale, bool streamed)
    : target_locale_(std::move(target_locale)) {
  if (streamed) streamed_keys_ = std::make_unique<SpilledTextSet>("PO message key table");
  take_key(std::nullopt, std::string());  // the header's
}

PoCatalogue::~PoCatalogue() = default;
PoCatalogue::PoCatalogue(PoCatalogue&&) noexcept = default;
PoCatalogue& PoCatalogue::operator=(PoCatalogue&&) noexcept = default;

bool PoCatalogue::take_key(const std::optional<std::string>& msgctxt, const std::string& msgid) {
  // The context's length keeps the key unambiguous whatever the texts hold.
  key_.clear();
  if (msgctxt) {
    key_ += std::to_string(msgctxt->size());
    key_.push_back(':');
    key_ += *msgctxt;
  } else {
    key_.push_back('-');
  }
  key_ += msgid;
  if (streamed_keys_) return streamed_keys_->insert(key_);
  return keys_.emplace(key_, 0).second;
}

// A compiler keeps one message per (msgctxt, msgid): an entry whose key an
// earlier one took gets its unit id as context, and an id marker.
bool PoCatalogue::claim_key(PoCatalogueEntry& entry, const std::string& unit_id, bool* changed) {
  if (changed) *changed = false;
  if (entry.obsolete || take_key(entry.msgctxt, entry.msgid)) return true;
  if (changed) *changed = true;
  std::string context = unit_id;
  for (std::uint64_t number = 2; !take_key(context, entry.msgid); ++number) {
    context = unit_id + "#" + std::to_string(number);
  }
  entry.msgctxt = std::move(context);
  const auto marker = unit_id_marker(unit_id);
  if (!marker) return false;
  bool present = false;
  detail::split_each(entry.extracted, '\n', [&](std::string_view line) { present = present || line == *marker; });
  if (!present) append_block(entry.extracted, *marker);
  return true;
}

void PoCatalogue::note_locales(const UnitRecord& unit) {
  if (!target_locale_ && seen_locales_.size() < 2) {
    for (const auto& [locale, target] : unit.targets) {
      if (std::find(seen_locales_.begin(), seen_locales_.end(), locale) == seen_locales_.end()) {
        seen_locales_.push_back(locale);
      }
    }
  }
}

PoCatalogueStep PoCatalogue::add(const std::string& unit_id, const UnitRecord& unit) {
  if (declined_) return PoCatalogueStep::Declined;
  note_locales(unit);
  const std::string* restype = ext(unit.extensions, "xliff_restype");
  if (restype && *restype == "x-gettext-domain-header") return PoCatalogueStep::Header;
  const bool added = unit.plural ? add_plural(unit_id, unit) : add_singular(unit_id, unit);
  if (!added) declined_ = true;
  return added ? PoCatalogueStep::Entry : PoCatalogueStep::Declined;
}

bool PoCatalogue::add_singular(const std::string& unit_id, const UnitRecord& unit) {
  PoCatalogueEntry entry;
  if (!build_entry(entry, unit_id, unit, unit_id, target_locale_)) return false;
  const auto marker_id = marker_unit_id(unit_id, unit);
  if (!marker_id || !claim_key(entry, *marker_id)) return false;
  entry.unit_id = unit_id;
  entries_.push_back(std::move(entry));
  return true;
}

bool PoCatalogue::add_plural(const std::string& unit_id, const UnitRecord& unit) {
  const Suffix suffix = plural_suffix(unit_id);
  if (!suffix.ok) return false;
  const std::string base = suffix.value ? suffix.value->first : unit_id;
  std::string group;
  if (const std::string* entry_index = ext(unit.extensions, "po_entry_index")) {
    // Entry indexes restart in every catalogue read: the index only groups
    // variants of the same message.
    const std::string* msgid = ext(unit.extensions, "po_msgid");
    const std::string* msgctxt = ext(unit.extensions, "po_msgctxt");
    group = "po-entry-" + *entry_index;
    group += '\0';
    group.push_back('[');
    if (msgctxt) {
      append_json_string(group, *msgctxt);
    } else {
      group += "null";
    }
    group += ", ";
    append_json_string(group, msgid ? *msgid : base);
    group.push_back(']');
  } else {
    group = base;
  }
  if (group.size() > kMaxEntryBytes) return false;
  const std::string* plural_text = ext(unit.extensions, "po_msgid_plural");
  const std::string& source = plural_text ? *plural_text : unit.plural->variant;
  if (source.size() > kMaxEntryBytes) return false;
  std::string target = shown_target_text(unit, target_locale_);

  PoCatalogueForm form;
  const std::string* raw = ext(unit.plural->extensions, "gettext_index");
  if (raw == nullptr) raw = ext(unit.extensions, "gettext_index");
  if (raw != nullptr) {
    form.explicit_index = strict_index(*raw);
    if (!form.explicit_index) return false;
  }
  form.category = unit.plural->category;
  if (suffix.value) form.suffix_index = suffix.value->second;

  const auto [at, opened] = groups_.emplace(group, static_cast<std::uint32_t>(entries_.size()));
  if (opened) {
    PoCatalogueEntry entry;
    // The group names the entry as a unit id names a singular one.
    if (!build_entry(entry, group, unit, unit_id, target_locale_)) return false;
    entry.plural = true;
    entry.msgid_plural = source;
    entry.msgstr.clear();
    const auto marker_id = marker_unit_id(unit_id, unit);
    if (!marker_id || !claim_key(entry, *marker_id)) return false;
    if (target.size() > kMaxEntryBytes) return false;
    entry.unit_id = unit_id;
    entries_.push_back(std::move(entry));
  } else {
    PoCatalogueEntry& entry = entries_[at];
    // Two forms at one gettext index: the host refuses them, naming the unit.
    if (form.explicit_index && std::ranges::any_of(entry.forms, [&](const PoCatalogueForm& other) {
          return other.explicit_index == form.explicit_index;
        })) {
      return false;
    }
    if (!source.empty() && entry.msgid_plural.empty()) entry.msgid_plural = source;
    if (ext(unit.extensions, "plural_group") != nullptr) {
      const auto marker = unit_id_marker(unit_id);
      if (!marker) return false;
      append_block(entry.extracted, *marker);
    }
    // A plural is fuzzy when any of its forms is a draft.
    if (po_written_fuzzy(target_status(unit, target_locale_), !target.empty()) &&
        std::ranges::find(entry.flags, "fuzzy") == entry.flags.end()) {
      entry.flags.insert(entry.flags.begin(), "fuzzy");
    }
  }
  if (const auto placed = form.explicit_index ? form.explicit_index : form.suffix_index) {
    highest_form_index_ = std::max<std::int64_t>(highest_form_index_, *placed);
  }
  form.target = std::move(target);
  entries_[at].forms.push_back(std::move(form));
  return true;
}

void fill_forms_by_category(std::map<std::uint32_t, std::string>& forms, std::uint32_t held,
                            std::optional<std::uint32_t> one, std::uint32_t rule_forms) {
  const std::string singular = forms[0];
  const std::string plural = forms[held - 1];
  for (std::uint32_t index = 0; index < rule_forms; ++index) forms[index] = index == one ? singular : plural;
}

void fill_missing_forms(std::map<std::uint32_t, std::string>& forms, std::uint64_t given,
                        const std::optional<std::string>& other, std::uint32_t rule_forms) {
  if (!other) return;
  for (std::uint32_t index = 0; index < rule_forms; ++index) {
    if ((given & form_bit(index)) == 0) forms[index] = *other;
  }
}

std::vector<std::uint32_t> forms_left_out(const std::map<std::uint32_t, std::string>& forms, std::uint64_t given,
                                          std::uint32_t rule_forms) {
  std::vector<std::uint32_t> left_out;
  const bool worded = std::ranges::any_of(
      forms, [&](const auto& form) { return (given & form_bit(form.first)) != 0 && !form.second.empty(); });
  if (!worded) return left_out;
  for (std::uint32_t index = 0; index < rule_forms; ++index) {
    if ((given & form_bit(index)) == 0) left_out.push_back(index);
  }
  return left_out;
}

void mark_left_out_fuzzy(std::vector<std::string>& flags) {
  if (std::ranges::find(flags, "fuzzy") == flags.end()) flags.insert(flags.begin(), "fuzzy");
}

std::optional<std::uint32_t> PoCatalogue::most_plural_forms(const PoCategoryIndexes& indexes) const {
  std::uint32_t most = 0;
  for (const auto& entry : entries_) {
    if (!entry.plural) continue;
    const auto forms = plural_translations(entry.forms, indexes, std::nullopt);
    if (!forms) return std::nullopt;
    most = std::max(most, static_cast<std::uint32_t>(forms->size()));
  }
  return most;
}

bool PoCatalogue::settle(const PoCategoryIndexes& indexes, std::optional<std::uint32_t> nplurals,
                         std::uint32_t pad_forms) {
  if (declined_) return false;
  for (auto& entry : entries_) {
    if (entry.plural) {
      if (entry.msgid_plural.empty()) entry.msgid_plural = entry.msgid;
      std::vector<PluralCategoryCode> left_out;
      auto forms = plural_translations(entry.forms, indexes, nplurals, &left_out);
      if (!forms) {
        declined_ = true;
        return false;
      }
      if (!left_out.empty()) {
        mark_left_out_fuzzy(entry.flags);
        forms_left_out_.emplace_back(entry.unit_id, std::move(left_out));
      }
      entry.msgstr_plural = std::move(*forms);
      entry.forms.clear();
      entry.forms.shrink_to_fit();
      for (std::uint32_t i = 0; i < pad_forms; ++i) entry.msgstr_plural.try_emplace(i);
    }
    if (!writable(entry)) {
      declined_ = true;
      return false;
    }
  }
  return true;
}

void PoCatalogue::write(text::NativeOutput& out, const PoEntryFallback& fallback,
                        const std::function<void()>& tick) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (tick && i % 1024 == 1023) tick();
    out.put('\n');
    if (const auto text = render_catalogue_entry(entries_[i])) {
      append_fitted_po_entry(out, *text, entries_[i].unit_id);
    } else {
      append_fitted_po_entry(out, fallback(entries_[i]), entries_[i].unit_id);
    }
  }
}

PoCatalogueStep PoCatalogue::build_streamed(const std::optional<std::string>& target_locale,
                                            const std::string& unit_id, const UnitRecord& unit,
                                            PoCatalogueEntry& entry, std::string& claim_id) {
  const std::string* restype = ext(unit.extensions, "xliff_restype");
  if (restype && *restype == "x-gettext-domain-header") return PoCatalogueStep::Header;
  entry = PoCatalogueEntry();
  if (unit.plural || !build_entry(entry, unit_id, unit, unit_id, target_locale) || !writable(entry)) {
    return PoCatalogueStep::Declined;
  }
  auto marker_id = marker_unit_id(unit_id, unit);
  if (!marker_id) return PoCatalogueStep::Declined;
  claim_id = std::move(*marker_id);
  return PoCatalogueStep::Entry;
}

bool PoCatalogue::claim_streamed(const UnitRecord& unit, PoCatalogueEntry& entry, const std::string& claim_id,
                                 bool& changed) {
  if (declined_) return false;
  note_locales(unit);
  if (!claim_key(entry, claim_id, &changed) || (changed && !writable(entry))) declined_ = true;
  return !declined_;
}

}  // namespace tesra::po
