// Which elements of a segment are inline codes (see inline_codes.hpp).
#include "inline_codes.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "tesra/xml_chars.hpp"
#include "unit_builder.hpp"

namespace tesra::interchange {

namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::string_view kSubElements = "tesra:sub-elements ";

void append_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || byte == '%' || byte == ',' || byte == '=') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False for a malformed escape or a byte that should have been escaped.
bool decode(std::string_view value, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte != '%') {
      if (byte < 0x21 || byte > 0x7E) return false;
      out += value[i];
      continue;
    }
    const int high = i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
    const int low = high < 0 ? -1 : hex_digit(value[i + 2]);
    if (low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return is_xml_utf8_text(out);
}

bool number(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// The byte offset of code point `point` in `text`, from byte `from` at code
// point `at`; npos past the end.
std::size_t byte_offset(std::string_view text, std::size_t from, std::int64_t at, std::int64_t point) {
  std::size_t i = from;
  while (at < point && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++at;
  }
  return at == point ? i : std::string_view::npos;
}

}  // namespace

std::int64_t content_code_points(std::string_view text) { return utf8_code_points(text); }

std::string with_sub_elements(std::string attribute_data, std::int64_t length, const std::vector<SubElement>& subs) {
  if (!attribute_data.empty()) attribute_data += '\n';
  attribute_data += kSubElements;
  attribute_data += std::to_string(length);
  for (const SubElement& sub : subs) {
    attribute_data += ' ';
    attribute_data += std::to_string(sub.start);
    attribute_data += ',';
    attribute_data += std::to_string(sub.end);
    for (const auto& [name, value] : sub.attributes) {
      attribute_data += ',';
      append_encoded(attribute_data, name);
      attribute_data += ',';
      append_encoded(attribute_data, value);
    }
  }
  return attribute_data;
}

namespace {

std::size_t sub_elements_line(std::string_view attribute_data) {
  std::size_t at = attribute_data.find(kSubElements);
  while (at != std::string_view::npos && at != 0 && attribute_data[at - 1] != '\n') {
    at = attribute_data.find(kSubElements, at + 1);
  }
  return at;
}

}  // namespace

bool records_sub_elements(std::string_view attribute_data) {
  return sub_elements_line(attribute_data) != std::string_view::npos;
}

bool content_pieces(std::string_view text, std::string_view attribute_data, std::vector<ContentPiece>& pieces) {
  pieces.clear();
  const std::size_t at = sub_elements_line(attribute_data);
  if (at == std::string_view::npos) return false;
  std::string_view line = attribute_data.substr(at + kSubElements.size());
  line = line.substr(0, line.find('\n'));
  std::int64_t length = 0;
  std::size_t field_end = line.find(' ');
  if (!number(line.substr(0, field_end), length) || length != utf8_code_points(text)) return false;
  std::int64_t done = 0;
  std::size_t done_byte = 0;
  std::string decoded;
  while (field_end != std::string_view::npos) {
    line = line.substr(field_end + 1);
    field_end = line.find(' ');
    std::string_view span = line.substr(0, field_end);
    std::vector<std::string_view> fields;
    for (std::size_t comma; (comma = span.find(',')) != std::string_view::npos; span = span.substr(comma + 1)) {
      fields.push_back(span.substr(0, comma));
    }
    fields.push_back(span);
    std::int64_t start = 0, end = 0;
    if (fields.size() < 2 || fields.size() % 2 != 0 || !number(fields[0], start) || !number(fields[1], end) ||
        start < done || end < start || end > length) {
      return false;
    }
    const std::size_t start_byte = byte_offset(text, done_byte, done, start);
    const std::size_t end_byte = byte_offset(text, start_byte, start, end);
    pieces.push_back({text.substr(done_byte, start_byte - done_byte), {}});
    ContentPiece& sub = pieces.emplace_back(ContentPiece{text.substr(start_byte, end_byte - start_byte), {}});
    for (std::size_t i = 2; i < fields.size(); i += 2) {
      std::string name;
      if (!decode(fields[i], name) || !decode(fields[i + 1], decoded)) return false;
      sub.attributes.emplace_back(std::move(name), decoded);
    }
    done = end;
    done_byte = end_byte;
  }
  pieces.push_back({text.substr(done_byte), {}});
  return true;
}

bool is_tmx_container(std::string_view local) { return local == "hi" || local == "sub"; }

bool is_xliff_structural(std::string_view local) { return is_one_of(local, {"g", "mrk", "pc", "sub"}); }

bool is_xliff_atomic(std::string_view local) {
  return is_one_of(local, {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"});
}

bool is_foreign_namespace(std::string_view ns) {
  return !ns.empty() && !ns.starts_with("urn:oasis:names:tc:xliff:document:");
}

}  // namespace tesra::interchange
