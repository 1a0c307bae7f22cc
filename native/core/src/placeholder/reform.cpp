// Reform: rewrite the keys inside a stored target's placeholders so that they
// refer to what the new source's placeholders refer to.
#include <limits>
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

bool numeric(ValueType t) {
  return t == ValueType::integer || t == ValueType::number || t == ValueType::floating;
}

bool compatible(ValueType target, ValueType source) {
  return target == ValueType::any || source == ValueType::any || target == source ||
         (numeric(target) && numeric(source));
}

// Pieces of the output, gathered first and copied once.
class Output {
 public:
  explicit Output(std::uint64_t limit) : limit_(limit) {}

  std::optional<Error> add(std::string_view piece) {
    std::uint64_t next = length_ + piece.size();
    if (next < length_) next = std::numeric_limits<std::uint64_t>::max();
    if (next > limit_) return make_error(ErrorKind::reformed_output_too_large, limit_, next);
    length_ = next;
    if (!piece.empty()) pieces_.push_back(piece);
    return std::nullopt;
  }

  std::string join() const {
    std::string out;
    out.reserve(length_);
    for (std::string_view p : pieces_) out.append(p);
    return out;
  }

  void reserve(std::size_t n) { pieces_.reserve(n); }

 private:
  std::uint64_t limit_;
  std::uint64_t length_ = 0;
  std::vector<std::string_view> pieces_;
};

}  // namespace

Result<ReformedTarget> reform_candidate_target(std::string_view candidate_source,
                                               std::string_view candidate_target,
                                               std::string_view query_source,
                                               const Options& options) {
  auto source_occ = detect_placeholders_in_text(candidate_source, options);
  if (!source_occ) return std::move(source_occ).error();
  auto query_occ = detect_placeholders_in_text(query_source, options);
  if (!query_occ) return std::move(query_occ).error();
  auto target_occ = detect_placeholders_in_text(candidate_target, options);
  if (!target_occ) return std::move(target_occ).error();
  const auto& src = source_occ.value();
  const auto& qry = query_occ.value();
  const auto& tgt = target_occ.value();

  CanonicalText source_canon = render_canonical_text(candidate_source, src);
  CanonicalText query_canon = render_canonical_text(query_source, qry);
  if (source_canon.signature != query_canon.signature)
    return make_error(ErrorKind::incompatible_signature, source_canon.signature,
                      query_canon.signature);

  const std::vector<std::uint64_t> source_slots = number_placeholder_slots(src);
  const std::vector<std::uint64_t> query_slots = number_placeholder_slots(qry);
  std::uint64_t slot_count = 0;
  for (std::uint64_t s : source_slots) slot_count = std::max(slot_count, s + 1);
  std::vector<const Occurrence*> slot_table(slot_count, nullptr);
  for (std::size_t k = 0; k < qry.size(); ++k)
    if (query_slots[k] < slot_count && slot_table[query_slots[k]] == nullptr)
      slot_table[query_slots[k]] = &qry[k];

  std::unordered_map<std::pair<Kind, std::string_view>, std::size_t, KindKeyHash> source_map;
  for (std::size_t k = 0; k < src.size(); ++k)
    source_map.try_emplace({syntax_kind(src[k].syntax), src[k].key}, k);

  Output out(options.max_input_bytes);
  out.reserve(tgt.size() * 4 + 1);
  bool changed = false;
  std::size_t p = 0;
  for (const Occurrence& t : tgt) {
    auto found = source_map.find({syntax_kind(t.syntax), t.key});
    if (found == source_map.end())
      return make_error(ErrorKind::unmapped_target_placeholder, t.key,
                        std::string(syntax_name(t.syntax)));
    const Occurrence& s = src[found->second];
    if (s.role != t.role || !compatible(t.value_type, s.value_type))
      return make_error(ErrorKind::incompatible_target_placeholder, t.key,
                        std::string(syntax_name(t.syntax)));
    const Occurrence* q = slot_table[source_slots[found->second]];
    if (auto err = out.add(candidate_target.substr(p, t.start_byte - p))) return *std::move(err);
    if (q != nullptr && t.key_span && q->key_span && t.key != q->key) {
      const std::size_t ks = t.key_span->first, ke = t.key_span->second;
      if (auto err = out.add(candidate_target.substr(t.start_byte, ks - t.start_byte)))
        return *std::move(err);
      if (auto err = out.add(q->key)) return *std::move(err);
      if (auto err = out.add(candidate_target.substr(ke, t.end_byte - ke))) return *std::move(err);
      changed = true;
    } else {
      if (auto err = out.add(candidate_target.substr(t.start_byte, t.end_byte - t.start_byte)))
        return *std::move(err);
    }
    p = t.end_byte;
  }
  if (auto err = out.add(candidate_target.substr(p))) return *std::move(err);
  return ReformedTarget{out.join(), std::move(query_canon.signature), changed};
}

}  // namespace tesra::placeholder
