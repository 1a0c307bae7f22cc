// Block parsers of the native text format: magic line, document block, unit
// blocks and every sub-block, into native records. The entries of each block
// are checked in one order (admitted name, repetition, line form, value kind,
// value) and the first failure ends the read; nothing is skipped or repaired.
#include <unordered_set>

#include "messages.hpp"
#include "tesra/codecs.hpp"
#include "tesra/io_error.hpp"
#include "tesra/text_format.hpp"

namespace tesra::text {

namespace {

using Code = NativeErrorCode;
using Kind = NativeValueKind;
using Shape = NativeShape;

// The entry names of one block that may stand at most once, by bit.
struct SeenFields {
  std::uint32_t bits = 0;
  void check(unsigned bit, const NativePropertyLine& entry) {
    const std::uint32_t mask = 1u << bit;
    if (bits & mask) throw_duplicate("field", entry.name, entry.span);
    bits |= mask;
  }
  bool has(unsigned bit) const { return (bits >> bit) & 1u; }
};

// Keys of one map (extension keys, target locales, tag keys), which is a
// vector of (key, value) pairs: a short map is searched where it stands,
// and a large one through a hash set of its keys, so large maps stay
// linear. Each key accepted must be appended to the map before the next.
class KeySet {
 public:
  template <class Pairs>
  bool insert(std::string_view key, const Pairs& pairs) {
    if (pairs.size() < kSmall) {
      for (const auto& pair : pairs) {
        if (pair.first == key) return false;
      }
      return true;
    }
    if (big_.empty()) {
      for (const auto& pair : pairs) big_.emplace(pair.first);
    }
    return big_.emplace(key).second;
  }

 private:
  static constexpr std::size_t kSmall = 8;
  std::unordered_set<std::string> big_;
};

std::string take_string(NativePropertyLine& entry, std::string_view field) {
  expect_native_kind(entry.value, Kind::QuotedString, field, entry.span);
  return std::move(entry.value.text);
}

std::string property_string(NativePropertyLine& entry) {
  expect_native_shape(entry, Shape::Property);
  return take_string(entry, entry.name);
}

std::int64_t property_integer(NativePropertyLine& entry) {
  expect_native_shape(entry, Shape::Property);
  expect_native_kind(entry.value, Kind::Integer, entry.name, entry.span);
  return entry.value.integer;
}

// The four steps of an optional property: repetition, form, kind, value.
void optional_string(NativePropertyLine& entry, SeenFields& seen, unsigned bit,
                     std::optional<std::string>& field) {
  seen.check(bit, entry);
  field = property_string(entry);
}

void optional_integer(NativePropertyLine& entry, SeenFields& seen, unsigned bit,
                      std::optional<std::int64_t>& field) {
  seen.check(bit, entry);
  field = property_integer(entry);
}

void map_entry(NativePropertyLine& entry, TextPairs& pairs, KeySet& keys) {
  expect_native_shape(entry, Shape::NamedProperty);
  if (!keys.insert(entry.key, pairs)) throw_duplicate("map key", entry.key, entry.span);
  std::string value = take_string(entry, "map value");
  pairs.emplace_back(std::move(entry.key), std::move(value));
}

void expect_block(const NativePropertyLine& entry) { expect_native_shape(entry, Shape::Block); }

// An identifier value read as a code by `parse` (which gives an empty
// optional for a name it does not know): TSR013 "invalid {} value {}" with
// the field's name and the quoted identifier otherwise.
template <class Parse>
auto identifier_code(const NativePropertyLine& entry, std::string_view field, Parse parse) {
  expect_native_kind(entry.value, Kind::Identifier, field, entry.span);
  const auto code = parse(entry.value.text);
  if (!code) {
    throw_diagnostic(Code::InvalidValue,
                     format_message("invalid {} value {}", field, quote_native(entry.value.text)), entry.span);
  }
  return *code;
}

StatusCode status_value(const NativePropertyLine& entry) {
  return identifier_code(entry, "status", [](std::string_view t) { return parse_status_name(t); });
}

// Reads the entries of one block in turn; the handler sees each entry.
class BlockParser {
 public:
  BlockParser(LineSource& source, NativeLine& scratch) : source_(source), scratch_(scratch) {}

  // Calls `on_entry(entry)` for every entry at `depth` and returns the span
  // of the closing brace.
  template <class OnEntry>
  NativeSpan each(std::uint64_t depth, std::string_view block_name, OnEntry&& on_entry) {
    NativeBlockItem item;
    for (;;) {
      read_native_block_line(source_, scratch_, depth, block_name, item);
      if (item.close) return item.close_span;
      on_entry(item.line);
    }
  }

