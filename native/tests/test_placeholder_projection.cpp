#include <gtest/gtest.h>

#include "placeholder_test_util.hpp"
#include "tesra/placeholder_projection.hpp"

namespace {

namespace ph = tesra::placeholder;
using tesra::CodePartRecord;
using tesra::PartRecord;
using tesra::TagMap;
using tesra::TagRecord;
using tesra::TextPartRecord;

PartRecord T(std::string s) { return TextPartRecord{std::move(s)}; }
PartRecord C(std::string s) { return CodePartRecord{std::move(s)}; }

// An inline code as a reader would produce it.
std::pair<std::string, TagRecord> code(std::string key, tesra::TagTypeIndex type = 4,
                                       std::optional<std::string> pair = std::nullopt) {
  TagRecord r;
  r.id = key;
  r.type = type;
  r.attributes = {{"x", "1"}};
  r.pair_id = std::move(pair);
  return {std::move(key), std::move(r)};
}

ph::Options printf_opts() { return ph_test::options({"c-printf"}); }

std::string err(const ph::Error& e) { return ph::format_error(e); }

TEST(PlaceholderProjection, ProjectsOneTextExactly) {
  auto r = ph::project_text("Hello %s", printf_opts());
  ASSERT_TRUE(r.ok());
  const auto& p = r.value();
  EXPECT_EQ(p.text, "Hello {TESRA_P1}");
  EXPECT_EQ(p.token_namespace, "TESRA");
  ASSERT_EQ(p.parts, (ph::Parts{T("Hello "), C("tesra-ph-1")}));
  ASSERT_EQ(p.tag_map.size(), 1u);
  const auto& [key, e] = p.tag_map[0];
  EXPECT_EQ(key, "tesra-ph-1");
  EXPECT_EQ(e.id, "tesra-ph-1");
  EXPECT_EQ(e.type, ph::kPlaceholderTagType);
  EXPECT_EQ(e.original_text, "%s");
  EXPECT_EQ(e.position, 6);
  EXPECT_EQ(e.order, 0);
  EXPECT_EQ(e.attribute_data, "");
  EXPECT_FALSE(e.pair_id || e.original_name);
  EXPECT_EQ(e.attributes, (tesra::TextPairs{{"tesra.placeholder.kind", "runtime"},
                                            {"tesra.placeholder.syntax", "c-printf"},
                                            {"tesra.placeholder.key", "@0"},
                                            {"tesra.placeholder.role", "value"},
                                            {"tesra.placeholder.value_type", "string"},
                                            {"tesra.placeholder.sequence", "1"},
                                            {"tesra.placeholder.token", "{TESRA_P1}"}}));
}

TEST(PlaceholderProjection, EmptyAndPlainTexts) {
  auto empty = ph::project_text("", printf_opts());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), (ph::TextProjection{"", {}, {}, "TESRA"}));
  auto plain = ph::project_text("plain", printf_opts());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), (ph::TextProjection{"plain", {}, {T("plain")}, "TESRA"}));
}

TEST(PlaceholderProjection, ImplicitKeysPerKindAndPositionsAcrossRuns) {
  auto o = ph_test::options({"c-printf", "python-brace"});
  // Runs are searched apart, so "%" + code + "s" is no placeholder, yet the
  // position of the later placeholder counts every earlier run.
  TagMap tm{code("b1")};
  auto r = ph::project_text_with_metadata("%s %d {}%s", {T("%s %d {}%"), C("b1"), T("s {x}")}, tm, o);
  // Parts do not reproduce the text and there is no metadata: unchanged.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().text, "%s %d {}%s");

  auto p = ph::project_text_with_metadata("%s %d {}%s {x}", {T("%s %d {}%"), C("b1"), T("s {x}")},
                                          tm, o);
  ASSERT_TRUE(p.ok()) << err(p.error());
  const auto& v = p.value();
  EXPECT_EQ(v.text, "{TESRA_P1} {TESRA_P2} {TESRA_P3}%{TESRA_P4}s {TESRA_P5}");
  ASSERT_EQ(v.tag_map.size(), 5u);
  EXPECT_EQ(v.tag_map[0].first, "b1");  // the text's own entry stays first
  std::vector<std::string> keys, positions;
  for (std::size_t k = 1; k < v.tag_map.size(); ++k) {
    keys.push_back(v.tag_map[k].second.attributes[2].second);
    positions.push_back(std::to_string(v.tag_map[k].second.position));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"@0", "@1", "@0", "x"}));
  EXPECT_EQ(positions, (std::vector<std::string>{"0", "3", "6", "11"}));
  // The inline code got the three appended attributes after its own.
  EXPECT_EQ(v.tag_map[0].second.attributes,
            (tesra::TextPairs{{"x", "1"},
                              {"tesra.placeholder.kind", "inline"},
                              {"tesra.placeholder.sequence", "4"},
                              {"tesra.placeholder.token", "{TESRA_P4}"}}));
}

