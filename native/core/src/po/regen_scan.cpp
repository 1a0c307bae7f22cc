// The PO regeneration scanner: blocks cut and read as the regeneration
// always has (see po_regen_scan.hpp). White space is what the host's text
// stripping takes for it: Unicode White_Space and the four separators
// U+001C..U+001F.
#include "tesra/po_regen_scan.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "po_text.hpp"
#include "tesra/engine_error.hpp"
#include "tesra/po.hpp"
#include "tesra/po_format_check.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::po {

namespace {

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return is_po_white_space(c);
}

char32_t char_at(std::string_view s, std::size_t i, std::size_t* n) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *n = 1;
    return b;
  }
  return detail::decode_at(s, i, n);
}

std::string_view lstrip(std::string_view s) noexcept { return detail::ltrim_utf8(s, is_space); }

// Lines are valid UTF-8 here (they are checked as they are read).
std::string_view strip(std::string_view s) noexcept { return detail::trim_utf8(s, is_space); }

// A line with an obsolete entry's "#~" mark taken off, and its leading space.
std::string_view directive_of(std::string_view line) noexcept {
  std::string_view s = lstrip(line);
  if (s.starts_with("#~")) s = lstrip(s.substr(2));
  return s;
}

// The keyword a directive line starts with: the text before the first space,
// tab or line end ("msgstr[0]" of a line that holds only it).
std::string_view keyword_of(std::string_view line) noexcept { return line.substr(0, line.find_first_of(" \t\r\n")); }

std::string line_end_of(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\r')) return "\r";
  return "\n";
}

bool has_line_end(std::string_view line) noexcept { return line.ends_with('\n') || line.ends_with('\r'); }

