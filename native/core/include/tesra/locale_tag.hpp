// Locale tag helpers shared by the readers and writers of the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesra {

// The text before the first "-" or "_", ASCII letters lower-cased; the whole
// text when it has no separator; empty when the text is empty or starts with
// a separator. pt_BR gives pt, zh-Hant-TW gives zh.
std::string primary_language_subtag(std::string_view locale);

// The canonical tag: "_" becomes "-", the first subtag is lower-cased, later
// two-letter alphabetic subtags upper-cased, four-letter alphabetic subtags
// title-cased, others kept. de_de gives de-DE, zh_hant_tw gives zh-Hant-TW.
std::string normalize_locale_tag(std::string_view tag);

// The tag written where a file needs a language and the document names none
// (a PO catalogue read without a source language): "und", undetermined.
inline constexpr std::string_view kUndeterminedLocale = "und";

inline std::string_view locale_or_undetermined(const std::optional<std::string>& tag) {
  return tag && !tag->empty() ? std::string_view(*tag) : kUndeterminedLocale;
}

// Whether two tags name the same locale. Language tags are case-insensitive
// and "_" stands for "-", so EN_us, en-US and en-us are one locale; files
// from other tools write every one of these.
bool same_locale_tag(std::string_view a, std::string_view b) noexcept;

// The tag as same_locale_tag compares it (ASCII letters lower-cased, "_" as
// "-"): two tags name the same locale exactly when these are equal, so it
// keys a set of many locales.
std::string folded_locale_tag(std::string_view tag);

// The entry of `entries` (pairs of locale and value) for `locale`: the one
// keyed exactly so, else the first one keyed by the same locale in another
// spelling; null when there is none.
template <class Pairs>
auto find_locale_entry(Pairs& entries, std::string_view locale) -> decltype(&*entries.begin()) {
  decltype(&*entries.begin()) alike = nullptr;
  for (auto& entry : entries) {
    if (entry.first == locale) return &entry;
    if (!alike && same_locale_tag(entry.first, locale)) alike = &entry;
  }
  return alike;
}

}  // namespace tesra
