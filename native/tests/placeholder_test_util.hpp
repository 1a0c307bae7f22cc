// Helpers shared by the placeholder engine tests: build options from names
// and render results as short strings that table rows can compare.
#pragma once

#include <string>
#include <vector>

#include "tesra/placeholder.hpp"

namespace ph_test {

namespace ph = tesra::placeholder;

struct Limits {
  std::optional<std::uint64_t> input, occurrences, bytes, nesting;
};

inline ph::Options options(const std::vector<std::string>& syntaxes = {},
                           const std::vector<std::string>& flags = {}, bool auto_detect = true,
                           Limits limits = {}) {
  auto parsed = ph::parse_placeholder_options(syntaxes, flags, auto_detect, limits.input,
                                              limits.occurrences, limits.bytes, limits.nesting);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return parsed.value();
}

// "start-end syntax role type key [ks-ke]"
inline std::string describe(const ph::Occurrence& o) {
  std::string s = std::to_string(o.start_byte) + "-" + std::to_string(o.end_byte) + " " +
                  std::string(ph::syntax_name(o.syntax)) + " " + std::string(ph::role_name(o.role)) +
                  " " + std::string(ph::value_type_name(o.value_type)) + " " + o.key;
  if (o.key_span) s += " " + std::to_string(o.key_span->first) + "-" + std::to_string(o.key_span->second);
  return s;
}

// Every occurrence described, joined by "; ", or "error: <message>".
inline std::string detect(const std::string& text, const ph::Options& o) {
  auto result = ph::detect_placeholders_in_text(text, o);
  if (!result) return "error: " + ph::format_error(result.error());
  std::string out;
  for (const auto& occ : result.value()) {
    if (!out.empty()) out += "; ";
    out += describe(occ);
    if (occ.original_text != text.substr(occ.start_byte, occ.end_byte - occ.start_byte))
      out += " (original text differs)";
  }
  return out;
}

}  // namespace ph_test
