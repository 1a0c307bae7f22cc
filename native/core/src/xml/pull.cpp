// The XML pull tokenizer (see tesra/xml_pull.hpp).
//
// Events are cut from one growable buffer: an event that does not fit in the
// bytes at hand makes the buffer compact and read more, growing only while a
// single event is larger than the buffer. Text is handed out in pieces at
// most as large as the buffer, always cut at a UTF-8 character boundary, so
// a long text never makes the buffer grow.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "pull_internal.hpp"
#include "tesra/io_error.hpp"
#include "tesra/message_value.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::xml {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of names: 1 for bytes that may start a name, 2 for those that may
// only follow (digits, '-', '.'); bytes of multi-byte characters count as
// name bytes.
constexpr std::array<std::uint8_t, 256> kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80) t[c] = 1;
    else if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] = 2;
  }
  return t;
}();

// Length of the name at the start of `s` (0 when there is none).
std::size_t name_length(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty() || kNameBytes[p[0]] != 1) return 0;
  std::size_t i = 1;
  while (i < s.size() && kNameBytes[p[i]] != 0) ++i;
  return i;
}

std::string shown(std::string_view s) { return clip_message_value(s); }

// Where a look at the bytes of `have` from `checked` up to `stop` ends so
// that it cuts no character: `stop`, or before the sequence it would cut.
std::size_t whole_characters_end(std::string_view have, std::size_t checked, std::size_t stop) {
  std::size_t back = 0;
  while (back < 3 && stop - back > checked && (static_cast<unsigned char>(have[stop - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (stop - back > checked && static_cast<unsigned char>(have[stop - 1 - back]) >= 0xC0) stop -= back + 1;
  return stop;
}

// The first fault of an event passed over, into `fault` while it holds
// none: the first byte of `piece` that is not UTF-8, else its first
// character XML does not allow.
void note_text_fault(std::string_view piece, std::string& fault) {
  if (!fault.empty() || is_xml_utf8_text(piece)) return;
  const std::size_t bad = find_invalid_utf8(piece);
  char32_t code = 0;
  if (bad != npos) fault = piece.substr(bad, 1);
  else if (find_non_xml_char(piece, &code) != npos) append_utf8(fault, code);
}

// Checks the reference syntax in an attribute value: "&" name ";" or
// "&#" digits ";" or "&#x" hex digits ";".
void check_reference_syntax(std::string_view ref) {
  if (ref.empty()) throw XmlSyntaxError("empty entity reference");
  if (ref[0] == '#') {
    parse_char_reference(ref);
    return;
  }
  if (name_length(ref) != ref.size()) throw XmlSyntaxError("invalid entity reference &" + shown(ref) + ";");
}

}  // namespace

// ------------------------------------------------------------ byte sources

std::size_t FdSource::read(char* out, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, out, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw IoError::from_errno(errno);
  }
}

std::size_t MemorySource::read(char* out, std::size_t capacity) {
  const std::size_t n = std::min(capacity, bytes_.size());
  std::memcpy(out, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

// ------------------------------------------------------------ attributes

std::optional<Attribute> AttributeIterator::next() {
  // Walked by pointer: attributes are walked for every tag, often more than
  // once, and the tag's syntax was checked when it was read.
  const char* p = rest_.data();
  const char* const end = p + rest_.size();
  while (p < end && is_space(*p)) ++p;
  const std::size_t n = name_length(std::string_view(p, static_cast<std::size_t>(end - p)));
  if (n == 0) {
    rest_ = {};
    return std::nullopt;
  }
  Attribute a;
  a.name = std::string_view(p, n);
  p += n;
  while (p < end && is_space(*p)) ++p;
  ++p;  // '='
  while (p < end && is_space(*p)) ++p;
  if (p >= end) {
    rest_ = {};
    return std::nullopt;
  }
  const char quote = *p++;
  const void* close = std::memchr(p, quote, static_cast<std::size_t>(end - p));
  const char* value_end = close ? static_cast<const char*>(close) : end;
  a.raw_value = std::string_view(p, static_cast<std::size_t>(value_end - p));
  rest_ = close ? std::string_view(value_end + 1, static_cast<std::size_t>(end - value_end - 1)) : std::string_view();
  return a;
}

// ------------------------------------------------------------ references

char predefined_entity(std::string_view name) noexcept {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return 0;
}

char32_t parse_char_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') throw XmlSyntaxError("invalid character reference &" + shown(name) + ";");
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw XmlSyntaxError("invalid character reference &" + shown(name) + ";");
  std::uint32_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else throw XmlSyntaxError("invalid character reference &" + shown(name) + ";");
    value = value * base + d;
    if (value > 0x10FFFF) throw XmlSyntaxError("character reference &" + shown(name) + "; is out of range");
  }
  return static_cast<char32_t>(value);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void unescape_value(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    if (amp == npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == npos) throw XmlSyntaxError("unterminated entity reference in attribute value");
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (!name.empty() && name[0] == '#') {
      const char32_t c = parse_char_reference(name);
      if (c >= 0xD800 && c <= 0xDFFF) throw XmlSyntaxError("character reference &" + shown(name) + "; is a surrogate");
      append_utf8(out, c);
    } else if (const char c = predefined_entity(name)) {
      out += c;
    } else {
      throw XmlSyntaxError("unknown entity &" + shown(name) + "; in attribute value");
    }
    i = semi + 1;
  }
}

std::size_t normalize_line_ends(char* data, std::size_t size) noexcept {
  char* cr = static_cast<char*>(std::memchr(data, '\r', size));
  if (!cr) return size;
  char* out = cr;
  const char* in = cr;
  const char* const end = data + size;
  while (in < end) {
    // Copy the run up to the next CR, then write one LF for CR or CR LF.
    const char* next = static_cast<const char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    if (!next) next = end;
    const std::size_t run = static_cast<std::size_t>(next - in);
    if (out != in) std::memmove(out, in, run);
    out += run;
    in = next;
    if (in == end) break;
    *out++ = '\n';
    ++in;
    if (in < end && *in == '\n') ++in;
  }
  return static_cast<std::size_t>(out - data);
}

void normalize_line_ends(std::string& text) noexcept {
  text.resize(normalize_line_ends(text.data(), text.size()));
}

std::size_t find_invalid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    const std::size_t len = utf8_sequence(s + i, n - i, cp);
    if (len == 0) return i;
    i += len;
  }
  return npos;
}

