// The PO writer: the header block assembled from a document's extensions,
// entries in a fixed line layout, and the whole export of a document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "po_text.hpp"
#include "tesra/fd_io.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po.hpp"
#include "tesra/text_format.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::po {

using text::NativeOutput;

void set_po_metadata_value(TextPairs& metadata, std::string_view key, std::string_view value) {
  for (auto& [k, v] : metadata) {
    if (k == key) {
      v = value;
      return;
    }
  }
  metadata.emplace_back(std::string(key), std::string(value));
}

std::vector<std::string> extension_lines(const ExtensionMap& extensions, const std::string& key) {
  std::vector<std::string> out;
  const auto it = extensions.find(key);
  if (it == extensions.end()) return out;
  detail::split_each(it->second, '\n', [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

bool is_gettext_domain_header_unit(const TextPairs& extensions) noexcept {
  for (const auto& [k, v] : extensions) {
    if (k == "xliff_restype" && v == "x-gettext-domain-header") return true;
  }
  return false;
}

void merge_gettext_domain_header_unit(ExtensionMap& extensions, const UnitRecord& unit) {
  const TextPairs pairs = parse_po_metadata_lines(unit.target ? *unit.target : unit.source);
  if (!pairs.empty()) extensions["po_metadata_json"] = encode_po_metadata_json(pairs);
  for (const auto& comment : unit.comments) {
    bool translator = false;
    for (const auto& [k, v] : comment.extensions) {
      if (k == "po_comment_kind") {
        translator = v == "translator";
        break;
      }
    }
    const std::string key =
        translator ? "po_header_translator_comments" : "po_header_extracted_comments";
    auto [it, inserted] = extensions.try_emplace(key, comment.context);
    if (!inserted) {
      it->second.push_back('\n');
      it->second += comment.context;
    }
  }
}

PoHeaderBlock build_po_export_header(const ExtensionMap& extensions,
                                     const std::optional<std::string>& target_locale) {
  PoHeaderBlock header;
  if (const auto it = extensions.find("po_metadata_json"); it != extensions.end()) {
    header.metadata = decode_po_metadata_object(it->second, "invalid po_metadata_json extension");
  }
  set_po_metadata_value(header.metadata, "Content-Type", "text/plain; charset=UTF-8");
  set_po_metadata_value(header.metadata, "Content-Transfer-Encoding", "8bit");
  if (target_locale) set_po_metadata_value(header.metadata, "Language", *target_locale);
  header.translator_comments = extension_lines(extensions, "po_header_translator_comments");
  header.extracted_comments = extension_lines(extensions, "po_header_extracted_comments");
  header.flags = extension_lines(extensions, "po_header_flags");
  header.previous = extension_lines(extensions, "po_header_previous");
  return header;
}

namespace {

// The escape of a byte in a PO string, or null when it stands for itself.
constexpr const char* po_escape(char c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

// What a byte of a string is to the writer: itself, an escape, or a
// character a catalogue cannot carry (po_uncarried_char).
enum PoByte : std::uint8_t { kPlainByte, kEscapedByte, kUncarriedByte };

constexpr std::array<PoByte, 256> kPoBytes = [] {
  std::array<PoByte, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = po_escape(static_cast<char>(c)) != nullptr ? kEscapedByte : kPlainByte;
  table[0] = table[4] = kUncarriedByte;
  return table;
}();

// Hands `text` escaped to `sink`: runs of plain bytes whole, each escape
// on its own; a byte a catalogue cannot carry goes to `uncarried` (which
// may throw) and otherwise stays in its run.
template <class Sink, class Uncarried>
void each_po_escaped_piece(std::string_view text, Sink&& sink, Uncarried&& uncarried) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const PoByte kind = kPoBytes[static_cast<unsigned char>(text[i])];
    if (kind == kPlainByte) continue;
    if (kind == kUncarriedByte) {
      uncarried(text[i]);
      continue;
    }
    const char* escape = po_escape(text[i]);
    if (i > run) sink(text.substr(run, i - run));
    sink(std::string_view(escape, 2));
    run = i + 1;
  }
  if (text.size() > run) sink(text.substr(run));
}

[[noreturn]] void refuse_uncarried(char found, std::string_view field, std::optional<std::string_view> unit_id) {
  std::string message;
  if (unit_id) message = "unit " + detail::message_quote(*unit_id) + ": ";
  message += "PO ";
  message += field;
  message += found == '\0' ? " contains U+0000" : " contains U+0004";
  message += ", which a PO catalogue cannot carry";
  throw MessageError(message);
}

}  // namespace

std::string escape_po_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  each_po_escaped_piece(text, [&](std::string_view piece) { out.append(piece); }, [](char) {});
  return out;
}

std::string join_po_references(const std::vector<PoReference>& references) {
  std::string out;
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += references[i].file;
    if (!references[i].line.empty()) {
      out.push_back(':');
      out += references[i].line;
    }
  }
  // References are separated by blanks on one line; a line end inside one
  // would end the line.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

namespace {

// A comment is one line: its text is written as one comment line per line
// of it, at LF, CR LF or a lone CR alike (every one of them ends a line).
template <class Out>
void write_comment_lines(Out& out, std::string_view prefix, const std::vector<std::string>& list) {
  for (const auto& item : list) {
    const std::string_view text = item;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find_first_of("\r\n", start);
      out.append(prefix);
      out.put(' ');
      out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      out.put('\n');
      if (end == std::string_view::npos) break;
      start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  }
}

// A line end inside a flag would end the flag line: it separates flags.
template <class Out>
void write_flags(Out& out, const std::vector<std::string>& flags) {
  bool first = true;
  for (const auto& flag : flags) {
    std::string_view rest = flag;
    while (true) {
      const std::size_t end = rest.find_first_of("\r\n");
      const std::string_view piece = rest.substr(0, end);
      if (!piece.empty() || end == std::string_view::npos) {
        out.append(first ? "#, " : ", ");
        out.append(piece);
        first = false;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!first) out.put('\n');
}

// Refuses a text the catalogue cannot carry (po_uncarried_char).
void check_carried(std::string_view text, bool in_string, std::string_view field,
                   std::optional<std::string_view> unit_id) {
  if (const std::optional<char> found = po_uncarried_char(text, in_string)) refuse_uncarried(*found, field, unit_id);
}

void check_carried(const std::vector<std::string>& texts, bool in_string, std::string_view field,
                   std::optional<std::string_view> unit_id) {
  for (const auto& text : texts) check_carried(text, in_string, field, unit_id);
}

// A keyword line; a string the catalogue cannot carry is refused as it is
// escaped, at no extra pass (the output is given up then).
template <class Out>
void write_keyword(Out& out, std::string_view keyword, std::string_view value, std::string_view field,
                   std::optional<std::string_view> unit_id) {
  out.append(keyword);
  out.append(" \"");
  each_po_escaped_piece(
      value, [&](std::string_view piece) { out.append(piece); },
      [&](char found) { refuse_uncarried(found, field, unit_id); });
  out.append("\"\n");
}

// An entry's lines gathered before they are written, to be fitted.
struct EntryText {
  std::string text;
  void append(std::string_view bytes) { text.append(bytes); }
  void put(char c) { text.push_back(c); }
};

// A header key or value on one line: a field ends at a line break, so one
// inside it would start further fields; each run of them becomes a space.
std::string one_header_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = detail::line_break_at(text, i)) {
      if (!in_break) out.push_back(' ');
      in_break = true;
      i += n;
    } else {
      out.push_back(text[i++]);
      in_break = false;
    }
  }
  return out;
}

template <class Out>
void write_metadata_line(Out& out, std::string_view key, std::string_view value) {
  out.put('"');
  out.append(escape_po_string(one_header_line(key)));
  out.append(": ");
  out.append(escape_po_string(one_header_line(value)));
  out.append("\\n\"\n");
}

}  // namespace