bool ascii_equal_folded(std::string_view text, std::size_t at, std::string_view lower) noexcept {
  if (text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The header's charset value in a line: what follows "charset=" after a
// "Content-Type:" of the same string (no quote or backslash between), up
// to white space, ";", a quote or a backslash.
std::optional<std::pair<std::size_t, std::size_t>> find_charset(std::string_view line) {
  constexpr std::string_view kField = "content-type:";
  constexpr std::string_view kCharset = "charset=";
  for (std::size_t p = 0; p + kField.size() <= line.size(); ++p) {
    if (!ascii_equal_folded(line, p, kField)) continue;
    for (std::size_t j = p + kField.size(); j < line.size(); ++j) {
      if (line[j] == '"' || line[j] == '\\') break;
      if (!ascii_equal_folded(line, j, kCharset)) continue;
      const std::size_t value = j + kCharset.size();
      std::size_t end = value;
      while (end < line.size()) {
        std::size_t n = 0;
        const char32_t c = char_at(line, end, &n);
        if (c == ';' || c == '"' || c == '\\' || is_space(c)) break;
        end += n;
      }
      if (end > value) return std::pair{value, end};
    }
  }
  return std::nullopt;
}

// The form of a "msgstr[N]" line, or nullopt (also for a number no entry has).
std::optional<std::int64_t> plural_index(std::string_view line) {
  if (!line.starts_with("msgstr[")) return std::nullopt;
  std::string_view s = lstrip(line.substr(7));
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    if (value > 100000000000LL) return std::nullopt;
    value = value * 10 + (s[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  s = lstrip(s.substr(digits));
  if (s.empty() || s[0] != ']') return std::nullopt;
  return negative ? -value : value;
}

bool is_flags_line(std::string_view line) noexcept { return line.starts_with("#,"); }

// A flags line's flags, as the reader splits them.
template <class Each>
void each_flag(std::string_view line, Each each) {
  line = line.substr(2);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  detail::split_each(line, ',', [&](std::string_view piece) {
    piece = po_trim(piece);
    if (!piece.empty()) each(piece);
  });
}

bool holds_fuzzy(std::string_view line) {
  bool fuzzy = false;
  each_flag(line, [&](std::string_view flag) { fuzzy = fuzzy || flag == "fuzzy"; });
  return fuzzy;
}

// Whether a flags line asks gettext's checks to compare a format: a
// "<language>-format" flag; "no-" and "possible-" ones check nothing.
bool holds_checked_format(std::string_view line) {
  bool checked = false;
  each_flag(line, [&](std::string_view flag) {
    checked = checked || (flag.ends_with("-format") && flag.size() > 7 && !flag.starts_with("no-") &&
                          !flag.starts_with("possible-"));
  });
  return checked;
}

// A flags line as gettext writes it: "#, " and the flags; `fuzzy` first
// when `with_fuzzy`, and dropped otherwise. Empty when no flag is left.
std::string flags_line(std::string_view line, bool with_fuzzy) {
  std::string out = with_fuzzy ? "#, fuzzy" : "";
  each_flag(line, [&](std::string_view flag) {
    if (flag == "fuzzy") return;
    out += out.empty() ? "#, " : ", ";
    out += flag;
  });
  if (!out.empty()) out += line_end_of(line);
  return out;
}

}  // namespace

bool po_written_fuzzy(std::uint8_t status, bool translated) noexcept {
  return status == 1 || (translated && (status == 0 || status == 5));  // draft; new, rejected
}

std::optional<bool> po_fuzzy_of_status(std::uint8_t status) noexcept {
  switch (status) {
    case 1:               // draft
    case 5: return true;  // rejected
    case 2:               // translated
    case 3:               // reviewed
    case 4: return false; // approved
    default: return std::nullopt;
  }
}

PoRegenScanner::PoRegenScanner(const std::string& path, std::string shown_path,
                               std::uint64_t max_block_characters, bool messages_only)
    : input_(std::make_unique<PoLineInput>(path)),
      reader_(read_po_header(path, std::nullopt, std::nullopt, PoMode::Source)),
      path_(path),
      shown_path_(std::move(shown_path)),
      max_block_characters_(max_block_characters),
      messages_only_(messages_only) {
  for (const auto& [key, text] : reader_->metadata) {
    if (key == "Plural-Forms") {
      often_ = po_plural_forms_often(text);
      plural_forms_ = text;
      break;
    }
  }
}

bool PoRegenScanner::formats_kept(std::uint32_t checked_formats, std::string_view msgid,
                                  std::optional<std::string_view> msgid_plural,
                                  const std::vector<std::pair<std::int64_t, std::string_view>>& forms,
                                  std::optional<std::pair<std::int64_t, std::int64_t>> range) const {
  if (checked_formats == 0) return true;
  if (!range || !msgid_plural) return po_formats_kept(checked_formats, msgid, msgid_plural, forms, often_);
  return po_formats_kept(checked_formats, msgid, msgid_plural, forms, often_,
                         po_plural_forms_taken(plural_forms_, range->first, range->second));
}

PoRegenScanner::ReaderEntry* PoRegenScanner::peek() {
  if (ahead_) return &*ahead_;
  if (reader_done_) return nullptr;
  std::uint64_t index = 0;
  std::optional<PoEntry> entry = next_unit_entry(*reader_, index);
  if (!entry) {
    reader_done_ = true;
    return nullptr;
  }
  // The ids of the entry's forms, as the reader gives them.
  std::optional<std::string> marker;
  const std::string id = register_entry_unit_id(*reader_, *entry, index, marker);
  ReaderEntry& found = ahead_.emplace();
  found.forms.emplace_back(0, id);
  if (entry->msgid_plural.empty()) {
    // The ids of further units the entry names, registered as the reader registers them.
    register_further_unit_ids(*reader_, *entry);
    found.texts.emplace_back(0, std::move(entry->msgstr));
  } else {
    for (auto& [n, text] : entry->msgstr_plural) {
      if (n != 0) found.forms.emplace_back(n, register_form_unit_id(*reader_, *entry, id, n));
      found.texts.emplace_back(n, std::move(text));
    }
  }
  found.msgctxt = std::move(entry->msgctxt);
  found.msgid = std::move(entry->msgid);
  return &found;
}

void PoRegenScanner::line_up(PoRegenEntry& entry) {
  ReaderEntry* next = peek();
  if (next == nullptr || next->msgid != entry.msgid || next->msgctxt != entry.msgctxt) return;
  entry.forms = std::move(next->forms);
  for (auto& [form, text] : next->texts) {
    for (PoRegenSpot& spot : entry.spots) {
      if (spot.form == form && spot.start != spot.end) {
        spot.text = std::move(text);
        break;
      }
    }
  }
  ahead_.reset();
}

bool PoRegenScanner::lined_up() { return peek() == nullptr; }

std::optional<std::string> PoRegenScanner::language() const {
  for (const auto& [key, text] : reader_->metadata) {
    if (key == "Language") return text;
  }
  return std::nullopt;
}

PoRegenScanner::~PoRegenScanner() = default;

std::vector<PoRegenEntry> PoRegenScanner::next_entries(std::size_t n) {
  std::vector<PoRegenEntry> out;
  // A line is read no further than the block limit (in bytes of up to four
  // per character), which it then breaks.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_block_characters_, 1ULL << 40)) * 4 + 8;
  while (!finished_ && out.size() < n) {
    const std::size_t got = input_->read_raw_line(line_, cap);
    if (got == 0) {
      flush(out);
      finished_ = true;
      break;
    }
    std::uint64_t offset = offset_;
    offset_ += got;
    ++line_number_;
    std::string_view text(line_);
    if (!started_) {
      started_ = true;
      if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
        offset += 3;
      }
    }
    bool ascii = false;
    std::uint64_t trailing = 0;
    if (text::valid_utf8_prefix(text, ascii, trailing) != text.size()) {
      throw MessageError("PO file " + shown_path_ + " is not UTF-8 text: invalid UTF-8 at byte " +
                         std::to_string(offset + text::valid_utf8_prefix(text)) + declared_charset_note(path_));
    }
    const bool blank = lstrip(text).empty();
    if (blank && !awaiting_string_) {
      flush(out);
      has_msgstr_ = false;
      continue;
    }
    if (!blank) {
      const std::string_view d = directive_of(text);
      if (has_msgstr_ && block_lines_ != 0 && !d.starts_with('"') && !d.starts_with("msgstr")) flush(out);
      has_msgstr_ = (has_msgstr_ && block_lines_ != 0) || d.starts_with("msgstr");
      const std::string_view directive = strip(d);
      awaiting_string_ = directive.starts_with("msg") && keyword_of(directive).size() == directive.size();
    }
    block_characters_ += text.size() - trailing;
    if (block_characters_ > max_block_characters_) {
      throw MessageError("PO entry exceeds its regeneration size limit: " + shown_path_);
    }
    // The lines' storage is used again from block to block.
    if (block_lines_ == block_.size()) block_.emplace_back();
    Line& line = block_[block_lines_++];
    line.offset = offset;
    line.number = line_number_;
    line.text.assign(text);
  }
  return out;
}

void PoRegenScanner::flush(std::vector<PoRegenEntry>& out) {
  if (block_lines_ == 0) return;
  const std::size_t lines = std::exchange(block_lines_, 0);
  block_characters_ = 0;
  flush_block(std::span<const Line>(block_.data(), lines), out);
  // A long line's storage is not kept for the blocks after it.
  for (std::size_t i = 0; i < lines; ++i) {
    if (block_[i].text.capacity() > kKeptLineBytes) std::string().swap(block_[i].text);
  }
}

void PoRegenScanner::flush_block(std::span<const Line> block, std::vector<PoRegenEntry>& out) {
  std::optional<std::size_t> msgid_at, msgctxt_at;
  bool plural = false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::string_view line = block[i].text;
    if (line.starts_with("#~")) return;  // an obsolete entry stays as it is
    if (line.empty() || line[0] == '#' || line[0] == '"') continue;
    const std::string_view keyword = keyword_of(line);
    if (keyword == "msgid" && !msgid_at) msgid_at = i;
    else if (keyword == "msgctxt" && !msgctxt_at) msgctxt_at = i;
    else if (keyword == "msgid_plural") plural = true;
  }
  if (!msgid_at) return;
  // A directive's string lines, and the blank lines a keyword alone on its
  // line may have before its string.
  auto continuation_end = [&](std::size_t start) {
    std::size_t end = start + 1;
    while (end < block.size()) {
      const std::string_view rest = lstrip(block[end].text);
      if (!rest.empty() && !rest.starts_with('"')) break;
      ++end;
    }
    return end;
  };
  auto value_at = [&](std::size_t start, std::string_view directive) {
    std::string value;
    const std::string_view first = strip(strip(block[start].text).substr(directive.size()));
    // A fault is told as the reader tells it, at the line of the original.
    if (!first.empty()) value += parse_po_string(first, path_, block[start].number);
    const std::size_t end = continuation_end(start);
    for (std::size_t i = start + 1; i < end; ++i) {
      const std::string_view piece = strip(block[i].text);
      if (!piece.empty()) value += parse_po_string(piece, path_, block[i].number);
    }
    return value;
  };
  PoRegenEntry entry;
  entry.msgid = value_at(*msgid_at, "msgid");
  if (msgctxt_at) entry.msgctxt = value_at(*msgctxt_at, "msgctxt");
  auto find_directive = [&](std::string_view directive) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::string_view line = block[i].text;
      if (!line.empty() && line[0] != '#' && line[0] != '"' && keyword_of(line) == directive) return i;
    }
    return std::nullopt;
  };
  const Line& last = block.back();
  const std::uint64_t block_end = last.offset + last.text.size();
  if (!header_seen_) {
    header_seen_ = true;
    if (entry.msgid.empty() && !entry.msgctxt) {
      entry.header = true;
      if (const auto start = find_directive("msgstr")) {
        const std::size_t end = continuation_end(*start);
        for (std::size_t i = *start; i < end; ++i) {
          const auto found = find_charset(block[i].text);
          if (!found) continue;
          const std::string_view value = std::string_view(block[i].text).substr(found->first, found->second - found->first);
          if (!(value.size() == 5 && ascii_equal_folded(value, 0, "utf-8")) &&
              !(value.size() == 4 && ascii_equal_folded(value, 0, "utf8"))) {
            PoRegenSpot spot;
            spot.directive = "UTF-8";
            spot.start = block[i].offset + found->first;
            spot.end = block[i].offset + found->second;
            entry.spots.push_back(std::move(spot));
          }
          break;
        }
      }
      out.push_back(std::move(entry));
      return;
    }
  }
  if (messages_only_) {
    out.push_back(std::move(entry));
    return;
  }
  auto spot_of = [&](std::string directive, std::int64_t form) {
    PoRegenSpot spot;
    spot.form = form;
    if (const auto start = find_directive(directive)) {
      const std::size_t end = continuation_end(*start);
      spot.start = block[*start].offset;
      spot.end = block[end - 1].offset + block[end - 1].text.size();
      spot.line_end = line_end_of(block[end - 1].text);
    } else {
      spot.start = spot.end = block_end;
      spot.line_end = line_end_of(last.text);
      if (!has_line_end(last.text)) spot.missing_line_end = spot.line_end;
    }
    spot.directive = std::move(directive);
    entry.spots.push_back(std::move(spot));
  };
  state_edit_of(block, entry);
  entry.plural = plural;
  if (plural && entry.checked_formats != 0) {
    if (const auto at = find_directive("msgid_plural")) entry.msgid_plural = value_at(*at, "msgid_plural");
  }
  if (!plural) {
    spot_of("msgstr", 0);
  } else {
    spot_of("msgstr[0]", 0);
    std::vector<std::int64_t> seen;
    for (const Line& line : block) {
      const auto index = plural_index(line.text);
      if (!index || *index == 0) continue;
      bool repeated = false;
      for (const std::int64_t s : seen) repeated = repeated || s == *index;
      if (repeated) continue;
      seen.push_back(*index);
      spot_of("msgstr[" + std::to_string(*index) + "]", *index);
    }
  }
  line_up(entry);
  out.push_back(std::move(entry));
}

