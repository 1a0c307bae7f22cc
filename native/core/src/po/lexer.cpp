// The PO entry parser: physical lines under fixed limits, line kinds, quoted
// strings and their escapes, one entry per call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "po_text.hpp"
#include "tesra/codecs.hpp"
#include "tesra/io_error.hpp"
#include "tesra/po.hpp"
#include "tesra/safe_file.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::po {

using detail::message_quote;

using detail::position_prefix;

// ------------------------------------------------------------------ input

PoLineInput::PoLineInput(const std::string& path) : fd_(open_input_file(path)) {
  buffer_.resize(kPoInputBuffer);
}

bool PoLineInput::regular_file() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

PoLineInput::~PoLineInput() {
  if (fd_ >= 0) ::close(fd_);
}

bool PoLineInput::fill() {
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw IoError::from_errno(errno);
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  const void* cr = std::memchr(buffer_.data(), '\r', len_);
  next_cr_ = cr == nullptr ? len_ : static_cast<std::size_t>(static_cast<const char*>(cr) - buffer_.data());
  return n > 0;
}

bool PoLineInput::QuoteScan::inside(std::string_view line) {
  if (kind == Kind::Unknown) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    if (line[first] == '#') {
      // Comments hold no strings, but for obsolete entries and previous
      // messages, whose keyword lines follow the mark.
      if (first + 1 >= line.size()) return false;
      const char mark = line[first + 1];
      kind = mark == '~' || mark == '|' ? Kind::Strings : Kind::Comment;
    } else {
      kind = Kind::Strings;
    }
  }
  if (kind == Kind::Comment) return false;
  for (; scanned < line.size(); ++scanned) {
    const char c = line[scanned];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') escaped = true;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return in_string;
}

