// The plural category of each form of a catalogue, by its own rule: each
// sample count takes its category from the language's CLDR rule and its
// form from the catalogue's "Plural-Forms" rule, and a form means the
// category all its counts share ("other" where it also takes the counts of
// categories with no form of their own). The host reads catalogues the
// same way on the same counts (messages.gettext_forms).
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tesra/po.hpp"

namespace tesra::po {

namespace {

constexpr PluralCategoryCode Z = 1, O = 2, T = 3, F = 4, M = 5, X = 6;

struct LanguageRule {
  std::string_view keys;  // lowercase locale keys, "-" between subtags, blank-separated
  std::string_view plural_forms;
  std::array<PluralCategoryCode, 6> categories;  // of each form, in order (0: none)
};

constexpr LanguageRule kLanguageRules[] = {
#include "cldr_plural_rules.inc"
};

constexpr std::array<std::int64_t, 207> kSampleCounts = [] {
  std::array<std::int64_t, 207> counts{};
  for (std::int64_t n = 0; n <= 200; ++n) counts[static_cast<std::size_t>(n)] = n;
  constexpr std::array<std::int64_t, 6> kLarge = {1000, 10000, 100000, 1000000, 2000000, 10000000};
  for (std::size_t i = 0; i < kLarge.size(); ++i) counts[201 + i] = kLarge[i];
  return counts;
}();

bool holds_key(std::string_view keys, std::string_view key) {
  std::size_t start = 0;
  while (start < keys.size()) {
    std::size_t end = keys.find(' ', start);
    if (end == std::string_view::npos) end = keys.size();
    if (keys.substr(start, end - start) == key) return true;
    start = end + 1;
  }
  return false;
}

// The rule of the longest key a locale's subtags make, dropped from the end.
const LanguageRule* language_rule(std::string_view locale) {
  std::string candidate;
  candidate.reserve(locale.size());
  for (char c : locale) {
    if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    candidate.push_back(c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  while (!candidate.empty()) {
    for (const auto& rule : kLanguageRules) {
      if (holds_key(rule.keys, candidate)) return &rule;
    }
    const std::size_t dash = candidate.rfind('-');
    candidate.resize(dash == std::string::npos ? 0 : dash);
  }
  return nullptr;
}

std::uint8_t category_bit(PluralCategoryCode code) { return static_cast<std::uint8_t>(1u << code); }

std::optional<PoFormCategories> evaluated(const LanguageRule* language, std::string_view plural_forms);

}  // namespace

std::optional<PoFormCategories> po_form_categories(std::string_view locale, std::string_view plural_forms) {
  const LanguageRule* language = language_rule(locale);
  if (language == nullptr) return std::nullopt;
  // Each catalogue opened evaluates its rule: the answers of the rules met
  // are kept (a few languages' and rules' in any one run).
  static std::mutex mutex;
  static std::map<std::pair<const LanguageRule*, std::string>, std::optional<PoFormCategories>, std::less<>> known;
  std::pair<const LanguageRule*, std::string> key(language, std::string(plural_forms));
  {
    std::lock_guard lock(mutex);
    if (const auto found = known.find(key); found != known.end()) return found->second;
  }
  std::optional<PoFormCategories> out = evaluated(language, plural_forms);
  std::lock_guard lock(mutex);
  if (known.size() >= 256) known.clear();
  known.emplace(std::move(key), out);
  return out;
}

namespace {

constexpr std::array<std::int64_t, 1008> kCompareCounts = [] {
  std::array<std::int64_t, 1008> counts{};
  for (std::int64_t n = 0; n <= 1000; ++n) counts[static_cast<std::size_t>(n)] = n;
  constexpr std::array<std::int64_t, 7> kLarge = {10000, 100000, 1000000, 1000001, 2000000, 10000000, 1000000000};
  for (std::size_t i = 0; i < kLarge.size(); ++i) counts[1001 + i] = kLarge[i];
  return counts;
}();

}  // namespace

std::span<const std::int64_t> po_form_sample_counts() noexcept { return kCompareCounts; }

std::optional<PoFormCounts> po_rule_on_counts(std::string_view plural_forms) {
  PoFormCounts out;
  out.selected = po_plural_forms_selected(plural_forms, kCompareCounts, out.nplurals);
  if (out.selected.empty()) return std::nullopt;
  return out;
}

std::optional<std::pair<PoFormCounts, std::vector<PluralCategoryCode>>> po_language_rule_on_counts(
    std::string_view locale) {
  const LanguageRule* language = language_rule(locale);
  if (language == nullptr) return std::nullopt;
  std::optional<PoFormCounts> counts = po_rule_on_counts(language->plural_forms);
  if (!counts) return std::nullopt;
  std::vector<PluralCategoryCode> categories;
  for (std::uint32_t form = 0; form < counts->nplurals && form < language->categories.size(); ++form) {
    categories.push_back(language->categories[form]);
  }
  return std::make_pair(std::move(*counts), std::move(categories));
}

namespace {

std::optional<PoFormCategories> evaluated(const LanguageRule* language, std::string_view plural_forms) {
  std::uint32_t language_forms = 0;
  const std::vector<std::uint32_t> language_selected =
      po_plural_forms_selected(language->plural_forms, kSampleCounts, language_forms);
  std::uint32_t nplurals = 0;
  const std::vector<std::uint32_t> selected =
      po_plural_forms_selected(plural_forms.find_first_not_of(" \t\r\n") == std::string_view::npos
                                   ? language->plural_forms
                                   : plural_forms,
                               kSampleCounts, nplurals);
  if (selected.empty() || language_selected.empty()) return std::nullopt;
  PoFormCategories out;
  out.held.assign(nplurals, 0);
  std::array<std::uint64_t, 8> spans{};  // by category code, the forms that take its counts
  for (std::size_t i = 0; i < kSampleCounts.size(); ++i) {
    const PluralCategoryCode category = language->categories[language_selected[i]];
    out.held[selected[i]] |= category_bit(category);
    spans[category] |= std::uint64_t{1} << selected[i];
  }
  out.forms.assign(nplurals, std::nullopt);
  for (std::uint32_t form = 0; form < nplurals; ++form) {
    const std::uint8_t held = out.held[form];
    const auto own = [&](PluralCategoryCode category) {
      return (held & category_bit(category)) != 0 && spans[category] == (std::uint64_t{1} << form);
    };
    for (PluralCategoryCode category = Z; category <= X; ++category) {
      if (held == category_bit(category) && own(category)) out.forms[form] = category;
    }
    if (!out.forms[form] && own(X)) out.forms[form] = X;
  }
  return out;
}

}  // namespace

}  // namespace tesra::po
