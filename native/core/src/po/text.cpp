// Character classes and small parsers of the PO engine.
#include <cstdio>

#include "po_text.hpp"
#include "tesra/codecs.hpp"
#include "tesra/message_value.hpp"
#include "tesra/xml_chars.hpp"
#include "tesra/po.hpp"

namespace tesra::po {

namespace detail {

char32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    *length = 1;
    return b;
  }
  if (b < 0xE0 && i + 1 < s.size()) {
    *length = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  }
  if (b < 0xF0 && i + 2 < s.size()) {
    *length = 3;
    return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if (i + 3 < s.size()) {
    *length = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  *length = 1;
  return 0xFFFD;
}

std::string message_quote(std::string_view text) {
  return clip_message_value(text, [](std::string_view v) { return quote_for_message(v); });
}

std::string position_prefix(std::string_view path, std::uint64_t line) {
  std::string out(path);
  out.push_back(':');
  out += std::to_string(line);
  out += ": ";
  return out;
}

}  // namespace detail

bool is_po_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view po_ltrim(std::string_view text) noexcept { return detail::ltrim_utf8(text, is_po_white_space); }

std::string_view po_trim(std::string_view text) noexcept { return detail::trim_utf8(text, is_po_white_space); }

bool is_xml_char(char32_t c) noexcept { return tesra::is_xml_char(c); }

namespace {

std::size_t first_non_xml(std::string_view text, char32_t* code) noexcept {
  return find_non_xml_char(text, code);
}

}  // namespace

bool is_xml_text(std::string_view text) noexcept {
  char32_t code = 0;
  return first_non_xml(text, &code) == std::string_view::npos;
}

void check_xml_text_chars(std::string_view text, std::string_view label) {
  char32_t code = 0;
  if (first_non_xml(text, &code) == std::string_view::npos) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code));
  throw MessageError(std::string(label) + " contains U+" + hex +
                     ", which is not permitted in XML 1.0");
}

std::optional<char> po_uncarried_char(std::string_view text, bool in_string) noexcept {
  // One branch-free pass first: hardly any text holds a byte below 5.
  bool low = false;
  for (const char c : text) low |= static_cast<unsigned char>(c) < 5;
  if (!low) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return '\0';
  if (in_string && text.find('\x04') != std::string_view::npos) return '\x04';
  return std::nullopt;
}

std::optional<std::uint32_t> parse_po_u32(std::string_view text) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tesra::po