// ------------------------------------------------------------ the parser

PullParser::PullParser(ByteSource& source) : source_(source), buffer_(kReadBufferSize) {}

PullParser::PullParser(ByteSource& source, std::size_t initial_buffer)
    : source_(source), buffer_(std::clamp<std::size_t>(initial_buffer, 64, kReadBufferSize)) {}

PullParser::~PullParser() = default;

void PullParser::fail(const std::string& what) const { throw XmlSyntaxError(what); }

std::size_t PullParser::read_utf8(char* out, std::size_t capacity) {
  if (decoder_) return decoder_->read(source_, out, capacity);
  return source_.read(out, capacity);
}

bool PullParser::fill(std::size_t need) {
  while (end_ - pos_ < need) {
    if (eof_) return false;
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      consumed_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const std::size_t n = read_utf8(buffer_.data() + end_, buffer_.size() - end_);
    if (n == 0) eof_ = true;
    if (next_cr_ == kNoCr && n > 0) note_next_cr(end_, end_ + n);
    end_ += n;
  }
  return true;
}

void PullParser::shrink_buffer(std::size_t threshold) {
  if (buffer_.size() <= threshold || end_ - pos_ > kReadBufferSize) return;
  std::vector<char> fresh(kReadBufferSize);
  std::memcpy(fresh.data(), buffer_.data() + pos_, end_ - pos_);
  consumed_ += pos_;
  end_ -= pos_;
  pos_ = 0;
  buffer_.swap(fresh);
  name_ = content_ = raw_ = attributes_ = {};
}

std::size_t PullParser::find(std::string_view needle, std::size_t from) {
  for (;;) {
    const std::string_view have(buffer_.data() + pos_, end_ - pos_);
    const std::size_t at = have.find(needle, from);
    if (at != npos) return at;
    if (have.size() >= needle.size()) from = have.size() - needle.size() + 1;
    if (!fill(end_ - pos_ + 1)) return npos;
  }
}

