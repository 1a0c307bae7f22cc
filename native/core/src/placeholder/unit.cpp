// Unit-level projection, resolution and literalisation: the text operations
// applied to the source, the legacy target and every per-locale target.
#include <algorithm>

#include "tesra/placeholder_projection.hpp"

namespace tesra::placeholder {
namespace {

bool has_tags(const Parts& parts, const TagMap& tag_map) {
  return !parts.empty() || !tag_map.empty();
}

bool has_tags(const TargetRecord& target) {
  return target.tags && has_tags(target.tags->parts, target.tags->tag_map);
}

bool text_alone(const Parts& parts) {
  return !parts.empty() && std::none_of(parts.begin(), parts.end(), [](const PartRecord& part) {
           return std::holds_alternative<CodePartRecord>(part);
         });
}

// A translation set after its projected parts were made keeps parts of
// another text, which cannot be read back: they are dropped, and the text
// stands alone, as one given without parts (its tokens are the source's, if
// any). So are parts of text alone that spell another text (a translation
// read inside segment markers, or with its codes as markup, then changed).
// A target whose parts still spell its text keeps them, and so do parts of
// codes without projection metadata, which are never read back.
bool stale(const std::string& text, const Parts& parts, const TagMap& tag_map) {
  return (has_projection_metadata(tag_map) || text_alone(parts)) && !parts_spell_text(text, parts, tag_map);
}

void drop_stale_parts(const std::string& text, Parts& parts, TagMap& tag_map) {
  if (stale(text, parts, tag_map)) {
    parts.clear();
    tag_map.clear();
  }
}

void drop_stale_parts(TargetRecord& target) {
  if (target.text && target.tags && stale(*target.text, target.tags->parts, target.tags->tag_map))
    target.tags.reset();
}

// A translation set anew is read against its own codes first: the tokens a
// caller sees in a target are those of its own projection, numbered in the
// target's order, which need not be the source's (a translation moves its
// codes). Nothing when the text does not hold every one of those tokens in
// a sound order; it then stands alone, its tokens the source's. A pair of
// two elements that closes before it opens is such a target's own order
// (read so, or moved so by the translator): its codes stay its own, never
// the source's codes of the same numbers, and its writer judges the order.
std::optional<PlainForm> resolved_by_own_codes(const std::string& text, const TagMap& tag_map) {
  auto resolver = make_token_resolver(tag_map);
  if (!resolver) return std::nullopt;
  auto r = resolve_text_tokens(resolver.value(), text, true);
  if (!r || !r.value()) return std::nullopt;
  return std::move(*r.value());
}

const Parts kNoParts;
const TagMap kNoTagMap;

TagsRecord& ensure_tags(UnitRecord& unit) {
  if (!unit.tags) unit.tags.emplace();
  return *unit.tags;
}

// Projects one text with its parts and tag map (none: empty). The text is
// replaced, and `keep` given the projection for its tag map and parts, when
// the text had tags or projection made some; otherwise nothing changes.
template <class Keep>
std::optional<Error> project_slot(std::string& text, const Parts* parts, const TagMap* tag_map,
                                  const Options& options, Keep keep) {
  const Parts& p = parts ? *parts : kNoParts;
  const TagMap& m = tag_map ? *tag_map : kNoTagMap;
  auto r = project_text_with_metadata(text, p, m, options);
  if (!r) return std::move(r).error();
  if (has_tags(p, m) || !r.value().tag_map.empty()) {
    std::string projected = std::move(r.value().text);
    keep(std::move(r.value()));
    text = std::move(projected);
  }
  return std::nullopt;
}

// Puts a plain form back into a text and its tag map and parts.
void store_plain(std::string& text, TagMap& tag_map, Parts& parts, PlainForm&& form) {
  text = std::move(form.text);
  tag_map = std::move(form.tag_map);
  parts = std::move(form.segments);
}

std::optional<Error> resolve_target(TargetRecord& target, TokenResolver* resolver) {
  if (!target.text) {
    if (has_tags(target)) return make_error(ErrorKind::parts_text_mismatch);
    return std::nullopt;
  }
  PlainForm result;
  if (target.tags && stale(*target.text, target.tags->parts, target.tags->tag_map)) {
    auto own = resolved_by_own_codes(*target.text, target.tags->tag_map);
    target.tags.reset();
    if (own) {
      target.text = std::move(own->text);
      target.tags = TargetTagsRecord{std::move(own->tag_map), std::move(own->segments)};
      return std::nullopt;
    }
  }
  if (has_tags(target)) {
    auto r = unproject_text(*target.text, target.tags->parts, target.tags->tag_map);
    if (!r) return std::move(r).error();
    result = std::move(r).value();
  } else if (resolver != nullptr) {
    auto r = resolve_text_tokens(*resolver, *target.text);
    if (!r) return std::move(r).error();
    if (!r.value()) return std::nullopt;
    result = std::move(*r.value());
  } else {
    return std::nullopt;
  }
  target.text = std::move(result.text);
  if (target.tags || !result.tag_map.empty() || !result.segments.empty())
    target.tags = TargetTagsRecord{std::move(result.tag_map), std::move(result.segments)};
  return std::nullopt;
}

// Whether projection would give the text back as it stands: no tags to
// project and, when runtime placeholders are projected, no byte a
// placeholder starts with; never when the text is over the input limit,
// which projection refuses.
bool slot_unchanged(std::string_view text, bool tagged, const Options& options) {
  return !tagged && text.size() <= options.max_input_bytes &&
         (!options.runtime_placeholders || !may_hold_placeholder(text));
}

// Whether projection would hand the unit back as it is. Most units of a
// real file hold no placeholder and no inline code; for them this one scan
// replaces the projection of each text.
bool unit_unchanged(const UnitRecord& unit, const Options& options) {
  const bool tags = unit.tags.has_value();
  if (!slot_unchanged(unit.source, tags && has_tags(unit.tags->source_parts, unit.tags->source_tag_map),
                      options)) {
    return false;
  }
  if (!options.project_targets) return true;
  if (unit.target &&
      !slot_unchanged(*unit.target, tags && has_tags(unit.tags->target_parts, unit.tags->target_tag_map),
                      options)) {
    return false;
  }
  for (const auto& [locale, target] : unit.targets) {
    if (!target.text) {
      if (has_tags(target)) return false;  // refused: tags without a text
      continue;
    }
    if (!slot_unchanged(*target.text, has_tags(target), options)) return false;
  }
  return true;
}

}  // namespace

Result<UnitRecord> project_data_tokens(UnitRecord unit, const Options& options) {
  if (unit_unchanged(unit, options)) return unit;
  // The source's and the legacy target's parts and tag maps live in the
  // unit's tags, created only when projection has something to keep there.
  const auto unit_side = [&unit](Parts TagsRecord::*parts, TagMap TagsRecord::*tag_map) {
    return [&unit, parts, tag_map](TextProjection&& r) {
      TagsRecord& tags = ensure_tags(unit);
      tags.*tag_map = std::move(r.tag_map);
      tags.*parts = std::move(r.parts);
    };
  };
  const Parts* parts = unit.tags ? &unit.tags->source_parts : nullptr;
  const TagMap* tag_map = unit.tags ? &unit.tags->source_tag_map : nullptr;
  if (auto err = project_slot(unit.source, parts, tag_map, options,
                              unit_side(&TagsRecord::source_parts, &TagsRecord::source_tag_map)))
    return *std::move(err);
  if (!options.project_targets) return unit;
  if (unit.target) {
    parts = unit.tags ? &unit.tags->target_parts : nullptr;
    tag_map = unit.tags ? &unit.tags->target_tag_map : nullptr;
    if (auto err = project_slot(*unit.target, parts, tag_map, options,
                                unit_side(&TagsRecord::target_parts, &TagsRecord::target_tag_map)))
      return *std::move(err);
  }
  for (auto& entry : unit.targets) {
    TargetRecord& target = entry.second;  // a plain reference: lambdas capture it
    if (!target.text) {
      if (has_tags(target)) return make_error(ErrorKind::parts_text_mismatch);
      continue;
    }
    parts = target.tags ? &target.tags->parts : nullptr;
    tag_map = target.tags ? &target.tags->tag_map : nullptr;
    if (auto err = project_slot(*target.text, parts, tag_map, options, [&target](TextProjection&& r) {
          target.tags = TargetTagsRecord{std::move(r.tag_map), std::move(r.parts)};
        }))
      return *std::move(err);
  }
  return unit;
}

Result<UnitRecord> resolve_data_tokens(UnitRecord unit) {
  if (!unit.tags) {
    for (auto& [locale, target] : unit.targets)
      if (auto err = resolve_target(target, nullptr)) return *std::move(err);
    return unit;
  }
  TagsRecord& tags = *unit.tags;
  auto source = unproject_text(unit.source, tags.source_parts, tags.source_tag_map);
  if (!source) return std::move(source).error();
  auto resolver = make_token_resolver(std::move(tags.source_tag_map));
  if (!resolver) return std::move(resolver).error();
  if (unit.target) {
    std::optional<PlainForm> own;
    if (stale(*unit.target, tags.target_parts, tags.target_tag_map)) {
      own = resolved_by_own_codes(*unit.target, tags.target_tag_map);
      tags.target_parts.clear();
      tags.target_tag_map.clear();
    }
    if (own) {
      store_plain(*unit.target, tags.target_tag_map, tags.target_parts, std::move(*own));
    } else if (has_tags(tags.target_parts, tags.target_tag_map)) {
      auto r = unproject_text(*unit.target, tags.target_parts, tags.target_tag_map);
      if (!r) return std::move(r).error();
      store_plain(*unit.target, tags.target_tag_map, tags.target_parts, std::move(r).value());
    } else {
      auto r = resolve_text_tokens(resolver.value(), *unit.target);
      if (!r) return std::move(r).error();
      if (r.value()) store_plain(*unit.target, tags.target_tag_map, tags.target_parts, std::move(*r.value()));
    }
  }
  for (auto& [locale, target] : unit.targets)
    if (auto err = resolve_target(target, &resolver.value())) return *std::move(err);
  store_plain(unit.source, tags.source_tag_map, tags.source_parts, std::move(source).value());
  return unit;
}

Result<UnitRecord> literalize_data_tokens(UnitRecord unit) {
  if (unit.tags) {
    TagsRecord& tags = *unit.tags;
    auto source = literalize_text(unit.source, tags.source_parts, tags.source_tag_map);
    if (!source) return std::move(source).error();
    store_plain(unit.source, tags.source_tag_map, tags.source_parts, std::move(source).value());
    if (unit.target) {
      drop_stale_parts(*unit.target, tags.target_parts, tags.target_tag_map);
      auto r = literalize_text(*unit.target, tags.target_parts, tags.target_tag_map);
      if (!r) return std::move(r).error();
      store_plain(*unit.target, tags.target_tag_map, tags.target_parts, std::move(r).value());
    }
  }
  for (auto& [locale, target] : unit.targets) {
    drop_stale_parts(target);
    if (!target.tags) continue;
    if (!target.text) {
      if (has_tags(target)) return make_error(ErrorKind::parts_text_mismatch);
      continue;
    }
    auto r = literalize_text(*target.text, target.tags->parts, target.tags->tag_map);
    if (!r) return std::move(r).error();
    target.text = std::move(r.value().text);
    target.tags = TargetTagsRecord{std::move(r.value().tag_map), std::move(r.value().segments)};
  }
  return unit;
}

}  // namespace tesra::placeholder