struct RoundTripCase {
  const char* name;
  std::string text;
  ph::Parts parts;
  TagMap tag_map;
  bool runtime = true;
  bool inline_codes = true;
};

class ProjectionRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Reading a projection back restores the input (text runs merged), and
// projecting a projection again changes nothing.
TEST_P(ProjectionRoundTrip, ReadBackIsIdentityAndProjectionIdempotent) {
  const auto& c = GetParam();
  auto o = ph_test::options({"c-printf", "python-brace"});
  o.runtime_placeholders = c.runtime;
  o.inline_placeholders = c.inline_codes;
  auto once = ph::project_text_with_metadata(c.text, c.parts, c.tag_map, o);
  ASSERT_TRUE(once.ok()) << err(once.error());
  auto back = ph::read_projected_text(once.value().text, once.value().parts, once.value().tag_map);
  ASSERT_TRUE(back.ok()) << err(back.error());
  EXPECT_EQ(back.value().text, c.text);
  ph::Parts merged;
  if (c.parts.empty()) ph::push_text_segment(merged, c.text);
  for (const auto& part : c.parts) {
    if (auto* t = std::get_if<TextPartRecord>(&part)) ph::push_text_segment(merged, t->value);
    else merged.push_back(part);
  }
  EXPECT_EQ(back.value().segments, merged);
  EXPECT_EQ(back.value().tag_map, c.tag_map);
  auto twice = ph::project_text_with_metadata(once.value().text, once.value().parts,
                                              once.value().tag_map, o);
  ASSERT_TRUE(twice.ok()) << err(twice.error());
  EXPECT_EQ(twice.value(), once.value());
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, ProjectionRoundTrip,
    ::testing::Values(
        RoundTripCase{"bare", "Hello %s and {name}", {}, {}},
        RoundTripCase{"with_codes", "a %d b {x} c",
                      {T("a "), T("%d b "), C("b1"), T("{x}"), C("b2"), T(" c")},
                      {code("b1", 4, "p"), code("b2", 5, "p")}},
        RoundTripCase{"taken_id", "x %s", {T("x "), C("tesra-ph-1"), T("%s")},
                      {code("tesra-ph-1", 57)}},
        RoundTripCase{"namespace_collision", "{TESRA_P1} %s", {}, {}},
        RoundTripCase{"runtime_off", "%s", {T("%s"), C("b")}, {code("b")}, false, true},
        RoundTripCase{"inline_off", "%s", {T("%s"), C("b")}, {code("b")}, true, false},
        RoundTripCase{"both_off", "%s", {T("%"), T("s"), T(""), C("b")}, {code("b")}, false,
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceholderProjection, CollisionFreeNamespaceAndIds) {
  auto r = ph::project_text("{TESRA_P1} %s", printf_opts());
  ASSERT_TRUE(r.ok());
  const std::string ns = r.value().token_namespace;
  ASSERT_EQ(ns.size(), 22u);
  EXPECT_EQ(ns.substr(0, 6), "TESRA_");
  EXPECT_EQ(ns.find_first_not_of("0123456789ABCDEF", 6), std::string::npos);
  EXPECT_EQ(r.value().text, "{TESRA_P1} {" + ns + "_P1}");
  EXPECT_EQ(ph::choose_token_namespace("{" + ns + "_P"), "TESRA");  // no "{TESRA_P" in it
  EXPECT_EQ(ph::choose_token_namespace("{TESRA_P " + std::string("x")).substr(0, 6), "TESRA_");

  auto o = printf_opts();
  o.inline_placeholders = false;
  auto taken = ph::project_text_with_metadata("x %s", {T("x "), C("tesra-ph-1"), T("%s")},
                                              {code("tesra-ph-1", 57)}, o);
  ASSERT_TRUE(taken.ok());
  const std::string id = taken.value().tag_map[1].first;
  EXPECT_EQ(id, "tesra-61866d5316dd7509-ph-1");  // FNV-1a of "x %s"
}

struct ErrorCase {
  const char* name;
  std::string text;
  ph::Parts parts;
  TagMap tag_map;
  std::string expected;  // message, or "" for success with the input unchanged
};

TagRecord runtime_entry(std::string token, std::string seq, std::string kind = "runtime") {
  TagRecord r;
  r.id = "k";
  r.type = ph::kPlaceholderTagType;
  r.original_text = "%s";
  r.attributes = {{"tesra.placeholder.kind", std::move(kind)},
                  {"tesra.placeholder.sequence", std::move(seq)},
                  {"tesra.placeholder.token", std::move(token)}};
  return r;
}

class ReadBackErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadBackErrors, Fail) {
  const auto& c = GetParam();
  auto r = ph::project_text_with_metadata(c.text, c.parts, c.tag_map, printf_opts());
  if (c.expected.empty()) {
    ASSERT_TRUE(r.ok()) << err(r.error());
    EXPECT_EQ(r.value().text, c.text);
    EXPECT_EQ(r.value().parts, c.parts);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), c.expected);
}