void PullParser::detect_encoding() {
  started_ = true;
  fill(4);
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
  const std::size_t have = end_ - pos_;
  if (have >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    pos_ = 3;
    bom_ = true;
    return;
  }
  if (have >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
    encoding_ = b[0] == 0xFE ? "UTF-16BE" : "UTF-16LE";
    // Offsets count the UTF-8 stream from here on; the mark itself is not part of it.
    decoder_ = std::make_unique<Decoder>(encoding_);
    decoder_->prime(buffer_.data() + 2, have - 2);
    pos_ = end_ = 0;
    eof_ = false;
    next_cr_ = kNoCr;
  }
}

void PullParser::switch_encoding(std::string_view label) {
  const std::string_view encoding = whatwg_encoding_for_label(label);
  if (encoding.empty()) fail("unknown encoding label " + shown(label));
  // A document that names UTF-16 while its bytes are ASCII-compatible has no
  // byte-order mark; like a browser, read it as UTF-8.
  if (encoding == "UTF-8" || encoding == "UTF-16LE" || encoding == "UTF-16BE") return;
  encoding_ = std::string(encoding);
  decoder_ = std::make_unique<Decoder>(encoding_);
  decoder_->prime(buffer_.data() + pos_, end_ - pos_);
  end_ = pos_;
  eof_ = false;
  next_cr_ = kNoCr;
}

void PullParser::note_next_cr(std::size_t from, std::size_t to) noexcept {
  const void* cr = std::memchr(buffer_.data() + from, '\r', to - from);
  next_cr_ = cr ? consumed_ + static_cast<std::uint64_t>(static_cast<const char*>(cr) - buffer_.data()) : kNoCr;
}

std::size_t PullParser::normalize_event(std::size_t length) noexcept {
  // Events before the next CR are passed without looking at their bytes.
  if (next_cr_ >= consumed_ + pos_ + length) return length;
  const std::size_t kept = normalize_line_ends(buffer_.data() + pos_, length);
  note_next_cr(pos_ + length, end_);
  return kept;
}

void PullParser::finish(std::size_t length, std::size_t kept) {
  raw_ = std::string_view(buffer_.data() + pos_, kept);
  event_start_ = consumed_ + pos_;
  pos_ += length;
  event_end_ = consumed_ + pos_;
}

Event PullParser::next() {
  if (!started_) detect_encoding();
  name_ = content_ = raw_ = attributes_ = {};
  if (pos_ == end_ && !fill(1)) {
    event_start_ = event_end_ = consumed_ + pos_;
    return Event::End;
  }
  const char c = buffer_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  return read_text();
}

Event PullParser::read_text() {
  for (;;) {
    const char* begin = buffer_.data() + pos_;
    const std::size_t have = end_ - pos_;
    const void* lt = std::memchr(begin, '<', have);
    std::size_t stop = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - begin) : have;
    const void* amp = std::memchr(begin, '&', stop);
    if (amp) stop = static_cast<std::size_t>(static_cast<const char*>(amp) - begin);
    if (stop == have && !eof_) {
      if (have < kReadBufferSize) {
        fill(have + 1);  // the text may go on: read more before cutting it
        continue;
      }
      // A piece of a longer text: cut before an incomplete UTF-8 character
      // and before trailing "]" that could start "]]>".
      std::size_t back = 0;
      while (back < 3 && back < stop &&
             (static_cast<unsigned char>(begin[stop - 1 - back]) & 0xC0) == 0x80) {
        ++back;
      }
      if (back < stop) {
        const unsigned char lead = static_cast<unsigned char>(begin[stop - 1 - back]);
        const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > back + 1) stop -= back + 1;
      }
      // A CR is kept for the next piece too: it may start a CR LF pair.
      while (stop > 0 && (begin[stop - 1] == ']' || begin[stop - 1] == '\r')) --stop;
      if (stop == 0) {
        stop = have;
        if (begin[stop - 1] == '\r') --stop;
      }
    }
    const std::size_t kept = normalize_event(stop);
    const std::string_view text(begin, kept);
    if (text.find("]]>") != npos) fail("']]>' is not allowed in text");
    content_ = text;
    finish(stop, kept);
    return Event::Text;
  }
}

Event PullParser::read_reference() {
  const std::size_t semi = find(";", 1);
  // A reference is short; a missing ';' nearby means a stray '&'.
  if (semi == npos || semi > 64) fail("unterminated entity reference");
  const std::string_view name(buffer_.data() + pos_ + 1, semi - 1);
  if (name.empty()) fail("empty entity reference");
  if (name[0] == '#') {
    for (std::size_t i = 1; i < name.size(); ++i) {
      const char c = name[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
            (i == 1 && c == 'x'))) {
        fail("invalid character reference &" + shown(name) + ";");
      }
    }
  } else if (name_length(name) != name.size()) {
    fail("invalid entity reference &" + shown(name) + ";");
  }
  name_ = name;
  finish(semi + 1, semi + 1);
  return Event::Reference;
}

