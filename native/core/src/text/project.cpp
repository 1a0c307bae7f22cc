// Projection of a read unit onto one target locale: the shape in which
// per-locale outputs are produced (legacy single target filled from the
// locale's target, per-locale targets emptied).
#include <algorithm>
#include <unordered_map>

#include "tesra/locale_tag.hpp"
#include "tesra/text_format.hpp"

namespace tesra::text {

namespace {

// The target's pairs in their order: a key the unit already holds takes the
// target's value where it stands, a new key is appended.
void merge_pairs(TextPairs& unit, TextPairs&& target) {
  if (target.empty()) return;
  if (unit.size() * target.size() <= 256) {
    for (auto& entry : target) {
      auto it = std::find_if(unit.begin(), unit.end(),
                             [&](const auto& p) { return p.first == entry.first; });
      if (it != unit.end()) {
        it->second = std::move(entry.second);
      } else {
        unit.push_back(std::move(entry));
      }
    }
    return;
  }
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(unit.size() + target.size());
  for (std::size_t i = 0; i < unit.size(); ++i) index.emplace(unit[i].first, i);
  for (auto& [key, value] : target) {
    const auto [it, inserted] = index.emplace(key, unit.size());
    if (inserted) {
      unit.emplace_back(std::move(key), std::move(value));
    } else {
      unit[it->second].second = std::move(value);
    }
  }
}

template <class T>
void take_if_set(std::optional<T>& into, std::optional<T>& from) {
  if (from) into = std::move(from);
}

}  // namespace

bool project_unit_onto_locale(UnitRecord& unit, std::string_view locale,
                              const std::optional<std::string>& legacy_locale,
                              bool include_missing) {
  auto* found = find_locale_entry(unit.targets, locale);
  if (!found) {
    unit.targets.clear();
    if (legacy_locale && locale_tag_matches(*legacy_locale, locale) && unit.target) return true;
    unit.target.reset();
    if (unit.tags) {
      unit.tags->target_tag_map.clear();
      unit.tags->target_parts.clear();
    }
    return include_missing;
  }

  TargetRecord target = std::move(found->second);
  unit.targets.clear();
  unit.target = std::move(target.text);
  if (target.status != kStatusUnknown) unit.status = target.status;
  take_if_set(unit.plural, target.plural);
  MetaRecord& meta = unit.meta;
  take_if_set(meta.usage_count, target.meta.usage_count);
  take_if_set(meta.last_used, target.meta.last_used);
  take_if_set(meta.first_used, target.meta.first_used);
  take_if_set(meta.created, target.meta.created);
  take_if_set(meta.updated, target.meta.updated);
  take_if_set(meta.max_length, target.meta.max_length);
  take_if_set(meta.min_length, target.meta.min_length);
  merge_pairs(meta.extensions, std::move(target.meta.extensions));
  merge_pairs(unit.extensions, std::move(target.extensions));
  // The unit's own notes stay, the target's follow them, marked as the
  // translation's.
  for (auto& comment : target.comments) {
    mark_target_note(comment);
    unit.comments.push_back(std::move(comment));
  }
  if (target.tags) {
    if (!unit.tags) unit.tags.emplace();
    unit.tags->target_tag_map = std::move(target.tags->tag_map);
    unit.tags->target_parts = std::move(target.tags->parts);
  } else if (unit.tags) {
    unit.tags->target_tag_map.clear();
    unit.tags->target_parts.clear();
  }
  return true;
}

}  // namespace tesra::text
