// Engine errors: kind names and message templates.
#include <array>
#include <string>

#include "tesra/placeholder.hpp"

namespace tesra::placeholder {
namespace {

struct KindText {
  std::string_view name;
  std::string_view message;  // "{}" marks an argument
};

constexpr std::array<KindText, kErrorKindCount> kKinds{{
    {"input_too_large", "placeholder input is {} bytes; limit is {}"},
    {"reformed_output_too_large",
     "reformed placeholder output exceeds the {}-byte limit at {} bytes"},
    {"occurrence_limit_exceeded", "placeholder occurrence limit {} exceeded"},
    {"placeholder_too_long", "placeholder at byte {} exceeds the {}-byte limit"},
    {"nesting_limit_exceeded", "placeholder at byte {} exceeds the nesting limit {}"},
    {"token_namespace_exhausted",
     "could not allocate a collision-free placeholder token namespace"},
    {"duplicate_tag_map_key", "duplicate tag-map key {}"},
    {"duplicate_code_reference", "duplicate code-part reference {}"},
    {"dangling_code_reference", "code-part reference {} has no tag-map entry"},
    {"unreferenced_tag_map_entry", "tag-map entry {} has no code-part reference"},
    {"parts_text_mismatch", "text parts do not reproduce the associated plain text"},
    {"projection_metadata_present",
     "tag-map entry {} already contains Tesra placeholder projection metadata"},
    {"invalid_projected_token", "invalid projected placeholder token {}"},
    {"projected_sequence_mismatch", "projected placeholder sequence expected {}, got {}"},
    {"runtime_placeholder_without_text", "runtime placeholder {} has no exact original text"},
    {"unknown_projected_token",
     "translated target contains unknown projected placeholder token {}"},
    {"repeated_projected_token", "translated target repeats projected placeholder token {}"},
    {"missing_projected_token",
     "translated target is missing projected placeholder token {}"},
    {"misordered_inline_token",
     "translated target places projected inline token {} in an invalid order"},
    {"unknown_syntax", "unknown placeholder syntax {}"},
    {"incompatible_signature",
     "candidate placeholder signature {} is incompatible with query signature {}"},
    {"unmapped_target_placeholder", "target placeholder {} ({}) does not map to the candidate source"},
    {"incompatible_target_placeholder",
     "target placeholder {} ({}) has an incompatible role or value type"},
}};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

std::string format_error(const Error& error) {
  std::string_view tpl = kKinds[static_cast<std::size_t>(error.kind)].message;
  std::string out;
  out.reserve(tpl.size() + 32);
  std::size_t arg = 0;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}') {
      if (arg < error.args.size()) out += error.args[arg];
      ++arg;
      ++i;
    } else {
      out += tpl[i];
    }
  }
  return out;
}

Error make_error(ErrorKind kind) { return Error{kind, {}}; }
Error make_error(ErrorKind kind, std::string a) { return Error{kind, {std::move(a)}}; }
Error make_error(ErrorKind kind, std::string a, std::string b) {
  return Error{kind, {std::move(a), std::move(b)}};
}
Error make_error(ErrorKind kind, std::uint64_t a) { return Error{kind, {std::to_string(a)}}; }
Error make_error(ErrorKind kind, std::uint64_t a, std::uint64_t b) {
  return Error{kind, {std::to_string(a), std::to_string(b)}};
}

}  // namespace tesra::placeholder
