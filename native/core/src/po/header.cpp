// Opening a PO catalogue: the header entry, its metadata and comments, the
// resolved import mode and the document header every unit is read against.
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "po_text.hpp"
#include "tesra/codecs.hpp"
#include "tesra/message_value.hpp"
#include "tesra/locale_tag.hpp"
#include "tesra/po.hpp"

namespace tesra::po {

using detail::message_quote;

// ------------------------------------------------------------------ modes

PoMode parse_po_mode(std::string_view text) {
  if (text == "auto") return PoMode::Auto;
  if (text == "gettext" || text == "msgid_as_source") return PoMode::Gettext;
  if (text == "source") return PoMode::Source;
  if (text == "target_as_source" || text == "msgid_as_id") return PoMode::TargetAsSource;
  throw MessageError(
      "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got " +
      message_quote(text));
}

std::string_view po_mode_name(PoMode mode) noexcept {
  switch (mode) {
    case PoMode::Auto: return "auto";
    case PoMode::Gettext: return "gettext";
    case PoMode::Source: return "source";
    case PoMode::TargetAsSource: return "target_as_source";
  }
  return "auto";
}

namespace {

// The file name's extension is "pot" in any ASCII case.
bool has_pot_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'o' &&
         (ext[2] | 0x20) == 't';
}

const std::string* field_value(const TextPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string join_lines(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += list[i];
  }
  return out;
}

void po_header_extension(TextPairs& extensions, std::string key,
                         const std::vector<std::string>& list) {
  if (!list.empty()) extensions.emplace_back(std::move(key), join_lines(list));
}

}  // namespace

// ------------------------------------------------------------------ metadata

namespace {

// A field's key or value without white space at its ends, nor the line
// breaks a writer puts on one line as spaces (U+001C..U+001E), so a field
// reads the same before and after it is written.
std::string_view trim_field(std::string_view text) noexcept {
  return detail::trim_utf8(text, [](char32_t c) { return is_po_white_space(c) || (c >= 0x1C && c <= 0x1E); });
}

}  // namespace

// A field given twice counts with its first value, as the catalogue
// checker and the C runtime read it: a Plural-Forms' count and rule come
// from one line.
TextPairs parse_po_metadata_lines(std::string_view text) {
  TextPairs out;
  std::unordered_set<std::string_view> seen;  // views into `text`, which outlives the scan
  detail::for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim_field(line.substr(0, colon));
    if (!seen.insert(key).second) return;
    out.emplace_back(std::string(key), std::string(trim_field(line.substr(colon + 1))));
  });
  return out;
}

std::string encode_po_metadata_json(const TextPairs& metadata) {
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : metadata) {
      if (!object.contains(key)) object[key] = value;  // the first of a field given twice
    }
    return object.dump();
  } catch (const nlohmann::json::exception& e) {
    throw MessageError(std::string("cannot encode PO metadata: ") + e.what());
  }
}

TextPairs decode_po_metadata_object(std::string_view json, std::string_view prefix) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw MessageError(std::string(prefix) + ": " + clip_message_value(e.what()));
  }
  if (!value.is_object()) {
    throw MessageError(std::string(prefix) + ": expected a JSON object, got " + value.type_name());
  }
  TextPairs out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) {
      throw MessageError(std::string(prefix) + ": value of " + message_quote(it.key()) +
                         " is not a string");
    }
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::optional<std::uint32_t> po_plural_forms_nplurals(const TextPairs& metadata) {
  const std::string* value = field_value(metadata, "Plural-Forms");
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint32_t> result;
  detail::split_each(*value, ';', [&](std::string_view part) {
    if (result) return;
    part = po_trim(part);
    if (part.size() < 8 || part.compare(0, 8, "nplurals") != 0) return;
    std::string_view rest = po_ltrim(part.substr(8));
    if (rest.empty() || rest[0] != '=') return;
    result = parse_po_u32(po_trim(rest.substr(1)));
  });
  return result;
}

