// Line source, line shapes and value lexing of the native text format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tesra/safe_file.hpp"
#include "tesra/text_lexer.hpp"
#include "tesra/xml_pull.hpp"
#include "messages.hpp"

namespace tesra::text {

namespace {

using Code = NativeErrorCode;

constexpr bool is_ident_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr auto kIdentChar = [] {
  std::array<bool, 256> ok{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    ok[b] = is_ident_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  return ok;
}();
bool is_ident_char(char c) { return kIdentChar[static_cast<unsigned char>(c)]; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using xml::append_utf8;

std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  return std::min(n, s.size() - i);
}

// Bytes that end a run of plain string content: quote, backslash, controls.
constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int b = 0; b < 0x20; ++b) stop[b] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// Eight bytes as a little-endian word on any host: byte k in memory is
// bits 8k..8k+7, so the lowest flag of a word test is the first byte.
inline std::uint64_t load_le64(const void* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The length of the run of plain string content at the start of [p, p + n),
// eight bytes at a time.
std::size_t plain_run(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = load_le64(p + i);
    // Per test, the lowest byte flagged is exact (flags above it may not
    // be), so the lowest flag of all three is the first stop byte.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t stops = control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
    if (stops != 0) return i + (__builtin_ctzll(stops) >> 3);
  }
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Cursor over the content of one line; diagnostics point into it.
struct LineLexer {
  const NativeLine& line;
  std::string_view c;
  std::size_t i = 0;

  [[noreturn]] void fail(Code code, std::string message, std::size_t at) const {
    throw_diagnostic(code, std::move(message), NativeSpan::at(line.position_in_content(at)));
  }
  bool at_end() const { return i >= c.size(); }
  void skip_spaces() {
    while (i < c.size() && c[i] == ' ') ++i;
  }

  std::string_view identifier() {
    if (at_end() || !is_ident_start(c[i])) fail(Code::LineShape, "expected identifier", i);
    const std::size_t start = i++;
    while (i < c.size() && is_ident_char(c[i])) ++i;
    return c.substr(start, i - start);
  }

  // Reads four hexadecimal digits after the `\u` at `backslash`.
  char32_t unicode_digits(std::size_t backslash) {
    if (c.size() - i < 4) fail(Code::QuotedString, "Unicode escape requires four hexadecimal digits", backslash);
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(c[i + k]);
      if (h < 0) fail(Code::QuotedString, "Unicode escape contains a non-hexadecimal digit", backslash);
      v = (v << 4) | static_cast<char32_t>(h);
    }
    i += 4;
    return v;
  }

  void quoted_string(std::string& out) {
    const std::size_t open = i++;
    out.clear();
    for (;;) {
      // Copy the run of plain bytes in one go.
      const std::size_t run = i + plain_run(c.data() + i, c.size() - i);
      out.append(c.data() + i, run - i);
      i = run;
      if (at_end()) fail(Code::QuotedString, "unterminated quoted string", open);
      const char ch = c[i];
      if (ch == '"') {
        ++i;
        return;
      }
      if (ch != '\\') fail(Code::QuotedString, "unescaped control character in string", i);
      const std::size_t backslash = i++;
      if (at_end()) fail(Code::QuotedString, "unterminated string escape", backslash);
      const char e = c[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const char32_t unit = unicode_digits(backslash);
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail(Code::QuotedString, "lone low surrogate is invalid", backslash);
          }
          if (unit < 0xD800 || unit > 0xDBFF) {
            append_utf8(out, unit);
            break;
          }
          if (c.size() - i < 2 || c[i] != '\\' || c[i + 1] != 'u') {
            fail(Code::QuotedString, "high surrogate must be followed by a low surrogate", backslash);
          }
          i += 2;
          const char32_t low = unicode_digits(backslash);
          if (low < 0xDC00 || low > 0xDFFF) fail(Code::QuotedString, "invalid low surrogate", backslash);
          append_utf8(out, 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00));
          break;
        }
        default: {
          const std::size_t at = i - 1;
          std::string message = "invalid JSON escape `\\";
          message.append(c.substr(at, utf8_length_at(c, at)));
          message += '`';
          fail(Code::QuotedString, std::move(message), backslash);
        }
      }
    }
  }

  void integer(NativeValue& v) {
    const std::size_t start = i;
    if (c[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < c.size() && is_digit(c[i])) ++i;
    if (i == digits) fail(Code::Integer, "integer requires decimal digits", start);
    std::int64_t value = 0;
    const auto* first = c.data() + start;
    const auto [ptr, ec] = std::from_chars(first, c.data() + i, value);
    if (ec != std::errc() || ptr != c.data() + i) {
      fail(Code::Integer, "integer is outside the signed 64-bit range", start);
    }
    v.kind = NativeValueKind::Integer;
    v.integer = value;
  }

  void string_array(NativeValue& v) {
    ++i;
    skip_spaces();
    v.kind = NativeValueKind::StringArray;
    v.items.clear();
    if (!at_end() && c[i] == ']') {
      ++i;
      return;
    }
    for (;;) {
      if (at_end() || c[i] != '"') fail(Code::ValueKind, "string arrays may contain only quoted strings", i);
      std::string item;
      quoted_string(item);
      v.items.push_back(std::move(item));
      skip_spaces();
      if (!at_end() && c[i] == ',') {
        ++i;
        skip_spaces();
        continue;
      }
      if (!at_end() && c[i] == ']') {
        ++i;
        return;
      }
      fail(Code::LineShape, "expected `,` or `]` in string array", i);
    }
  }

  void value(NativeValue& v) {
    if (at_end()) fail(Code::ValueKind, "missing property value", i);
    const char ch = c[i];
    if (ch == '"') {
      v.kind = NativeValueKind::QuotedString;
      quoted_string(v.text);
    } else if (ch == '-' || is_digit(ch)) {
      integer(v);
    } else if (ch == '[') {
      string_array(v);
    } else {
      v.kind = NativeValueKind::Identifier;
      v.text.assign(identifier());
    }
  }

  void expect_end() {
    skip_spaces();
    if (!at_end()) fail(Code::LineShape, "unexpected trailing content", i);
  }
};