void write_po_header(NativeOutput& out, const PoHeaderBlock& header) {
  for (const auto& [key, value] : header.metadata) {
    check_carried(key, true, "header field", std::nullopt);
    check_carried(value, true, "header field", std::nullopt);
  }
  check_carried(header.translator_comments, false, "header comment", std::nullopt);
  check_carried(header.extracted_comments, false, "header comment", std::nullopt);
  check_carried(header.flags, false, "header flag", std::nullopt);
  // Previous lines hold string literals, read as strings.
  check_carried(header.previous, true, "header previous field", std::nullopt);
  po_output_nplurals(header.metadata);
  // Written once a file: its lines are gathered and fitted as an entry's.
  EntryText lines;
  write_comment_lines(lines, "#", header.translator_comments);
  write_comment_lines(lines, "#.", header.extracted_comments);
  write_flags(lines, header.flags);
  write_comment_lines(lines, "#|", header.previous);
  lines.append("msgid \"\"\nmsgstr \"\"\n");
  for (const auto& [key, value] : header.metadata) write_metadata_line(lines, key, value);
  lines.put('\n');
  append_fitted_po_entry(out, lines.text, std::nullopt);
}

namespace {

// The most bytes an entry's lines may take: every byte of its texts an
// escape or a line end that starts a comment line, and a line's fixed part
// for each field.
std::size_t entry_size_bound(const PoEntry& entry) {
  std::size_t bytes = 0, items = 8;
  const auto add = [&](const std::vector<std::string>& texts) {
    for (const auto& text : texts) bytes += text.size();
    items += texts.size();
  };
  add(entry.translator_comments);
  add(entry.extracted_comments);
  add(entry.flags);
  add(entry.previous);
  for (const auto& reference : entry.references) bytes += reference.file.size() + reference.line.size() + 2;
  bytes += entry.msgid.size() + entry.msgid_plural.size() + entry.msgstr.size() + (entry.msgctxt ? entry.msgctxt->size() : 0);
  for (const auto& [n, form] : entry.msgstr_plural) bytes += form.size() + 24;
  return 4 * bytes + 32 * items;
}

template <class Out>
void write_entry_lines(Out& out, const PoEntry& entry, std::optional<std::string_view> unit_id);

}  // namespace

