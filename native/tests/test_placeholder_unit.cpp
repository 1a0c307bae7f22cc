#include <gtest/gtest.h>

#include "placeholder_test_util.hpp"
#include "tesra/placeholder_projection.hpp"

namespace {

namespace ph = tesra::placeholder;
using tesra::CodePartRecord;
using tesra::PartRecord;
using tesra::TagMap;
using tesra::TagRecord;
using tesra::TargetRecord;
using tesra::TextPartRecord;
using tesra::UnitRecord;

PartRecord T(std::string s) { return TextPartRecord{std::move(s)}; }
PartRecord C(std::string s) { return CodePartRecord{std::move(s)}; }

std::pair<std::string, TagRecord> code(std::string key, tesra::TagTypeIndex type,
                                       std::optional<std::string> pair = std::nullopt) {
  TagRecord r;
  r.id = key;
  r.type = type;
  r.pair_id = std::move(pair);
  return {std::move(key), std::move(r)};
}

TargetRecord target(std::optional<std::string> text) {
  TargetRecord t;
  t.text = std::move(text);
  return t;
}

std::string err(const ph::Error& e) { return ph::format_error(e); }

UnitRecord project(UnitRecord u, ph::Options o = ph_test::options({"c-printf"})) {
  auto r = ph::project_data_tokens(std::move(u), o);
  if (!r) throw std::runtime_error(err(r.error()));
  return std::move(r).value();
}

// A unit with a source placeholder, a legacy target, one per-locale target
// and an inline pair in the source.
UnitRecord sample() {
  UnitRecord u;
  u.source = "Hi %s now";
  u.target = "Salut %s";
  u.tags.emplace();
  u.tags->source_parts = {T("Hi %s "), C("b1"), T("now"), C("b2")};
  u.tags->source_tag_map = {code("b1", 4, "p1"), code("b2", 5, "p1")};
  u.targets.emplace_back("de", target("Hallo %d"));
  u.status = 2;
  u.extensions = {{"k", "v"}};
  return u;
}

TEST(PlaceholderUnit, UnitWithoutPlaceholdersIsUnchangedByAllThree) {
  UnitRecord u;
  u.source = "plain";
  u.target = "simple";
  u.targets.emplace_back("fr", target("texte"));
  EXPECT_EQ(project(u), u);
  EXPECT_EQ(ph::resolve_data_tokens(u).value(), u);
  EXPECT_EQ(ph::literalize_data_tokens(u).value(), u);
}

// A unit with no start byte and no tags is handed back without projecting
// its texts: the limits it would break must still refuse it, in any slot.
TEST(PlaceholderUnit, PlainUnitOverTheInputLimitIsRefused) {
  const ph::Options small = ph_test::options({}, {}, true, {4, {}, {}, {}});
  UnitRecord u;
  u.source = "abcd";
  EXPECT_TRUE(ph::project_data_tokens(u, small).ok());
  for (int slot = 0; slot < 3; ++slot) {
    UnitRecord big = u;
    if (slot == 0) big.source = "abcde";
    if (slot == 1) big.target = "abcde";
    if (slot == 2) big.targets.emplace_back("fr", target("abcde"));
    auto r = ph::project_data_tokens(big, small);
    ASSERT_FALSE(r.ok()) << slot;
    EXPECT_EQ(r.error().kind, ph::ErrorKind::input_too_large) << slot;
  }
}

TEST(PlaceholderUnit, ProjectThenResolveRestoresEveryText) {
  const UnitRecord u = sample();
  UnitRecord p = project(u);
  EXPECT_EQ(p.source, "Hi {TESRA_P1} {TESRA_P2}now{TESRA_P3}");
  EXPECT_EQ(*p.target, "Salut {TESRA_P1}");
  EXPECT_EQ(*p.targets[0].second.text, "Hallo {TESRA_P1}");
  EXPECT_EQ(p.targets[0].second.tags->tag_map[0].first, "tesra-ph-1");
  EXPECT_EQ(p.status, u.status);
  EXPECT_EQ(p.extensions, u.extensions);
  EXPECT_EQ(project(p), p);  // projecting again changes nothing

  auto r = ph::resolve_data_tokens(p);
  ASSERT_TRUE(r.ok()) << err(r.error());
  const UnitRecord& back = r.value();
  EXPECT_EQ(back.source, u.source);
  EXPECT_EQ(back.tags->source_tag_map, u.tags->source_tag_map);
  EXPECT_EQ(back.tags->source_parts, u.tags->source_parts);
  EXPECT_EQ(*back.target, "Salut %s");
  EXPECT_EQ(back.tags->target_parts, ph::Parts{T("Salut %s")});
  EXPECT_EQ(*back.targets[0].second.text, "Hallo %d");
  EXPECT_EQ(back.targets[0].second.tags->parts, ph::Parts{T("Hallo %d")});
  EXPECT_TRUE(back.targets[0].second.tags->tag_map.empty());
}

TEST(PlaceholderUnit, SwitchesSteerProjection) {
  auto o = ph_test::options({"c-printf"});
  o.project_targets = false;
  UnitRecord only_source = project(sample(), o);
  EXPECT_EQ(*only_source.target, "Salut %s");
  EXPECT_EQ(*only_source.targets[0].second.text, "Hallo %d");
  EXPECT_FALSE(only_source.targets[0].second.tags);

  o = ph_test::options({"c-printf"});
  o.runtime_placeholders = false;
  UnitRecord only_inline = project(sample(), o);
  EXPECT_EQ(only_inline.source, "Hi %s {TESRA_P1}now{TESRA_P2}");
  EXPECT_EQ(*only_inline.targets[0].second.text, "Hallo %d");

  // Both off: a projected unit is read back, an unprojected one keeps its
  // texts with adjacent text parts merged.
  o.inline_placeholders = false;
  UnitRecord both_off = project(project(sample()), o);
  EXPECT_EQ(both_off.source, sample().source);
  EXPECT_EQ(both_off.tags->source_parts, sample().tags->source_parts);
  UnitRecord split = sample();
  split.tags->source_parts = {T("Hi "), T("%s "), T(""), C("b1"), T("now"), C("b2")};
  EXPECT_EQ(project(split, o).tags->source_parts, sample().tags->source_parts);
}

TEST(PlaceholderUnit, TranslatedTokensResolveAgainstTheSource) {
  UnitRecord u;
  u.source = "Hello %s";
  UnitRecord p = project(u);
  p.targets.emplace_back("fr", target("Bonjour {TESRA_P1}"));
  p.target = "Bonjour {TESRA_P1}";
  auto r = ph::resolve_data_tokens(p);
  ASSERT_TRUE(r.ok()) << err(r.error());
  EXPECT_EQ(r.value().source, "Hello %s");
  EXPECT_EQ(*r.value().target, "Bonjour %s");
  const auto& fr = r.value().targets[0].second;
  EXPECT_EQ(*fr.text, "Bonjour %s");
  ASSERT_TRUE(fr.tags);
  EXPECT_EQ(fr.tags->parts, ph::Parts{T("Bonjour %s")});

  // A target with its own (unprojected) tags keeps the token as text.
  p.targets[0].second.tags = tesra::TargetTagsRecord{{}, {T("Bonjour {TESRA_P1}")}};
  auto own = ph::resolve_data_tokens(p);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own.value().targets[0].second.text, "Bonjour {TESRA_P1}");
}