std::size_t PoLineInput::read_raw_line(std::string& line, std::size_t cap) {
  line.clear();
  quotes_ = QuoteScan();
  while (line.size() < cap) {
    if (pos_ == len_ && !fill()) break;
    if (after_cr_) {
      // The LF of a CR LF split across two reads.
      after_cr_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    if (cr_in_string_) {
      cr_in_string_ = false;
      if (buffer_[pos_] == '\n') {
        line.push_back('\n');
        ++pos_;
        break;
      }
    }
    if (next_cr_ < pos_) {
      const void* cr = std::memchr(buffer_.data() + pos_, '\r', len_ - pos_);
      next_cr_ = cr == nullptr ? len_ : static_cast<std::size_t>(static_cast<const char*>(cr) - buffer_.data());
    }
    const std::size_t want = std::min(len_ - pos_, cap - line.size());
    const char* start = buffer_.data() + pos_;
    const void* lf = std::memchr(start, '\n', want);
    std::size_t end = lf == nullptr ? want : static_cast<std::size_t>(static_cast<const char*>(lf) - start);
    const bool cr_first = next_cr_ - pos_ < end;
    if (cr_first) end = next_cr_ - pos_;
    if (end < want) {
      if (cr_first) {
        // The CR at `end`: with an LF after it, a CR LF line end; alone, a
        // line end outside a string and text inside one.
        const bool known = end + 1 < len_ - pos_;
        if (!(known && start[end + 1] == '\n')) {
          line.append(start, end + 1);
          pos_ += end + 1;
          line.pop_back();
          const bool text = quotes_.inside(line);
          line.push_back('\r');
          if (text) {
            cr_in_string_ = !known;
            continue;
          }
          after_cr_ = !known;
          break;
        }
        line.append(start, end + 2);
        pos_ += end + 2;
        break;
      }
      line.append(start, end + 1);
      pos_ += end + 1;
      break;
    }
    line.append(start, want);
    pos_ += want;
  }
  return line.size();
}

PoLexer::PoLexer(std::string path_text)
    : path(std::move(path_text)), input(std::make_unique<PoLineInput>(path)) {
  line.reserve(std::min<std::uint64_t>(max_line_bytes, 256));
}

// ------------------------------------------------------------------ strings

namespace {

[[noreturn]] void fail_at(std::string_view path, std::uint64_t line, std::string_view what) {
  throw MessageError(position_prefix(path, line) + std::string(what));
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// A numeric escape stands for one byte of the encoded text, as compilers of
// catalogues read it; a value that does not fit in a byte is refused rather
// than cut to its low bits.
void push_escaped_byte(std::string& out, std::string_view escape, std::string_view digits, unsigned radix,
                       std::string_view path, std::uint64_t line) {
  unsigned value = 0;
  for (char c : digits) {
    const unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = value * radix + d;
    if (value > 0xFF) fail_at(path, line, "PO escape is not one byte: " + message_quote(escape));
  }
  out.push_back(static_cast<char>(value));
}

// Decodes the literal that starts at `value[i]` (a double quote) up to its
// closing quote, appending to `out`; returns the index after that quote.
std::size_t decode_literal(std::string_view value, std::size_t i, std::string& out, bool& raw_bytes,
                           std::string_view path, std::uint64_t line) {
  ++i;
  while (true) {
    const std::size_t stop = value.find_first_of("\"\\", i);
    if (stop == std::string_view::npos) {
      fail_at(path, line, "invalid PO string literal: " + message_quote(value));
    }
    out.append(value.substr(i, stop - i));
    i = stop + 1;
    if (value[stop] == '"') return i;
    if (i >= value.size()) fail_at(path, line, "PO string ends with an escape prefix");
    const char e = value[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        const std::size_t start = i;
        while (i < value.size() && is_hex(value[i])) ++i;
        if (i == start) fail_at(path, line, "PO hexadecimal escape has no digits");
        push_escaped_byte(out, value.substr(start - 2, i - start + 2), value.substr(start, i - start), 16,
                          path, line);
        raw_bytes = true;
        break;
      }
      default: {
        if (e >= '0' && e <= '7') {
          const std::size_t start = i - 1;
          while (i < value.size() && i - start < 3 && value[i] >= '0' && value[i] <= '7') ++i;
          push_escaped_byte(out, value.substr(start - 1, i - start + 1), value.substr(start, i - start), 8,
                            path, line);
          raw_bytes = true;
          break;
        }
        // Anything else is not an escape at all: a misspelt one would
        // otherwise change the text without a word.
        std::size_t n = 1;
        if (static_cast<unsigned char>(e) >= 0x80) detail::decode_at(value, i - 1, &n);
        fail_at(path, line, "invalid PO escape: " + message_quote(value.substr(i - 2, n + 1)));
      }
    }
  }
}

}  // namespace

std::string parse_po_string(std::string_view value, std::string_view path, std::uint64_t line) {
  // One literal, or several separated by white space (they are joined);
  // white space after the last one is allowed.
  value = po_trim(value);
  if (value.empty() || value.front() != '"') {
    fail_at(path, line, "invalid PO string literal: " + message_quote(value));
  }
  std::string out;
  if (value.size() >= 2 && value.back() == '"' && value.find_first_of("\"\\", 1) == value.size() - 1) {
    return std::string(value.substr(1, value.size() - 2));
  }
  out.reserve(value.size());
  bool raw_bytes = false;
  std::size_t i = 0;
  while (true) {
    i = decode_literal(value, i, out, raw_bytes, path, line);
    const std::string_view rest = po_ltrim(value.substr(i));
    if (rest.empty()) break;
    if (rest.front() != '"') fail_at(path, line, "invalid PO string literal: " + message_quote(value));
    i = value.size() - rest.size();
  }
  if (raw_bytes && text::valid_utf8_prefix(out) != out.size()) {
    fail_at(path, line, "PO escapes do not form valid UTF-8");
  }
  return out;
}

std::optional<std::string_view> match_po_keyword(std::string_view line, std::string_view keyword) {
  if (line.size() < keyword.size() || line.compare(0, keyword.size(), keyword) != 0) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(keyword.size());
  // A keyword alone on its line: its string follows on the next ones.
  if (rest.empty()) return rest;
  std::size_t n = 1;
  const char32_t c = static_cast<unsigned char>(rest[0]) < 0x80
                         ? static_cast<unsigned char>(rest[0])
                         : detail::decode_at(rest, 0, &n);
  if (!is_po_white_space(c)) return std::nullopt;
  return po_ltrim(rest);
}

std::vector<PoReference> parse_po_references(std::string_view text) {
  std::vector<PoReference> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take the token up to the next white space.
    std::string_view rest = po_ltrim(text.substr(i));
    i = text.size() - rest.size();
    if (rest.empty()) break;
    std::size_t j = 0;
    while (j < rest.size()) {
      std::size_t n = 1;
      const auto b = static_cast<unsigned char>(rest[j]);
      const char32_t c = b < 0x80 ? b : detail::decode_at(rest, j, &n);
      if (is_po_white_space(c)) break;
      j += n;
    }
    const std::string_view token = rest.substr(0, j);
    i += j;
    const std::size_t colon = token.rfind(':');
    bool digits = colon != std::string_view::npos;
    if (digits) {
      for (char c : token.substr(colon + 1)) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
      }
    }
    if (digits) {
      out.push_back({std::string(token.substr(0, colon)), std::string(token.substr(colon + 1))});
    } else {
      out.push_back({std::string(token), std::string()});
    }
  }
  return out;
}

