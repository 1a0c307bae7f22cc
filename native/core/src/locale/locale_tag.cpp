#include "tesra/locale_tag.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tesra {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool all_alpha(std::string_view s) {
  for (char c : s) {
    if (!alpha(c)) return false;
  }
  return true;
}

bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

bool has_modifier(std::string_view tag) { return tag.find('@') != std::string_view::npos; }

// The subtags a locale modifier stands for, where the language subtag
// registry has them (empty where the modifier leaves one). Any other
// modifier is kept as private use.
struct ModifierSubtags {
  std::string_view modifier, language, script, variant, extension;
};

constexpr std::array<ModifierSubtags, 11> kModifierSubtags = {{
    {"latin", "", "Latn", "", ""},
    {"latn", "", "Latn", "", ""},  // older catalogues' sr@Latn
    {"cyrillic", "", "Cyrl", "", ""},
    {"devanagari", "", "Deva", "", ""},
    {"shaw", "", "Shaw", "", ""},
    {"iqtelif", "", "Latn", "", ""},  // Tatar's Latin alphabet
    {"valencia", "", "", "valencia", ""},
    {"ijekavian", "", "", "ijekavsk", ""},
    {"ijekavianlatin", "", "Latn", "ijekavsk", ""},
    {"saaho", "ssy", "", "", ""},  // Saho, a language of its own
    {"euro", "", "", "", "u-cu-eur"},  // the currency, as a locale extension
}};

constexpr std::size_t kSubtagMax = 8;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::vector<std::string> split_subtags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find_first_of("-_", start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A modifier as private-use subtags: its runs of ASCII letters and digits,
// lower case, in pieces of at most eight.
std::vector<std::string> private_subtags(std::string_view modifier) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < modifier.size()) {
    if (!alnum(modifier[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < modifier.size() && alnum(modifier[end]) && end - i < kSubtagMax) ++end;
    out.push_back(lowered(modifier.substr(i, end - i)));
    i = end;
  }
  return out;
}

std::string canonical_subtag(std::string_view part) {
  std::string out(part);
  if (part.size() == 2 && all_alpha(part)) {
    for (char& c : out) c = upper(c);
  } else if (part.size() == 4 && all_alpha(part)) {
    out[0] = upper(out[0]);
    for (std::size_t i = 1; i < out.size(); ++i) out[i] = lower(out[i]);
  }
  return out;
}

bool is_script(const std::string& subtag) { return subtag.size() == 4 && all_alpha(subtag); }

}  // namespace

std::string bcp47_locale_tag(std::string_view tag) {
  const std::size_t at = tag.find('@');
  if (at == std::string_view::npos) return std::string(tag);
  std::string_view head = tag.substr(0, at);
  const std::string modifier = lowered(tag.substr(at + 1));
  head = head.substr(0, head.find('.'));  // the codeset names no language
  std::vector<std::string> main = split_subtags(head);
  std::string language = lowered(main.front());
  main.erase(main.begin());
  std::vector<std::string> tail;  // extensions and private use come last
  for (std::size_t i = 0; i < main.size(); ++i) {
    if (main[i].size() != 1) continue;
    for (std::size_t j = i; j < main.size(); ++j) tail.push_back(lowered(main[j]));
    main.resize(i);
    break;
  }
  for (std::string& subtag : main) subtag = canonical_subtag(subtag);
  const auto private_use = [&] { return std::find(tail.begin(), tail.end(), "x"); };
  const ModifierSubtags* known = nullptr;
  for (const ModifierSubtags& entry : kModifierSubtags) {
    if (entry.modifier == modifier) known = &entry;
  }
  if (known == nullptr) {
    std::vector<std::string> pieces = private_subtags(modifier);
    if (!pieces.empty() && private_use() == tail.end()) tail.emplace_back("x");
    tail.insert(tail.end(), pieces.begin(), pieces.end());
  } else {
    if (!known->language.empty()) language = known->language;
    if (!known->script.empty() && (main.empty() || !is_script(main.front()))) {
      main.emplace(main.begin(), known->script);
    }
    if (!known->variant.empty() && std::find(main.begin(), main.end(), known->variant) == main.end()) {
      main.emplace_back(known->variant);
    }
    if (!known->extension.empty()) {
      std::vector<std::string> extension = split_subtags(known->extension);
      tail.insert(private_use(), extension.begin(), extension.end());
    }
  }
  std::string out = language;
  for (const auto* part : {&main, &tail}) {
    for (const std::string& subtag : *part) {
      out.push_back('-');
      out += subtag;
    }
  }
  return out;
}

std::string_view bcp47_locale_tag(std::string_view tag, std::string& storage) {
  if (!has_modifier(tag)) return tag;
  storage = bcp47_locale_tag(tag);
  return storage;
}

std::string primary_language_subtag(std::string_view locale) {
  const std::size_t end = locale.find_first_of("-_@");
  std::string out(locale.substr(0, end));
  for (char& c : out) c = lower(c);
  return out;
}

bool same_locale_tag(std::string_view a, std::string_view b) {
  if (has_modifier(a) || has_modifier(b)) return folded_locale_tag(a) == folded_locale_tag(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return true;
}

bool locale_tag_extends(std::string_view tag, std::string_view wanted) {
  if (has_modifier(tag) || has_modifier(wanted)) {
    const std::string tag_bcp47 = bcp47_locale_tag(tag), wanted_bcp47 = bcp47_locale_tag(wanted);
    return locale_tag_extends(tag_bcp47, wanted_bcp47);
  }
  const std::size_t n = wanted.size();
  return n != 0 && tag.size() > n + 1 && (tag[n] == '-' || tag[n] == '_') && same_locale_tag(tag.substr(0, n), wanted);
}

int locale_match_rank(std::string_view tag, std::string_view wanted) {
  if (same_locale_tag(tag, wanted)) return 2;
  return locale_tag_extends(tag, wanted) ? 1 : 0;
}

std::string folded_locale_tag(std::string_view tag) {
  std::string out = bcp47_locale_tag(tag);
  for (char& c : out) {
    c = lower(c);
    if (c == '_') c = '-';
  }
  return out;
}

std::string catalogue_locale_tag(std::string_view tag) {
  return has_modifier(tag) ? std::string(tag) : normalize_locale_tag(tag);
}

std::string normalize_locale_tag(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = tag.find_first_of("-_", start);
    std::string_view part = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (start == 0) {
      for (char c : part) out.push_back(lower(c));
    } else {
      out.push_back('-');
      out += canonical_subtag(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tesra
