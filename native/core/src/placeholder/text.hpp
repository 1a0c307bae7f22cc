// Small UTF-8 text functions shared by the placeholder engine's scanners,
// option parser and projection. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tesra/placeholder.hpp"

namespace tesra::placeholder::detail {

// Bytes of the character whose lead byte is `lead` (1 for a stray byte).
inline std::size_t utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// The character at `i` and its byte length; a malformed sequence reads as
// U+FFFD of one byte, so every caller keeps moving forward.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t* length) noexcept;
// Start of the character that ends at `end` (end > 0).
std::size_t previous_char_start(std::string_view s, std::size_t end) noexcept;

bool is_space(char32_t c) noexcept;
bool is_alnum(char32_t c) noexcept;

inline bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(unsigned char c) noexcept {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_hex_digit(unsigned char c) noexcept {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// A character that may stand in a key: alphanumeric or _ " ' - . / : [ ].
bool is_key_char(char32_t c) noexcept;
bool is_key_text(std::string_view s) noexcept;

// [start, end) without white space at either end.
std::pair<std::size_t, std::size_t> trim_range(std::string_view text, std::size_t start,
                                               std::size_t end) noexcept;

// End of the longest run of alphanumeric characters (and '_', and '.' when
// `dot`) starting at `pos`.
std::size_t word_end(std::string_view text, std::size_t pos, bool dot) noexcept;

// First position in [start, end) where one of `bytes` stands outside quotes
// and outside brackets, or `end` when there is none.
std::size_t find_top_level_delimiter(std::string_view text, std::size_t start, std::size_t end,
                                     std::string_view bytes) noexcept;

ValueType argument_value_type(std::string_view s) noexcept;

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view s) noexcept;
std::string hex16(std::uint64_t value, bool upper);

}  // namespace tesra::placeholder::detail
