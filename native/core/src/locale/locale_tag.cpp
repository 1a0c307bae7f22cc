#include "tesra/locale_tag.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesra/codecs.hpp"
#include "tesra/engine_error.hpp"
#include "tesra/message_value.hpp"
#include "preferred_tags.hpp"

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

// The script a language is written in where a tag names none, for the
// languages written in more than one (CLDR's likely subtags): by language,
// or by language and region where that region writes it in another script.
// Sorted by key, lower case; the host keeps the same table as its data.
struct LikelyScript {
  std::string_view key, script;
};

constexpr std::array<LikelyScript, 79> kLikelyScripts = {{
    {"az", "latn"},
    {"az-iq", "arab"},
    {"az-ir", "arab"},
    {"az-ru", "cyrl"},
    {"bal", "arab"},
    {"bm", "latn"},
    {"bs", "latn"},
    {"en", "latn"},
    {"ff", "latn"},
    {"ha", "latn"},
    {"ha-cm", "arab"},
    {"ha-sd", "arab"},
    {"hi", "deva"},
    {"hnj", "hmnp"},
    {"isv", "latn"},
    {"iu", "cans"},
    {"kaa", "cyrl"},
    {"kk", "cyrl"},
    {"kk-af", "arab"},
    {"kk-cn", "arab"},
    {"kk-ir", "arab"},
    {"kk-mn", "arab"},
    {"kok", "deva"},
    {"ks", "arab"},
    {"ku", "latn"},
    {"ku-am", "cyrl"},
    {"ku-az", "cyrl"},
    {"ku-ge", "cyrl"},
    {"ku-iq", "arab"},
    {"ku-ir", "arab"},
    {"ku-lb", "arab"},
    {"ku-tm", "cyrl"},
    {"kxv", "latn"},
    {"mn", "cyrl"},
    {"mn-cn", "mong"},
    {"mni", "beng"},
    {"ms", "latn"},
    {"ms-cc", "arab"},
    {"mww", "hmnp"},
    {"pa", "guru"},
    {"pa-pk", "arab"},
    {"pi", "latn"},
    {"pi-in", "deva"},
    {"pi-lk", "sinh"},
    {"pi-mm", "mymr"},
    {"pi-th", "thai"},
    {"rhg", "rohg"},
    {"sat", "olck"},
    {"sd", "arab"},
    {"sd-in", "deva"},
    {"shi", "tfng"},
    {"sr", "cyrl"},
    {"sr-me", "latn"},
    {"sr-ro", "latn"},
    {"sr-tr", "latn"},
    {"su", "latn"},
    {"suz", "deva"},
    {"uz", "latn"},
    {"uz-af", "arab"},
    {"uz-cn", "cyrl"},
    {"vai", "vaii"},
    {"yue", "hant"},
    {"yue-cn", "hans"},
    {"zh", "hans"},
    {"zh-au", "hant"},
    {"zh-bn", "hant"},
    {"zh-gb", "hant"},
    {"zh-gf", "hant"},
    {"zh-hk", "hant"},
    {"zh-id", "hant"},
    {"zh-mo", "hant"},
    {"zh-pa", "hant"},
    {"zh-pf", "hant"},
    {"zh-ph", "hant"},
    {"zh-sr", "hant"},
    {"zh-th", "hant"},
    {"zh-tw", "hant"},
    {"zh-us", "hant"},
    {"zh-vn", "hant"},
}};

std::string_view likely_script(std::string_view key) {
  const auto* found = std::lower_bound(kLikelyScripts.begin(), kLikelyScripts.end(), key,
                                       [](const LikelyScript& entry, std::string_view k) { return entry.key < k; });
  return found != kLikelyScripts.end() && found->key == key ? found->script : std::string_view();
}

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

bool digit(char c) { return c >= '0' && c <= '9'; }

bool all_alnum(std::string_view s) { return std::all_of(s.begin(), s.end(), alnum); }

bool all_digit(std::string_view s) { return std::all_of(s.begin(), s.end(), digit); }

bool is_variant(std::string_view s) {
  return all_alnum(s) && ((s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && digit(s[0])));
}