Event PullParser::read_markup() {
  if (!fill(2)) fail("unexpected end of input after '<'");
  const char c = buffer_[pos_ + 1];
  if (c == '/') return read_end_tag();
  if (c == '!') return read_bang();
  if (c == '?') return read_pi();
  return read_tag();
}

// Bytes that end a run of plain bytes in a start tag: outside a value the
// quotes and angle brackets, inside one its own quote, '<' and the
// white-space characters that attribute-value normalisation turns into
// spaces.
constexpr std::array<bool, 256> kTagStops = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\''] = t['<'] = t['>'] = true;
  return t;
}();
constexpr std::array<bool, 256> kValueStops = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\''] = t['<'] = t['&'] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

Event PullParser::read_tag() {
  // Find the closing '>' outside quoted values.
  std::size_t i = 1;
  char quote = 0;
  bool spaced = false;      // a value holds a tab, LF or CR
  bool referenced = false;  // a value holds a reference
  for (;;) {
    if (pos_ + i >= end_ && !fill(i + 1)) fail("unexpected end of input inside a start tag");
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    const std::size_t have = end_ - pos_;
    while (i < have) {
      if (!quote) {
        while (i < have && !kTagStops[b[i]]) ++i;
        if (i == have) break;
        const unsigned char c = b[i];
        if (c == '>') goto found;
        if (c == '<') fail("unexpected '<' inside a start tag");
        quote = static_cast<char>(c);
        ++i;
        continue;
      }
      while (i < have && !kValueStops[b[i]]) ++i;
      if (i == have) break;
      const unsigned char c = b[i];
      if (c == static_cast<unsigned char>(quote)) {
        quote = 0;
      } else if (c == '<') {
        fail("'<' is not allowed in an attribute value");
      } else if (c == '&') {
        referenced = true;
      } else if (c != '"' && c != '\'') {
        spaced = true;
      }
      ++i;
    }
  }
found:
  const std::size_t length = i + 1;
  const std::size_t kept = normalize_event(length);
  char* const tag = buffer_.data() + pos_;
  std::string_view inner(tag + 1, kept - 2);
  bool empty = false;
  if (!inner.empty() && inner.back() == '/') {
    empty = true;
    inner.remove_suffix(1);
  }
  const std::size_t n = name_length(inner);
  if (n == 0) fail("invalid element name in start tag");
  name_ = inner.substr(0, n);
  std::string_view rest = inner.substr(n);
  attributes_ = rest;
  // Check the attribute list: (S Name S? '=' S? quoted-value)* S?
  std::size_t count = 0;
  std::string_view first_names[16];
  std::unordered_set<std::string_view> many;
  while (!rest.empty()) {
    std::size_t k = 0;
    while (k < rest.size() && is_space(rest[k])) ++k;
    if (k == rest.size()) break;
    if (k == 0) fail("expected white space before attribute in <" + shown(name_) + ">");
    rest.remove_prefix(k);
    const std::size_t an = name_length(rest);
    if (an == 0) fail("invalid attribute name in <" + shown(name_) + ">");
    const std::string_view aname = rest.substr(0, an);
    k = an;
    while (k < rest.size() && is_space(rest[k])) ++k;
    if (k == rest.size() || rest[k] != '=') fail("attribute " + shown(aname) + " has no value");
    ++k;
    while (k < rest.size() && is_space(rest[k])) ++k;
    if (k == rest.size() || (rest[k] != '"' && rest[k] != '\'')) {
      fail("attribute " + shown(aname) + " value is not quoted");
    }
    const char q = rest[k];
    const std::size_t close = rest.find(q, k + 1);
    if (close == npos) fail("unterminated attribute value");
    const std::string_view value = rest.substr(k + 1, close - k - 1);
    // Attribute-value normalisation: white-space characters read as spaces.
    if (spaced) {
      char* const writable = tag + (value.data() - tag);
      for (std::size_t j = 0; j < value.size(); ++j) {
        if (writable[j] == '\t' || writable[j] == '\n') writable[j] = ' ';
      }
    }
    for (std::size_t amp = referenced ? value.find('&') : npos; amp != npos; amp = value.find('&', amp + 1)) {
      const std::size_t semi = value.find(';', amp + 1);
      if (semi == npos) fail("unterminated entity reference in attribute " + shown(aname));
      check_reference_syntax(value.substr(amp + 1, semi - amp - 1));
    }
    // Duplicate names: a short list is compared directly, a long one hashed.
    if (count < 16) {
      for (std::size_t j = 0; j < count; ++j) {
        if (first_names[j] == aname) fail("duplicate attribute " + shown(aname));
      }
      first_names[count] = aname;
      if (count == 15) many.insert(first_names, first_names + 16);
    } else if (!many.insert(aname).second) {
      fail("duplicate attribute " + shown(aname));
    }
    ++count;
    rest.remove_prefix(close + 1);
  }
  if (!empty) {
    open_names_.append(name_);
    open_ends_.push_back(static_cast<std::uint32_t>(open_names_.size()));
  }
  const Event kind = empty ? Event::EmptyTag : Event::StartTag;
  finish(length, kept);
  return kind;
}