void write_po_entry(NativeOutput& out, const PoEntry& entry, std::optional<std::string_view> unit_id) {
  if (entry_size_bound(entry) <= kPoFittedEntryBytes) return write_entry_lines(out, entry, unit_id);
  EntryText lines;
  write_entry_lines(lines, entry, unit_id);
  append_fitted_po_entry(out, lines.text, unit_id);
}

namespace {

template <class Out>
void write_entry_lines(Out& out, const PoEntry& entry, std::optional<std::string_view> unit_id) {
  check_carried(entry.translator_comments, false, "translator comment", unit_id);
  check_carried(entry.extracted_comments, false, "extracted comment", unit_id);
  for (const auto& reference : entry.references) {
    check_carried(reference.file, false, "reference", unit_id);
    check_carried(reference.line, false, "reference", unit_id);
  }
  check_carried(entry.flags, false, "flag", unit_id);
  check_carried(entry.previous, true, "previous field", unit_id);
  write_comment_lines(out, "#", entry.translator_comments);
  write_comment_lines(out, "#.", entry.extracted_comments);
  if (!entry.references.empty()) {
    out.append("#: ");
    out.append(join_po_references(entry.references));
    out.put('\n');
  }
  write_flags(out, entry.flags);
  write_comment_lines(out, "#|", entry.previous);
  if (entry.msgctxt) write_keyword(out, "msgctxt", *entry.msgctxt, "msgctxt", unit_id);
  write_keyword(out, "msgid", entry.msgid, "msgid", unit_id);
  if (!entry.msgid_plural.empty()) {
    write_keyword(out, "msgid_plural", entry.msgid_plural, "msgid_plural", unit_id);
    // Every form from msgstr[0] to the highest is written (a missing one
    // empty): compilers take the forms in that order only.
    const std::uint32_t last = entry.msgstr_plural.empty() ? 0 : entry.msgstr_plural.rbegin()->first;
    if (last >= kPoMaxPluralOutputForms) {
      throw MessageError("PO plural entry exceeds the " + std::to_string(kPoMaxPluralOutputForms) +
                         "-form rendering limit: msgstr[" + std::to_string(last) + "]");
    }
    auto form = entry.msgstr_plural.begin();
    for (std::uint32_t n = 0; n <= last; ++n) {
      const bool present = form != entry.msgstr_plural.end() && form->first == n;
      write_keyword(out, "msgstr[" + std::to_string(n) + "]", present ? std::string_view(form->second) : "",
                    "msgstr", unit_id);
      if (present) ++form;
    }
  } else {
    write_keyword(out, "msgstr", entry.msgstr, "msgstr", unit_id);
  }
  out.put('\n');
}

// Where a string line may be cut at or before `at` of its literal's body:
// between two characters, outside an escape.
std::size_t literal_cut(std::string_view body, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) --at;
  // An escape is at most four bytes ("\ooo"); one that starts before the
  // cut and reaches past it moves the cut to its start.
  for (std::size_t k = at; k > 0 && at - k < 4;) {
    --k;
    if (body[k] != '\\') continue;
    std::size_t before = 0;
    while (before < k && body[k - 1 - before] == '\\') ++before;
    if (before % 2 != 0) continue;  // the second half of "\\\\"
    std::size_t length = 2;
    while (length < 4 && k + length < body.size() && body[k + length - 1] >= '0' && body[k + length - 1] <= '7' &&
           body[k + length] >= '0' && body[k + length] <= '7') {
      ++length;
    }
    if (k + length > at) at = k;
    break;
  }
  return at;
}