// ------------------------------------------------------------------ entries

namespace {

enum class Field : std::uint8_t { None, Msgctxt, Msgid, MsgidPlural, Msgstr, MsgstrForm };

std::string utf8_detail(std::string_view line, std::size_t at) {
  // Length of the longest prefix of a valid sequence starting at `at`.
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  const unsigned char b = s[at];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  std::size_t good = 1;  // bytes of the sequence that were acceptable
  if (need > 0) {
    for (std::size_t k = 1; k <= need; ++k) {
      if (at + k >= n) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(at);
      }
      const unsigned char c = s[at + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : ((c & 0xC0) == 0x80);
      if (!ok) break;
      ++good;
    }
  }
  return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
         std::to_string(at);
}

struct EntryBuilder {
  PoEntry entry;
  Field field = Field::None;
  std::uint32_t form = 0;
  bool started = false;
  std::uint64_t start_line = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t lines = 0;  // non-blank lines
  bool seen_msgstr = false;
  bool seen_plural = false;      // a msgid_plural keyword, even with an empty text
  bool plain_msgstr = false;     // a msgstr without an index
  // A keyword alone on its line, whose string is still to come: only blank
  // lines may stand before it.
  bool awaiting_string = false;
  std::uint64_t awaiting_line = 0;
  std::string awaiting_keyword;  // as written: "msgstr[0]"
  std::uint64_t keyword_line = 0;  // the first keyword of the message
  // List sizes after the last keyword or continuation line: comments beyond
  // them precede the next keyword and belong to the entry it starts.
  std::size_t mark_translator = 0, mark_extracted = 0, mark_references = 0, mark_flags = 0,
              mark_previous = 0;
  bool obsolete_at_mark = false;

  void reset() { *this = EntryBuilder(); }

  void mark() {
    mark_translator = entry.translator_comments.size();
    mark_extracted = entry.extracted_comments.size();
    mark_references = entry.references.size();
    mark_flags = entry.flags.size();
    mark_previous = entry.previous.size();
    obsolete_at_mark = entry.obsolete;
  }

  template <class T>
  static void move_tail(std::vector<T>& from, std::size_t mark, std::vector<T>& to) {
    to.assign(std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(mark)),
              std::make_move_iterator(from.end()));
    from.resize(mark);
  }

  // Splits the comments that follow the last keyword off into `next`.
  void split_trailing_into(PoEntry& next) {
    move_tail(entry.translator_comments, mark_translator, next.translator_comments);
    move_tail(entry.extracted_comments, mark_extracted, next.extracted_comments);
    move_tail(entry.references, mark_references, next.references);
    move_tail(entry.flags, mark_flags, next.flags);
    move_tail(entry.previous, mark_previous, next.previous);
    next.obsolete = entry.obsolete && !obsolete_at_mark;
    entry.obsolete = obsolete_at_mark;
  }
};

void append_continuation(EntryBuilder& b, std::string&& text, std::string_view path, std::uint64_t line) {
  PoEntry& e = b.entry;
  switch (b.field) {
    case Field::None: fail_at(path, line, "PO continuation appears before a field");
    case Field::Msgctxt:
      if (!e.msgctxt) e.msgctxt.emplace();
      e.msgctxt->append(text);
      break;
    case Field::Msgid: e.msgid.append(text); break;
    case Field::MsgidPlural: e.msgid_plural.append(text); break;
    case Field::Msgstr: e.msgstr.append(text); break;
    case Field::MsgstrForm: e.msgstr_plural[b.form].append(text); break;
  }
}

[[noreturn]] void fail_repeated(std::string_view field, std::string_view path, std::uint64_t line) {
  fail_at(path, line,
          "PO entry exceeds the " + std::to_string(kPoMaxRepeatedItems) + "-" + std::string(field) + " limit");
}

