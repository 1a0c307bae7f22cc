// Projection of texts to tokens and reading projected texts back.
#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tesra/placeholder_projection.hpp"
#include "text.hpp"

namespace tesra::placeholder {
namespace {

constexpr std::string_view kMetadataNames[] = {kMetaKind,      kMetaSyntax,   kMetaKey,
                                               kMetaRole,      kMetaValueType, kMetaSequence,
                                               kMetaToken};

bool is_consistency_failure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::duplicate_tag_map_key: case ErrorKind::duplicate_code_reference:
    case ErrorKind::dangling_code_reference: case ErrorKind::unreferenced_tag_map_entry:
    case ErrorKind::parts_text_mismatch:
      return true;
    default:
      return false;
  }
}

// Decimal digits with one optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!detail::is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

TextPairs strip_metadata(const TextPairs& attributes) {
  TextPairs out;
  out.reserve(attributes.size());
  for (const auto& pair : attributes)
    if (!is_projection_metadata_key(pair.first)) out.push_back(pair);
  return out;
}

std::string make_token(std::string_view ns, std::uint64_t n) {
  std::string token;
  token.reserve(ns.size() + 24);
  token += '{';
  token += ns;
  token += "_P";
  token += std::to_string(n);
  token += '}';
  return token;
}

// Reads a projected text back (`literalize` false) or keeps its tokens as
// literal text and drops every projected entry (`literalize` true). Both
// check the text, its parts and its tag map the same way.
Result<PlainForm> walk_projected(std::string_view text, const Parts& parts, const TagMap& tag_map,
                                 bool literalize) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(tag_map.size());
  for (std::size_t k = 0; k < tag_map.size(); ++k)
    if (!index.try_emplace(tag_map[k].first, k).second)
      return make_error(ErrorKind::duplicate_tag_map_key, tag_map[k].first);
  if (parts.empty()) {
    if (!tag_map.empty()) return make_error(ErrorKind::unreferenced_tag_map_entry, tag_map[0].first);
    return PlainForm{std::string(text), {}, {}};
  }

  PlainForm out;
  std::string reconstruction;
  reconstruction.reserve(text.size());
  if (!literalize) out.text.reserve(text.size());
  std::vector<char> named(tag_map.size(), 0);
  std::vector<char> consumed(tag_map.size(), 0);
  std::uint64_t expected = 1;
  std::optional<std::string> ns;

  for (const PartRecord& part : parts) {
    if (const auto* t = std::get_if<TextPartRecord>(&part)) {
      reconstruction += t->value;
      if (!literalize) out.text += t->value;
      push_text_segment(out.segments, t->value);
      continue;
    }
    const std::string& k = std::get<CodePartRecord>(part).ref;
    auto found = index.find(k);
    if (found != index.end() && named[found->second])
      return make_error(ErrorKind::duplicate_code_reference, k);
    if (found == index.end()) return make_error(ErrorKind::dangling_code_reference, k);
    named[found->second] = 1;
    const TagRecord& entry = tag_map[found->second].second;
    auto meta = read_projection_metadata(k, entry.attributes);
    if (!meta) return std::move(meta).error();
    if (!meta.value()) {
      out.segments.emplace_back(CodePartRecord{k});
      continue;
    }
    const ProjectionMetadata& m = *meta.value();
    reconstruction += m.token;
    auto parsed = parse_projected_token(m.token);
    if (!parsed) return std::move(parsed).error();
    if (parsed.value().sequence != m.sequence || parsed.value().sequence != expected)
      return make_error(ErrorKind::projected_sequence_mismatch, expected, parsed.value().sequence);
    if (!ns) {
      ns = parsed.value().token_namespace;
    } else if (*ns != parsed.value().token_namespace) {
      return make_error(ErrorKind::invalid_projected_token, m.token);
    }
    ++expected;
    if (literalize) {
      push_text_segment(out.segments, m.token);
      consumed[found->second] = 1;
    } else if (m.runtime) {
      if (entry.type != kPlaceholderTagType)
        return make_error(ErrorKind::projection_metadata_present, k);
      if (!entry.original_text)
        return make_error(ErrorKind::runtime_placeholder_without_text, k);
      out.text += *entry.original_text;
      push_text_segment(out.segments, *entry.original_text);
      consumed[found->second] = 1;
    } else {
      out.segments.emplace_back(CodePartRecord{k});
    }
  }
  if (reconstruction != text) return make_error(ErrorKind::parts_text_mismatch);
  for (std::size_t k = 0; k < tag_map.size(); ++k)
    if (!named[k]) return make_error(ErrorKind::unreferenced_tag_map_entry, tag_map[k].first);

  out.tag_map.reserve(tag_map.size());
  for (std::size_t k = 0; k < tag_map.size(); ++k) {
    if (consumed[k]) continue;
    if (literalize) {
      out.tag_map.push_back(tag_map[k]);
    } else {
      TagRecord copy = tag_map[k].second;
      copy.attributes = strip_metadata(copy.attributes);
      out.tag_map.emplace_back(tag_map[k].first, std::move(copy));
    }
  }
  if (literalize) out.text.assign(text);
  return out;
}

