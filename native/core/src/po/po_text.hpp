// Small UTF-8 helpers of the PO engine. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tesra/record.hpp"
#include "tesra/xml_pull.hpp"

namespace tesra::po::detail {

// The character at `i` of valid UTF-8 text and its byte length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) noexcept;
using xml::append_utf8;
// A value quoted for a message (codecs.hpp's quoting), clipped when long.
std::string message_quote(std::string_view text);
// "path:line: " prefix of positioned messages.
std::string position_prefix(std::string_view path, std::uint64_t line);
// The length of the line break at `i` as str.splitlines() knows them (LF,
// CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS); 0 when none starts there.
inline std::size_t line_break_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (b == '\n' || b == '\v' || b == '\f' || (b >= 0x1C && b <= 0x1E)) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

// Splits at every `sep`, every piece kept.
template <class F>
void split_each(std::string_view text, char sep, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, end - start));
    start = end + 1;
  }
}
// Lines at LF, CR before LF dropped, no line after a final LF.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = text.size();
      next = end;
    } else {
      next = end + 1;
    }
    std::size_t stop = end;
    if (next != end && stop > start && text[stop - 1] == '\r') --stop;
    f(text.substr(start, stop - start));
    start = next;
  }
}

// Valid UTF-8 `text` without the characters `space(c)` takes for white
// space at its start (ltrim_utf8), or at both ends (trim_utf8).
template <class Space>
std::string_view ltrim_utf8(std::string_view text, Space&& space) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!space(char32_t{b})) break;
      ++i;
      continue;
    }
    std::size_t n = 0;
    if (!space(decode_at(text, i, &n))) break;
    i += n;
  }
  return text.substr(i);
}
template <class Space>
std::string_view trim_utf8(std::string_view text, Space&& space) noexcept {
  text = ltrim_utf8(text, space);
  std::size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!space(char32_t{b})) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;  // the last character's first byte
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    if (!space(decode_at(text, start, &n))) break;
    end = start;
  }
  return text.substr(0, end);
}

// The value of the first pair named `key`; nullptr when none is.
inline const std::string* first_pair(const TextPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace tesra::po::detail