Event PullParser::read_end_tag() {
  const std::size_t gt = find(">", 2);
  if (gt == npos) fail("unexpected end of input inside an end tag");
  const std::size_t kept = normalize_event(gt + 1);
  std::string_view inner(buffer_.data() + pos_ + 2, kept - 3);
  const std::size_t n = name_length(inner);
  if (n == 0) fail("invalid element name in end tag");
  for (std::size_t k = n; k < inner.size(); ++k) {
    if (!is_space(inner[k])) fail("unexpected characters in end tag </" + shown(inner) + ">");
  }
  name_ = inner.substr(0, n);
  if (!open_ends_.empty()) {
    const std::size_t stop = open_ends_.back();
    const std::size_t start = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
    const std::string_view open(open_names_.data() + start, stop - start);
    if (open != name_) {
      fail("end tag </" + shown(name_) + "> does not match start tag <" + shown(open) + ">");
    }
    open_names_.resize(start);
    open_ends_.pop_back();
  }
  finish(gt + 1, kept);
  return Event::EndTag;
}

Event PullParser::read_bang() {
  if (!fill(4)) fail("unexpected end of input in markup declaration");
  const std::string_view head(buffer_.data() + pos_, 4);
  if (head == "<!--") return read_comment();
  if (fill(9) && std::string_view(buffer_.data() + pos_, 9) == "<![CDATA[") {
    const std::size_t close = find("]]>", 9);
    if (close == npos) fail("unterminated CDATA section");
    const std::size_t kept = normalize_event(close + 3);
    content_ = std::string_view(buffer_.data() + pos_ + 9, kept - 12);
    finish(close + 3, kept);
    return Event::CData;
  }
  if (fill(9) && std::string_view(buffer_.data() + pos_, 9) == "<!DOCTYPE") return read_doctype();
  fail("unsupported markup declaration");
}

