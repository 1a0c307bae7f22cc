// The characters XML 1.0 permits: tab, line feed, carriage return, U+0020 to
// U+D7FF, U+E000 to U+FFFD and U+10000 and above. Shared by every engine part
// that reads or writes XML text, each with its own message around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesra {

bool is_xml_char(char32_t c) noexcept;

// Offset of the first character of `text` (UTF-8) that XML 1.0 does not
// permit, with its code in *code; npos when every character is permitted.

// stand-in U+0000... never: callers validate UTF-8 first.
std::size_t find_non_xml_char(std::string_view text, char32_t* code) noexcept;

// True when every byte is printable ASCII, tab, line feed or carriage
// return: such text is valid UTF-8 of XML 1.0 characters, and the full
// checks can be skipped.
bool is_plain_xml_ascii(std::string_view text) noexcept;

// True when `text` is valid UTF-8 of characters XML 1.0 permits: what
// is_plain_xml_ascii, xml::find_invalid_utf8 and find_non_xml_char tell
// together, in one pass (a caller runs those only to say what is wrong).
bool is_xml_utf8_text(std::string_view text) noexcept;

// How text is escaped as XML. Every mode writes & < > as entities and CR as
// "&#13;" (a reader turns a literal CR into a line feed).
enum class XmlEscape : std::uint8_t {
  // Element content.
  text,
  // A double-quoted attribute value: also " as "&quot;", and tab and line
  // feed as "&#9;" and "&#10;" (a reader turns literal ones into spaces).
  attribute,
  // Element content with both quotes as entities ("&quot;", "&apos;"), as
  // the event writer writes them.
  quoted_text,
  // An attribute value with ' as "&apos;" too, as the event writer writes
  // them.
  quoted_attribute,
};

// Appends `text` (UTF-8) escaped in `mode`. False when it holds a character
// no XML 1.0 document holds (a C0 control other than tab, line feed and CR;
// U+FFFE; U+FFFF): such characters are appended as they stand, and a caller
// that has not checked its text refuses it.
bool append_xml_escaped(std::string& out, std::string_view text, XmlEscape mode);

}  // namespace tesra
