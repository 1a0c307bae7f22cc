// Resolution of translated texts that carry only tokens, against the
// projection of their unit's source.
#include <string>
#include <string_view>
#include <unordered_map>

#include "tesra/codecs.hpp"
#include "tesra/placeholder_projection.hpp"
#include "text.hpp"

namespace tesra::placeholder {
namespace {

constexpr std::size_t kTokenExcerptChars = 128;

std::string excerpt(std::string_view text) {
  std::size_t p = 0;
  for (std::size_t chars = 0; p < text.size() && chars < kTokenExcerptChars; ++chars) {
    std::size_t len = 0;
    detail::decode_utf8(text, p, &len);
    p += len;
  }
  return std::string(text.substr(0, p));
}

}  // namespace

Result<TokenResolver> make_token_resolver(TagMap source_tag_map) {
  TokenResolver resolver;
  for (const auto& [key, entry] : source_tag_map) {
    auto meta = read_projection_metadata(key, entry.attributes);
    if (!meta) return std::move(meta).error();
    if (!meta.value()) continue;
    auto parsed = parse_projected_token(meta.value()->token);
    if (!parsed) return std::move(parsed).error();
    if (parsed.value().sequence != meta.value()->sequence)
      return make_error(ErrorKind::projected_sequence_mismatch, meta.value()->sequence,
                        parsed.value().sequence);
    resolver.prefix_ = "{" + parsed.value().token_namespace + "_P";
    break;
  }
  resolver.source_ = std::move(source_tag_map);
  return resolver;
}

std::optional<Error> TokenResolver::build_index() {
  std::optional<std::string> ns;
  for (std::size_t k = 0; k < source_.size(); ++k) {
    const auto& [key, entry] = source_[k];
    auto meta = read_projection_metadata(key, entry.attributes);
    if (!meta) return std::move(meta).error();
    if (!meta.value()) continue;
    const ProjectionMetadata& m = *meta.value();
    auto parsed = parse_projected_token(m.token);
    if (!parsed) return std::move(parsed).error();
    if (parsed.value().sequence != m.sequence)
      return make_error(ErrorKind::projected_sequence_mismatch, m.sequence, parsed.value().sequence);
    if (!ns) ns = parsed.value().token_namespace;
    if (*ns != parsed.value().token_namespace || lookup_.count(m.token))
      return make_error(ErrorKind::invalid_projected_token, m.token);
    lookup_.emplace(m.token, index_.size());
    index_.push_back(IndexEntry{key, k, m.token, m.runtime});
  }
  pair_ends();
  built_ = true;
  return std::nullopt;
}

void TokenResolver::pair_ends() {
  std::unordered_map<std::string_view, std::size_t> opens;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const TagRecord& entry = source_[index_[i].entry].second;
    if (!index_[i].runtime && entry.pair_id && tag_type_name(entry.type).ends_with(".open"))
      opens.emplace(*entry.pair_id, i);
  }
  if (opens.empty()) return;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    const TagRecord& entry = source_[index_[i].entry].second;
    if (index_[i].runtime || !entry.pair_id || !tag_type_name(entry.type).ends_with(".close")) continue;
    const auto open = opens.find(*entry.pair_id);
    if (open == opens.end()) continue;
    IndexEntry& opener = index_[open->second];
    const bool nests = entry.original_name == source_[opener.entry].second.original_name;
    opener.partner = i;
    opener.nests = nests;
    index_[i].partner = open->second;
    index_[i].nests = nests;
  }
}

Result<std::optional<PlainForm>> resolve_text_tokens(TokenResolver& resolver,
                                                     std::string_view text, bool any_order) {
  if (!resolver.prefix_ || text.find(*resolver.prefix_) == std::string_view::npos)
    return std::optional<PlainForm>();
  if (!resolver.built_) {
    // A failed build leaves the index unbuilt, so the next text fails alike.
    resolver.index_.clear();
    resolver.lookup_.clear();
    if (auto err = resolver.build_index()) return *std::move(err);
  }
  const std::string& prefix = *resolver.prefix_;
  PlainForm out;
  out.text.reserve(text.size());
  std::vector<char> seen(resolver.index_.size(), 0);
  std::vector<std::size_t> open;  // index positions of open wrapping entries
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) {
      out.text += text.substr(pos);
      push_text_segment(out.segments, text.substr(pos));
      break;
    }
    out.text += text.substr(pos, at - pos);
    push_text_segment(out.segments, text.substr(pos, at - pos));
    const std::size_t close = text.find('}', at);
    if (close == std::string_view::npos)
      return make_error(ErrorKind::invalid_projected_token, excerpt(text.substr(at)));
    std::string_view token = text.substr(at, close + 1 - at);
    auto parsed = parse_projected_token(token);
    if (!parsed) return std::move(parsed).error();
    auto found = resolver.lookup_.find(std::string(token));
    if (found == resolver.lookup_.end())
      return make_error(ErrorKind::unknown_projected_token, std::string(token));
    if (seen[found->second])
      return make_error(ErrorKind::repeated_projected_token, std::string(token));
    seen[found->second] = 1;
    const TokenResolver::IndexEntry& ie = resolver.index_[found->second];
    const TagRecord& entry = resolver.source_[ie.entry].second;
    if (ie.runtime) {
      if (entry.type != kPlaceholderTagType)
        return make_error(ErrorKind::projection_metadata_present, ie.key);
      if (!entry.original_text)
        return make_error(ErrorKind::runtime_placeholder_without_text, ie.key);
      out.text += *entry.original_text;
      push_text_segment(out.segments, *entry.original_text);
    } else {
      if (ie.partner != static_cast<std::size_t>(-1)) {
        const std::string_view type = tag_type_name(entry.type);
        if (!ie.nests) {
          // Its own element at each end: it may cross other pairs, but it
          // cannot close before it opens.
          if (!any_order && type.ends_with(".close") && !seen[ie.partner])
            return make_error(ErrorKind::misordered_inline_token, std::string(token));
        } else if (type.ends_with(".open")) {
          open.push_back(found->second);
        } else if (type.ends_with(".close")) {
          if (open.empty())
            return make_error(ErrorKind::misordered_inline_token, std::string(token));
          const TagRecord& partner = resolver.source_[resolver.index_[open.back()].entry].second;
          open.pop_back();
          if (!partner.pair_id || *partner.pair_id != *entry.pair_id)
            return make_error(ErrorKind::misordered_inline_token, std::string(token));
        }
      }
      out.segments.emplace_back(CodePartRecord{ie.key});
    }
    pos = close + 1;
  }
  for (std::size_t k = 0; k < resolver.index_.size(); ++k)
    if (!seen[k]) return make_error(ErrorKind::missing_projected_token, resolver.index_[k].token);
  if (!open.empty())
    return make_error(ErrorKind::misordered_inline_token, resolver.index_[open.back()].token);
  for (const TokenResolver::IndexEntry& ie : resolver.index_) {
    if (ie.runtime) continue;
    TagRecord copy = resolver.source_[ie.entry].second;
    TextPairs kept;
    for (auto& attr : copy.attributes)
      if (!is_projection_metadata_key(attr.first)) kept.push_back(std::move(attr));
    copy.attributes = std::move(kept);
    out.tag_map.emplace_back(ie.key, std::move(copy));
  }
  return std::optional<PlainForm>(std::move(out));
}

}  // namespace tesra::placeholder
