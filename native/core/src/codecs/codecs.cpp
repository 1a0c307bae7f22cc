#include "tesra/codecs.hpp"

#include <cassert>
#include <cstdint>
#include <cstdio>

namespace tesra {

const std::array<std::string_view, kStatusCount> kStatusNames = {
    "new", "draft", "translated", "reviewed", "approved", "rejected", "unknown"};

const std::array<std::string_view, kPluralCategoryCount> kPluralCategoryNames = {
    "generic", "zero", "one", "two", "few", "many", "other"};

const std::array<std::string_view, kTagTypeCount> kTagTypeNames = {
    "a.open",       "a.close",       "abbr.open",      "abbr.close",  "b.open",
    "b.close",      "bdi.open",      "bdi.close",      "bdo.open",    "bdo.close",
    "br.standalone", "cite.open",    "cite.close",     "code.open",   "code.close",
    "data.open",    "data.close",    "dfn.open",       "dfn.close",   "em.open",
    "em.close",     "i.open",        "i.close",        "img.standalone", "kbd.open",
    "kbd.close",    "mark.open",     "mark.close",     "q.open",      "q.close",
    "rp.open",      "rp.close",      "rt.open",        "rt.close",    "ruby.open",
    "ruby.close",   "s.open",        "s.close",        "samp.open",   "samp.close",
    "small.open",   "small.close",   "span.open",      "span.close",  "strong.open",
    "strong.close", "sub.open",      "sub.close",      "sup.open",    "sup.close",
    "time.open",    "time.close",    "u.open",         "u.close",     "var.open",
    "var.close",    "wbr.standalone", "custom.open",   "custom.close", "custom.standalone",
    "placeholder.standalone"};

namespace {

template <std::size_t N>
std::optional<std::uint8_t> find_exact(const std::array<std::string_view, N>& table,
                                       std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatusCode> parse_status_name(std::string_view text) noexcept {
  return find_exact(kStatusNames, text);
}

std::optional<PluralCategoryCode> parse_plural_category_name(std::string_view text) noexcept {
  return find_exact(kPluralCategoryNames, text);
}

std::optional<TagTypeIndex> map_tag_type_name(std::string_view text) noexcept {
  // Every tag-type text holds a '.', and the texts are few; a plain search
  // over 61 short strings costs less than a hash of the input.
  if (text.size() < 6 || text.size() > 22) return std::nullopt;
  return find_exact(kTagTypeNames, text);
}

std::optional<std::string_view> status_name(StatusCode code) noexcept {
  if (code >= kStatusCount) return std::nullopt;
  return kStatusNames[code];
}

std::optional<std::string_view> plural_category_name(PluralCategoryCode code) noexcept {
  if (code >= kPluralCategoryCount) return std::nullopt;
  return kPluralCategoryNames[code];
}

std::string_view tag_type_name(TagTypeIndex index) noexcept {
  assert(index < kTagTypeCount);
  return kTagTypeNames[index < kTagTypeCount ? index : 0];
}

namespace {

void append_hex_escape(std::string& out, char prefix, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\%c{%x}", prefix, value);
  out += buffer;
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          append_hex_escape(out, 'u', cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string invalid_value_message(std::string_view label, std::string_view text) {
  std::string out = "invalid ";
  out.append(label);
  out += ": ";
  out += quote_for_message(text);
  return out;
}

}  // namespace tesra
