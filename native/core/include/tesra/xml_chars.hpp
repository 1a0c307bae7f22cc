// The characters XML 1.0 permits: tab, line feed, carriage return, U+0020 to
// U+D7FF, U+E000 to U+FFFD and U+10000 and above. Shared by every engine part
// that reads or writes XML text, each with its own message around it.
#pragma once

#include <cstddef>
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

}  // namespace tesra
