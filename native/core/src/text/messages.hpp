// Message templates of the native text format: "{}" placeholders filled in
// order, and the diagnostics the block parsers share.
#pragma once

#include <string>
#include <string_view>

#include "tesra/text_lexer.hpp"

namespace tesra::text {

inline std::string format_message(std::string_view tmpl, std::string_view a) {
  const auto at = tmpl.find("{}");
  std::string out(tmpl.substr(0, at));
  out.append(a);
  out.append(tmpl.substr(at + 2));
  return out;
}

inline std::string format_message(std::string_view tmpl, std::string_view a, std::string_view b) {
  const auto at = tmpl.find("{}");
  std::string out(tmpl.substr(0, at));
  out.append(a);
  return out + format_message(tmpl.substr(at + 2), b);
}

// TSR010 "unknown field or block {} in {}".
[[noreturn]] inline void throw_unknown_field(const NativePropertyLine& entry,
                                             std::string_view block_name) {
  throw_diagnostic(NativeErrorCode::UnexpectedName,
                   format_message("unknown field or block {} in {}", quote_native(entry.name), block_name),
                   entry.span);
}

// TSR009 "duplicate {} {}" with a kind word and the quoted name.
[[noreturn]] inline void throw_duplicate(std::string_view kind, std::string_view name,
                                         const NativeSpan& span) {
  throw_diagnostic(NativeErrorCode::Duplicate, format_message("duplicate {} {}", kind, quote_native(name)),
                   span);
}

// TSR008 "{} block is missing required field {}".
[[noreturn]] inline void throw_missing_field(std::string_view block_name, std::string_view field,
                                             const NativeSpan& span) {
  throw_diagnostic(NativeErrorCode::MissingField,
                   format_message("{} block is missing required field {}", block_name, quote_native(field)),
                   span);
}

}  // namespace tesra::text