// Length of the valid prefix, scanning ASCII eight bytes at a time.
std::size_t utf8_valid_up_to(const unsigned char* s, std::size_t n, bool* ascii, std::uint64_t* trailing) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    *ascii = false;
    std::size_t need;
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
    } else {
      return i;
    }
    if (i + need >= n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += need + 1;
    *trailing += need;
  }
  return n;
}

// The first LF in [p, end), or end, eight bytes at a time; `high` tells
// whether a byte above 0x7F comes before it (else the line is ASCII and
// needs no further check).
const char* find_line_end(const char* p, const char* end, bool& high) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLf = kOnes * '\n';
  std::uint64_t seen_high = 0;
  for (; end - p >= 8; p += 8) {
    const std::uint64_t word = load_le64(p);
    const std::uint64_t x = word ^ kLf;
    // The lowest byte flagged is the first LF (flags above it may be false).
    const std::uint64_t lf = (x - kOnes) & ~x & kHigh;
    if (lf != 0) {
      const std::uint64_t before = (lf & (~lf + 1)) - 1;  // the bytes below the first LF
      high = ((seen_high | (word & before)) & kHigh) != 0;
      return p + (__builtin_ctzll(lf) >> 3);
    }
    seen_high |= word;
  }
  for (; p < end && *p != '\n'; ++p) seen_high |= static_cast<unsigned char>(*p);
  high = (seen_high & kHigh) != 0;
  return p;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes, bool* ascii) {
  bool all_ascii = true;
  std::uint64_t trailing = 0;
  const std::size_t valid = utf8_valid_up_to(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size(), &all_ascii, &trailing);
  if (ascii) *ascii = all_ascii;
  return valid;
}

std::size_t valid_utf8_prefix(std::string_view bytes, bool& ascii, std::uint64_t& trailing) {
  ascii = true;
  trailing = 0;
  return utf8_valid_up_to(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &ascii,
                          &trailing);
}

std::string_view native_value_kind_name(NativeValueKind kind) {
  switch (kind) {
    case NativeValueKind::QuotedString: return "quoted string";
    case NativeValueKind::Integer: return "decimal integer";
    case NativeValueKind::Identifier: return "enum identifier";
    case NativeValueKind::StringArray: return "JSON string array";
  }
  return "";
}

std::string_view native_shape_name(NativeShape shape) {
  switch (shape) {
    case NativeShape::Property: return "property";
    case NativeShape::NamedProperty: return "named property";
    case NativeShape::Block: return "block";
    case NativeShape::NamedBlock: return "named block";
  }
  return "";
}