// Extension and private-use subtags as groups, each its singleton and what
// follows it; a singleton with nothing after it names nothing and is dropped.
std::vector<std::vector<std::string>> extension_groups(const std::vector<std::string>& tail) {
  std::vector<std::vector<std::string>> groups;
  for (const std::string& subtag : tail) {
    if (subtag.size() == 1 && (groups.empty() || groups.back().front() != "x")) groups.push_back({subtag});
    else groups.back().push_back(subtag);
  }
  std::erase_if(groups, [](const std::vector<std::string>& group) { return group.size() < 2; });
  return groups;
}

// `extension` (u, cu, eur) among the groups: a key of an extension the tag
// has already merged into it, where the tag does not set that key itself,
// before the first key after it in order; else a group of its own before
// private use.
void add_extension(std::vector<std::vector<std::string>>& groups, const std::vector<std::string>& extension) {
  const std::string& key = extension[1];
  for (std::vector<std::string>& group : groups) {
    if (group.front() != extension.front()) continue;
    std::size_t at = group.size();
    for (std::size_t i = 1; i < group.size(); ++i) {
      if (group[i].size() != 2) continue;
      if (group[i] == key) return;
      if (group[i] > key && at == group.size()) at = i;
    }
    group.insert(group.begin() + static_cast<std::ptrdiff_t>(at), extension.begin() + 1, extension.end());
    return;
  }
  auto at = std::find_if(groups.begin(), groups.end(), [](const auto& group) { return group.front() == "x"; });
  groups.insert(at, extension);
}

}  // namespace

namespace {

bool formed_by_rule(std::string_view tag);

// A tag of private use alone (x-klingon), or a grandfathered tag, whose
// subtags follow no rule (i-default, en-GB-oed).
bool private_or_grandfathered(std::string_view tag) {
  if (tag.size() < 3) return false;
  const std::string folded = lowered(tag);
  for (std::string_view each : preferred_tags::kGrandfatheredTags) {
    if (each == folded) return true;
  }
  if (folded.size() < 3 || folded[0] != 'x' || folded[1] != '-') return false;
  std::size_t run = 0;
  for (std::size_t i = 2; i < folded.size(); ++i) {
    if (folded[i] == '-') {
      if (run == 0) return false;
      run = 0;
    } else if (!alnum(folded[i]) || ++run > kSubtagMax) {
      return false;
    }
  }
  return run > 0;
}

}  // namespace

bool is_well_formed_tag(std::string_view tag) {
  return formed_by_rule(tag) || private_or_grandfathered(tag);
}

namespace {

bool formed_by_rule(std::string_view tag) {
  std::vector<std::string> subtags;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = tag.find('-', start);
    const std::string_view subtag = tag.substr(start, end == std::string_view::npos ? end : end - start);
    if (subtag.empty() || subtag.size() > kSubtagMax || !all_alnum(subtag)) return false;
    subtags.push_back(lowered(subtag));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t n = subtags.size();
  const std::string& language = subtags[0];
  if (!all_alpha(language) || language.size() < 2 || language.size() == 4) return false;
  std::size_t i = 1;
  for (int extended = 0; language.size() <= 3 && extended < 3 && i < n && subtags[i].size() == 3 &&
                         all_alpha(subtags[i]);
       ++extended) {
    ++i;
  }
  if (i < n && subtags[i].size() == 4 && all_alpha(subtags[i])) ++i;  // the script
  if (i < n && ((subtags[i].size() == 2 && all_alpha(subtags[i])) || (subtags[i].size() == 3 && all_digit(subtags[i])))) {
    ++i;  // the region
  }
  std::vector<std::string_view> seen;
  for (; i < n && is_variant(subtags[i]); ++i) {
    if (std::find(seen.begin(), seen.end(), subtags[i]) != seen.end()) return false;
    seen.emplace_back(subtags[i]);
  }
  seen.clear();
  while (i < n && subtags[i].size() == 1 && subtags[i] != "x") {
    if (std::find(seen.begin(), seen.end(), subtags[i]) != seen.end()) return false;
    seen.emplace_back(subtags[i]);
    const std::size_t first = ++i;
    while (i < n && subtags[i].size() >= 2) ++i;
    if (i == first) return false;
  }
  if (i < n && subtags[i] == "x") i = n > i + 1 ? n : i;  // private use: any subtags of one to eight
  return i == n;
}

}  // namespace

