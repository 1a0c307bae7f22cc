// Native unit records: one translation unit as the engine holds it while it
// reads, transforms and writes units. They mirror the host document model
// field for field and hold plain owned values only; the unit id travels
// beside a record, never inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tesra {

// Codes of the three enumerations; names and numbers live in codecs.hpp.
using StatusCode = std::uint8_t;          // 0 new ... 6 unknown
using PluralCategoryCode = std::uint8_t;  // position in PluralCategory
using TagTypeIndex = std::uint8_t;        // position in TieType, below 61

inline constexpr StatusCode kStatusUnknown = 6;

// A host dict of str to str, in the dict's iteration order. A repeated key is
// representable; turned back into a dict, the later value wins while the key
// keeps the position of its first occurrence.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct MetaRecord {
  std::optional<std::int64_t> usage_count;
  std::optional<std::string> last_used;
  std::optional<std::string> first_used;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> min_length;
  TextPairs extensions;

  // True for the meta of a unit or target without metadata: every optional
  // field absent and no extension pair. Writers leave such a meta out.
  bool empty() const {
    return !usage_count && !last_used && !first_used && !created && !updated && !max_length &&
           !min_length && extensions.empty();
  }
  // Field by field; integers by value, texts byte for byte, extension pairs
  // position by position (their order matters, nothing is normalised).
  friend bool operator==(const MetaRecord&, const MetaRecord&) = default;
};

inline bool meta_records_equal(const MetaRecord& a, const MetaRecord& b) { return a == b; }

struct PluralRecord {
  std::string variant;
  std::optional<std::int64_t> count;
  std::optional<PluralCategoryCode> category;
  TextPairs extensions;
  friend bool operator==(const PluralRecord&, const PluralRecord&) = default;
};

struct TagRecord {
  std::string id;
  TagTypeIndex type = 0;
  TextPairs attributes;
  std::string attribute_data;
  std::int64_t position = 0;
  std::int64_t order = 0;
  std::optional<std::string> pair_id;
  std::optional<std::string> original_name;
  std::optional<std::string> original_text;
  friend bool operator==(const TagRecord&, const TagRecord&) = default;
};

// A host dict of tag key to TieData, with the TextPairs rule for repeated keys.
using TagMap = std::vector<std::pair<std::string, TagRecord>>;

// One part of a segment: a run of text, or the tag-map key of an inline code.
struct TextPartRecord {
  std::string value;
  friend bool operator==(const TextPartRecord&, const TextPartRecord&) = default;
};
struct CodePartRecord {
  std::string ref;
  friend bool operator==(const CodePartRecord&, const CodePartRecord&) = default;
};
using PartRecord = std::variant<TextPartRecord, CodePartRecord>;

struct TagsRecord {
  TagMap source_tag_map;
  TagMap target_tag_map;
  std::vector<PartRecord> source_parts;
  std::vector<PartRecord> target_parts;
  friend bool operator==(const TagsRecord&, const TagsRecord&) = default;
};

struct TargetTagsRecord {
  TagMap tag_map;
  std::vector<PartRecord> parts;
  friend bool operator==(const TargetTagsRecord&, const TargetTagsRecord&) = default;
};

struct OriginRecord {
  std::optional<std::string> system;
  std::optional<std::string> project;
  std::optional<std::string> creator_id;
  TextPairs extensions;
  friend bool operator==(const OriginRecord&, const OriginRecord&) = default;
};

struct CommentRecord {
  std::string context;
  std::optional<std::string> timestamp;
  std::optional<OriginRecord> origin;
  std::optional<std::string> context_key;
  TextPairs extensions;
  friend bool operator==(const CommentRecord&, const CommentRecord&) = default;
};

// A note on a unit's translation rather than on the unit. A unit that holds
// its one translation in its own fields keeps that translation's notes among
// its comments, after its own, each with this extension, so that a writer
// puts it back on the translation (XLIFF: a note that annotates the target;
// TMX: a note of the translation's tuv).
inline constexpr std::string_view kCommentAnnotates = "annotates";
inline constexpr std::string_view kAnnotatesTarget = "target";

inline bool is_target_note(const CommentRecord& comment) {
  bool found = false;  // of a repeated key, the last counts
  for (const auto& [key, value] : comment.extensions) {
    if (key == kCommentAnnotates) found = value == kAnnotatesTarget;
  }
  return found;
}

inline void mark_target_note(CommentRecord& comment) {
  bool found = false;
  for (auto& [key, value] : comment.extensions) {
    if (key == kCommentAnnotates) {
      value = kAnnotatesTarget;
      found = true;
    }
  }
  if (!found) comment.extensions.emplace_back(kCommentAnnotates, kAnnotatesTarget);
}

struct ContextRecord {
  std::optional<std::string> unit_id;
  std::optional<std::string> source;
  std::optional<std::string> target;
  TextPairs extensions;
  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

struct TargetRecord {
  std::optional<std::string> text;
  StatusCode status = kStatusUnknown;
  std::optional<TargetTagsRecord> tags;
  std::optional<PluralRecord> plural;
  MetaRecord meta;
  std::vector<CommentRecord> comments;
  TextPairs extensions;
  friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

struct UnitRecord {
  std::string source;
  std::optional<std::string> target;
  std::vector<std::pair<std::string, TargetRecord>> targets;
  std::optional<PluralRecord> plural;
  std::optional<TagsRecord> tags;
  MetaRecord meta;
  StatusCode status = kStatusUnknown;
  std::vector<CommentRecord> comments;
  std::optional<ContextRecord> previous_context;
  std::optional<ContextRecord> next_context;
  TextPairs extensions;
  friend bool operator==(const UnitRecord&, const UnitRecord&) = default;
};

// A batch of units as readers hand them on: (unit id, record) pairs in order.
using UnitBatch = std::vector<std::pair<std::string, UnitRecord>>;

// The ten header fields of a document, in their order.
struct DocumentHeader {
  std::string source_locale;
  std::optional<std::string> target_locale;
  std::vector<std::string> target_locales;
  std::string format_version;
  std::string export_origin;
  std::string export_timestamp;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::vector<std::string> target_languages;
  TextPairs extensions;
  friend bool operator==(const DocumentHeader&, const DocumentHeader&) = default;
};

}  // namespace tesra