// The marker a string line's continuation lines take ("#~ ", "#| ", ""),
// or nullopt for a line that holds no string of a keyword.
std::optional<std::string_view> string_line_marker(std::string_view line, std::size_t quote) {
  if (quote == std::string_view::npos || line.size() < quote + 2 || line.back() != '"') return std::nullopt;
  std::size_t keyword = 0;
  if (line.starts_with("#~") || line.starts_with("#|")) {
    keyword = line.find_first_not_of(" \t", 2);
  }
  std::string_view head = line.substr(keyword, quote - keyword);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  const bool known = head.empty() || head == "msgctxt" || head == "msgid" || head == "msgid_plural" ||
                     head == "msgstr" || (head.starts_with("msgstr[") && head.back() == ']');
  if (!known) return std::nullopt;
  return keyword == 0 ? std::string_view() : line.starts_with("#~") ? "#~ " : "#| ";
}

[[noreturn]] void refuse_entry(std::string problem, std::optional<std::string_view> unit_id) {
  throw MessageError((unit_id ? "unit " + detail::message_quote(*unit_id) + ": " : std::string()) + problem);
}

}  // namespace

std::string fit_po_entry(std::string_view text, std::optional<std::string_view> unit_id, std::string_view line_end) {
  if (text.size() <= kPoFittedEntryBytes) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / kPoMaxLineBytes * 16);
  std::uint64_t lines = 0;
  const auto end_line = [&] {
    out += line_end;
    ++lines;
  };
  for (std::size_t start = 0; start < text.size();) {
    std::size_t stop = text.find(line_end, start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view line = text.substr(start, stop - start);
    start = stop + line_end.size();
    if (line.size() <= kPoMaxLineBytes) {
      out += line;
      if (!line.empty()) end_line();
      else out += line_end;
      continue;
    }
    const std::size_t quote = line.find('"');
    const auto marker = string_line_marker(line, quote);
    if (!marker) {
      refuse_entry("PO line of " + std::to_string(line.size()) + " bytes exceeds the " +
                       std::to_string(kPoMaxLineBytes) + "-byte line limit",
                   unit_id);
    }
    const std::string_view body = line.substr(quote + 1, line.size() - quote - 2);
    std::string_view lead = line.substr(0, quote);
    std::size_t from = 0;
    do {
      const std::size_t room = kPoMaxLineBytes - lead.size() - 2;
      const std::size_t cut = body.size() - from <= room ? body.size() : literal_cut(body, from + room);
      out += lead;
      out += '"';
      out += body.substr(from, cut - from);
      out += '"';
      end_line();
      from = cut;
      lead = *marker;
    } while (from < body.size());
  }
  if (lines > kPoMaxEntryLines) {
    refuse_entry("PO entry of " + std::to_string(lines) + " lines exceeds the " + std::to_string(kPoMaxEntryLines) +
                     "-line limit",
                 unit_id);
  }
  if (out.size() > kPoMaxEntryBytes) {
    refuse_entry("PO entry of " + std::to_string(out.size()) + " bytes exceeds the " +
                     std::to_string(kPoMaxEntryBytes) + "-byte limit",
                 unit_id);
  }
  return out;
}

