// Unit-level projection, resolution and literalisation: the text operations
// applied to the source, the legacy target and every per-locale target.
#include "tesra/placeholder_projection.hpp"

namespace tesra::placeholder {
namespace {

bool has_tags(const Parts& parts, const TagMap& tag_map) {
  return !parts.empty() || !tag_map.empty();
}

bool has_tags(const TargetRecord& target) {
  return target.tags && has_tags(target.tags->parts, target.tags->tag_map);
}

const Parts kNoParts;
const TagMap kNoTagMap;

TagsRecord& ensure_tags(UnitRecord& unit) {
  if (!unit.tags) unit.tags.emplace();
  return *unit.tags;
}

std::optional<Error> resolve_target(TargetRecord& target, TokenResolver* resolver) {
  if (!target.text) {
    if (has_tags(target)) return make_error(ErrorKind::parts_text_mismatch);
    return std::nullopt;
  }
  PlainForm result;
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

}  // namespace

Result<UnitRecord> project_data_tokens(UnitRecord unit, const Options& options) {
  {
    const Parts& parts = unit.tags ? unit.tags->source_parts : kNoParts;
    const TagMap& tag_map = unit.tags ? unit.tags->source_tag_map : kNoTagMap;
    auto r = project_text_with_metadata(unit.source, parts, tag_map, options);
    if (!r) return std::move(r).error();
    if (has_tags(parts, tag_map) || !r.value().tag_map.empty()) {
      unit.source = std::move(r.value().text);
      TagsRecord& tags = ensure_tags(unit);
      tags.source_tag_map = std::move(r.value().tag_map);
      tags.source_parts = std::move(r.value().parts);
    }
  }
  if (!options.project_targets) return unit;
  if (unit.target) {
    const Parts& parts = unit.tags ? unit.tags->target_parts : kNoParts;
    const TagMap& tag_map = unit.tags ? unit.tags->target_tag_map : kNoTagMap;
    auto r = project_text_with_metadata(*unit.target, parts, tag_map, options);
    if (!r) return std::move(r).error();
    if (has_tags(parts, tag_map) || !r.value().tag_map.empty()) {
      unit.target = std::move(r.value().text);
      TagsRecord& tags = ensure_tags(unit);
      tags.target_tag_map = std::move(r.value().tag_map);
      tags.target_parts = std::move(r.value().parts);
    }
  }
  for (auto& [locale, target] : unit.targets) {
    if (!target.text) {
      if (has_tags(target)) return make_error(ErrorKind::parts_text_mismatch);
      continue;
    }
    const Parts& parts = target.tags ? target.tags->parts : kNoParts;
    const TagMap& tag_map = target.tags ? target.tags->tag_map : kNoTagMap;
    auto r = project_text_with_metadata(*target.text, parts, tag_map, options);
    if (!r) return std::move(r).error();
    if (has_tags(parts, tag_map) || !r.value().tag_map.empty()) {
      target.text = std::move(r.value().text);
      target.tags = TargetTagsRecord{std::move(r.value().tag_map), std::move(r.value().parts)};
    }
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
    if (has_tags(tags.target_parts, tags.target_tag_map)) {
      auto r = unproject_text(*unit.target, tags.target_parts, tags.target_tag_map);
      if (!r) return std::move(r).error();
      unit.target = std::move(r.value().text);
      tags.target_tag_map = std::move(r.value().tag_map);
      tags.target_parts = std::move(r.value().segments);
    } else {
      auto r = resolve_text_tokens(resolver.value(), *unit.target);
      if (!r) return std::move(r).error();
      if (r.value()) {
        unit.target = std::move(r.value()->text);
        tags.target_tag_map = std::move(r.value()->tag_map);
        tags.target_parts = std::move(r.value()->segments);
      }
    }
  }
  for (auto& [locale, target] : unit.targets)
    if (auto err = resolve_target(target, &resolver.value())) return *std::move(err);
  unit.source = std::move(source.value().text);
  tags.source_tag_map = std::move(source.value().tag_map);
  tags.source_parts = std::move(source.value().segments);
  return unit;
}

Result<UnitRecord> literalize_data_tokens(UnitRecord unit) {
  if (unit.tags) {
    TagsRecord& tags = *unit.tags;
    auto source = literalize_text(unit.source, tags.source_parts, tags.source_tag_map);
    if (!source) return std::move(source).error();
    unit.source = std::move(source.value().text);
    tags.source_tag_map = std::move(source.value().tag_map);
    tags.source_parts = std::move(source.value().segments);
    if (unit.target) {
      auto r = literalize_text(*unit.target, tags.target_parts, tags.target_tag_map);
      if (!r) return std::move(r).error();
      unit.target = std::move(r.value().text);
      tags.target_tag_map = std::move(r.value().tag_map);
      tags.target_parts = std::move(r.value().segments);
    }
  }
  for (auto& [locale, target] : unit.targets) {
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
