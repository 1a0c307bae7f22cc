// One language however a file spells it: the engine's comparison of tags
// (the host's tests/locale/test_locale_tags.py holds the same table).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tesra/locale_tag.hpp"

namespace {

struct RankCase {
  const char* tag;
  const char* wanted;
  int rank;
};

class LocaleRank : public ::testing::TestWithParam<RankCase> {};

TEST_P(LocaleRank, RanksAsTheHostDoes) {
  const RankCase& c = GetParam();
  EXPECT_EQ(tesra::locale_match_rank(c.tag, c.wanted), c.rank) << c.tag << " for " << c.wanted;
  EXPECT_EQ(tesra::same_locale_tag(c.tag, c.wanted), c.rank >= tesra::kRankLanguage) << c.tag << " " << c.wanted;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, LocaleRank,
    ::testing::Values(
        // separators and case
        RankCase{"pt_BR", "pt-BR", 4}, RankCase{"PT-br", "pt_BR", 4},
        // modifiers: another spelling of the tag, below the spelling asked for
        RankCase{"sr@latin", "sr-Latn", 3}, RankCase{"sr_Latn", "sr-Latn", 4}, RankCase{"sr@latin", "sr", 0},
        RankCase{"sr_RS@latin", "sr-Latn", 1},
        // scripts implied
        RankCase{"sr", "sr_Cyrl", 2}, RankCase{"zh_TW", "zh_Hant_TW", 2}, RankCase{"zh_CN", "zh_Hans_CN", 2},
        RankCase{"uz", "uz_Latn", 2}, RankCase{"pa", "pa_Guru", 2}, RankCase{"az", "az_Latn", 2},
        RankCase{"zh_TW", "zh", 0}, RankCase{"sr_Latn", "sr", 0},
        // the registry's aliases and grandfathered tags
        RankCase{"iw", "he", 3}, RankCase{"in", "id", 3}, RankCase{"ji", "yi", 3}, RankCase{"i-klingon", "tlh", 3},
        RankCase{"iw_IL", "he-IL", 3}, RankCase{"iw-IL", "he", 1}, RankCase{"zh-yue-HK", "yue-HK", 3},
        RankCase{"no-bok", "nb", 3}, RankCase{"de-DD", "de-DE", 3}, RankCase{"mo", "ro", 3},
        RankCase{"i-default", "I-DEFAULT", 4}, RankCase{"i-default", "en", 0},
        // private use
        RankCase{"x-klingon", "X-Klingon", 4}, RankCase{"x-klingon", "x-pseudo", 0}, RankCase{"en-x-foo", "en", 1},
        // regions of one language
        RankCase{"en-GB", "en", 1}, RankCase{"de-AT", "de-CH", 0}, RankCase{"fil", "fi", 0},
        // a region stands before a variant: the tag still extends the variant asked for
        RankCase{"ca-ES-valencia", "ca-valencia", 1}, RankCase{"ca_ES@valencia", "ca@valencia", 1},
        RankCase{"ca-ES-valencia", "ca@valencia", 1}, RankCase{"de-CH-1901", "de-1901", 1},
        RankCase{"sr-Latn-RS", "sr@latin", 1}, RankCase{"ca-valencia", "ca-ES", 0}, RankCase{"de-1901", "de-CH-1901", 0},
        RankCase{"en-US-x-foo", "en-x-foo", 1},
        // nothing is left out past an extension or private use
        RankCase{"en-x-foo-bar", "en-x-bar", 0}, RankCase{"en-a-bbb-x-foo", "en-x-foo", 0}));

TEST(LocaleTag, PrivateUseAndGrandfatheredTagsAreWellFormedAndKept) {
  for (const char* tag : {"x-klingon", "x-pseudo", "i-klingon", "i-default", "en-GB-oed"}) {
    EXPECT_TRUE(tesra::is_well_formed_tag(tag)) << tag;
    EXPECT_EQ(tesra::bcp47_locale_tag(tag), tag);
  }
  EXPECT_EQ(tesra::preferred_locale_tag("i-klingon"), "tlh");
  EXPECT_EQ(tesra::preferred_locale_tag("EN-gb-OED"), "en-gb-oxendict");
  EXPECT_EQ(tesra::folded_locale_tag("iw_IL"), "he-il");
  EXPECT_EQ(tesra::folded_locale_tag("sr@latin"), "sr-latn");
}

// The exact language wins over a related one wherever it stands; related
// ones that differ give none, that agree give one.
TEST(LocaleTag, ChoosesTheExactLanguageAndLeavesRelatedOnesThatDiffer) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::tuple<Entries, const char*, const char*> cases[] = {
      {{{"sr", "a"}, {"sr_Cyrl", "b"}}, "sr_Cyrl", "b"},
      {{{"sr_Cyrl", "b"}, {"sr", "a"}}, "sr_Cyrl", "b"},
      {{{"zh_Hant_TW", "b"}, {"zh_TW", "a"}}, "zh_TW", "a"},
      {{{"sr@latin", "a"}, {"sr-Latn", "b"}}, "sr_Latn", "b"},
      {{{"sr", "a"}, {"sr-Latn", "b"}}, "sr@latin", "b"},
      {{{"pt-PT", "a"}, {"pt-BR", "b"}}, "pt_BR", "b"},
      {{{"he", "a"}}, "iw", "a"},
      {{{"de-AT", "a"}, {"de-CH", "a"}}, "de", "a"},
  };
  for (const auto& [entries, wanted, expected] : cases) {
    Entries copy = entries;
    const auto* found = tesra::find_locale_entry(copy, wanted);
    ASSERT_NE(found, nullptr) << wanted;
    EXPECT_EQ(found->second, expected) << wanted;
  }
  for (Entries entries : {Entries{{"de-AT", "a"}, {"de-CH", "b"}}, Entries{{"fr-CA", "a"}, {"fr-BE", "b"}}}) {
    bool differ = false;
    EXPECT_EQ(tesra::find_locale_entry(entries, entries[0].first.substr(0, 2), &differ), nullptr);
    EXPECT_TRUE(differ);
  }
}

}  // namespace