std::optional<std::string> modifier_language_tag(std::string_view tag) {
  const std::size_t at = tag.find('@');
  std::string_view head = tag.substr(0, at);
  const std::string modifier = at == std::string_view::npos ? std::string() : lowered(tag.substr(at + 1));
  head = head.substr(0, head.find('.'));  // the codeset names no language
  std::vector<std::string> main = split_subtags(head);
  std::string language = lowered(main.front());
  main.erase(main.begin());
  std::erase_if(main, [](const std::string& subtag) { return subtag.empty(); });  // sr_@latin names no region
  std::vector<std::string> tail;  // extensions and private use come last
  for (std::size_t i = 0; i < main.size(); ++i) {
    if (main[i].size() != 1 || !alnum(main[i][0])) continue;
    for (std::size_t j = i; j < main.size(); ++j) tail.push_back(lowered(main[j]));
    main.resize(i);
    break;
  }
  for (std::string& subtag : main) subtag = canonical_subtag(subtag);
  std::vector<std::vector<std::string>> groups = extension_groups(tail);
  const auto is_private = [](const std::vector<std::string>& group) { return group.front() == "x"; };
  const ModifierSubtags* known = nullptr;
  for (const ModifierSubtags& entry : kModifierSubtags) {
    if (entry.modifier == modifier) known = &entry;
  }
  if (known == nullptr) {
    std::vector<std::string> pieces = private_subtags(modifier);
    if (!pieces.empty()) {
      if (groups.empty() || !is_private(groups.back())) groups.push_back({"x"});
      groups.back().insert(groups.back().end(), pieces.begin(), pieces.end());
    }
  } else {
    if (!known->language.empty()) language = known->language;
    if (!known->script.empty() && (main.empty() || !is_script(main.front()))) {
      main.emplace(main.begin(), known->script);
    }
    if (!known->variant.empty() &&
        std::none_of(main.begin(), main.end(), [&](const std::string& s) { return lowered(s) == known->variant; })) {
      main.emplace_back(known->variant);
    }
    if (!known->extension.empty()) add_extension(groups, split_subtags(known->extension));
  }
  std::string out = language;
  const auto append = [&out](const std::string& subtag) {
    out.push_back('-');
    out += subtag;
  };
  for (const std::string& subtag : main) append(subtag);
  for (const auto& group : groups) {
    for (const std::string& subtag : group) append(subtag);
  }
  // A modifier makes a tag by the rules only: none gives a private-use or
  // grandfathered tag its script or variant.
  if (!formed_by_rule(out) && (at != std::string_view::npos || !private_or_grandfathered(out))) return std::nullopt;
  return out;
}

namespace {

// Whether `tag` is a language tag as it is: written without a modifier and
// well formed. The last few tags found so are known without a second look,
// as a writer asks for every variant it writes.
bool tag_as_it_is(std::string_view tag) {
  if (tag.empty()) return true;
  if (has_modifier(tag)) return false;
  // A control character no XML holds: the writer's own check tells it.
  if (std::any_of(tag.begin(), tag.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
      })) {
    return true;
  }
  thread_local std::array<std::string, 4> known;
  thread_local std::size_t next = 0;
  for (const std::string& each : known) {
    if (each == tag) return true;
  }
  if (!is_well_formed_tag(tag)) return false;
  known[next++ % known.size()] = std::string(tag);
  return true;
}

}  // namespace

std::string bcp47_locale_tag(std::string_view tag) {
  if (tag_as_it_is(tag)) return std::string(tag);
  std::optional<std::string> built = modifier_language_tag(tag);
  if (!built) throw MessageError("the language " + clip_message_value(tag, quote_for_message) + " makes no valid language tag");
  return std::move(*built);
}

std::string_view bcp47_locale_tag(std::string_view tag, std::string& storage) {
  if (tag_as_it_is(tag)) return tag;
  storage = bcp47_locale_tag(tag);
  return storage;
}

std::string primary_language_subtag(std::string_view locale) {
  const std::size_t end = locale.find_first_of("-_@");
  std::string out(locale.substr(0, end));
  for (char& c : out) c = lower(c);
  return out;
}