// The running state of one text's projection.
class Projector {
 public:
  // `plain_text` must outlive the projector; it is hashed only if a
  // placeholder id collides with a key of the tag map.
  Projector(const Options& o, std::string ns, TagMap tag_map, std::string_view plain_text)
      : o_(o), ns_(std::move(ns)), plain_text_(plain_text) {
    result_.tag_map = std::move(tag_map);
  }

  std::optional<Error> init(std::size_t plain_size) {
    const std::size_t entries = result_.tag_map.size();
    result_.text.reserve(plain_size + 12 * entries);
    result_.parts.reserve(2 * entries + 1);
    for (std::size_t k = 0; k < result_.tag_map.size(); ++k) {
      const std::string& key = result_.tag_map[k].first;
      if (!positions_.try_emplace(key, k).second)
        return make_error(ErrorKind::duplicate_tag_map_key, key);
      taken_.insert(key);
    }
    return std::nullopt;
  }

  std::optional<Error> run(std::string_view run) {
    if (!o_.runtime_placeholders) {
      append_literal(run);
      advance(run.size());
      return std::nullopt;
    }
    auto found = detect_placeholders_in_text(run, o_);
    if (!found) return std::move(found).error();
    return place(run, found.value());
  }

  // Projects `run` with the occurrences detection found in it.
  std::optional<Error> place(std::string_view run, std::vector<Occurrence>& found) {
    std::size_t prev = 0;
    for (Occurrence& occ : found) {
      if (count_ >= o_.max_occurrences)
        return make_error(ErrorKind::occurrence_limit_exceeded, o_.max_occurrences);
      const std::uint64_t n = ++count_;
      std::string key;
      if (occ.key_span) {
        key = std::move(occ.key);
      } else {
        key = "@";
        key += std::to_string(counters_[static_cast<std::size_t>(syntax_kind(occ.syntax))]++);
      }
      append_literal(run.substr(prev, occ.start_byte - prev));
      std::string token = make_token(ns_, n);
      auto id = allocate_id(n);
      if (!id) return std::move(id).error();
      result_.text += token;
      result_.parts.emplace_back(CodePartRecord{id.value()});

      TagRecord entry;
      entry.id = id.value();
      entry.type = kPlaceholderTagType;
      entry.attributes.reserve(7);
      entry.attributes.emplace_back(kMetaKind, "runtime");
      entry.attributes.emplace_back(kMetaSyntax, syntax_name(occ.syntax));
      entry.attributes.emplace_back(kMetaKey, std::move(key));
      entry.attributes.emplace_back(kMetaRole, role_name(occ.role));
      entry.attributes.emplace_back(kMetaValueType, value_type_name(occ.value_type));
      entry.attributes.emplace_back(kMetaSequence, std::to_string(n));
      entry.attributes.emplace_back(kMetaToken, std::move(token));
      std::uint64_t position = offset_ + occ.start_byte;
      if (position < offset_) position = std::numeric_limits<std::uint64_t>::max();
      constexpr auto kMaxPosition =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      entry.position = static_cast<std::int64_t>(position > kMaxPosition ? kMaxPosition : position);
      entry.order = static_cast<std::int64_t>(n - 1);
      entry.original_text = std::move(occ.original_text);
      taken_.insert(id.value());
      result_.tag_map.emplace_back(std::move(id).value(), std::move(entry));
      prev = occ.end_byte;
    }
    append_literal(run.substr(prev));
    advance(run.size());
    return std::nullopt;
  }

  std::optional<Error> code(const std::string& key) {
    if (!o_.inline_placeholders) {
      result_.parts.emplace_back(CodePartRecord{key});
      return std::nullopt;
    }
    if (count_ >= o_.max_occurrences)
      return make_error(ErrorKind::occurrence_limit_exceeded, o_.max_occurrences);
    const std::uint64_t n = ++count_;
    auto found = positions_.find(key);
    if (found == positions_.end()) return make_error(ErrorKind::dangling_code_reference, key);
    std::string token = make_token(ns_, n);
    TextPairs& attrs = result_.tag_map[found->second].second.attributes;
    attrs.emplace_back(kMetaKind, "inline");
    attrs.emplace_back(kMetaSequence, std::to_string(n));
    attrs.emplace_back(kMetaToken, token);
    result_.text += token;
    result_.parts.emplace_back(CodePartRecord{key});
    return std::nullopt;
  }