// A translation set anew keeps the parts of its old text: they are dropped,
// and the new text is resolved as one without parts.
TEST(PlaceholderUnit, TextSetAfterItsPartsIsResolvedAgainstTheSource) {
  UnitRecord u;
  u.source = "Hello %s";
  u.target = "Bonjour %s";
  u.targets.emplace_back("de", target("Hallo %s"));
  UnitRecord p = project(u);
  ASSERT_FALSE(p.tags->target_parts.empty());
  ASSERT_TRUE(p.targets[0].second.tags);
  p.target = "Salut {TESRA_P1} !";
  p.targets[0].second.text = "Ohne";

  auto r = ph::resolve_data_tokens(p);
  ASSERT_TRUE(r.ok()) << err(r.error());
  EXPECT_EQ(*r.value().target, "Salut %s !");
  EXPECT_EQ(r.value().tags->target_parts, ph::Parts{T("Salut %s !")});
  EXPECT_TRUE(r.value().tags->target_tag_map.empty());
  EXPECT_EQ(*r.value().targets[0].second.text, "Ohne");
  EXPECT_FALSE(r.value().targets[0].second.tags);

  auto l = ph::literalize_data_tokens(p);
  ASSERT_TRUE(l.ok()) << err(l.error());
  EXPECT_EQ(*l.value().target, "Salut {TESRA_P1} !");
  EXPECT_TRUE(l.value().tags->target_parts.empty());
  EXPECT_TRUE(l.value().tags->target_tag_map.empty());
  EXPECT_FALSE(l.value().targets[0].second.tags);

  // So are parts of text alone that spell another text (a translation read
  // inside segment markers, then changed); those that spell it stay.
  UnitRecord segmented = p;
  segmented.tags->target_tag_map.clear();
  segmented.tags->target_parts = {T("Bonjour "), T("%s")};
  segmented.targets[0].second.tags = tesra::TargetTagsRecord{{}, {T("Hallo")}};
  auto s = ph::resolve_data_tokens(segmented);
  ASSERT_TRUE(s.ok()) << err(s.error());
  EXPECT_EQ(*s.value().target, "Salut %s !");
  EXPECT_EQ(s.value().tags->target_parts, ph::Parts{T("Salut %s !")});
  EXPECT_FALSE(s.value().targets[0].second.tags);
  auto sl = ph::literalize_data_tokens(segmented);
  ASSERT_TRUE(sl.ok()) << err(sl.error());
  EXPECT_TRUE(sl.value().tags->target_parts.empty());
  EXPECT_FALSE(sl.value().targets[0].second.tags);
  segmented.targets[0].second.tags = tesra::TargetTagsRecord{{}, {T("Oh"), T("ne")}};
  EXPECT_TRUE(ph::resolve_data_tokens(segmented).value().targets[0].second.tags);

  // Parts that still spell the text are kept, ordinary codes taking no room.
  EXPECT_TRUE(ph::parts_spell_text("a{TESRA_P1}b", {T("a"), C("tesra-ph-1"), C("x"), T("b")},
                                   p.tags->source_tag_map));
  EXPECT_FALSE(ph::parts_spell_text("ab", {T("a"), C("tesra-ph-1"), T("b")}, p.tags->source_tag_map));
}

