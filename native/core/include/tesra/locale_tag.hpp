// Locale tag helpers shared by the readers and writers of the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesra {

// The text before the first "-" or "_" (or a locale's "@" modifier), ASCII
// letters lower-cased; the whole text when it has no separator; empty when
// the text is empty or starts with a separator. pt_BR gives pt, zh-Hant-TW
// gives zh, sr@latin gives sr.
std::string primary_language_subtag(std::string_view locale);

// The canonical tag: "_" becomes "-", the first subtag is lower-cased, later
// two-letter alphabetic subtags upper-cased, four-letter alphabetic subtags
// title-cased, others kept. de_de gives de-DE, zh_hant_tw gives zh-Hant-TW.
std::string normalize_locale_tag(std::string_view tag);

// The language tag of a locale written with a modifier, as gettext and the C
// library name locales: sr@latin gives sr-Latn, sr_RS.UTF-8@latin gives
// sr-Latn-RS, ca_ES@valencia gives ca-ES-valencia, en@quot (a modifier
// without registered subtags) gives en-x-quot, de-u-nu-latn@euro gives
// de-u-cu-eur-nu-latn; a well-formed tag as it is. The codeset, empty
// subtags and a bare singleton are dropped (sr_@latin gives sr-Latn,
// fr_FR.UTF-8 gives fr-FR, en--US and en-US-u give en-US). Throws
// MessageError where no language tag is left (@latin, @, en US, a
// singleton named twice). TMX and XLIFF get this form; a document keeps the
// catalogue's own spelling.
std::string bcp47_locale_tag(std::string_view tag);

// Whether `tag` is a language tag as files must carry it: formed by the
// rules of its subtags (language, script, region, variants, extensions,
// private use), no variant and no extension named twice.
bool is_well_formed_tag(std::string_view tag);

// The language tag of a locale written with a modifier, or of a tag not well
// formed as it is (bcp47_locale_tag), or nothing where it makes none
// (@latin, @).
std::optional<std::string> modifier_language_tag(std::string_view tag);

// bcp47_locale_tag without a copy: `tag` itself when it is a language tag
// as it is, else the language tag, held in `storage`.
std::string_view bcp47_locale_tag(std::string_view tag, std::string& storage);

// A catalogue's language as a document keeps it: normalize_locale_tag, but a
// locale with a modifier as written (sr_RS@latin), for it is written back as
// it was and has no other gettext spelling.
std::string catalogue_locale_tag(std::string_view tag);

// The tag written where a file needs a language and the document names none
// (a PO catalogue read without a source language): "und", undetermined.
inline constexpr std::string_view kUndeterminedLocale = "und";

inline std::string_view locale_or_undetermined(const std::optional<std::string>& tag) {
  return tag && !tag->empty() ? std::string_view(*tag) : kUndeterminedLocale;
}

// Whether two tags name the same language. Language tags are
// case-insensitive and "_" stands for "-", so EN_us, en-US and en-us are one
// locale; files from other tools write every one of these. A locale with a
// modifier is its language tag (sr@latin is sr-Latn), a subtag or a tag the
// registry names otherwise is its preferred value (iw is he, i-klingon is
// tlh), and a tag naming no script names the one its language is written
// in, as CLDR's likely subtags give it (zh_TW is zh-Hant-TW, sr is sr-Cyrl
// and not sr-Latn).
bool same_locale_tag(std::string_view a, std::string_view b);

// The tag as languages are compared before implied scripts: its language
// tag, lower case, "_" as "-", with a grandfathered or redundant tag, an
// extended language, a deprecated language or region subtag as the
// registry prefers it (iw_IL gives he-il, i-klingon gives tlh, zh-yue-HK
// gives yue-hk).
std::string preferred_locale_tag(std::string_view tag);

// The tag as same_locale_tag compares it: preferred_locale_tag with the
// implied script added (zh_TW gives zh-hant-tw): two tags name the same
// language exactly when these are equal, so it keys a set of many locales.
std::string folded_locale_tag(std::string_view tag);