Event PullParser::read_doctype() {
  // Skip to the '>' that closes it, past quoted literals, comments and the
  // internal subset; nothing of it is processed. One longer than the read
  // buffer is passed over as a long comment is: of its bytes only the first
  // that makes it malformed is kept, as its content.
  std::size_t i = 9;
  char quote = 0;
  int depth = 0;
  // The end of a comment or processing instruction of the internal subset
  // being passed (it may hold quotes, "]" and ">"), and how much of it is met.
  std::string_view inner_close;
  std::size_t inner_met = 0;
  bool passing = false;
  std::size_t checked = 9;
  doctype_fault_.clear();
  // Lets go of what is looked at once it fills the read buffer, before
  // more is read: every read, a look ahead at a declaration's start too,
  // so that the buffer never grows with the subset.
  const auto let_go = [&] {
    if (i < kReadBufferSize) return;
    if (!passing) event_start_ = consumed_ + pos_;
    passing = true;
    const std::string_view have(buffer_.data() + pos_, i);
    const std::size_t stop = whole_characters_end(have, checked, i);
    if (stop > checked) note_text_fault(have.substr(checked, stop - checked), doctype_fault_);
    pos_ += stop;
    i -= stop;
    checked = 0;
  };
  for (;;) {
    if (pos_ + i >= end_) {
      let_go();
      if (!fill(i + 1)) fail("unterminated doctype");
    }
    const char c = buffer_[pos_ + i];
    if (!inner_close.empty()) {
      if (c == inner_close[inner_met]) {
        if (++inner_met == inner_close.size()) inner_close = {};
      } else {
        // "--->" and "??>" still end one.
        inner_met = c == inner_close[0] ? std::min(inner_met, inner_close.size() - 1) : 0;
      }
    } else if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      break;
    } else if (c == '<' && depth > 0) {
      if (pos_ + i + 4 > end_) {
        let_go();
        fill(i + 4);
      }
      const std::string_view ahead(buffer_.data() + pos_ + i, std::min<std::size_t>(4, end_ - pos_ - i));
      if (ahead.starts_with("<!--")) {
        inner_close = "-->";
        i += 3;
      } else if (ahead.starts_with("<?")) {
        inner_close = "?>";
        i += 1;
      }
      inner_met = 0;
    }
    ++i;
  }
  if (!passing) {
    const std::size_t kept = normalize_event(i + 1);
    content_ = std::string_view(buffer_.data() + pos_ + 9, kept - 10);
    finish(i + 1, kept);
    return Event::Doctype;
  }
  if (i > checked) note_text_fault(std::string_view(buffer_.data() + pos_ + checked, i - checked), doctype_fault_);
  pos_ += i + 1;
  event_end_ = consumed_ + pos_;
  content_ = doctype_fault_;
  note_next_cr(pos_, end_);
  return Event::Doctype;
}

Event PullParser::read_comment() {
  // A comment that fits in the read buffer is handed out whole.
  std::size_t from = 4;
  for (;;) {
    const std::size_t have = std::min(end_ - pos_, kReadBufferSize);
    const std::size_t close = std::string_view(buffer_.data() + pos_, have).find("-->", from);
    if (close != npos) {
      const std::size_t kept = normalize_event(close + 3);
      content_ = std::string_view(buffer_.data() + pos_ + 4, kept - 7);
      finish(close + 3, kept);
      return Event::Comment;
    }
    if (have == kReadBufferSize) break;
    if (have >= 3) from = have - 2;
    if (!fill(have + 1)) fail("unterminated comment");
  }
  // A longer one is no reader's text: it is passed over a buffer at a time,
  // and of its bytes only those that make it malformed are kept, so that
  // what a caller checks of a comment tells the same. `checked` bytes from
  // pos_ are looked at; the last of them stays, so that a "--" across two
  // reads is seen.
  event_start_ = consumed_ + pos_;
  comment_faults_.clear();
  std::string text_fault;
  bool dashes = false;
  std::size_t checked = 4;
  std::size_t from_dash = 4;
  for (;;) {
    const std::string_view have(buffer_.data() + pos_, end_ - pos_);
    const std::size_t close = have.find("-->", checked);
    std::size_t stop = close;
    if (close == npos) {
      // Short of a "-->" that may start in the last two bytes and of a
      // character cut by the end of the bytes at hand.
      stop = whole_characters_end(have, checked, have.size() >= 2 ? have.size() - 2 : 0);
    }
    if (stop > checked) {
      dashes = dashes || have.substr(from_dash, stop - from_dash).find("--") != npos;
      note_text_fault(have.substr(checked, stop - checked), text_fault);
      checked = stop;
      from_dash = stop - 1;
    }
    if (close != npos) {
      if (dashes) comment_faults_ = "--";
      comment_faults_ += text_fault;
      if (have[close - 1] == '-') comment_faults_ += '-';
      pos_ += close + 3;
      break;
    }
    // Let go of what is looked at, but its last byte.
    pos_ += checked - 1;
    checked = from_dash = 1;
    if (!fill(end_ - pos_ + 1)) fail("unterminated comment");
  }
  event_end_ = consumed_ + pos_;
  content_ = comment_faults_;
  note_next_cr(pos_, end_);
  return Event::Comment;
}

