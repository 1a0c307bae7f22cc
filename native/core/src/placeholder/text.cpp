#include "text.hpp"

#include <unicode/uchar.h>

namespace tesra::placeholder::detail {

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t* length) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[i];
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  std::size_t len = utf8_length(b0);
  if (len == 1 || i + len > n) {
    *length = 1;
    return 0xFFFD;
  }
  char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = p[i + k];
    if ((b & 0xC0) != 0x80) {
      *length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *length = len;
  return c;
}

std::size_t previous_char_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  std::size_t len = 0;
  decode_utf8(s, i, &len);
  return i + len == end ? i : end - 1;
}

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alnum(char32_t c) noexcept {
  if (c < 0x80) return is_ascii_digit(static_cast<unsigned char>(c)) ||
                        is_ascii_letter(static_cast<unsigned char>(c));
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_key_char(char32_t c) noexcept {
  switch (c) {
    case '_': case '"': case '\'': case '-': case '.': case '/': case ':': case '[': case ']':
      return true;
    default:
      return is_alnum(c);
  }
}

bool is_key_text(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_key_char(decode_utf8(s, i, &len))) return false;
    i += len;
  }
  return true;
}

std::pair<std::size_t, std::size_t> trim_range(std::string_view text, std::size_t start,
                                               std::size_t end) noexcept {
  // Printable ASCII at both ends, the usual case, is never white space (and
  // an ASCII last byte is a whole character): nothing to decode.
  if (start < end) {
    const auto first = static_cast<unsigned char>(text[start]);
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return {start, end};
  }
  while (start < end) {
    std::size_t len = 0;
    if (!is_space(decode_utf8(text, start, &len))) break;
    start += len;
  }
  while (end > start) {
    std::size_t prev = previous_char_start(text, end);
    if (prev < start) break;
    std::size_t len = 0;
    if (!is_space(decode_utf8(text, prev, &len))) break;
    end = prev;
  }
  return {start, end};
}

std::size_t word_end(std::string_view text, std::size_t pos, bool dot) noexcept {
  while (pos < text.size()) {
    std::size_t len = 0;
    char32_t c = decode_utf8(text, pos, &len);
    if (!(c == '_' || (dot && c == '.') || is_alnum(c))) break;
    pos += len;
  }
  return pos;
}

std::size_t find_top_level_delimiter(std::string_view text, std::size_t start, std::size_t end,
                                     std::string_view bytes) noexcept {
  std::size_t depth = 0;
  char quote = 0;
  for (std::size_t p = start; p < end; ++p) {
    char c = text[p];
    if (c == '\\') {
      ++p;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (depth == 0 && bytes.find(c) != std::string_view::npos) return p;
    switch (c) {
      case '"': case '\'': quote = c; break;
      case '{': case '(': case '[': ++depth; break;
      case '}': case ')': case ']': if (depth > 0) --depth; break;
      default: break;
    }
  }
  return end;
}

ValueType argument_value_type(std::string_view s) noexcept {
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t len = 0;
    if (!is_space(decode_utf8(s, a, &len))) break;
    a += len;
  }
  std::string lower;
  std::size_t take = s.size() - a < 13 ? s.size() - a : 13;
  lower.reserve(take);
  for (std::size_t k = 0; k < take; ++k) lower += ascii_lower(s[a + k]);
  std::string_view v(lower);
  if (v.starts_with("number") || v.starts_with("plural") || v.starts_with("selectordinal"))
    return ValueType::number;
  if (v.starts_with("date")) return ValueType::date;
  if (v.starts_with("time")) return ValueType::time;
  return ValueType::any;
}

std::uint64_t fnv1a64(std::string_view s) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex16(std::uint64_t value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(16, '0');
  for (int k = 15; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = digits[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace tesra::placeholder::detail