NativePosition NativeLine::position_in_content(std::size_t offset) const {
  const std::size_t at = indent + offset;
  return {number, ascii ? at + 1 : column_of(text, at), start_offset + at};
}

NativeSpan NativeLine::content_span() const {
  // The indentation is spaces only, so the content starts at column indent + 1.
  const NativePosition start{number, indent + 1, start_offset + indent};
  // The indentation and the trailing spaces are ASCII: every byte that is
  // not the first of its character lies in the content.
  const std::uint64_t chars = content_len - trailing_bytes;
  const NativePosition end{number, indent + 1 + chars, start.offset + content_len};
  return {start.offset, end.offset, start, end};
}

// ------------------------------------------------------------- line source

LineSource::LineSource(int fd, std::uint64_t max_line_bytes, std::uint64_t max_depth)
    : fd_(fd), buffer_(kIoBufferBytes), max_line_bytes_(max_line_bytes), max_depth_(max_depth) {}

bool LineSource::regular_file() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

LineSource::~LineSource() {
  if (fd_ >= 0) ::close(fd_);
}

int LineSource::open_for_reading(const std::string& path) {
  try {
    return open_input_file(path);
  } catch (const IoError& e) {
    std::optional<std::string> named;
    if (!e.path().empty()) named = path;
    throw NativeReadError(NativeIoFailure{IoError(e.what(), e.error_number()), named});
  }
}

void LineSource::throw_line_too_long(const NativeLine& line) {
  std::string first = line.spill;
  first.append(buffer_.data() + pos_, static_cast<std::size_t>(max_line_bytes_) - line.spill.size());
  if (line.number == 1 && first.find('\r') != std::string::npos) {
    throw_diagnostic(Code::MagicLine, std::string(kUnsupportedLineEnding), NativeSpan::at({1, 1, 0}));
  }
  const std::size_t prefix = valid_utf8_prefix(first);
  const NativePosition p{line.number, column_of(first, prefix), line.start_offset + prefix};
  throw_diagnostic(Code::LineTooLong,
                   format_message("line exceeds {} bytes", std::to_string(max_line_bytes_)),
                   NativeSpan::at(p));
}

bool LineSource::read_spilled_line(NativeLine& line) {
  line.spill.clear();
  for (;;) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        throw_diagnostic(Code::ReadFailure, IoError::from_errno(errno).what(),
                         NativeSpan::at({line.number, 1, offset_}));
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) return !line.spill.empty();
    }
    const char* begin = buffer_.data() + pos_;
    const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
    const std::size_t n = lf ? static_cast<std::size_t>(lf - begin) : len_ - pos_;
    if (line.spill.size() + n > max_line_bytes_) throw_line_too_long(line);
    line.spill.append(begin, n);
    const std::size_t consumed = n + (lf ? 1 : 0);
    pos_ += consumed;
    offset_ += consumed;
    if (lf) return true;
  }
}

bool LineSource::read_line(NativeLine& line) {
  for (;;) {
    line.number = lines_read_ + 1;
    line.start_offset = offset_;
    std::string_view t;
    const char* begin = buffer_.data() + pos_;
    const char* buffered_end = buffer_.data() + len_;
    bool high = true;  // a byte above 0x7F may be in the line
    const char* lf = find_line_end(begin, buffered_end, high);
    if (lf != buffered_end) {
      // The whole line is buffered: it is read where it stands.
      const std::size_t n = static_cast<std::size_t>(lf - begin);
      if (n > max_line_bytes_) {
        line.spill.clear();
        throw_line_too_long(line);
      }
      t = std::string_view(begin, n);
      pos_ += n + 1;
      offset_ += n + 1;
    } else {
      if (!read_spilled_line(line)) {
        line.text = {};
        return false;
      }
      t = line.spill;
      high = true;
    }
    ++lines_read_;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    line.text = t;
    line.end_offset = line.start_offset + t.size();

    line.ascii = true;
    line.trailing_bytes = 0;
    const std::size_t valid = high ? valid_utf8_prefix(t, line.ascii, line.trailing_bytes) : t.size();
    if (valid != t.size()) {
      throw_diagnostic(Code::NotUtf8, "input is not valid UTF-8",
                       NativeSpan::at({line.number, column_of(t, valid), line.start_offset + valid}));
    }
    std::size_t indent = 0;
    while (indent < t.size() && t[indent] == ' ') ++indent;
    std::size_t first = indent;  // the first byte that is neither space nor tab
    while (first < t.size() && (t[first] == ' ' || t[first] == '\t')) ++first;
    if (first < t.size() && t[first] == '#') continue;

    const NativeSpan at_indent = NativeSpan::at({line.number, indent + 1, line.start_offset + indent});
    if (indent < t.size() && t[indent] == '\t') {
      throw_diagnostic(Code::Indentation, "tab characters are not permitted in indentation", at_indent);
    }
    if (indent % 2 != 0) {
      throw_diagnostic(Code::Indentation, "indentation must use multiples of two spaces", at_indent);
    }
    const std::uint64_t depth = indent / 2;
    if (depth > max_depth_) {
      throw_diagnostic(Code::NestingDepth,
                       format_message("nesting depth {} exceeds configured limit {}", std::to_string(depth),
                               std::to_string(max_depth_)),
                       at_indent);
    }
    std::size_t end = t.size();
    while (end > indent && t[end - 1] == ' ') --end;
    if (end == indent) continue;
    line.indent = indent;
    line.depth = depth;
    line.content_len = end - indent;
    return true;
  }
}