  TextProjection finish() && {
    result_.token_namespace = std::move(ns_);
    return std::move(result_);
  }

 private:
  void append_literal(std::string_view text) {
    result_.text += text;
    if (!text.empty()) result_.parts.emplace_back(TextPartRecord{std::string(text)});
  }

  void advance(std::size_t bytes) {
    const std::uint64_t next = offset_ + bytes;
    offset_ = next < offset_ ? std::numeric_limits<std::uint64_t>::max() : next;
  }

  Result<std::string> allocate_id(std::uint64_t n) {
    std::string first = "tesra-ph-" + std::to_string(n);
    if (!taken_.count(first)) return first;
    std::string base = "tesra-";
    base += detail::hex16(detail::fnv1a64(plain_text_), false);
    base += "-ph-";
    base += std::to_string(n);
    if (!taken_.count(base)) return base;
    const std::uint64_t last = taken_.size() + 2;
    for (std::uint64_t k = 2; k <= last; ++k) {
      std::string candidate = base + "-" + std::to_string(k);
      if (!taken_.count(candidate)) return candidate;
    }
    return make_error(ErrorKind::token_namespace_exhausted);
  }

  const Options& o_;
  std::string ns_;
  std::string_view plain_text_;
  TextProjection result_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::unordered_set<std::string> taken_;
  std::array<std::uint64_t, kKindCount> counters_{};
  std::uint64_t count_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace

std::string choose_token_namespace(std::string_view text) {
  if (text.find("{TESRA_P") == std::string_view::npos) return "TESRA";
  auto free = [&](const std::string& candidate) {
    std::string probe = "{" + candidate + "_P";
    return text.find(probe) == std::string_view::npos;
  };
  const std::string n1 = "TESRA_" + detail::hex16(detail::fnv1a64(text), true);
  if (free(n1)) return n1;
  for (int k = 2; k <= 1024; ++k) {
    std::string candidate = n1 + "_" + std::to_string(k);
    if (free(candidate)) return candidate;
  }
  return n1 + "_" + std::to_string(text.size());
}

Result<ParsedToken> parse_projected_token(std::string_view token) {
  auto invalid = [&] { return make_error(ErrorKind::invalid_projected_token, std::string(token)); };
  if (token.size() < 2 || token.front() != '{' || token.back() != '}') return invalid();
  std::string_view inside = token.substr(1, token.size() - 2);
  const std::size_t cut = inside.rfind("_P");
  if (cut == std::string_view::npos) return invalid();
  std::string_view ns = inside.substr(0, cut);
  std::string_view seq = inside.substr(cut + 2);
  if (ns.size() < 5 || !ns.starts_with("TESRA")) return invalid();
  if (seq.empty() || seq.front() == '0') return invalid();
  auto value = parse_u64(seq);
  if (!value || *value == 0) return invalid();
  return ParsedToken{std::string(ns), *value};
}

bool is_projection_metadata_key(std::string_view name) noexcept {
  if (!name.starts_with("tesra.placeholder.")) return false;
  for (std::string_view known : kMetadataNames)
    if (known == name) return true;
  return false;
}

bool has_projection_metadata(const TagMap& tag_map) noexcept {
  for (const auto& [key, entry] : tag_map)
    for (const auto& attr : entry.attributes)
      if (is_projection_metadata_key(attr.first)) return true;
  return false;
}

Result<std::optional<ProjectionMetadata>> read_projection_metadata(std::string_view key,
                                                                   const TextPairs& attributes) {
  auto fail = [&] { return make_error(ErrorKind::projection_metadata_present, std::string(key)); };
  bool present = false;
  std::optional<std::string> token;
  std::optional<bool> runtime;
  std::optional<std::uint64_t> sequence;
  for (const auto& [name, value] : attributes) {
    if (!is_projection_metadata_key(name)) continue;
    present = true;
    if (name == kMetaToken) {
      if (token) return fail();
      token = value;
    } else if (name == kMetaKind) {
      if (runtime) return fail();
      if (value == "runtime") runtime = true;
      else if (value == "inline") runtime = false;
      else return fail();
    } else if (name == kMetaSequence) {
      if (sequence) return fail();
      sequence = parse_u64(value);
      if (!sequence) return fail();
    }
  }
  if (!present) return std::optional<ProjectionMetadata>();
  if (!token || !runtime || !sequence) return fail();
  return std::optional<ProjectionMetadata>(ProjectionMetadata{*runtime, std::move(*token), *sequence});
}

void push_text_segment(Parts& segments, std::string_view text) {
  if (text.empty()) return;
  if (!segments.empty())
    if (auto* last = std::get_if<TextPartRecord>(&segments.back())) {
      last->value += text;
      return;
    }
  segments.emplace_back(TextPartRecord{std::string(text)});
}

Result<PlainForm> read_projected_text(std::string_view text, const Parts& parts,
                                      const TagMap& tag_map) {
  return walk_projected(text, parts, tag_map, false);
}

Result<PlainForm> literalize_text(std::string_view text, const Parts& parts,
                                  const TagMap& tag_map) {
  if (!has_projection_metadata(tag_map)) return PlainForm{std::string(text), tag_map, parts};
  return walk_projected(text, parts, tag_map, true);
}

Result<PlainForm> unproject_text(std::string_view text, const Parts& parts, const TagMap& tag_map) {
  if (!has_projection_metadata(tag_map)) return PlainForm{std::string(text), tag_map, parts};
  return walk_projected(text, parts, tag_map, false);
}

bool parts_spell_text(std::string_view text, const Parts& parts, const TagMap& tag_map) {
  // A code's token, looked up by key (the last entry of a repeated key, as
  // in a dict); a map of a few codes is searched in place.
  std::unordered_map<std::string_view, const TagRecord*> index;
  if (tag_map.size() > 8) {
    index.reserve(tag_map.size());
    for (const auto& [key, entry] : tag_map) index.insert_or_assign(key, &entry);
  }
  const auto find = [&](std::string_view key) -> const TagRecord* {
    if (tag_map.size() > 8) {
      const auto found = index.find(key);
      return found == index.end() ? nullptr : found->second;
    }
    for (auto it = tag_map.rbegin(); it != tag_map.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  };
  std::string_view rest = text;
  const auto consume = [&rest](std::string_view piece) {
    if (rest.substr(0, piece.size()) != piece) return false;
    rest.remove_prefix(piece.size());
    return true;
  };
  for (const PartRecord& part : parts) {
    if (const auto* t = std::get_if<TextPartRecord>(&part)) {
      if (!consume(t->value)) return false;
      continue;
    }
    const TagRecord* entry = find(std::get<CodePartRecord>(part).ref);
    if (entry == nullptr) continue;
    for (const auto& [name, value] : entry->attributes) {
      if (name == kMetaToken) {
        if (!consume(value)) return false;
        break;
      }
    }
  }
  return rest.empty();
}

namespace {

// A text without parts or tag map: its plain form is the text itself, so
// nothing is read back or copied before detection, and a text in which
// detection finds nothing is returned as it stands.
Result<TextProjection> project_bare_text(std::string_view text, const Options& options) {
  if (text.size() > options.max_input_bytes)
    return make_error(ErrorKind::input_too_large, text.size(), options.max_input_bytes);
  std::string ns = choose_token_namespace(text);
  if (options.runtime_placeholders) {
    auto found = detect_placeholders_in_text(text, options);
    if (!found) return std::move(found).error();
    if (!found.value().empty()) {
      Projector projector(options, std::move(ns), {}, text);
      if (auto err = projector.init(text.size())) return *std::move(err);
      if (auto err = projector.place(text, found.value())) return *std::move(err);
      return std::move(projector).finish();
    }
  }
  TextProjection out;
  out.text.assign(text);
  if (!text.empty()) out.parts.emplace_back(TextPartRecord{std::string(text)});
  out.token_namespace = std::move(ns);
  return out;
}

}  // namespace

Result<TextProjection> project_text_with_metadata(std::string_view text, const Parts& parts,
                                                  const TagMap& tag_map, const Options& options) {
  if (parts.empty() && tag_map.empty()) return project_bare_text(text, options);
  auto plain = read_projected_text(text, parts, tag_map);
  if (!plain) {
    if (is_consistency_failure(plain.error().kind) && !has_projection_metadata(tag_map))
      return TextProjection{std::string(text), tag_map, parts, choose_token_namespace(text)};
    return std::move(plain).error();
  }
  PlainForm& form = plain.value();
  if (form.text.size() > options.max_input_bytes)
    return make_error(ErrorKind::input_too_large, form.text.size(), options.max_input_bytes);
  Projector projector(options, choose_token_namespace(form.text), std::move(form.tag_map),
                      form.text);
  if (auto err = projector.init(form.text.size())) return *std::move(err);
  if (form.segments.empty()) {
    if (auto err = projector.run(form.text)) return *std::move(err);
  } else {
    for (const PartRecord& segment : form.segments) {
      std::optional<Error> err;
      if (const auto* t = std::get_if<TextPartRecord>(&segment)) err = projector.run(t->value);
      else err = projector.code(std::get<CodePartRecord>(segment).ref);
      if (err) return *std::move(err);
    }
  }
  return std::move(projector).finish();
}

Result<TextProjection> project_text(std::string_view text, const Options& options) {
  Options copy = options;
  copy.runtime_placeholders = true;
  copy.inline_placeholders = false;
  copy.project_targets = false;
  return project_text_with_metadata(text, {}, {}, copy);
}

}  // namespace tesra::placeholder
