// Diagnostic records, positions and the quoted form used inside messages.
#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "tesra/message_value.hpp"
#include "tesra/text_lexer.hpp"

namespace tesra::text {

namespace {

constexpr std::array<std::string_view, 17> kCodeTexts = {
    "TSR001", "TSR002", "TSR003", "TSR004", "TSR005", "TSR006", "TSR007", "TSR008", "TSR009",
    "TSR010", "TSR011", "TSR012", "TSR013", "TSR014", "TSR015", "TSR016", "TSR017"};

// Decodes the character at `i` of valid UTF-8 text and advances `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t c = b0 & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

bool needs_unicode_escape(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string_view native_error_code_text(NativeErrorCode code) {
  return kCodeTexts[static_cast<std::size_t>(code)];
}

std::string NativeDiagnostic::host_message() const {
  std::string out(native_error_code_text(code));
  out += " at line ";
  out += std::to_string(span.start.line);
  out += ", column ";
  out += std::to_string(span.start.column);
  out += ": ";
  out += message;
  return out;
}

const char* NativeReadError::what() const noexcept {
  if (what_.empty()) {
    if (const auto* d = diagnostic()) {
      what_ = d->host_message();
    } else {
      what_ = io_failure()->error.what();
    }
  }
  return what_.c_str();
}

namespace {

std::string quote_whole(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode_at(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (needs_unicode_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_native(std::string_view text) { return clip_message_value(text, quote_whole); }

std::uint64_t count_characters(std::string_view text) {
  // Characters are the bytes that are not UTF-8 continuation bytes (10xxxxxx),
  // counted eight at a time.
  std::uint64_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    continuation += static_cast<std::uint64_t>(
        __builtin_popcountll(w & ~(w << 1) & 0x8080808080808080ULL));
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuation;
  }
  return text.size() - continuation;
}

std::uint64_t column_of(std::string_view text, std::size_t offset) {
  return count_characters(text.substr(0, offset)) + 1;
}

void throw_diagnostic(NativeErrorCode code, std::string message, NativeSpan span) {
  throw NativeReadError(NativeDiagnostic{code, std::move(message), span});
}

}  // namespace tesra::text