void PoRegenScanner::state_edit_of(std::span<const Line> block, PoRegenEntry& entry) {
  // The entry's comment lines all come before its msgstr: a comment after
  // it starts the next block.
  std::size_t first_flags = block.size(), first_previous = block.size(), first_keyword = block.size();
  std::size_t lo = block.size(), hi = 0;  // the lines a cleared fuzzy touches
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::string_view line = block[i].text;
    if (line.starts_with("#|")) {
      first_previous = std::min(first_previous, i);
      lo = std::min(lo, i);
      hi = i;
    } else if (is_flags_line(line)) {
      first_flags = std::min(first_flags, i);
      entry.format_checked = entry.format_checked || holds_checked_format(line);
      entry.checked_formats |= po_checked_formats(line);
      if (!entry.range) entry.range = po_flags_range(line);
      if (holds_fuzzy(line)) {
        entry.fuzzy = true;
        lo = std::min(lo, i);
        hi = i;
      }
    } else if (first_keyword == block.size() && !line.empty() && line[0] != '#' && !lstrip(line).empty()) {
      first_keyword = i;
    }
  }
  PoRegenSpot& edit = entry.state_edit;
  if (entry.fuzzy) {
    edit.start = block[lo].offset;
    edit.end = block[hi].offset + block[hi].text.size();
    for (std::size_t i = lo; i <= hi; ++i) {
      const std::string_view line = block[i].text;
      if (line.starts_with("#|")) continue;
      if (is_flags_line(line) && holds_fuzzy(line)) {
        edit.directive += flags_line(line, false);
      } else {
        edit.directive += line;
      }
    }
  } else if (first_flags != block.size()) {
    const Line& line = block[first_flags];
    edit.start = line.offset;
    edit.end = line.offset + line.text.size();
    edit.directive = flags_line(line.text, true);
  } else {
    const Line& line = block[std::min(first_previous, first_keyword)];
    edit.start = edit.end = line.offset;
    edit.directive = "#, fuzzy" + line_end_of(line.text);
  }
}