// Whether the extracted comments `before` and `text` are one unit id
// marker of the hyphenated form broken after a hyphen, as a tool that wraps
// comments at hyphens (polib, at 78 columns) breaks a long one.
bool marker_broken(std::string_view before, std::string_view text) {
  constexpr std::string_view kHyphenated = "tesra-unit-id-v1:";
  if (!before.ends_with('-') || !kHyphenated.starts_with(before)) return false;
  const std::string_view rest = kHyphenated.substr(before.size());
  // the rest, or a further piece of the prefix broken after its next hyphen
  return text.starts_with(rest) || (text.ends_with('-') && rest.starts_with(text));
}

void append_flags(std::vector<std::string>& flags, std::string_view rest, std::string_view path,
                  std::uint64_t line) {
  detail::split_each(rest, ',', [&](std::string_view piece) {
    piece = po_trim(piece);
    if (piece.empty()) return;
    if (flags.size() >= kPoMaxRepeatedItems) fail_repeated("flag", path, line);
    flags.emplace_back(piece);
  });
}

}  // namespace

namespace {

// The keywords of one message come in a fixed order: [msgctxt] msgid
// [msgid_plural] then msgstr, or msgstr[N] forms after msgid_plural. A
// keyword out of that order would otherwise overwrite or drop text.
void check_keyword_order(const EntryBuilder& b, Field field, std::uint32_t form, std::string_view path,
                         std::uint64_t line) {
  const PoEntry& e = b.entry;
  const bool has_msgid = e.msgid_line != 0;
  switch (field) {
    case Field::Msgctxt:
      if (has_msgid) fail_at(path, line, "PO msgctxt after msgid");
      if (e.msgctxt) fail_at(path, line, "PO msgctxt repeated in one message");
      break;
    case Field::Msgid:
      if (has_msgid) fail_at(path, e.msgid_line, "PO message has no msgstr");
      break;
    case Field::MsgidPlural:
      if (!has_msgid) fail_at(path, line, "PO msgid_plural before msgid");
      if (b.seen_plural) fail_at(path, line, "PO msgid_plural repeated in one message");
      if (b.seen_msgstr) fail_at(path, line, "PO msgid_plural after msgstr");
      break;
    case Field::Msgstr:
      if (!has_msgid) fail_at(path, line, "PO msgstr before msgid");
      if (b.seen_msgstr) fail_at(path, line, "PO msgstr repeated in one message");
      if (b.seen_plural) fail_at(path, line, "PO msgstr without an index after msgid_plural");
      break;
    case Field::MsgstrForm:
      if (!has_msgid) fail_at(path, line, "PO msgstr[" + std::to_string(form) + "] before msgid");
      if (!b.seen_plural) fail_at(path, line, "PO msgstr[" + std::to_string(form) + "] without msgid_plural");
      if (b.plain_msgstr) fail_at(path, line, "PO msgstr repeated in one message");
      if (e.msgstr_plural.count(form) != 0) {
        fail_at(path, line, "PO msgstr[" + std::to_string(form) + "] repeated in one message");
      }
      // Forms come as msgstr[0], msgstr[1], ...: the index is what selects a
      // form, and a gap or a shuffle is not a catalogue a compiler reads.
      if (form != e.msgstr_plural.size()) {
        fail_at(path, line, "PO msgstr[" + std::to_string(form) + "] out of order; msgstr[" +
                                std::to_string(e.msgstr_plural.size()) + "] expected");
      }
      break;
    case Field::None: break;
  }
}

// The keyword as written, for a message.
std::string keyword_name(Field field, std::uint32_t form) {
  switch (field) {
    case Field::Msgctxt: return "msgctxt";
    case Field::Msgid: return "msgid";
    case Field::MsgidPlural: return "msgid_plural";
    case Field::Msgstr: return "msgstr";
    case Field::MsgstrForm: return "msgstr[" + std::to_string(form) + "]";
    case Field::None: break;
  }
  return {};
}

[[noreturn]] void fail_without_string(const EntryBuilder& b, std::string_view path) {
  fail_at(path, b.awaiting_line, "PO " + b.awaiting_keyword + " has no string");
}

[[noreturn]] void fail_without_msgstr(const EntryBuilder& b, std::string_view path) {
  if (b.entry.msgid_line == 0) fail_at(path, b.keyword_line, "PO msgctxt has no msgid");
  fail_at(path, b.entry.msgid_line, "PO message has no msgstr");
}

}  // namespace

