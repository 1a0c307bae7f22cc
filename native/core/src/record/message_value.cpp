#include "tesra/message_value.hpp"

namespace tesra {

std::string_view message_value_prefix(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return value;
  std::size_t end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end);
}

}  // namespace tesra