Event PullParser::read_pi() {
  // One that fits in the read buffer is handed out whole.
  std::size_t from = 2;
  std::size_t close = npos;
  for (;;) {
    const std::size_t have = std::min(end_ - pos_, kReadBufferSize);
    close = std::string_view(buffer_.data() + pos_, have).find("?>", from);
    if (close != npos || have == kReadBufferSize) break;
    if (have >= 2) from = have - 1;
    if (!fill(have + 1)) fail("unterminated processing instruction");
  }
  if (close == npos) {
    const std::string_view head(buffer_.data() + pos_ + 2, kReadBufferSize - 2);
    const std::size_t n = name_length(head);
    if (n == 0) fail("invalid processing instruction target");
    // No reader holds the XML declaration or a target of this length: each
    // would be held whole, so neither is read.
    if (head.substr(0, n) == "xml") {
      fail("XML declaration is longer than " + std::to_string(kReadBufferSize) + " bytes");
    }
    if (n + 4 >= head.size()) {
      fail("processing instruction target is longer than " + std::to_string(head.size() - 5) + " bytes");
    }
    return pass_over_pi(n);
  }
  const std::size_t length = close + 2;
  const std::size_t kept = normalize_event(length);
  const std::string_view inner(buffer_.data() + pos_ + 2, kept - 4);
  const std::size_t n = name_length(inner);
  if (n == 0) fail("invalid processing instruction target");
  name_ = inner.substr(0, n);
  if (n < inner.size() && !is_space(inner[n])) fail("invalid processing instruction target");
  content_ = inner.substr(n);
  if (name_ != "xml") {
    finish(length, kept);
    return Event::ProcessingInstruction;
  }
  // The XML declaration: version first, then encoding and standalone.
  std::string encoding;
  bool seen_version = false;
  std::string_view rest = content_;
  while (true) {
    std::size_t k = 0;
    while (k < rest.size() && is_space(rest[k])) ++k;
    if (k == rest.size()) break;
    rest.remove_prefix(k);
    const std::size_t an = name_length(rest);
    std::size_t j = an;
    while (j < rest.size() && is_space(rest[j])) ++j;
    if (an == 0 || j == rest.size() || rest[j] != '=') fail("malformed XML declaration");
    ++j;
    while (j < rest.size() && is_space(rest[j])) ++j;
    if (j == rest.size() || (rest[j] != '"' && rest[j] != '\'')) fail("malformed XML declaration");
    const std::size_t q = rest.find(rest[j], j + 1);
    if (q == npos) fail("malformed XML declaration");
    const std::string_view key = rest.substr(0, an);
    const std::string_view value = rest.substr(j + 1, q - j - 1);
    if (key == "version") seen_version = true;
    else if (key == "encoding") encoding = std::string(value);
    else if (key != "standalone") fail("unknown pseudo-attribute " + shown(key) + " in XML declaration");
    rest.remove_prefix(q + 1);
  }
  if (!seen_version) fail("XML declaration has no version");
  const bool first = consumed_ + pos_ == (bom_ ? 3u : 0u) && !decoder_;
  finish(length, kept);
  if (first && !encoding.empty()) switch_encoding(encoding);
  return Event::Declaration;
}

Event PullParser::pass_over_pi(std::size_t target_length) {
  // A long processing instruction is passed over as a long comment is: its
  // target is held, and of its bytes only the first that makes it malformed
  // is kept (the target's own, when that is where it stands).
  const std::string_view target(buffer_.data() + pos_ + 2, target_length);
  if (!is_space(buffer_[pos_ + 2 + target_length])) fail("invalid processing instruction target");
  pi_target_.assign(target);
  pi_fault_.clear();
  note_text_fault(pi_target_, pi_fault_);
  event_start_ = consumed_ + pos_;
  std::size_t checked = 2 + target_length;
  for (;;) {
    const std::string_view have(buffer_.data() + pos_, end_ - pos_);
    const std::size_t close = have.find("?>", checked);
    // Short of a "?" that may end the bytes at hand and of a character cut there.
    const std::size_t stop =
        close != npos ? close : whole_characters_end(have, checked, have.empty() ? 0 : have.size() - 1);
    if (stop > checked) note_text_fault(have.substr(checked, stop - checked), pi_fault_);
    if (close != npos) {
      pos_ += close + 2;
      break;
    }
    pos_ += stop;
    checked = 0;
    if (!fill(end_ - pos_ + 1)) fail("unterminated processing instruction");
  }
  event_end_ = consumed_ + pos_;
  name_ = pi_target_;
  content_ = pi_fault_;
  note_next_cr(pos_, end_);
  return Event::ProcessingInstruction;
}

}  // namespace tesra::xml
