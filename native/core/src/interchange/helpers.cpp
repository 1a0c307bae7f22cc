// Small pure routines shared by the interchange reader and writers: locale
// tags, status tables, XML 1.0 character checks, attribute lookup.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"
#include "unit_builder.hpp"

namespace tesra::interchange {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A status word in ASCII lower case, for matching against the fixed words
// of the tables below without allocating (one is read for every unit). A
// text longer than any of them comes out as a word none matches.
class StatusWord {
 public:
  explicit StatusWord(std::string_view text) {
    if (text.size() > sizeof buffer_) return;
    for (std::size_t i = 0; i < text.size(); ++i) buffer_[i] = ascii_lower(text[i]);
    word_ = std::string_view(buffer_, text.size());
  }
  std::string_view view() const noexcept { return word_; }

 private:
  char buffer_[32];
  std::string_view word_ = "\x01";
};

}  // namespace

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::int64_t utf8_code_points(std::string_view text) {
  std::int64_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

InterchangeError InterchangeError::os(int error_number, std::string path) {
  return {Kind::Io, IoError::from_errno(error_number).what(), error_number, std::move(path)};
}

InterchangeError InterchangeError::from(const IoError& error) {
  return {Kind::Io, error.what(), error.error_number(), error.path()};
}

Format parse_format_name(std::string_view text) {
  if (text == "tmx") return Format::Tmx;
  if (text == "xliff") return Format::Xliff;
  throw InterchangeError::message("format_name must be 'tmx' or 'xliff', got " + quote_for_message(text));
}

ReaderMode parse_reader_mode(std::string_view text) {
  if (text == "full") return ReaderMode::Full;
  if (text == "text") return ReaderMode::Text;
  if (text == "text_status") return ReaderMode::TextStatus;
  throw InterchangeError::message("mode must be 'full', 'text', or 'text_status', got " +
                                  quote_for_message(text));
}

void set_extension(ExtensionMap& map, std::string_view key, std::string_view value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v.assign(value);
      return;
    }
  }
  map.emplace_back(std::string(key), std::string(value));
}

ExtensionWriter::ExtensionWriter(ExtensionMap& map) : map_(&map) {}

void ExtensionWriter::set(std::string_view key, std::string_view value) {
  if (index_.empty()) {
    if (map_->size() < kIndexedSize) {
      set_extension(*map_, key, value);
      return;
    }
    // The first of repeated keys is the one set, as in the search above.
    for (std::size_t i = 0; i < map_->size(); ++i) index_.emplace((*map_)[i].first, i);
  }
  const auto [it, inserted] = index_.try_emplace(std::string(key), map_->size());
  if (inserted) map_->emplace_back(std::string(key), std::string(value));
  else (*map_)[it->second].second.assign(value);
}

bool ExtensionWriter::contains(std::string_view key) const {
  if (index_.empty()) return find_extension(*map_, key) != nullptr;
  return index_.find(std::string(key)) != index_.end();
}