namespace {

// A tag as locales are compared: the language tag it makes, or as written
// where it makes none.
std::string compared_tag(std::string_view tag) {
  if (tag_as_it_is(tag)) return std::string(tag);
  std::optional<std::string> built = modifier_language_tag(tag);
  return built ? std::move(*built) : std::string(tag);
}

bool folded_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view alias_of(const std::array<preferred_tags::Alias, N>& table, std::string_view key) {
  const auto* found = std::lower_bound(table.begin(), table.end(), key,
                                       [](const preferred_tags::Alias& entry, std::string_view k) { return entry.key < k; });
  return found != table.end() && found->key == key ? found->value : std::string_view();
}

bool is_region(std::string_view s) {
  return (s.size() == 2 && all_alpha(s)) || (s.size() == 3 && all_digit(s));
}

// A subtag lower-cased in place of at most eight letters, empty where it is
// longer: language subtags are compared without an allocation.
struct ShortSubtag {
  std::array<char, kSubtagMax> text{};
  std::size_t size = 0;
  std::string_view view() const { return {text.data(), size}; }
};

ShortSubtag short_subtag(std::string_view subtag) {
  ShortSubtag out;
  if (subtag.size() > kSubtagMax) return out;
  for (char c : subtag) out.text[out.size++] = lower(c);
  return out;
}

// The language subtag `tag` has once the registry's preferred values are
// taken, or empty where only the whole tag tells (a modifier, a
// grandfathered tag, a long subtag): a cheap first look, for most tags
// compared are of other languages.
std::string_view preferred_language(std::string_view tag, ShortSubtag& first) {
  if (has_modifier(tag)) return {};
  const std::size_t end = tag.find_first_of("-_");
  first = short_subtag(tag.substr(0, end));
  if (first.size == 0) return {};
  const std::string_view language = first.view();
  if (end != std::string_view::npos) {
    const std::size_t next = tag.find_first_of("-_", end + 1);
    const std::string_view rest = tag.substr(end + 1, next == std::string_view::npos ? next : next - end - 1);
    if (rest.size() == 3) {
      const ShortSubtag second = short_subtag(rest);
      const std::string_view prefix = alias_of(preferred_tags::kExtlangPrefixes, second.view());
      if (!prefix.empty() && prefix == language) {
        first = second;
        return first.view();
      }
    }
  }
  if (language == "i" || language == "art" || language == "no" || language == "sgn" || language == "zh" ||
      language == "x") {
    return {};
  }
  const std::string_view alias = alias_of(preferred_tags::kPreferredLanguages, language);
  return alias.empty() ? language : alias;
}

// Whether `a` and `b` may name one language: the same language subtag once
// aliases are taken, or one only the whole tag tells.
bool one_language(std::string_view a, std::string_view b) {
  ShortSubtag first_a, first_b;
  const std::string_view x = preferred_language(a, first_a);
  if (x.empty()) return true;
  const std::string_view y = preferred_language(b, first_b);
  return y.empty() || x == y;
}

// The tag with the script its language (or its language in its region) is
// written in where it names none.
std::string with_implied_script(std::string out) {
  const std::size_t first = out.find('-');
  const std::size_t second = first == std::string::npos ? std::string::npos : out.find('-', first + 1);
  if (first != std::string::npos) {
    const std::string_view next = std::string_view(out).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (next.size() == 4 && all_alpha(next)) return out;
  }
  std::string_view script;
  if (first != std::string::npos) script = likely_script(std::string_view(out).substr(0, second));
  if (script.empty()) script = likely_script(std::string_view(out).substr(0, first));
  if (!script.empty()) {
    const std::size_t at = first == std::string::npos ? out.size() : first;
    out.insert(at, "-" + std::string(script));
  }
  return out;
}

// The preferred tag and the language key of a tag, of the last few asked
// for: a look-up compares one wanted locale with every key.
struct TagForms {
  std::string tag, preferred, key;
};

const TagForms& tag_forms(std::string_view tag, const TagForms* keep = nullptr) {
  thread_local std::array<TagForms, 8> known;
  thread_local std::size_t next = 0;
  for (const TagForms& each : known) {
    if (each.tag == tag && !each.key.empty()) return each;
  }
  if (&known[next % known.size()] == keep) ++next;  // the other tag of a comparison stays
  TagForms& slot = known[next++ % known.size()];
  slot.tag = std::string(tag);
  slot.preferred = preferred_locale_tag(tag);
  slot.key = with_implied_script(slot.preferred);
  return slot;
}

// The pairs of tags whose rank is kept at once.
constexpr std::size_t kRankedPairs = 4096;

// Whether the language key `key` holds every subtag of `wanted` in order,
// and more: the subtags the language asked for leaves out may stand between
// its own, as a region stands before a variant (ca-latn-es-valencia extends
// ca-latn-valencia), but never an extension or private use, and after one of
// those nothing is left out.
bool key_extends(std::string_view key, std::string_view wanted) {
  const std::size_t n = wanted.size();
  if (key.size() > n + 1 && key[n] == '-' && key.substr(0, n) == wanted) return true;
  const auto next_subtag = [](std::string_view text, std::size_t& at) {
    const std::size_t end = std::min(text.find('-', at), text.size());
    const std::string_view subtag = text.substr(at, end - at);
    at = end + 1;
    return subtag;
  };
  std::size_t k = 0, w = 0;
  if (next_subtag(key, k) != next_subtag(wanted, w)) return false;
  bool skipping = true;
  bool more = false;  // a subtag of `key` left out
  while (w <= wanted.size()) {
    const std::string_view subtag = next_subtag(wanted, w);
    while (true) {
      if (k > key.size()) return false;
      const std::string_view have = next_subtag(key, k);
      if (have == subtag) break;
      if (!skipping || have.size() == 1) return false;
      more = true;
    }
    skipping = skipping && subtag.size() > 1;
  }
  return more || k <= key.size();
}

}  // namespace