namespace {

void append_po_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
          out += '\\';
          out += static_cast<char>('0' + ((b >> 6) & 7));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

}  // namespace

std::unordered_map<std::string, std::uint64_t> po_messages_in_contexts(const std::string& path,
                                                                       std::string shown_path,
                                                                       std::uint64_t max_block_characters) {
  PoRegenScanner scanner(path, std::move(shown_path), max_block_characters, true);
  std::unordered_map<std::string, std::uint64_t> in_contexts;
  std::unordered_map<std::string, std::uint64_t> alone;
  for (auto batch = scanner.next_entries(256); !batch.empty(); batch = scanner.next_entries(256)) {
    for (PoRegenEntry& entry : batch) {
      if (entry.header) continue;
      ++(entry.msgctxt ? in_contexts : alone)[std::move(entry.msgid)];
    }
  }
  for (auto& [message, count] : in_contexts) {
    const auto found = alone.find(message);
    if (found != alone.end()) count += found->second;
  }
  return in_contexts;
}

void append_po_directive_lines(std::string& out, std::string_view directive, std::string_view value,
                               std::string_view line_end) {
  out += directive;
  const std::string_view inner = value.empty() ? value : value.substr(0, value.size() - 1);
  if (inner.find('\n') == std::string_view::npos) {
    out += ' ';
    append_po_quoted(out, value);
    out += line_end;
    return;
  }
  out += " \"\"";
  out += line_end;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = value.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < value.size()) {
        append_po_quoted(out, value.substr(start));
        out += line_end;
      }
      return;
    }
    append_po_quoted(out, value.substr(start, lf + 1 - start));
    out += line_end;
    start = lf + 1;
  }
}

}  // namespace tesra::po