  MetaRecord meta(std::uint64_t depth) {
    MetaRecord meta;
    SeenFields seen;
    KeySet keys;
    each(depth, "meta", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "usage_count") optional_integer(e, seen, 0, meta.usage_count);
      else if (n == "last_used") optional_string(e, seen, 1, meta.last_used);
      else if (n == "first_used") optional_string(e, seen, 2, meta.first_used);
      else if (n == "created") optional_string(e, seen, 3, meta.created);
      else if (n == "updated") optional_string(e, seen, 4, meta.updated);
      else if (n == "max_length") optional_integer(e, seen, 5, meta.max_length);
      else if (n == "min_length") optional_integer(e, seen, 6, meta.min_length);
      else if (n == "extension") map_entry(e, meta.extensions, keys);
      else {
        throw_diagnostic(Code::UnexpectedName, format_message("unknown field {} in meta", quote_native(n)),
                         e.span);
      }
    });
    return meta;
  }

  PluralRecord plural(std::uint64_t depth) {
    PluralRecord plural;
    SeenFields seen;
    KeySet keys;
    const NativeSpan close = each(depth, "plural", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "extension") {
        map_entry(e, plural.extensions, keys);
      } else if (n == "variant") {
        seen.check(0, e);
        plural.variant = property_string(e);
      } else if (n == "count") {
        optional_integer(e, seen, 1, plural.count);
      } else if (n == "category") {
        seen.check(2, e);
        expect_native_shape(e, Shape::Property);
        plural.category =
            identifier_code(e, "category", [](std::string_view t) { return parse_plural_category_name(t); });
      } else {
        throw_unknown_field(e, "plural");
      }
    });
    if (!seen.has(0)) throw_missing_field("plural", "variant", close);
    return plural;
  }

  OriginRecord origin(std::uint64_t depth) {
    OriginRecord origin;
    SeenFields seen;
    KeySet keys;
    each(depth, "origin", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "extension") map_entry(e, origin.extensions, keys);
      else if (n == "system") optional_string(e, seen, 0, origin.system);
      else if (n == "project") optional_string(e, seen, 1, origin.project);
      else if (n == "creator_id") optional_string(e, seen, 2, origin.creator_id);
      else throw_unknown_field(e, "origin");
    });
    return origin;
  }

  CommentRecord comment(std::uint64_t depth) {
    CommentRecord comment;
    SeenFields seen;
    KeySet keys;
    const NativeSpan close = each(depth, "comment", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "extension") {
        map_entry(e, comment.extensions, keys);
      } else if (n == "context") {
        seen.check(0, e);
        comment.context = property_string(e);
      } else if (n == "timestamp") {
        optional_string(e, seen, 1, comment.timestamp);
      } else if (n == "origin") {
        seen.check(2, e);
        expect_block(e);
        comment.origin = origin(e.depth + 1);
      } else if (n == "context_key") {
        optional_string(e, seen, 3, comment.context_key);
      } else {
        throw_unknown_field(e, "comment");
      }
    });
    if (!seen.has(0)) throw_missing_field("comment", "context", close);
    return comment;
  }

  ContextRecord context(std::uint64_t depth) {
    ContextRecord context;
    SeenFields seen;
    KeySet keys;
    each(depth, "context", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "extension") map_entry(e, context.extensions, keys);
      else if (n == "unit_id") optional_string(e, seen, 0, context.unit_id);
      else if (n == "source") optional_string(e, seen, 1, context.source);
      else if (n == "target") optional_string(e, seen, 2, context.target);
      else throw_unknown_field(e, "context");
    });
    return context;
  }

  TagRecord tag(std::uint64_t depth) {
    TagRecord tag;
    SeenFields seen;
    KeySet keys;
    const NativeSpan close = each(depth, "tag", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "attribute") {
        map_entry(e, tag.attributes, keys);
      } else if (n == "id") {
        seen.check(0, e);
        tag.id = property_string(e);
      } else if (n == "type") {
        seen.check(1, e);
        expect_native_shape(e, Shape::Property);
        tag.type = identifier_code(e, "type", [](std::string_view t) { return map_tag_type_name(t); });
      } else if (n == "attribute_data") {
        seen.check(2, e);
        tag.attribute_data = property_string(e);
      } else if (n == "position") {
        seen.check(3, e);
        tag.position = property_integer(e);
      } else if (n == "order") {
        seen.check(4, e);
        tag.order = property_integer(e);
      } else if (n == "pair_id") {
        optional_string(e, seen, 5, tag.pair_id);
      } else if (n == "original_name") {
        optional_string(e, seen, 6, tag.original_name);
      } else if (n == "original_text") {
        optional_string(e, seen, 7, tag.original_text);
      } else {
        throw_unknown_field(e, "tag");
      }
    });
    if (!seen.has(0)) throw_missing_field("tag", "id", close);
    if (!seen.has(1)) throw_missing_field("tag", "type", close);
    return tag;
  }

  std::vector<PartRecord> parts(std::uint64_t depth) {
    std::vector<PartRecord> parts;
    each(depth, "parts", [&](NativePropertyLine& e) {
      std::string value = property_string(e);
      if (e.name == "text") parts.emplace_back(TextPartRecord{std::move(value)});
      else if (e.name == "code") parts.emplace_back(CodePartRecord{std::move(value)});
      else throw_unknown_field(e, "parts");
    });
    return parts;
  }

  // A `source_tag`, `target_tag` or `tag` entry: named block with a key new to its map.
  void tag_entry(NativePropertyLine& e, std::string_view key_kind, KeySet& keys, TagMap& map) {
    expect_native_shape(e, Shape::NamedBlock);
    if (!keys.insert(e.key, map)) throw_duplicate(key_kind, e.key, e.span);
    std::string key = std::move(e.key);
    TagRecord record = tag(e.depth + 1);
    map.emplace_back(std::move(key), std::move(record));
  }

  TagsRecord unit_tags(std::uint64_t depth) {
    TagsRecord tags;
    SeenFields seen;
    KeySet source_keys, target_keys;
    each(depth, "tags", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "source_tag") {
        tag_entry(e, "source tag key", source_keys, tags.source_tag_map);
      } else if (n == "target_tag") {
        tag_entry(e, "target tag key", target_keys, tags.target_tag_map);
      } else if (n == "source_parts") {
        seen.check(0, e);
        expect_block(e);
        tags.source_parts = parts(e.depth + 1);
      } else if (n == "target_parts") {
        seen.check(1, e);
        expect_block(e);
        tags.target_parts = parts(e.depth + 1);
      } else {
        throw_unknown_field(e, "tags");
      }
    });
    return tags;
  }

  TargetTagsRecord target_tags(std::uint64_t depth) {
    TargetTagsRecord tags;
    SeenFields seen;
    KeySet keys;
    each(depth, "target tags", [&](NativePropertyLine& e) {
      if (e.name == "tag") {
        tag_entry(e, "tag key", keys, tags.tag_map);
      } else if (e.name == "parts") {
        seen.check(0, e);
        expect_block(e);
        tags.parts = parts(e.depth + 1);
      } else {
        throw_unknown_field(e, "target tags");
      }
    });
    return tags;
  }

  TargetRecord target(std::uint64_t depth) {
    TargetRecord target;
    SeenFields seen;
    KeySet keys;
    each(depth, "target", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "text") {
        seen.check(0, e);
        target.text = property_string(e);
      } else if (n == "status") {
        seen.check(1, e);
        expect_native_shape(e, Shape::Property);
        target.status = status_value(e);
      } else if (n == "tags") {
        seen.check(2, e);
        expect_block(e);
        target.tags = target_tags(e.depth + 1);
      } else if (n == "plural") {
        seen.check(3, e);
        expect_block(e);
        target.plural = plural(e.depth + 1);
      } else if (n == "meta") {
        seen.check(4, e);
        expect_block(e);
        target.meta = meta(e.depth + 1);
      } else if (n == "comment") {
        expect_block(e);
        target.comments.push_back(comment(e.depth + 1));
      } else if (n == "extension") {
        map_entry(e, target.extensions, keys);
      } else {
        throw_unknown_field(e, "target");
      }
    });
    return target;
  }

  void unit(UnitRecord& unit) {
    SeenFields seen;
    KeySet locales, keys;
    enum : unsigned { kSource, kTarget, kStatus, kMeta, kTags, kPlural, kPrevious, kNext };
    const NativeSpan close = each(1, "unit", [&](NativePropertyLine& e) {
      const std::string& n = e.name;
      if (n == "source") {
        seen.check(kSource, e);
        unit.source = property_string(e);
      } else if (n == "target") {
        if (e.shape == Shape::Property) {
          seen.check(kTarget, e);
          unit.target = take_string(e, "target");
          return;
        }
        expect_native_shape(e, Shape::NamedBlock);
        if (!locales.insert(e.key, unit.targets)) throw_duplicate("target locale", e.key, e.span);
        std::string locale = std::move(e.key);
        TargetRecord record = target(e.depth + 1);
        unit.targets.emplace_back(std::move(locale), std::move(record));
      } else if (n == "status") {
        seen.check(kStatus, e);
        expect_native_shape(e, Shape::Property);
        unit.status = status_value(e);
      } else if (n == "meta") {
        seen.check(kMeta, e);
        expect_block(e);
        unit.meta = meta(e.depth + 1);
      } else if (n == "tags") {
        seen.check(kTags, e);
        expect_block(e);
        unit.tags = unit_tags(e.depth + 1);
      } else if (n == "plural") {
        seen.check(kPlural, e);
        expect_block(e);
        unit.plural = plural(e.depth + 1);
      } else if (n == "previous_context") {
        seen.check(kPrevious, e);
        expect_block(e);
        unit.previous_context = context(e.depth + 1);
      } else if (n == "next_context") {
        seen.check(kNext, e);
        expect_block(e);
        unit.next_context = context(e.depth + 1);
      } else if (n == "comment") {
        expect_block(e);
        unit.comments.push_back(comment(e.depth + 1));
      } else if (n == "extension") {
        map_entry(e, unit.extensions, keys);
      } else {
        throw_unknown_field(e, "unit");
      }
    });
    if (!seen.has(kSource)) throw_missing_field("unit", "source", close);
  }

 private:
  LineSource& source_;
  NativeLine& scratch_;
};