std::string preferred_locale_tag(std::string_view tag) {
  std::string out = compared_tag(tag);
  for (char& c : out) {
    c = lower(c);
    if (c == '_') c = '-';
  }
  if (const std::string_view whole = alias_of(preferred_tags::kPreferredTags, out); !whole.empty()) {
    return std::string(whole);
  }
  std::vector<std::string> subtags = split_subtags(out);
  if (subtags.size() > 1 && alias_of(preferred_tags::kExtlangPrefixes, subtags[1]) == subtags[0]) {
    subtags.erase(subtags.begin());
  }
  if (const std::string_view language = alias_of(preferred_tags::kPreferredLanguages, subtags[0]); !language.empty()) {
    subtags[0] = std::string(language);
  }
  const std::size_t at = subtags.size() > 2 && is_script(subtags[1]) ? 2 : 1;
  if (subtags.size() > at && is_region(subtags[at])) {
    if (const std::string_view region = alias_of(preferred_tags::kPreferredRegions, subtags[at]); !region.empty()) {
      subtags[at] = std::string(region);
    }
  }
  std::string joined = subtags[0];
  for (std::size_t i = 1; i < subtags.size(); ++i) {
    joined.push_back('-');
    joined += subtags[i];
  }
  return joined;
}

bool same_locale_tag(std::string_view a, std::string_view b) {
  return locale_match_rank(a, b) >= kRankLanguage;
}

bool locale_tag_extends(std::string_view tag, std::string_view wanted) {
  return locale_match_rank(tag, wanted) == kRankExtends;
}

int locale_match_rank(std::string_view tag, std::string_view wanted) {
  if (folded_equal(tag, wanted)) return kRankSpelling;  // the exact language wins over its other spellings
  if (tag.empty() || wanted.empty()) return 0;
  // The tags of a file repeat unit after unit: each pair is ranked once.
  thread_local std::unordered_map<std::string, int> ranked;
  thread_local std::string pair;
  pair.assign(tag);
  pair.push_back('\0');
  pair.append(wanted);
  pair.push_back(static_cast<char>(tag.size() & 0xff));  // no two pairs alike, whatever the tags hold
  if (const auto found = ranked.find(pair); found != ranked.end()) return found->second;
  int rank = 0;
  if (one_language(tag, wanted)) {
    const TagForms& have = tag_forms(tag);
    const TagForms& asked = tag_forms(wanted, &have);
    if (have.preferred == asked.preferred) {
      rank = kRankTag;
    } else if (have.key == asked.key) {
      rank = kRankLanguage;
    } else {
      rank = key_extends(have.key, asked.key) ? kRankExtends : 0;
    }
  }
  if (ranked.size() >= kRankedPairs) ranked.clear();
  ranked.emplace(pair, rank);
  return rank;
}

std::string folded_locale_tag(std::string_view tag) { return with_implied_script(preferred_locale_tag(tag)); }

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
