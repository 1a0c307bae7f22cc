// Placeholder detection, canonical text and projection over any text and
// options. Input layout: a flags byte, a count byte, that many syntax-index
// bytes, then the text. Nothing may crash; what detection finds must be well
// formed; a projection must read back to the text it came from, projecting
// it again must change nothing, and resolving its tokens must give the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "tesra/placeholder.hpp"
#include "tesra/placeholder_projection.hpp"

namespace ph = tesra::placeholder;
using tesra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  std::size_t requested = data[1] % 4;
  std::size_t pos = 2;
  std::vector<std::string> syntaxes;
  for (; requested > 0 && pos < size; --requested, ++pos) {
    syntaxes.emplace_back(ph::syntax_name(data[pos] % ph::kSyntaxCount));
    if (flags & 0x04) syntaxes.back().insert(0, "no-");
  }
  const bool small_limits = flags & 0x02;
  auto options = ph::parse_placeholder_options(
      syntaxes, {}, flags & 0x01, std::nullopt,
      small_limits ? std::optional<std::uint64_t>(3) : std::nullopt,
      small_limits ? std::optional<std::uint64_t>(16) : std::nullopt,
      small_limits ? std::optional<std::uint64_t>(2) : std::nullopt);
  if (!options) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + pos, size - pos);

  auto found = ph::detect_placeholders_in_text(text, options.value());
  if (!found) return 0;
  // Callers skip detection on texts without a start byte: nothing may begin elsewhere.
  require(ph::may_hold_placeholder(text) || found.value().empty());
  std::uint64_t previous_end = 0;
  for (const auto& occ : found.value()) {
    require(ph::kPlaceholderStartBytes.find(text[occ.start_byte]) != std::string_view::npos);
    require(occ.start_byte >= previous_end);
    require(occ.start_byte < occ.end_byte && occ.end_byte <= text.size());
    require(occ.original_text == text.substr(occ.start_byte, occ.end_byte - occ.start_byte));
    if (occ.key_span) {
      require(occ.key_span->first <= occ.key_span->second);
      require(occ.key_span->second <= text.size());
    }
    previous_end = occ.end_byte;
  }
  // Canonical text is a function of the text: rendering twice agrees.
  auto canonical = ph::render_canonical_text(text, found.value());
  require(canonical == ph::render_canonical_text(text, found.value()));

  auto projected = ph::project_text_with_metadata(text, {}, {}, options.value());
  if (!projected) return 0;
  const auto& once = projected.value();
  // A unit whose texts hold no start byte and no tags is handed back without projecting them.
  if (!ph::may_hold_placeholder(text)) require(once.text == text && once.tag_map.empty());
  auto back = ph::read_projected_text(once.text, once.parts, once.tag_map);
  require(back.ok());
  require(back.value().text == text);
  auto twice = ph::project_text_with_metadata(once.text, once.parts, once.tag_map, options.value());
  require(twice.ok());
  require(twice.value() == once);
  auto resolver = ph::make_token_resolver(once.tag_map);
  require(resolver.ok());
  auto resolved = ph::resolve_text_tokens(resolver.value(), once.text);
  require(resolved.ok());
  if (resolved.value()) require(resolved.value()->text == text);
  return 0;
}
