#include "tesra/xml_chars.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "tesra/xml_pull.hpp"

namespace tesra {

bool is_xml_char(char32_t c) noexcept {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::size_t find_non_xml_char(std::string_view s, char32_t* code) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (length > s.size() - i) length = s.size() - i;
    char32_t c = length == 1 ? b : b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_xml_char(c)) {
      *code = c;
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

namespace {

// The first index from `i` on where an eight-byte word holds a byte >= 0x80
// or < 0x20 (or where fewer than eight bytes are left): the words before it
// are printable ASCII, which needs neither the UTF-8 nor the XML character
// check. Most texts of a document are that whole.
std::size_t skip_printable_words(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (((w | ((w - kOnes * 0x20) & ~w)) & kHigh) != 0) break;
  }
  return i;
}

bool is_xml_space_or_printable_ascii(unsigned char c) noexcept {
  return c < 0x80 && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
}

}  // namespace

// True when every byte is printable ASCII, tab, line feed or carriage
// return: such text needs neither the UTF-8 nor the XML character check.
bool is_plain_xml_ascii(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = skip_printable_words(p, n, 0); i < n; ++i) {
    if (!is_xml_space_or_printable_ascii(p[i])) return false;
    // Past a word of control characters or tabs, words again.
    if ((i & 7) == 7) i = skip_printable_words(p, n, i + 1) - 1;
  }
  return true;
}

bool is_xml_utf8_text(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_printable_words(s, n, i);
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (!is_xml_space_or_printable_ascii(c)) return false;
      ++i;
      continue;
    }
    // Past UTF-8's own rules, U+FFFE and U+FFFF are not XML characters; every
    // two- and four-byte sequence is one.
    std::uint32_t cp;
    const std::size_t length = xml::utf8_sequence(s + i, n - i, cp);
    if (length == 0 || (length == 3 && cp >= 0xFFFE)) return false;
    i += length;
  }
  return true;
}

namespace {

// What each mode does with each byte.
enum : std::uint8_t { kPlain = 0, kEntity, kRefused, kLeadEF };

constexpr std::array<std::uint8_t, 256> classes_of(XmlEscape mode) {
  const bool attribute = mode == XmlEscape::attribute || mode == XmlEscape::quoted_attribute;
  const bool quoted = mode == XmlEscape::quoted_text || mode == XmlEscape::quoted_attribute;
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kRefused;
  c['\t'] = c['\n'] = attribute ? kEntity : kPlain;
  c['\r'] = c['&'] = c['<'] = c['>'] = kEntity;
  c['"'] = attribute || quoted ? kEntity : kPlain;
  c['\''] = quoted ? kEntity : kPlain;
  c[0xEF] = kLeadEF;
  return c;
}

constexpr std::array<std::array<std::uint8_t, 256>, 4> kClasses = {
    classes_of(XmlEscape::text), classes_of(XmlEscape::attribute), classes_of(XmlEscape::quoted_text),
    classes_of(XmlEscape::quoted_attribute)};

const char* entity_of(unsigned char b) {
  switch (b) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    default: return "&#13;";
  }
}

// Whether some of eight bytes may need more than a copy in any mode: below
// 0x20, a quote, '&', '<', '>' or 0xEF (a false alarm only costs a look at
// each of the eight).
bool needs_a_look(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto below = [&](std::uint64_t v, unsigned n) { return (v - ones * n) & ~v & highs; };
  const auto has = [&](unsigned char c) { return below(x ^ (ones * c), 1); };
  return (below(x, 0x20) | has('"') | has('\'') | has('&') | has('<') | has('>') | has(0xEF)) != 0;
}

}  // namespace

bool append_xml_escaped(std::string& out, std::string_view text, XmlEscape mode) {
  const std::array<std::uint8_t, 256>& classes = kClasses[static_cast<std::size_t>(mode)];
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool writable = true;
  std::size_t start = 0;
  // Runs of plain text, most of any text, are passed eight bytes at a time;
  // eight bytes that need a look are looked at one by one.
  std::size_t looked_to = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= looked_to) {
      while (i + 8 <= n) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p + i, 8);
        if (needs_a_look(chunk)) break;
        i += 8;
      }
      if (i >= n) break;
      looked_to = i + 8;
    }
    switch (classes[p[i]]) {
      case kPlain: continue;
      case kRefused: writable = false; continue;
      case kLeadEF:
        if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) writable = false;
        continue;
      default: break;
    }
    out.append(text.data() + start, i - start);
    out.append(entity_of(p[i]));
    start = i + 1;
  }
  out.append(text.data() + start, n - start);
  return writable;
}

}  // namespace tesra
