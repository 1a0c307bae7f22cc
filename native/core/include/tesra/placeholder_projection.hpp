// Placeholder tokens: projection of texts and units to "{TESRA_P1}"-style
// tokens that translators cannot damage, reading projected texts back,
// resolution of translated texts against a projected source, and
// literalisation (tokens kept as text, placeholder codes dropped).
//
// Positions, lengths and limits count UTF-8 bytes, like the rest of the
// placeholder engine (see placeholder.hpp for the engine-wide conventions).
//
// The unit-level functions at the bottom are what writers call before they
// write a unit: resolve_data_tokens (or literalize_data_tokens), and
// format_error (placeholder.hpp) for the message of a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tesra/placeholder.hpp"
#include "tesra/record.hpp"

namespace tesra::placeholder {

using Parts = std::vector<PartRecord>;

// Tag type given to runtime placeholder entries ("placeholder.standalone").
inline constexpr TagTypeIndex kPlaceholderTagType = 60;

inline constexpr std::string_view kMetaKind = "tesra.placeholder.kind";
inline constexpr std::string_view kMetaSyntax = "tesra.placeholder.syntax";
inline constexpr std::string_view kMetaKey = "tesra.placeholder.key";
inline constexpr std::string_view kMetaRole = "tesra.placeholder.role";
inline constexpr std::string_view kMetaValueType = "tesra.placeholder.value_type";
inline constexpr std::string_view kMetaSequence = "tesra.placeholder.sequence";
inline constexpr std::string_view kMetaToken = "tesra.placeholder.token";

// A projected text: tokens in the text, one code part and one tag-map entry
// per placeholder.
struct TextProjection {
  std::string text;
  TagMap tag_map;
  Parts parts;
  std::string token_namespace;  // the host sees it as token_prefix
  friend bool operator==(const TextProjection&, const TextProjection&) = default;
};

// A text read back to its plain form: runtime placeholders restored inside
// the text runs, their entries gone, metadata stripped from the rest.
// Segments never hold two adjacent text runs nor an empty one.
struct PlainForm {
  std::string text;
  TagMap tag_map;
  Parts segments;
  friend bool operator==(const PlainForm&, const PlainForm&) = default;
};

struct ProjectionMetadata {
  bool runtime = true;  // false: an inline code given a token
  std::string token;
  std::uint64_t sequence = 0;
};

struct ParsedToken {
  std::string token_namespace;
  std::uint64_t sequence = 0;
};

std::string choose_token_namespace(std::string_view text);
Result<ParsedToken> parse_projected_token(std::string_view token);
bool is_projection_metadata_key(std::string_view name) noexcept;
bool has_projection_metadata(const TagMap& tag_map) noexcept;
Result<std::optional<ProjectionMetadata>> read_projection_metadata(std::string_view key,
                                                                   const TextPairs& attributes);
// Appends non-empty text, merging it into a trailing text run.
void push_text_segment(Parts& segments, std::string_view text);

Result<PlainForm> read_projected_text(std::string_view text, const Parts& parts,
                                      const TagMap& tag_map);
// Honours options.runtime_placeholders and options.inline_placeholders.
Result<TextProjection> project_text_with_metadata(std::string_view text, const Parts& parts,
                                                  const TagMap& tag_map, const Options& options);
// One bare text, runtime placeholders only.
Result<TextProjection> project_text(std::string_view text, const Options& options);

// The plain form when the tag map carries projection metadata, otherwise the
// inputs as given.
Result<PlainForm> unproject_text(std::string_view text, const Parts& parts, const TagMap& tag_map);
// Whether the text runs of `parts`, with the token of each projected code
// between them, spell `text`: a text set after its parts were made no longer
// is what they hold. Other codes take no room in the text.
bool parts_spell_text(std::string_view text, const Parts& parts, const TagMap& tag_map);
// Tokens stay in the text as ordinary text; every projected entry is dropped.
Result<PlainForm> literalize_text(std::string_view text, const Parts& parts,
                                  const TagMap& tag_map);

// Resolves translated texts that carry only tokens against the projection of
// their unit's source. One per unit; its index is built on first need.
class TokenResolver {
 public:
  struct IndexEntry {
    std::string key;
    std::size_t entry;  // position in the source tag map
    std::string token;
    bool runtime;
    // Of an inline code of a pair: the index of its other end (npos when the
    // source holds none: a code of a pair split over units stands alone and
    // may go anywhere), and whether the pair wraps what lies between its
    // ends (both ends carry one element name, as `g`, `mrk` or an HTML
    // element do) and so must nest among the other wrapping pairs. A pair of
    // two elements of their own (`bx`/`ex`, `bpt`/`ept`, `sc`/`ec`) may
    // cross another; only its close must come after its open.
    std::size_t partner = static_cast<std::size_t>(-1);
    bool nests = true;
  };

  const std::optional<std::string>& token_prefix() const noexcept { return prefix_; }

 private:
  friend Result<TokenResolver> make_token_resolver(TagMap source_tag_map);
  friend Result<std::optional<PlainForm>> resolve_text_tokens(TokenResolver& resolver,
                                                              std::string_view text, bool any_order);
  std::optional<Error> build_index();
  void pair_ends();

  std::optional<std::string> prefix_;
  TagMap source_;
  bool built_ = false;
  std::vector<IndexEntry> index_;
  std::unordered_map<std::string, std::size_t> lookup_;
};

Result<TokenResolver> make_token_resolver(TagMap source_tag_map);
// std::nullopt when the text holds no token of the source (nothing checked).
// With `any_order`, a pair written as an element at each end may close
// before it opens: the writer of the text judges that order.
Result<std::optional<PlainForm>> resolve_text_tokens(TokenResolver& resolver,
                                                     std::string_view text, bool any_order = false);

// Unit-level operations: the unit is taken, changed and handed back; on
// failure it is dropped and only the error comes back.
Result<UnitRecord> project_data_tokens(UnitRecord unit, const Options& options);
Result<UnitRecord> resolve_data_tokens(UnitRecord unit);
Result<UnitRecord> literalize_data_tokens(UnitRecord unit);

}  // namespace tesra::placeholder