void append_fitted_po_entry(NativeOutput& out, std::string_view text, std::optional<std::string_view> unit_id) {
  if (text.size() <= kPoFittedEntryBytes) {
    out.append(text);
  } else {
    out.append(fit_po_entry(text, unit_id));
  }
}

SafeOutputFile open_po_output(const std::string& path) { return SafeOutputFile(path); }

PoMessageKeys::PoMessageKeys() { take(std::nullopt, std::string()); }

namespace {

void message_key(std::string& key, const std::optional<std::string>& msgctxt, const std::string& msgid) {
  // The context's length keeps the key unambiguous whatever the texts hold.
  if (msgctxt) {
    key = std::to_string(msgctxt->size());
    key += ':';
    key += *msgctxt;
  } else {
    key = '-';
  }
  key += msgid;
}

}  // namespace

bool PoMessageKeys::take(const std::optional<std::string>& msgctxt, const std::string& msgid) {
  message_key(key_, msgctxt, msgid);
  return keys_.insert(key_);
}

void PoMessageKeys::claim(PoEntry& entry, std::string_view unit_id) {
  if (entry.obsolete || take(entry.msgctxt, entry.msgid)) return;
  std::optional<std::string> marker;
  for (const auto& comment : entry.extracted_comments) {
    if ((marker = decode_hex_unit_id(comment))) break;
  }
  const std::string id = marker ? *marker : std::string(unit_id);
  std::string context = id;
  for (std::uint64_t n = 2; !take(context, entry.msgid); ++n) context = id + "#" + std::to_string(n);
  entry.msgctxt = std::move(context);
  if (!marker) entry.extracted_comments.push_back(encode_hex_unit_id(id));
}

std::uint32_t po_written_forms(const PoEntry& entry) noexcept {
  if (entry.msgid_plural.empty()) return 0;
  return entry.msgstr_plural.empty() ? 1 : entry.msgstr_plural.rbegin()->first + 1;
}

std::string default_po_plural_forms(std::uint32_t forms) {
  // A compiler wants as many forms in every plural entry as the header
  // declares; with no rule known, the two forms of gettext's default. More
  // forms keep its reading: form 0 is the singular (nearly every language
  // puts a count of 1 there) and the last the general plural.
  if (forms <= 2) return "nplurals=2; plural=(n != 1);";
  return "nplurals=" + std::to_string(forms) + "; plural=(n == 1 ? 0 : " + std::to_string(forms - 1) + ");";
}