// Reads the version text of a magic line as an unsigned 32-bit number: one
// optional plus sign, then digits only.
std::optional<std::uint32_t> magic_version(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void check_native_magic_line(LineSource& source, NativeLine& line) {
  if (!source.read_line(line)) {
    throw_diagnostic(Code::MagicLine, "missing Tesra magic line",
                     NativeSpan::at(source.end_position()));
  }
  check_native_indentation(line, 0);
  const std::string_view content = line.content();
  if (content == kMagicLine) return;
  // A carriage return left inside the first line means the file ends its
  // lines with CR alone: say so rather than read the rest as a version.
  if (content.find('\r') != std::string_view::npos) {
    throw_diagnostic(Code::MagicLine, std::string(kUnsupportedLineEnding), line.content_span());
  }
  constexpr std::string_view prefix = "@tesra ";
  const auto version = content.substr(0, prefix.size()) == prefix
                           ? std::optional<std::string_view>(content.substr(prefix.size()))
                           : std::nullopt;
  if (!version || magic_version(*version) == 1u) {
    throw_diagnostic(Code::MagicLine, format_message("expected magic line {}", quote_native(kMagicLine)),
                     line.content_span());
  }
  throw_diagnostic(Code::SchemaVersion,
                   format_message("unsupported Tesra schema version {}", quote_native(*version)),
                   line.content_span());
}

DocumentHeader parse_native_document_block(LineSource& source, NativeLine& line) {
  if (!source.read_line(line)) {
    throw_diagnostic(Code::DocumentBlock, "missing document block",
                     NativeSpan::at(source.end_position()));
  }
  check_native_indentation(line, 0);
  NativePropertyLine opening;
  parse_native_property_line(line, opening);
  if (opening.shape != Shape::Block || opening.name != "document") {
    throw_diagnostic(Code::DocumentBlock, "expected `document {` after the magic line",
                     opening.span);
  }
  DocumentHeader header;
  header.format_version = std::string(kDefaultFormatVersion);
  SeenFields seen;
  KeySet keys;
  BlockParser blocks(source, line);
  static constexpr std::string_view kTextFields[] = {
      "source_locale",    "target_locale",   "format_version", "export_origin",
      "export_timestamp", "source_language", "target_language"};
  const NativeSpan close = blocks.each(1, "document", [&](NativePropertyLine& e) {
    const std::string& n = e.name;
    if (n == "extension") {
      map_entry(e, header.extensions, keys);
      return;
    }
    if (n == "target_locales" || n == "target_languages") {
      seen.check(n == "target_locales" ? 7 : 8, e);
      expect_native_shape(e, Shape::Property);
      expect_native_kind(e.value, Kind::StringArray, n, e.span);
      (n == "target_locales" ? header.target_locales : header.target_languages) =
          std::move(e.value.items);
      return;
    }
    for (unsigned bit = 0; bit < std::size(kTextFields); ++bit) {
      if (n != kTextFields[bit]) continue;
      seen.check(bit, e);
      std::string value = property_string(e);
      switch (bit) {
        case 0: header.source_locale = std::move(value); break;
        case 1: header.target_locale = std::move(value); break;
        case 2: header.format_version = std::move(value); break;
        case 3: header.export_origin = std::move(value); break;
        case 4: header.export_timestamp = std::move(value); break;
        case 5: header.source_language = std::move(value); break;
        case 6: header.target_language = std::move(value); break;
      }
      return;
    }
    throw_unknown_field(e, "document");
  });
  if (!seen.has(0)) throw_missing_field("document", "source_locale", close);
  return header;
}

void parse_native_unit_block(LineSource& source, NativeLine& scratch, UnitRecord& unit) {
  BlockParser(source, scratch).unit(unit);
}

NativeTextReader::NativeTextReader(const std::string& path, std::uint64_t max_line_bytes)
    : source_(LineSource::open_for_reading(path), max_line_bytes) {
  check_native_magic_line(source_, scratch_);
  header_ = parse_native_document_block(source_, scratch_);
}

namespace {

// Units parsed before their ids are registered together.
constexpr std::size_t kRegisterWindow = 32;

}  // namespace

bool NativeTextReader::next_unit(std::string& id, UnitRecord& unit) {
  if (ready_next_ == ready_.size()) {
    ready_.clear();
    ready_next_ = 0;
    if (read_units(ready_, kRegisterWindow) == 0) return false;
  }
  auto& next = ready_[ready_next_++];
  id = std::move(next.first);
  unit = std::move(next.second);
  return true;
}

std::size_t NativeTextReader::read_units(UnitBatch& out, std::size_t max) {
  const std::size_t start = out.size();
  while (out.size() - start < max) {
    if (failure_) {
      if (out.size() > start) break;
      ended_ = true;
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    if (ended_) break;
    fill(out, std::min(kRegisterWindow, max - (out.size() - start)));
  }
  return out.size() - start;
}

void NativeTextReader::fill(UnitBatch& out, std::size_t max) {
  const std::size_t base = out.size();
  std::exception_ptr error;
  bool error_has_id = false;  // the failing unit's line was read: its id counts first
  spans_.clear();
  while (out.size() - base < max) {
    try {
      if (!source_.read_line(scratch_)) {
        ended_ = true;
        break;
      }
      check_native_indentation(scratch_, 0);
      parse_native_property_line(scratch_, unit_line_);
      if (unit_line_.name != "unit") {
        throw_diagnostic(Code::LineShape, "expected a top-level `unit \"id\" {` block", unit_line_.span);
      }
      expect_native_shape(unit_line_, Shape::NamedBlock);
    } catch (const NativeReadError&) {
      error = std::current_exception();
      break;
    }
    auto& parsed = out.emplace_back();
    parsed.first = std::move(unit_line_.key);
    spans_.push_back(unit_line_.span);
    try {
      parse_native_unit_block(source_, scratch_, parsed.second);
    } catch (const NativeReadError&) {
      error = std::current_exception();
      error_has_id = true;
      break;
    }
  }
  // With error_has_id, the last unit of `out` is the failing one: its id is
  // registered (a repeat is the earlier failure), then it is dropped.
  window_ids_.clear();
  for (std::size_t i = base; i < out.size(); ++i) window_ids_.push_back(out[i].first);
  ids_.prefetch(window_ids_);
  const std::size_t parsed = out.size() - base - (error_has_id ? 1 : 0);
  for (std::size_t i = 0; i < parsed; ++i) {
    if (std::exception_ptr repeat = register_unit_id(out[base + i].first, spans_[i])) {
      out.resize(base + i);
      failure_ = repeat;
      return;
    }
  }
  if (error_has_id) {
    if (std::exception_ptr repeat = register_unit_id(out.back().first, spans_.back())) error = repeat;
    out.pop_back();
  }
  failure_ = error;
}

std::exception_ptr NativeTextReader::register_unit_id(const std::string& id, const NativeSpan& span) {
  try {
    if (!ids_.register_id(id, 2).inserted) {
      throw_diagnostic(Code::Duplicate, format_message("duplicate unit id {}", quote_native(id)), span);
    }
  } catch (const IoError& e) {
    try {
      throw_diagnostic(Code::ReadFailure, e.what(), span);
    } catch (const NativeReadError&) {
      return std::current_exception();
    }
  } catch (const NativeReadError&) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace tesra::text
