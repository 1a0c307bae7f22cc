#include <gtest/gtest.h>

#include "placeholder_test_util.hpp"

namespace {

namespace ph = tesra::placeholder;

struct OptionsCase {
  const char* name;
  std::vector<std::string> syntaxes;
  std::vector<std::string> flags;
  bool auto_detect;
  ph_test::Limits limits;
  // Expected: requested and negated syntax names joined by ',', effective
  // auto_detect, or the error message.
  std::string requested;
  std::string negated;
  bool effective_auto;
  std::string error;
};

std::string names(const std::vector<ph::SyntaxIndex>& list) {
  std::string out;
  for (auto s : list) out += (out.empty() ? "" : ",") + std::string(ph::syntax_name(s));
  return out;
}

class OptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, Parses) {
  const OptionsCase& c = GetParam();
  auto r = ph::parse_placeholder_options(c.syntaxes, c.flags, c.auto_detect, c.limits.input,
                                         c.limits.occurrences, c.limits.bytes, c.limits.nesting);
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(names(r.value().requested), c.requested);
  EXPECT_EQ(names(r.value().negated), c.negated);
  EXPECT_EQ(r.value().auto_detect, c.effective_auto);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholder, OptionsTable,
    ::testing::Values(
        OptionsCase{"nothing", {}, {}, true, {}, "", "", true, ""},
        OptionsCase{"aliases_collapse", {"c", "printf", "c-printf", "C_Format"}, {}, true, {},
                    "c-printf", "", false, ""},
        OptionsCase{"trimmed_and_underscores", {" Python_Brace "}, {}, true, {}, "python-brace", "",
                    false, ""},
        OptionsCase{"longest_name_folded", {"\t UNICODE_MESSAGE_FORMAT_2  "}, {}, true, {},
                    "unicode-message-format-2", "", false, ""},
        OptionsCase{"longer_than_any_name", {"unicode-message-format-22"}, {}, true, {}, "", "",
                    true, "unknown placeholder syntax unicode-message-format-22"},
        OptionsCase{"inner_blank_refused", {"python brace"}, {}, true, {}, "", "", true,
                    "unknown placeholder syntax python brace"},
        OptionsCase{"empty_item_refused", {""}, {}, true, {}, "", "", true,
                    "unknown placeholder syntax "},
        OptionsCase{"blank_item_named_unchanged", {"  "}, {}, true, {}, "", "", true,
                    "unknown placeholder syntax   "},
        OptionsCase{"first_bad_item_stops", {"c-printf", "nonsense", "boost"}, {}, true, {}, "",
                    "", true, "unknown placeholder syntax nonsense"},
        OptionsCase{"unknown_reported_before_zero_limit", {"nope"}, {}, true, {{}, {}, {}, 0}, "",
                    "", true, "unknown placeholder syntax nope"},
        OptionsCase{"flag_list_in_one_item", {}, {"c-format, no-python-format"}, true, {},
                    "c-printf", "python-percent", false, ""},
        OptionsCase{"negation_removes_requested", {"c"}, {"no-c-format"}, true, {}, "", "c-printf",
                    true, ""},
        OptionsCase{"requested_again_stays_negated", {}, {"c-format", "no-c-format", "c-format"},
                    true, {}, "c-printf", "c-printf", false, ""},
        OptionsCase{"noise_and_prefixes", {},
                    {"fuzzy", "range: 0..5", "possible-c-format", "pass-python-format", "C-FORMAT"},
                    true, {}, "c-printf,python-percent", "", false, ""},
        OptionsCase{"bare_flag_base", {}, {"python-brace"}, true, {}, "python-brace", "", false, ""},
        OptionsCase{"flags_without_base", {}, {"icu-format", "fluent-format"}, true, {}, "", "",
                    true, ""},
        OptionsCase{"two_bases_of_one_syntax", {}, {"modula-2-format", "kuit"}, true, {},
                    "modula2-printf,kde-kuit", "", false, ""},
        OptionsCase{"auto_off_requests_nothing", {}, {}, false, {}, "", "", false, ""},
        OptionsCase{"zero_nesting", {}, {}, true, {{}, {}, {}, 0}, "", "", true,
                    "max_nesting must be greater than zero"},
        OptionsCase{"zero_input", {}, {}, true, {0, {}, {}, {}}, "", "", true,
                    "max_input_bytes must be greater than zero"},
        OptionsCase{"one_is_allowed", {}, {}, true, {1, 1, 1, 1}, "", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceholderOptions, LimitsDefaultAndTakeValues) {
  auto d = ph_test::options();
  EXPECT_EQ(d.max_input_bytes, 67108864u);
  EXPECT_EQ(d.max_occurrences, 4096u);
  EXPECT_EQ(d.max_placeholder_bytes, 65536u);
  EXPECT_EQ(d.max_nesting, 64u);
  auto o = ph_test::options({}, {}, true, {5, 6, 7, 8});
  EXPECT_EQ(o.max_input_bytes, 5u);
  EXPECT_EQ(o.max_occurrences, 6u);
  EXPECT_EQ(o.max_placeholder_bytes, 7u);
  EXPECT_EQ(o.max_nesting, 8u);
}

TEST(PlaceholderSyntaxTable, NamesKindsAndRoundTrip) {
  for (std::size_t i = 0; i < ph::kSyntaxCount; ++i) {
    auto s = static_cast<ph::SyntaxIndex>(i);
    auto back = ph::parse_syntax_name(ph::syntax_name(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), s);
  }
  EXPECT_EQ(ph::syntax_name(44), "ycp");
  EXPECT_EQ(ph::kind_name(ph::syntax_kind(ph::syntax::object_pascal)), "object-pascal");
  EXPECT_EQ(ph::kind_name(ph::syntax_kind(ph::syntax::gfc_internal)), "compiler");
  EXPECT_EQ(ph::kind_name(ph::syntax_kind(ph::syntax::smalltalk)), "qt");
  EXPECT_EQ(ph::parse_gettext_format_flag("c++-format"), ph::syntax::cxx_std_format);
  EXPECT_EQ(ph::parse_gettext_format_flag("-format"), std::nullopt);
}

}  // namespace