void add_default_plural_forms(PoHeaderBlock& header, std::vector<PoEntry>& entries) {
  if (po_plural_forms_nplurals(header.metadata)) return;
  std::uint32_t forms = 0;
  for (const auto& entry : entries) forms = std::max(forms, po_written_forms(entry));
  if (forms == 0) return;
  forms = std::max<std::uint32_t>(forms, 2);
  for (auto& entry : entries) {
    if (!entry.msgid_plural.empty()) entry.msgstr_plural.try_emplace(forms - 1, std::string());
  }
  set_po_metadata_value(header.metadata, "Plural-Forms", default_po_plural_forms(forms));
}

namespace {

// Reads a catalogue of this writer's own layout line by line, by the first
// bytes of each line: every string is escaped onto one line and every
// comment line has its prefix, so an empty line ends a block, and a plural
// entry's forms are its last lines before it.
class PluralFormsPadding {
 public:
  PluralFormsPadding(NativeOutput& out, std::uint32_t forms) : out_(out), forms_(forms) {}

  void copy(std::string_view bytes) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (line_length_ == 0 && bytes[i] == '\n') {
        out_.append(bytes.substr(run, i - run));
        run = i;
        end_block();
        ++i;
        continue;
      }
      const std::size_t end = bytes.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
      const std::size_t take = std::min(stop - i, kPrefixBytes - prefix_.size());
      prefix_.append(bytes.substr(i, take));
      line_length_ += stop - i;
      i = stop;
      if (end != std::string_view::npos) {
        end_line();
        ++i;
      }
    }
    out_.append(bytes.substr(run));
  }

 private:
  static constexpr std::size_t kPrefixBytes = 16;

  void end_line() {
    const std::string_view line = prefix_;
    if (line.starts_with("msgid_plural \"")) plural_ = true;
    if (line.starts_with("msgstr[")) ++written_;
    prefix_.clear();
    line_length_ = 0;
  }

  void end_block() {
    if (header_) {
      write_metadata_line(out_, "Plural-Forms", default_po_plural_forms(forms_));
      header_ = false;
    } else if (plural_) {
      for (std::uint32_t n = written_; n < forms_; ++n) {
        out_.append("msgstr[");
        out_.append(std::to_string(n));
        out_.append("] \"\"\n");
      }
    }
    plural_ = false;
    written_ = 0;
  }

  NativeOutput& out_;
  const std::uint32_t forms_;
  std::string prefix_;
  std::size_t line_length_ = 0;
  bool header_ = true;
  bool plural_ = false;
  std::uint32_t written_ = 0;
};

}  // namespace

void copy_po_with_default_plural_forms(int fd, const std::string& path, NativeOutput& out, std::uint32_t forms) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw IoError::from_errno(errno, path);
  PluralFormsPadding padding(out, forms);
  std::vector<char> buffer(text::kIoBufferBytes);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    try {
      pread_all(fd, buffer.data(), n, offset);
    } catch (const IoError& e) {
      throw IoError(e.what(), e.error_number(), path);
    }
    padding.copy(std::string_view(buffer.data(), n));
    offset += n;
  }
}

std::uint64_t write_base_po_file(const std::string& path, const UnitBatch& units,
                                 const std::optional<std::string>& target_locale,
                                 const ExtensionMap& extensions, PoMode mode) {
  const PoHeaderBlock header = build_po_export_header(extensions, target_locale);
  std::vector<std::string> ids;
  std::vector<PoEntry> entries =
      build_po_entries(units, target_locale, mode, po_output_nplurals(header.metadata), &ids);
  PoMessageKeys keys;
  for (std::size_t i = 0; i < entries.size(); ++i) keys.claim(entries[i], ids[i]);
  PoHeaderBlock written_header = header;
  add_default_plural_forms(written_header, entries);
  NativeOutput out(open_po_output(path));
  try {
    write_po_header(out, written_header);
    for (std::size_t i = 0; i < entries.size(); ++i) write_po_entry(out, entries[i], ids[i]);
    out.close();
  } catch (...) {
    out.close_quietly();
    throw;
  }
  return entries.size();
}

}  // namespace tesra::po
