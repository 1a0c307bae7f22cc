// The writer's repeated-key checks: every keyed collection of a unit (its
// targets, each TextPairs, each TagMap) must hold each key once. A collection
// is only ever as large as the record that holds it, so the keys are compared
// as views into the record; the path of the offending collection is built
// only when a repeat is found.
#include <string_view>
#include <unordered_set>

#include "messages.hpp"
#include "tesra/text_format.hpp"

namespace tesra::text {

namespace {

template <class Pairs, class Path>
void check_unique(const Pairs& pairs, Path&& path) {
  const std::size_t n = pairs.size();
  if (n < 2) return;
  auto fail = [&](std::string_view key) {
    throw NativeValueError(format_message("duplicate key {} in {}", quote_native(key), path()));
  };
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (pairs[j].first == pairs[i].first) fail(pairs[i].first);
      }
    }
    return;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (const auto& pair : pairs) {
    if (!seen.insert(pair.first).second) fail(pair.first);
  }
}

template <class Owner>
void check_comments(const std::vector<CommentRecord>& comments, Owner&& owner) {
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const CommentRecord& comment = comments[i];
    auto prefix = [&] { return format_message("{}[{}]", owner() + ".comments", std::to_string(i)); };
    check_unique(comment.extensions, [&] { return prefix() + ".extensions"; });
    if (comment.origin) {
      check_unique(comment.origin->extensions, [&] { return prefix() + ".origin.extensions"; });
    }
  }
}

template <class TagsPath>
void check_tag_attributes(const TagMap& map, TagsPath&& tags_path, std::string_view tmpl) {
  for (const auto& entry : map) {
    check_unique(entry.second.attributes,
                 [&] { return format_message(tmpl, tags_path(), quote_native(entry.first)); });
  }
}

}  // namespace

void validate_native_unit_keys(std::string_view unit_id, const UnitRecord& unit) {
  // Paths are built only for the message of a repeat.
  const auto p = [&] { return format_message("unit {}", quote_native(unit_id)); };
  const auto at = [](auto&& prefix, std::string_view suffix) {
    return [&prefix, suffix] { return prefix() + std::string(suffix); };
  };
  check_unique(unit.targets, at(p, ".targets"));
  check_unique(unit.extensions, at(p, ".extensions"));
  if (unit.plural) check_unique(unit.plural->extensions, at(p, ".plural.extensions"));
  check_unique(unit.meta.extensions, at(p, ".meta.extensions"));
  check_comments(unit.comments, p);
  if (unit.previous_context) {
    check_unique(unit.previous_context->extensions, at(p, ".previous_context.extensions"));
  }
  if (unit.next_context) check_unique(unit.next_context->extensions, at(p, ".next_context.extensions"));
  if (unit.tags) {
    const auto tags = at(p, ".tags");
    check_unique(unit.tags->source_tag_map, at(tags, ".source_tag_map"));
    check_unique(unit.tags->target_tag_map, at(tags, ".target_tag_map"));
    check_tag_attributes(unit.tags->source_tag_map, tags, "{}.source_tag_map[{}].attributes");
    check_tag_attributes(unit.tags->target_tag_map, tags, "{}.target_tag_map[{}].attributes");
  }
  for (const auto& entry : unit.targets) {
    const TargetRecord& target = entry.second;
    const auto t = [&] { return format_message("{}.targets[{}]", p(), quote_native(entry.first)); };
    check_unique(target.extensions, at(t, ".extensions"));
    check_unique(target.meta.extensions, at(t, ".meta.extensions"));
    check_comments(target.comments, t);
    if (target.plural) check_unique(target.plural->extensions, at(t, ".plural.extensions"));
    if (target.tags) {
      const auto tags = at(t, ".tags");
      check_unique(target.tags->tag_map, at(tags, ".tag_map"));
      check_tag_attributes(target.tags->tag_map, tags, "{}.tag_map[{}].attributes");
    }
  }
}

void validate_native_header_keys(const DocumentHeader& header) {
  check_unique(header.extensions, [] { return std::string("document.extensions"); });
}

}  // namespace tesra::text
