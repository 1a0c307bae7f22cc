#include "tesra/xml_chars.hpp"

#include <cstdint>
#include <cstring>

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

// True when every byte is printable ASCII, tab, line feed or carriage
// return: such text needs neither the UTF-8 nor the XML character check.
// Eight bytes at a time; most texts of a document take only this path.
bool is_plain_xml_ascii(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte >= 0x80, or any byte < 0x20, sends the word to the byte loop.
    if (((w | ((w - kOnes * 0x20) & ~w)) & kHigh) == 0) continue;
    for (std::size_t k = 0; k < 8; ++k) {
      const unsigned char c = p[i + k];
      if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
  }
  return true;
}

}  // namespace tesra