std::string declared_charset_note(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string start(65536, '\0');
  start.resize(std::fread(start.data(), 1, start.size(), file));
  std::fclose(file);
  std::string_view rest = start;
  const auto blank = [](std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
  };
  bool begun = false;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (blank(line)) {
      if (begun) break;
      continue;
    }
    begun = true;
    const std::size_t at = line.find("charset=");
    if (at == std::string_view::npos) continue;
    std::size_t stop = at + 8;
    while (stop < line.size() && (std::isalnum(static_cast<unsigned char>(line[stop])) ||
                                  std::strchr("._:+-", line[stop]) != nullptr)) {
      ++stop;
    }
    const std::string charset(line.substr(at + 8, stop - at - 8));
    std::string lower = charset;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "CHARSET": a template's placeholder, which declares none.
    if (charset.empty() || lower == "utf-8" || lower == "utf8" || lower == "charset") return {};
    return " (the header declares charset " + charset +
           "; catalogues are read as UTF-8: convert it with msgconv --to-code=UTF-8)";
  }
  return {};
}

std::optional<PoEntry> read_next_po_entry(PoLexer& lx) {
  if (lx.finished) return std::nullopt;
  EntryBuilder b;
  if (lx.held_line) {
    // Comments that stood between the previous entry's msgstr and this
    // entry's first keyword travel with the held line.
    b.entry = std::move(lx.carried);
    lx.carried = PoEntry();
  }
  const std::string& path = lx.path;
  while (true) {
    std::size_t raw_n = 0;
    if (lx.held_line) {
      lx.held_line = false;
      raw_n = lx.held_raw_bytes;
    } else {
      const std::uint64_t cap = lx.max_line_bytes + (lx.line_number == 0 ? 5 : 2);
      raw_n = lx.input->read_raw_line(lx.line, static_cast<std::size_t>(cap));
      if (raw_n == 0) {
        lx.finished = true;
        if (b.awaiting_string) fail_without_string(b, path);
        if (b.seen_msgstr) return std::move(b.entry);
        // A message cut short (a truncated file) is refused, not guessed at.
        if (b.keyword_line != 0) fail_without_msgstr(b, path);
        return std::nullopt;
      }
      ++lx.line_number;
      std::string& l = lx.line;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (lx.line_number == 1 && l.size() >= 3 && l.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        l.erase(0, 3);
      }
      if (l.size() > lx.max_line_bytes) {
        fail_at(path, lx.line_number,
                "PO physical line exceeds the " + std::to_string(lx.max_line_bytes) +
                    "-byte content limit");
      }
      const std::size_t valid = text::valid_utf8_prefix(l);
      if (valid != l.size()) {
        fail_at(path, lx.line_number,
                "PO input is not valid UTF-8: " + utf8_detail(l, valid) + declared_charset_note(path));
      }
    }
    std::string_view line = lx.line;

    if (po_trim(line).empty()) {
      if (b.awaiting_string) continue;
      if (b.seen_msgstr) return std::move(b.entry);
      // Blank lines inside a message that still waits for its msgstr are
      // only space; before any keyword they drop the comments read so far.
      if (b.keyword_line == 0) b.reset();
      continue;
    }
    if (!b.started) {
      b.started = true;
      b.start_line = lx.line_number;
    }
    b.raw_bytes = b.raw_bytes > std::numeric_limits<std::uint64_t>::max() - raw_n
                      ? std::numeric_limits<std::uint64_t>::max()
                      : b.raw_bytes + raw_n;
    if (b.raw_bytes > lx.max_entry_bytes) {
      fail_at(path, lx.line_number,
              "PO entry starting on line " + std::to_string(b.start_line) + " exceeds the " +
                  std::to_string(lx.max_entry_bytes) + "-byte cumulative raw-input limit");
    }
    if (++b.lines > kPoMaxEntryLines) {
      fail_at(path, lx.line_number, "PO entry exceeds the " + std::to_string(kPoMaxEntryLines) + "-line limit");
    }

    bool obsolete_line = false;
    if (line.size() >= 2 && line[0] == '#' && line[1] == '~') {
      b.entry.obsolete = true;
      obsolete_line = true;
      line = po_ltrim(line.substr(2));
      if (line.empty()) continue;
    }
    PoEntry& e = b.entry;
    if (b.awaiting_string && po_ltrim(line)[0] != '"') fail_without_string(b, path);
    if (line[0] == '#') {
      const char kind = line.size() >= 2 ? line[1] : '\0';
      switch (kind) {
        case '|': e.previous.emplace_back(po_ltrim(line.substr(2))); break;
        case '.': {
          const std::string_view text = po_ltrim(line.substr(2));
          if (!e.extracted_comments.empty() && marker_broken(e.extracted_comments.back(), text)) {
            e.extracted_comments.back() += text;
          } else {
            e.extracted_comments.emplace_back(text);
          }
          break;
        }
        case ':': {
          auto refs = parse_po_references(po_trim(line.substr(2)));
          if (e.references.size() + refs.size() > kPoMaxRepeatedItems) {
            fail_repeated("reference", path, lx.line_number);
          }
          e.references.insert(e.references.end(), std::make_move_iterator(refs.begin()),
                              std::make_move_iterator(refs.end()));
          break;
        }
        case ',': append_flags(e.flags, line.substr(2), path, lx.line_number); break;
        default: e.translator_comments.emplace_back(po_ltrim(line.substr(1)));
      }
      continue;
    }

    const std::uint64_t n = lx.line_number;
    if (line[0] == 'm') {
      std::optional<std::string_view> rest;
      Field field = Field::None;
      std::uint32_t form = 0;
      if ((rest = match_po_keyword(line, "msgctxt"))) {
        field = Field::Msgctxt;
      } else if ((rest = match_po_keyword(line, "msgid_plural"))) {
        field = Field::MsgidPlural;
      } else if ((rest = match_po_keyword(line, "msgid"))) {
        field = Field::Msgid;
      } else if (line.compare(0, 7, "msgstr[") == 0) {
        const std::size_t close = line.find(']', 7);
        if (close != std::string_view::npos) {
          const auto index = parse_po_u32(line.substr(7, close - 7));
          const std::string_view after = po_ltrim(line.substr(close + 1));
          if (index && (after.empty() || after[0] == '"')) {
            field = Field::MsgstrForm;
            form = *index;
            rest = after;
          }
        }
      }
      if (field == Field::None && (rest = match_po_keyword(line, "msgstr"))) field = Field::Msgstr;

      if (field != Field::None) {
        if ((field == Field::Msgctxt || field == Field::Msgid) && b.seen_msgstr) {
          // A new message begins without a blank line: hand back the one
          // collected so far and classify this line again on the next call.
          lx.held_line = true;
          lx.held_raw_bytes = raw_n;
          lx.carried = PoEntry();
          b.split_trailing_into(lx.carried);
          return std::move(b.entry);
        }
        check_keyword_order(b, field, form, path, n);
        if (b.keyword_line == 0) b.keyword_line = n;
        b.awaiting_string = rest->empty();
        if (b.awaiting_string) {
          b.awaiting_line = n;
          b.awaiting_keyword = keyword_name(field, form);
        }
        std::string value = b.awaiting_string ? std::string() : parse_po_string(*rest, path, n);
        switch (field) {
          case Field::Msgctxt: e.msgctxt = std::move(value); break;
          case Field::MsgidPlural:
            e.msgid_plural = std::move(value);
            b.seen_plural = true;
            break;
          case Field::Msgid:
            e.msgid = std::move(value);
            e.msgid_line = n;
            break;
          case Field::MsgstrForm:
            e.msgstr_plural[form] = std::move(value);
            b.seen_msgstr = true;
            break;
          case Field::Msgstr:
            e.msgstr = std::move(value);
            b.seen_msgstr = true;
            b.plain_msgstr = true;
            break;
          case Field::None: break;
        }
        b.field = field;
        b.form = form;
        b.mark();
        continue;
      }
    }

    const std::string_view left = po_ltrim(line);
    if (!left.empty() && left[0] == '"') {
      b.awaiting_string = false;
      append_continuation(b, parse_po_string(left, path, n), path, n);
      b.mark();
      continue;
    }
    if (obsolete_line) continue;
    fail_at(path, n, "unsupported PO syntax: " + message_quote(lx.line));
  }
}

}  // namespace tesra::po