// A translation changed after it was read whose own pair of two elements
// closes before it opens (as read: ex, then bx) keeps its own codes at its
// tokens; the source's codes of the same numbers (bx, then ex) never stand
// there.
TEST(PlaceholderUnit, ChangedTextKeepsItsOwnCodesThatCloseBeforeTheyOpen) {
  constexpr tesra::TagTypeIndex kOpen = 57, kClose = 58;  // custom.open, custom.close
  const auto named = [](std::string key, tesra::TagTypeIndex type, std::string name) {
    auto entry = code(std::move(key), type, "p");
    entry.second.original_name = std::move(name);
    return entry;
  };
  UnitRecord u;
  u.source = "AB";
  u.target = "ab";
  u.tags.emplace();
  u.tags->source_parts = {T("A"), C("s1"), T("B"), C("s2")};
  u.tags->source_tag_map = {named("s1", kOpen, "bx"), named("s2", kClose, "ex")};
  u.tags->target_parts = {T("a"), C("t1"), T("b"), C("t2")};
  u.tags->target_tag_map = {named("t1", kClose, "ex"), named("t2", kOpen, "bx")};
  UnitRecord p = project(u);
  ASSERT_EQ(*p.target, "a{TESRA_P1}b{TESRA_P2}");
  p.target = "a{TESRA_P1}b!{TESRA_P2}";
  auto r = ph::resolve_data_tokens(p);
  ASSERT_TRUE(r.ok()) << err(r.error());
  EXPECT_EQ(r.value().tags->target_parts, (ph::Parts{T("a"), C("t1"), T("b!"), C("t2")}));
  ASSERT_EQ(r.value().tags->target_tag_map.size(), 2u);
  EXPECT_EQ(r.value().tags->target_tag_map[0].second.original_name, "ex");
}

TEST(PlaceholderUnit, LiteralizeKeepsTokensAndDropsPlaceholderCodes) {
  UnitRecord p = project(sample());
  auto r = ph::literalize_data_tokens(p);
  ASSERT_TRUE(r.ok()) << err(r.error());
  const auto& u = r.value();
  EXPECT_EQ(u.source, p.source);
  EXPECT_EQ(u.tags->source_parts, ph::Parts{T("Hi {TESRA_P1} {TESRA_P2}now{TESRA_P3}")});
  EXPECT_TRUE(u.tags->source_tag_map.empty());
  EXPECT_EQ(u.targets[0].second.tags->parts, ph::Parts{T("Hallo {TESRA_P1}")});

  // Resolution keeps a projected inline code, without its metadata.
  auto resolved = ph::resolve_data_tokens(p);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved.value().tags->source_tag_map.size(), 2u);
  EXPECT_TRUE(resolved.value().tags->source_tag_map[0].second.attributes.empty());
}