// ------------------------------------------------------------- line shapes

void check_native_indentation(const NativeLine& line, std::uint64_t expected_depth) {
  if (line.depth == expected_depth) return;
  throw_diagnostic(Code::Indentation,
                   format_message("expected {} spaces of indentation, found {}",
                           std::to_string(expected_depth * 2), std::to_string(line.indent)),
                   line.content_span());
}

void parse_native_property_line(const NativeLine& line, NativePropertyLine& out) {
  LineLexer lx{line, line.content()};
  out.name.assign(lx.identifier());
  out.depth = line.depth;
  lx.skip_spaces();
  if (lx.at_end() || (lx.c[lx.i] != '"' && lx.c[lx.i] != '=' && lx.c[lx.i] != '{')) {
    lx.fail(Code::LineShape, "expected `{`, `=`, or a quoted key", lx.i);
  }
  bool named = false;
  if (lx.c[lx.i] == '"') {
    lx.quoted_string(out.key);
    named = true;
    lx.skip_spaces();
    if (lx.at_end() || (lx.c[lx.i] != '=' && lx.c[lx.i] != '{')) {
      lx.fail(Code::LineShape, "expected `{` or `=`", lx.i);
    }
  }
  if (lx.c[lx.i] == '=') {
    ++lx.i;
    lx.skip_spaces();
    lx.value(out.value);
    lx.expect_end();
    out.shape = named ? NativeShape::NamedProperty : NativeShape::Property;
  } else {
    ++lx.i;
    lx.expect_end();
    out.shape = named ? NativeShape::NamedBlock : NativeShape::Block;
  }
  out.span = line.content_span();
}

void read_native_block_line(LineSource& source, NativeLine& scratch, std::uint64_t expected_depth,
                            std::string_view block_name, NativeBlockItem& out) {
  if (!source.read_line(scratch)) {
    throw_diagnostic(Code::UnclosedBlock, format_message("unclosed {} block", block_name),
                     NativeSpan::at(source.end_position()));
  }
  if (scratch.content() == "}") {
    if (expected_depth == scratch.depth + 1) {
      out.close = true;
      out.close_span = scratch.content_span();
      return;
    }
    throw_diagnostic(Code::Indentation,
                     format_message("closing brace for {} has the wrong indentation", block_name),
                     scratch.content_span());
  }
  check_native_indentation(scratch, expected_depth);
  out.close = false;
  parse_native_property_line(scratch, out.line);
}

void expect_native_shape(const NativePropertyLine& entry, NativeShape shape) {
  if (entry.shape == shape) return;
  throw_diagnostic(Code::LineShape, format_message("{} must be a {}", entry.name, native_shape_name(shape)),
                   entry.span);
}

void expect_native_kind(const NativeValue& value, NativeValueKind kind, std::string_view field,
                        const NativeSpan& span) {
  if (value.kind == kind) return;
  throw_diagnostic(Code::ValueKind, format_message("{} requires a {}", field, native_value_kind_name(kind)),
                   span);
}

}  // namespace tesra::text