TagRecord no_text(TagRecord r) {
  r.original_text.reset();
  return r;
}
TagRecord typed(TagRecord r, tesra::TagTypeIndex t) {
  r.type = t;
  return r;
}
TagRecord only_kind() {
  TagRecord r;
  r.attributes = {{"tesra.placeholder.kind", "runtime"}};
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, ReadBackErrors,
    ::testing::Values(
        ErrorCase{"mismatch_without_metadata_is_left", "ab %s", {T("a")}, {}, ""},
        ErrorCase{"dangling_without_metadata_is_left", "a", {T("a"), C("z")}, {}, ""},
        ErrorCase{"mismatch_with_metadata", "x", {C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "1")}},
                  "text parts do not reproduce the associated plain text"},
        ErrorCase{"unreferenced_with_metadata", "{TESRA_P1}", {C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "1")}, code("b")},
                  "tag-map entry b has no code-part reference"},
        ErrorCase{"duplicate_key", "{TESRA_P1}", {C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "1")}, {"k", runtime_entry("{TESRA_P1}", "1")}},
                  "duplicate tag-map key k"},
        ErrorCase{"duplicate_reference", "{TESRA_P1}{TESRA_P1}", {C("k"), C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "1")}}, "duplicate code-part reference k"},
        ErrorCase{"only_kind", "x", {T("x"), C("k")}, {{"k", only_kind()}},
                  "tag-map entry k already contains Tesra placeholder projection metadata"},
        ErrorCase{"bad_kind_value", "{TESRA_P1}", {C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "1", "Runtime")}},
                  "tag-map entry k already contains Tesra placeholder projection metadata"},
        ErrorCase{"negative_sequence", "{TESRA_P1}", {C("k")},
                  {{"k", runtime_entry("{TESRA_P1}", "-1")}},
                  "tag-map entry k already contains Tesra placeholder projection metadata"},
        ErrorCase{"sequence_mismatch", "{TESRA_P2}", {C("k")},
                  {{"k", runtime_entry("{TESRA_P2}", "2")}},
                  "projected placeholder sequence expected 1, got 2"},
        ErrorCase{"bad_token", "{TESRA_P01}", {C("k")}, {{"k", runtime_entry("{TESRA_P01}", "1")}},
                  "invalid projected placeholder token {TESRA_P01}"},
        ErrorCase{"runtime_not_placeholder_type", "{TESRA_P1}", {C("k")},
                  {{"k", typed(runtime_entry("{TESRA_P1}", "1"), 4)}},
                  "tag-map entry k already contains Tesra placeholder projection metadata"},
        ErrorCase{"runtime_without_text", "{TESRA_P1}", {C("k")},
                  {{"k", no_text(runtime_entry("{TESRA_P1}", "1"))}},
                  "runtime placeholder k has no exact original text"},
        ErrorCase{"namespaces_differ", "{TESRA_P1}{TESRAX_P2}", {C("k"), C("j")},
                  {{"k", runtime_entry("{TESRA_P1}", "1")}, {"j", runtime_entry("{TESRAX_P2}", "2")}},
                  "invalid projected placeholder token {TESRAX_P2}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceholderProjection, TokenGrammar) {
  struct Case {
    std::string token;
    std::string ns;
    std::uint64_t seq;
  };
  for (const Case& c : {Case{"{TESRA_P7}", "TESRA", 7}, Case{"{TESRA_P+5}", "TESRA", 5},
                        Case{"{TESRA_0123456789ABCDEF_P12}", "TESRA_0123456789ABCDEF", 12}}) {
    auto r = ph::parse_projected_token(c.token);
    ASSERT_TRUE(r.ok()) << c.token;
    EXPECT_EQ(r.value().token_namespace, c.ns);
    EXPECT_EQ(r.value().sequence, c.seq);
  }
  for (std::string bad : {"{TESRA_P0}", "{TESRA_P01}", "{TESRA_P}", "{TESR_P1}", "TESRA_P1",
                          "{TESRA_Px}", "{TESRA_P+}", "{TESRA_P-1}", "{TESRA_P99999999999999999999}"}) {
    auto r = ph::parse_projected_token(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(err(r.error()), "invalid projected placeholder token " + bad);
  }
}

TEST(PlaceholderProjection, LimitsCountInlineAndRuntimeTogether) {
  auto o = ph_test::options({"c-printf"}, {}, true, {{}, 2, {}, {}});
  auto ok = ph::project_text_with_metadata("%s%d", {T("%s"), C("b"), T("%d")}, {code("b")}, o);
  ASSERT_FALSE(ok.ok());
  EXPECT_EQ(err(ok.error()), "placeholder occurrence limit 2 exceeded");
  auto fits = ph::project_text_with_metadata("%s", {T("%s"), C("b")}, {code("b")}, o);
  EXPECT_TRUE(fits.ok());
  auto big = ph::project_text("abcdef", ph_test::options({"c"}, {}, true, {5, {}, {}, {}}));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(err(big.error()), "placeholder input is 6 bytes; limit is 5");
}

}  // namespace
