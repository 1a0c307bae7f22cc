// Codecs of the three enumerations that travel through the engine as small
// numbers: translation status, plural category and inline tag type. The
// value texts are exactly the values of the host enumerations
// (TranslationStatus, PluralCategory, TieType) and the numbers are their
// member positions, so one codec serves host objects, native text files and
// interchange files alike.
//
// Parsers match the whole input byte for byte (case-sensitive, no trimming)
// and report no match as std::nullopt; each caller turns that into its own
// error. Everything here is pure and needs no interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tesra/record.hpp"

namespace tesra {

inline constexpr std::size_t kStatusCount = 7;          // codes 0..6
inline constexpr std::size_t kPluralCategoryCount = 7;  // codes 0..6
inline constexpr std::size_t kTagTypeCount = 61;        // indices 0..60

// Status codes: 0 new, 1 draft, 2 translated, 3 reviewed, 4 approved,
// 5 rejected, 6 unknown. kStatusUnknown (record.hpp) is what a unit carries
// when no status is known; writers leave it out instead of writing it, so
// the table writers use stops at kWrittenStatusCount.
inline constexpr StatusCode kStatusNew = 0;
inline constexpr std::size_t kWrittenStatusCount = 6;   // codes 0..5

extern const std::array<std::string_view, kStatusCount> kStatusNames;
extern const std::array<std::string_view, kPluralCategoryCount> kPluralCategoryNames;
extern const std::array<std::string_view, kTagTypeCount> kTagTypeNames;

std::optional<StatusCode> parse_status_name(std::string_view text) noexcept;
std::optional<PluralCategoryCode> parse_plural_category_name(std::string_view text) noexcept;
std::optional<TagTypeIndex> map_tag_type_name(std::string_view text) noexcept;

// Value texts by code; std::nullopt for a code outside its table. The
// returned views point at static storage.
std::optional<std::string_view> status_name(StatusCode code) noexcept;
std::optional<std::string_view> plural_category_name(PluralCategoryCode code) noexcept;
// Never fails for an index below kTagTypeCount (asserted).
std::string_view tag_type_name(TagTypeIndex index) noexcept;

// A text quoted for an error message: enclosed in double quotes, with '"'
// and '\' escaped by a backslash, tab/CR/LF/NUL as \t \r \n \0 and every
// other control character (C0, DEL, C1) as \u{hex} in lower case without
// leading zeros. Invalid UTF-8 bytes are written as \x{hex}.
std::string quote_for_message(std::string_view text);

// "invalid <label>: <quoted text>", the message for a value a codec does not
// know (labels: "translation status", "plural category", "tie type").
std::string invalid_value_message(std::string_view label, std::string_view text);

}  // namespace tesra
