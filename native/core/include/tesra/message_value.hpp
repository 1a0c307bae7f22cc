// Values shown inside error messages: whole when short; when long, a prefix
// and the full length, so that a megabyte of bad input never becomes a
// megabyte of message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesra {

// How many bytes of a long value a message shows.
inline constexpr std::size_t kMessageValueBytes = 200;

// The longest prefix of `value` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string_view message_value_prefix(std::string_view value, std::size_t limit = kMessageValueBytes);

// `render(value)` for a value of at most kMessageValueBytes bytes; for a
// longer one `render(prefix)` followed by "... (N bytes)".
template <class Render>
std::string clip_message_value(std::string_view value, Render render) {
  if (value.size() <= kMessageValueBytes) return std::string(render(value));
  std::string out(render(message_value_prefix(value)));
  out += "... (";
  out += std::to_string(value.size());
  out += " bytes)";
  return out;
}

inline std::string clip_message_value(std::string_view value) {
  return clip_message_value(value, [](std::string_view v) { return v; });
}

}  // namespace tesra