const std::string* find_extension(const ExtensionMap& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string segment_unit_id(std::string_view own, std::string_view segment) {
  return own.empty() ? std::string(segment) : std::string(own) + ":" + std::string(segment);
}

std::string_view map_tmx_status_value(std::string_view value) {
  const StatusWord word(value);
  const std::string_view v = word.view();
  if (v == "new") return "new";
  if (v == "draft" || v == "unapproved" || v == "notapproved" || v == "not-approved") return "draft";
  if (v == "translated" || v == "complete") return "translated";
  if (v == "review" || v == "reviewed") return "reviewed";
  if (v == "approved" || v == "final" || v == "signed-off") return "approved";
  if (v == "rejected") return "rejected";
  return "unknown";
}

std::string_view map_xliff12_state(std::string_view value) {
  const StatusWord word(value);
  const std::string_view v = word.view();
  // Not yet done: a translation in one of these is a draft unless approved.
  if (v == "new" || v == "needs-translation" || v == "needs-adaptation" || v == "needs-l10n") return "new";
  if (v == "translated") return "translated";
  // A translation still to be reviewed is not to be used yet.
  if (v.starts_with("needs-review-")) return "draft";
  if (v == "signed-off") return "reviewed";
  if (v == "final") return "approved";
  return "unknown";
}

std::string_view approved_xliff12_status(std::string_view mapped) {
  return mapped == "translated" || mapped == "reviewed" ? mapped : std::string_view("approved");
}

std::string_view xliff12_target_status(std::string_view state, std::string_view approved, bool has_text) {
  // An approved translation is done whatever its state says (translated or
  // reviewed as the state says, else approved); one that is not approved, or
  // in a state not yet done, is not to be used yet.
  const std::string_view mapped = map_xliff12_state(state);
  if (approved == "yes") return approved_xliff12_status(mapped);
  if (has_text && (approved == "no" || mapped == "new")) return "draft";
  return mapped;
}

std::string_view map_xliff2_state(std::string_view value) {
  const StatusWord word(value);
  const std::string_view v = word.view();
  // A segment without a state is in its initial state.
  if (v.empty() || v == "initial") return "new";
  if (v == "translated") return "translated";
  if (v == "reviewed") return "reviewed";
  if (v == "final") return "approved";
  return "unknown";
}

std::string_view xliff2_segment_status(std::optional<std::string_view> state, bool has_text) {
  const std::string_view mapped = map_xliff2_state(state.value_or(""));
  if (mapped != "new" || !has_text) return mapped;
  return state ? std::string_view("draft") : std::string_view("unknown");
}

namespace {

bool is_xliff12_restype(std::string_view value) {
  static constexpr std::string_view kList[] = {
      "auto3state",  "autocheckbox",  "autoradiobutton", "bedit",         "bitmap",         "button",
      "caption",     "cell",          "checkbox",        "checkboxmenuitem", "checkedlistbox", "colorchooser",
      "combobox",    "comboboxexitem", "comboboxitem",   "component",     "contextmenu",    "ctext",
      "cursor",      "datetimepicker", "defpushbutton",  "dialog",        "dlginit",        "edit",
      "file",        "filechooser",   "fn",              "font",          "footer",         "frame",
      "grid",        "groupbox",      "header",          "heading",       "hedit",          "hscrollbar",
      "icon",        "iedit",         "keywords",        "label",         "linklabel",      "list",
      "listbox",     "listitem",      "ltext",           "menu",          "menubar",        "menuitem",
      "menuseparator", "message",     "monthcalendar",   "numericupdown", "panel",          "popupmenu",
      "pushbox",     "pushbutton",    "radio",           "radiobuttonmenuitem", "rcdata",   "row",
      "rtext",       "scrollpane",    "separator",       "shortcut",      "spinner",        "splitter",
      "state3",      "statusbar",     "string",          "tabcontrol",    "table",          "textbox",
      "togglebutton", "toolbar",      "tooltip",         "trackbar",      "tree",           "uri",
      "userbutton",  "usercontrol",   "var",             "versioninfo",   "vscrollbar",     "window",
  };
  return std::ranges::find(kList, value) != std::end(kList);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string written_restype(std::string_view value) {
  const bool own = value.size() > 2 && value.starts_with("x-") && std::ranges::none_of(value, is_xml_space);
  if (own || is_xliff12_restype(value)) return std::string(value);
  // A name of 1.2's own form holds no white space: each run of it as one "_".
  std::string out = "x-";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_xml_space(value[i])) {
      out.push_back(value[i]);
    } else if (i == 0 || !is_xml_space(value[i - 1])) {
      out.push_back('_');
    }
  }
  return out;
}

bool is_done_status(std::string_view status) noexcept {
  return status == "translated" || status == "reviewed" || status == "approved";
}

std::string_view settle_fuzzy_flag(std::string_view status, ExtensionMap& extensions) {
  const auto flags = std::ranges::find_if(extensions, [](const auto& e) { return e.first == "flags"; });
  if (flags == extensions.end()) return status;
  bool fuzzy = false;
  std::string others;
  std::string_view rest = flags->second;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (po::po_trim(piece) == "fuzzy") {
      fuzzy = true;
    } else if (!po::po_trim(piece).empty()) {
      if (!others.empty()) others += ", ";
      others += po::po_trim(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!fuzzy) return status;
  if (!is_done_status(status)) return "draft";
  if (others.empty()) {
    extensions.erase(flags);
  } else {
    flags->second = std::move(others);
  }
  return status;
}

bool is_status_property_name(std::string_view t) {
  if (t == "status") return true;
  return t.size() >= 8 && t.substr(0, 2) == "x-" && t.substr(t.size() - 7) == "-status";
}

std::string make_property_key(std::string_view text) {
  std::string out = ascii_lowered(text);
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

bool is_tmx_note_suffix(std::string_view suffix) {
  if (suffix == "note") return true;
  if (suffix.size() <= 5 || suffix.substr(0, 5) != "note#") return false;
  for (char c : suffix.substr(5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t add_tmx_header_note(ExtensionWriter& extensions, std::string_view value, std::size_t number) {
  while (extensions.contains(tmx_header_note_key(number))) ++number;
  extensions.set(tmx_header_note_key(number), value);
  return number + 1;
}

std::size_t set_tmx_property(ExtensionWriter& extensions, const std::string* type, std::string_view value,
                             std::size_t header_notes) {
  const std::string suffix =
      make_property_key(type && !type->empty() ? std::string_view(*type) : std::string_view("unknown"));
  if (header_notes > 0 && is_tmx_note_suffix(suffix)) {
    header_notes = add_tmx_header_note(extensions, value, header_notes);
    const std::string key = tmx_header_note_key(header_notes - 1);
    extensions.set(std::string(kPropertyTypePrefix) + key.substr(9), *type);
    return header_notes;
  }
  extensions.set("property." + suffix, value);
  if (type && *type != suffix) extensions.set(std::string(kPropertyTypePrefix) + suffix, *type);
  return header_notes;
}

void add_repeatable_tmx_property(ExtensionWriter& extensions, const std::string* type, std::string_view value,
                                 std::unordered_map<std::string, std::size_t>& numbers) {
  const std::string_view written = type && !type->empty() ? std::string_view(*type) : std::string_view("unknown");
  const std::string suffix = make_property_key(written);
  if (!extensions.contains("property." + suffix)) {
    set_tmx_property(extensions, type, value);
    return;
  }
  std::size_t& number = numbers.try_emplace(suffix, 2).first->second;
  std::string key;
  do {
    key = suffix + "#" + std::to_string(number++);
  } while (extensions.contains("property." + key));
  extensions.set("property." + key, value);
  extensions.set(std::string(kPropertyTypePrefix) + key, type ? std::string_view(*type) : std::string_view("unknown"));
}

std::string tmx_header_note_key(std::size_t number) {
  return number == 1 ? std::string("property.note") : "property.note#" + std::to_string(number);
}

bool is_xml_text(std::string_view text) noexcept {
  if (is_plain_xml_ascii(text)) return true;
  if (xml::find_invalid_utf8(text) != std::string_view::npos) return false;
  char32_t found = 0;
  return find_non_xml_char(text, &found) == std::string_view::npos;
}

bool is_well_formed_comment(std::string_view content) noexcept {
  return content.find("--") == std::string_view::npos && !content.ends_with('-') && is_xml_text(content);
}

bool is_well_formed_pi(std::string_view target, std::string_view content) noexcept {
  if (target.find(':') != std::string_view::npos) return false;
  if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
    return false;
  }
  return is_xml_text(target) && is_xml_text(content);
}

void check_xml_text(std::string_view context, std::string_view text) {
  if (is_plain_xml_ascii(text)) return;
  char32_t found = 0;
  if (find_non_xml_char(text, &found) == std::string_view::npos) return;
  char code[16];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(found));
  throw InterchangeError::message(std::string(context) + " contains character U+" + code +
                                  ", which is not permitted in XML 1.0");
}

bool append_xml_reference(std::string& out, std::string_view name) {
  if (!name.empty() && name[0] == '#') {
    const std::size_t start = out.size();
    try {
      xml::append_utf8(out, xml::parse_char_reference(name));
    } catch (const xml::XmlSyntaxError&) {
      out.resize(start);
      return false;
    }
    if (!is_xml_text(std::string_view(out).substr(start))) {
      out.resize(start);
      return false;
    }
  } else if (const char c = xml::predefined_entity(name)) {
    out += c;
  } else {
    return false;
  }
  return true;
}

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string> find_xml_attribute(std::string_view raw_attributes,
                                              std::string_view name) {
  xml::AttributeIterator it(raw_attributes);
  while (auto a = it.next()) {
    if (local_name(a->name) == name) return decode_xml_attribute(a->raw_value);
  }
  return std::nullopt;
}

std::string decode_xml_attribute(std::string_view raw_value) {
  std::string value;
  try {
    xml::unescape_value(raw_value, value);
  } catch (const xml::XmlSyntaxError& e) {
    throw InterchangeError::xml(e.what());
  }
  if (is_plain_xml_ascii(value)) return value;
  const std::size_t bad = xml::find_invalid_utf8(value);
  if (bad != std::string_view::npos) {
    throw InterchangeError::xml("invalid UTF-8 in attribute value at byte " + std::to_string(bad));
  }
  check_xml_text("XML attribute value", value);
  return value;
}

bool has_unexpected_attribute(std::string_view raw_attributes,
                              std::initializer_list<std::string_view> allowed) {
  xml::AttributeIterator it(raw_attributes);
  while (auto a = it.next()) {
    if (a->name == "xmlns" || a->name.substr(0, 6) == "xmlns:") continue;
    const std::string_view local = local_name(a->name);
    bool ok = false;
    for (std::string_view name : allowed) ok = ok || name == local;
    if (!ok) return true;
  }
  return false;
}

void set_source_locale(InterchangeHeader& header, std::string_view text) {
  if (header.source_locale || text.empty() || text == "*all*") return;
  header.source_locale = normalize_locale_tag(text);
  header.source_language = primary_language_subtag(*header.source_locale);
}

void register_target_locale(InterchangeHeader& header, std::string_view text) {
  if (text.empty()) return;
  std::string tag = normalize_locale_tag(text);
  bool known = false;
  for (const auto& t : header.target_locales) known = known || t == tag;
  if (!known) {
    header.target_languages.push_back(primary_language_subtag(tag));
    header.target_locales.push_back(std::move(tag));
  }
  if (header.target_locales.size() == 1) {
    header.target_locale = header.target_locales[0];
    header.target_language = primary_language_subtag(header.target_locales[0]);
  } else {
    header.target_locale.reset();
    header.target_language.reset();
  }
}

}  // namespace tesra::interchange