std::optional<std::uint32_t> po_output_nplurals(const TextPairs& metadata) {
  const std::optional<std::uint32_t> nplurals = po_plural_forms_nplurals(metadata);
  if (nplurals && *nplurals == 0) {
    throw MessageError("PO header declares nplurals=0 in Plural-Forms; a catalogue needs at least one plural form");
  }
  return nplurals;
}

// ------------------------------------------------------------------ opening

PoReaderState::PoReaderState(std::string path) : lexer(std::move(path)) {}

std::unique_ptr<PoReaderState> read_po_header(const std::string& path,
                                              const std::optional<std::string>& source_locale,
                                              const std::optional<std::string>& target_locale,
                                              PoMode mode) {
  auto state = std::make_unique<PoReaderState>(path);
  std::optional<PoEntry> first = read_next_po_entry(state->lexer);
  // Only an empty msgid without a context is the header.
  if (first && (!first->msgid.empty() || first->msgctxt)) {
    state->pending_entry = std::move(first);
  } else if (first) {
    state->metadata = parse_po_metadata_lines(first->msgstr);
    state->header_translator_comments = std::move(first->translator_comments);
    state->header_extracted_comments = std::move(first->extracted_comments);
    state->header_flags = std::move(first->flags);
    state->header_previous = std::move(first->previous);
  }

  if (mode == PoMode::Auto) mode = has_pot_extension(path) ? PoMode::Source : PoMode::Gettext;
  state->mode = mode;

  std::optional<std::string> language;
  // The catalogue's own code (fr_FR, DE) enters the document in canonical
  // form, as the interchange readers give theirs; a caller's locale is kept
  // as given.
  if (const std::string* v = field_value(state->metadata, "Language"); v && !v->empty()) {
    language = catalogue_locale_tag(*v);
  }
  std::optional<std::string> source;
  std::optional<std::string> target;
  switch (mode) {
    case PoMode::Gettext:
      source = source_locale;
      target = target_locale ? target_locale : language;
      break;
    case PoMode::Source: source = source_locale; break;
    case PoMode::TargetAsSource: source = source_locale ? source_locale : language; break;
    case PoMode::Auto: break;
  }
  DocumentHeader& h = state->header;
  if (source && !source->empty()) {
    h.source_locale = *source;
    h.source_language = primary_language_subtag(*source);
  }
  if (target) {
    h.target_locale = *target;
    h.target_locales = {*target};
    h.target_language = primary_language_subtag(*target);
    h.target_languages = {*h.target_language};
  }
  state->nplurals = po_plural_forms_nplurals(state->metadata);
  std::optional<std::string> category_locale;
  if (mode == PoMode::Gettext) {
    category_locale = h.target_locale;
  } else if (!h.source_locale.empty()) {
    category_locale = h.source_locale;
  }
  const std::string* plural_forms = field_value(state->metadata, "Plural-Forms");
  state->plural_rule_declared = plural_forms != nullptr;
  if (category_locale) {
    state->form_categories = po_catalogue_form_categories(*category_locale, plural_forms, state->nplurals);
  }
  h.format_version = "0.1";
  if (const std::string* v = field_value(state->metadata, "X-Generator")) h.export_origin = *v;

  h.extensions.emplace_back("input_format", "po");
  // The catalogue as the caller named it, so that a refusal to write what
  // was read from it can say which catalogue it was.
  h.extensions.emplace_back("source_po", path);
  h.extensions.emplace_back("po_import_mode", std::string(po_mode_name(mode)));
  if (!state->metadata.empty()) {
    h.extensions.emplace_back("po_metadata_json", encode_po_metadata_json(state->metadata));
  }
  po_header_extension(h.extensions, "po_header_translator_comments",
                      state->header_translator_comments);
  po_header_extension(h.extensions, "po_header_extracted_comments",
                      state->header_extracted_comments);
  po_header_extension(h.extensions, "po_header_flags", state->header_flags);
  po_header_extension(h.extensions, "po_header_previous", state->header_previous);
  return state;
}

}  // namespace tesra::po
