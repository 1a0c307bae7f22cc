// Locale tag helpers shared by the readers and writers of the engine.
#pragma once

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

}  // namespace tesra
