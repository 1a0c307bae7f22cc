// Canonical placeholder text and signatures: texts that differ only in how
// their placeholders are written compare equal.
#include <string>
#include <unordered_map>

#include "tesra/placeholder.hpp"

namespace tesra::placeholder {
namespace {

struct KindKeyHash {
  std::size_t operator()(const std::pair<Kind, std::string_view>& k) const noexcept {
    return std::hash<std::string_view>{}(k.second) * 31u + static_cast<std::size_t>(k.first);
  }
};

void append_entry(std::string& out, const Occurrence& occ, std::uint64_t slot) {
  out += kind_name(syntax_kind(occ.syntax));
  out += ':';
  out += std::to_string(slot);
  out += ':';
  out += role_name(occ.role);
  out += ':';
  out += value_type_name(occ.value_type);
}

}  // namespace

std::vector<std::uint64_t> number_placeholder_slots(const std::vector<Occurrence>& occurrences) {
  std::vector<std::uint64_t> slots;
  slots.reserve(occurrences.size());
  std::unordered_map<std::pair<Kind, std::string_view>, std::uint64_t, KindKeyHash> seen;
  for (const Occurrence& occ : occurrences) {
    auto [it, inserted] = seen.try_emplace({syntax_kind(occ.syntax), occ.key}, seen.size());
    slots.push_back(it->second);
  }
  return slots;
}

void append_canonical_literal(std::string& out, std::string_view literal) {
  std::size_t p = 0;
  while (p < literal.size()) {
    std::size_t q = literal.find(kCanonicalMarker, p);
    if (q == std::string_view::npos) {
      out.append(literal.substr(p));
      return;
    }
    out.append(literal.substr(p, q + 1 - p));
    out += kCanonicalMarker;
    p = q + 1;
  }
}

CanonicalText render_canonical_text(std::string_view text,
                                    const std::vector<Occurrence>& occurrences) {
  CanonicalText result;
  result.text.reserve(text.size());
  result.signature = "v1|";
  const std::vector<std::uint64_t> slots = number_placeholder_slots(occurrences);
  std::size_t p = 0;
  for (std::size_t k = 0; k < occurrences.size(); ++k) {
    const Occurrence& occ = occurrences[k];
    append_canonical_literal(result.text, text.substr(p, occ.start_byte - p));
    result.text += kCanonicalMarker;
    result.text += "tesra:";
    append_entry(result.text, occ, slots[k]);
    result.text += kCanonicalMarker;
    if (result.signature.size() > 3) result.signature += ';';
    append_entry(result.signature, occ, slots[k]);
    p = occ.end_byte;
  }
  append_canonical_literal(result.text, text.substr(p));
  return result;
}

Result<CanonicalText> canonicalize_text(std::string_view text, const Options& options) {
  auto occurrences = detect_placeholders_in_text(text, options);
  if (!occurrences) return std::move(occurrences).error();
  return render_canonical_text(text, occurrences.value());
}

}  // namespace tesra::placeholder