TEST(PlaceholderUnit, TargetWithTagsButNoTextFailsAllThree) {
  UnitRecord u;
  u.source = "x";
  u.tags.emplace();
  TargetRecord t = target(std::nullopt);
  t.tags = tesra::TargetTagsRecord{{}, {T("y")}};
  u.targets.emplace_back("fr", t);
  const std::string message = "text parts do not reproduce the associated plain text";
  EXPECT_EQ(err(ph::project_data_tokens(u, ph_test::options()).error()), message);
  EXPECT_EQ(err(ph::resolve_data_tokens(u).error()), message);
  EXPECT_EQ(err(ph::literalize_data_tokens(u).error()), message);
  u.targets[0].second.tags.reset();  // neither text nor tags: accepted
  EXPECT_TRUE(ph::project_data_tokens(u, ph_test::options()).ok());
  EXPECT_TRUE(ph::resolve_data_tokens(u).ok());
  EXPECT_TRUE(ph::literalize_data_tokens(u).ok());
}

// Resolution of translated texts against a projected source.
struct ResolveCase {
  const char* name;
  std::string translation;
  std::string expected;  // text + " | " + part kinds, or "unchanged", or "error: ..."
};

std::string summary(const ph::PlainForm& f) {
  std::string s = f.text + " |";
  for (const auto& part : f.segments)
    s += std::holds_alternative<TextPartRecord>(part) ? " T"
                                                      : " C:" + std::get<CodePartRecord>(part).ref;
  s += " | " + std::to_string(f.tag_map.size());
  return s;
}

// A translation resolved against the projection of its source's tag map,
// summed up as the cases give it.
std::string resolved_against(const TagMap& source_tag_map, const std::string& translation) {
  auto resolver = ph::make_token_resolver(source_tag_map);
  if (!resolver.ok()) return "resolver: " + err(resolver.error());
  auto r = ph::resolve_text_tokens(resolver.value(), translation);
  if (!r.ok()) return "error: " + err(r.error());
  if (!r.value()) return "unchanged";
  return summary(*r.value());
}