// Whether `tag` is `wanted` with more whole subtags after it, letter case,
// separator, aliases and implied scripts aside (folded_locale_tag): a
// language asked for stands for its regions and scripts, as language ranges
// match tags (zh-Hant-TW extends zh-Hant, zh-Hantx does not; sr_RS@latin
// extends sr-Latn; de-DE extends de; zh-TW does not extend zh, whose script
// is another); a subtag `wanted` leaves out may stand between its own, as a
// region before a variant (ca-ES-valencia extends ca@valencia), but none
// after an extension or private use.
bool locale_tag_extends(std::string_view tag, std::string_view wanted);

// How well a tag answers a language asked for (locale_match_rank).
inline constexpr int kRankSpelling = 4;  // the tag itself, letter case and separator aside
inline constexpr int kRankTag = 3;       // the same tag spelt otherwise (sr@latin for sr-Latn, iw for he)
inline constexpr int kRankLanguage = 2;  // the same language, its script implied (sr for sr-Cyrl)
inline constexpr int kRankExtends = 1;   // a tag that extends it (de-AT for de)

// How well `tag` answers a request for `wanted`: one of the ranks above, 0
// for none: the exact language wins over its other spellings and its
// relatives. The host ranks the same way.
int locale_match_rank(std::string_view tag, std::string_view wanted);

inline bool locale_tag_matches(std::string_view tag, std::string_view wanted) {
  return locale_match_rank(tag, wanted) != 0;
}

// Whether two translations say the same: their text and plural forms where
// they have them, else the values themselves.
template <class V>
bool locale_values_agree(const V& a, const V& b) {
  if constexpr (requires { a.text; a.plural; }) {
    return a.text == b.text && a.plural == b.plural;
  } else if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return &a == &b;
  }
}

// The element of `entries` that answers `locale` best, each keyed by
// `key_of(element)`: the one keyed exactly so; else the best rank
// (locale_match_rank), of keys spelt alike the first; else (`extending`: a
// locale asked for, not a variant's own) one keyed by a tag that extends
// it. Where several answer only as related languages (another spelling,
// another region) and say different things (`agree`), none: null, with
// `differ` (when given) set, so that the unit is left and named rather than
// one written by the order of a file.
template <class Range, class KeyOf, class Agree>
auto find_locale_match(Range& entries, std::string_view locale, KeyOf key_of, Agree agree, bool extending = true,
                       bool* differ = nullptr) -> decltype(&*entries.begin()) {
  decltype(&*entries.begin()) found = nullptr;
  int best = 0;
  bool differs = false;
  const int least = extending ? kRankExtends : kRankLanguage;
  for (auto& entry : entries) {
    const std::string_view key = key_of(entry);
    if (key == locale) {
      if (differ) *differ = false;
      return &entry;
    }
    if (best == kRankSpelling) continue;  // only the exact key can do better
    const int rank = locale_match_rank(key, locale);
    if (rank < least || rank < best) continue;
    if (rank > best) {
      best = rank;
      found = &entry;
      differs = false;
    } else if (!agree(*found, entry)) {
      differs = true;
    }
  }
  if (differ) *differ = differs;
  return differs ? nullptr : found;
}

template <class Range, class KeyOf>
auto find_locale_match(Range& entries, std::string_view locale, KeyOf key_of) -> decltype(&*entries.begin()) {
  return find_locale_match(entries, locale, key_of, [](const auto&, const auto&) { return false; });
}

// find_locale_match over pairs of locale and value, values compared by
// locale_values_agree.
template <class Pairs>
auto find_locale_entry(Pairs& entries, std::string_view locale, bool* differ = nullptr) -> decltype(&*entries.begin()) {
  return find_locale_match(
      entries, locale, [](const auto& entry) -> std::string_view { return entry.first; },
      [](const auto& a, const auto& b) { return locale_values_agree(a.second, b.second); }, true, differ);
}

}  // namespace tesra