class ResolveText : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveText, AgainstSource) {
  // Source "%s <b>x</b> %d": runtime P1, inline P2 (open), inline P3 (close),
  // runtime P4.
  auto source = ph::project_text_with_metadata(
      "%s x %d", {T("%s "), C("o"), T("x"), C("c"), T(" %d")},
      {code("o", 4, "p"), code("c", 5, "p")}, ph_test::options({"c-printf"}));
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(resolved_against(source.value().tag_map, GetParam().translation), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, ResolveText,
    ::testing::Values(
        ResolveCase{"all_tokens", "{TESRA_P4}-{TESRA_P2}y{TESRA_P3}-{TESRA_P1}",
                    "%d-y-%s | T C:o T C:c T | 2"},
        ResolveCase{"no_token", "nothing here", "unchanged"},
        ResolveCase{"unknown", "{TESRA_P9}", "error: translated target contains unknown projected "
                                             "placeholder token {TESRA_P9}"},
        ResolveCase{"repeated", "{TESRA_P1}{TESRA_P1}",
                    "error: translated target repeats projected placeholder token {TESRA_P1}"},
        ResolveCase{"missing", "{TESRA_P2}{TESRA_P3}{TESRA_P4}",
                    "error: translated target is missing projected placeholder token {TESRA_P1}"},
        ResolveCase{"unclosed", "a {TESRA_P1", "error: invalid projected placeholder token {TESRA_P1"},
        ResolveCase{"bad_number", "{TESRA_P01}", "error: invalid projected placeholder token {TESRA_P01}"},
        ResolveCase{"close_before_open", "{TESRA_P1}{TESRA_P3}x{TESRA_P2}{TESRA_P4}",
                    "error: translated target places projected inline token {TESRA_P3} in an "
                    "invalid order"},
        ResolveCase{"open_left_open", "{TESRA_P1}{TESRA_P2}{TESRA_P4}",
                    "error: translated target is missing projected placeholder token {TESRA_P3}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pair of two elements of their own (bx/ex) crosses a wrapping pair (mrk)
// in the source; a second wrapping pair (g) follows. P1 bx, P2 mrk, P3 ex,
// P4 /mrk, P5 g, P6 /g.
class ResolveCrossing : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveCrossing, AgainstSource) {
  constexpr tesra::TagTypeIndex kOpen = 57, kClose = 58;  // custom.open, custom.close
  const auto named = [](std::string key, tesra::TagTypeIndex type, std::string pair, std::string name) {
    auto entry = code(std::move(key), type, std::move(pair));
    entry.second.original_name = std::move(name);
    return entry;
  };
  auto source = ph::project_text_with_metadata(
      "abcdef", {T("a"), C("bx"), T("b"), C("mrk"), T("c"), C("ex"), T("d"), C("/mrk"), T("e"), C("g"), T("f"),
                 C("/g")},
      {named("bx", kOpen, "p", "bx"), named("mrk", kOpen, "q", "mrk"), named("ex", kClose, "p", "ex"),
       named("/mrk", kClose, "q", "mrk"), named("g", kOpen, "r", "g"), named("/g", kClose, "r", "g")},
      ph_test::options());
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(resolved_against(source.value().tag_map, GetParam().translation), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, ResolveCrossing,
    ::testing::Values(
        ResolveCase{"source_order", "A{TESRA_P1}B{TESRA_P2}C{TESRA_P3}D{TESRA_P4}E{TESRA_P5}F{TESRA_P6}",
                    "ABCDEF | T C:bx T C:mrk T C:ex T C:/mrk T C:g T C:/g | 6"},
        ResolveCase{"own_elements_moved_across", "{TESRA_P2}{TESRA_P1}x{TESRA_P4}{TESRA_P3}{TESRA_P5}{TESRA_P6}",
                    "x | C:mrk C:bx T C:/mrk C:ex C:g C:/g | 6"},
        ResolveCase{"own_elements_spanning_wrapping", "{TESRA_P1}{TESRA_P2}{TESRA_P4}{TESRA_P5}{TESRA_P6}{TESRA_P3}",
                    " | C:bx C:mrk C:/mrk C:g C:/g C:ex | 6"},
        ResolveCase{"own_close_before_open", "{TESRA_P3}{TESRA_P1}{TESRA_P2}{TESRA_P4}{TESRA_P5}{TESRA_P6}",
                    "error: translated target places projected inline token {TESRA_P3} in an invalid order"},
        ResolveCase{"wrapping_pairs_cross", "{TESRA_P1}{TESRA_P2}{TESRA_P3}{TESRA_P5}{TESRA_P4}{TESRA_P6}",
                    "error: translated target places projected inline token {TESRA_P4} in an invalid order"},
        ResolveCase{"wrapping_close_before_open", "{TESRA_P1}{TESRA_P4}{TESRA_P3}{TESRA_P2}{TESRA_P5}{TESRA_P6}",
                    "error: translated target places projected inline token {TESRA_P4} in an invalid order"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pair split over units (an XLIFF bx here, its ex in a later unit) leaves
// each unit one end: that code stands alone, anywhere in the translation.
TEST(PlaceholderResolver, EndsOfPairsSplitOverUnitsAndHashedNamespace) {
  auto source = ph::project_text_with_metadata("ab", {C("o"), T("ab"), C("c")},
                                               {code("o", 4, "p"), code("c", 5, "q")},
                                               ph_test::options({"c-printf"}));
  ASSERT_TRUE(source.ok());
  auto resolver = ph::make_token_resolver(source.value().tag_map);
  auto r = ph::resolve_text_tokens(resolver.value(), "{TESRA_P2}ba{TESRA_P1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(summary(*r.value()), "ba | C:c T C:o | 2");

  auto hashed = ph::project_text("{TESRA_P1} %s", ph_test::options({"c"}));
  auto hr = ph::make_token_resolver(hashed.value().tag_map);
  ASSERT_TRUE(hr.ok());
  EXPECT_EQ(*hr.value().token_prefix(), "{" + hashed.value().token_namespace + "_P");
  auto plain = ph::resolve_text_tokens(hr.value(), "{TESRA_P1} only");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value());  // "{TESRA_P1}" is ordinary text here

  auto none = ph::make_token_resolver({code("b", 4)});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().token_prefix());
}

TEST(PlaceholderResolver, IndexFaultsOnlySurfaceWhenATokenIsThere) {
  UnitRecord u;
  u.source = "%s %d";
  UnitRecord p = project(u);
  // Break the second entry's token so that only the index build notices.
  p.tags->source_tag_map[1].second.attributes[6].second = "{TESRAX_P2}";
  p.tags->source_parts = {C("tesra-ph-1"), T(" "), C("tesra-ph-2")};
  p.source = "{TESRA_P1} {TESRAX_P2}";
  p.targets.emplace_back("fr", target("sans jeton"));
  // The source itself cannot be read back (namespaces differ)...
  EXPECT_EQ(err(ph::resolve_data_tokens(p).error()),
            "invalid projected placeholder token {TESRAX_P2}");
  // ...but a resolver over that map only fails once a text has the prefix.
  auto resolver = ph::make_token_resolver(p.tags->source_tag_map);
  ASSERT_TRUE(resolver.ok());
  EXPECT_TRUE(ph::resolve_text_tokens(resolver.value(), "sans jeton").ok());
  auto bad = ph::resolve_text_tokens(resolver.value(), "{TESRA_P1}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(err(bad.error()), "invalid projected placeholder token {TESRAX_P2}");
}

}  // namespace
