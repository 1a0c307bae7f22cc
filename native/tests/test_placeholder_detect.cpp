#include <gtest/gtest.h>

#include "placeholder_test_util.hpp"

namespace {

namespace ph = tesra::placeholder;
using ph_test::Limits;

struct DetectCase {
  const char* name;
  std::string text;
  std::vector<std::string> syntaxes;  // empty: automatic detection
  std::string expected;               // ph_test::detect output
  Limits limits{};
  std::vector<std::string> flags{};
};

std::string run(const DetectCase& c) {
  return ph_test::detect(c.text, ph_test::options(c.syntaxes, c.flags, true, c.limits));
}

class DetectWalk : public ::testing::TestWithParam<DetectCase> {};
TEST_P(DetectWalk, Finds) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

// The walk: automatic mode, escapes, trigger order, implicit keys, limits.
INSTANTIATE_TEST_SUITE_P(
    Placeholder, DetectWalk,
    ::testing::Values(
        DetectCase{"automatic_mix", "Hello %s, you have %1 new {count} items", {},
                   "6-8 c-printf value string @0; 19-21 qt-arg value any 1 20-21; "
                   "26-33 python-brace value any count 27-32"},
        DetectCase{"automatic_ignores_others", "%(name)s ~a \\(x)", {}, ""},
        DetectCase{"automatic_brace_with_number", "{0,number}", {},
                   "0-10 python-brace value number 0 1-2"},
        DetectCase{"percent_escape", "%%d", {"c-printf"}, ""},
        DetectCase{"percent_escape_then_real", "%%%d", {"c-printf"},
                   "2-4 c-printf value integer @0"},
        DetectCase{"brace_escape", "{{0}}", {"python-brace"}, ""},
        DetectCase{"brace_escape_then_real", "{{{0}}}", {"python-brace"},
                   "2-5 python-brace value any 0 3-4"},
        DetectCase{"tilde_escape", "~~a", {"lisp"}, ""},
        DetectCase{"mustache_in_automatic", "{{0}}", {}, "0-5 mustache value any 0 2-3"},
        DetectCase{"mustache_comment_then_brace", "{{!hi}}", {},
                   "1-6 python-brace value any @0"},
        DetectCase{"address_guard", "see x://y/a%20b now", {}, ""},
        DetectCase{"address_guard_after_paren", "(x://y/%41", {}, ""},
        DetectCase{"no_address_no_guard", "see y/a%20b now", {},
                   "7-10 qt-arg value any 20 8-10"},
        DetectCase{"guard_only_for_hex_pairs", "x://y/%2F %s", {}, "10-12 c-printf value string @0"},
        DetectCase{"guard_piece_resets_at_space", "x://y/%20 a%20", {},
                   "11-14 qt-arg value any 20 12-14"},
        DetectCase{"implicit_keys_count", "%s and %s", {"c-printf"},
                   "0-2 c-printf value string @0; 7-9 c-printf value string @1"},
        DetectCase{"explicit_key_keeps_counter", "%1$s %s", {"c-printf"},
                   "0-4 c-printf value string 1 1-2; 5-7 c-printf value string @0"},
        DetectCase{"requested_order_c_first", "%s", {"c-printf", "python-percent"},
                   "0-2 c-printf value string @0"},
        DetectCase{"requested_order_python_first", "%s", {"python-percent", "c-printf"},
                   "0-2 python-percent value string @0"},
        DetectCase{"only_requested_found", "{0} ~a $x", {"c-printf"}, ""},
        DetectCase{"dollar_brace_is_no_brace_trigger", "${name}", {"python-brace"}, ""},
        DetectCase{"brace_in_word", "a{b}c", {"python-brace"}, "1-4 python-brace value any b 2-3"},
        DetectCase{"explicit_brace_keeps_counter", "{0} {}", {"python-brace"},
                   "0-3 python-brace value any 0 1-2; 4-6 python-brace value any @0"},
        DetectCase{"counters_per_kind", "%s {} %s {0}", {"c-printf", "python-brace"},
                   "0-2 c-printf value string @0; 3-5 python-brace value any @0; "
                   "6-8 c-printf value string @1; 9-12 python-brace value any 0 10-11"},
        DetectCase{"negated_in_automatic", "%s %1", {}, "3-5 qt-arg value any 1 4-5", {},
                   {"no-c-format"}},
        DetectCase{"utf8_offsets", "\xc3\xa9t\xc3\xa9 {n}", {},
                   "6-9 python-brace value any n 7-8"},
        DetectCase{"occurrences_at_limit", "%s %s %s", {"c-printf"},
                   "0-2 c-printf value string @0; 3-5 c-printf value string @1; "
                   "6-8 c-printf value string @2",
                   {{}, 3, {}, {}}},
        DetectCase{"occurrences_over_limit", "%s %s %s %s", {"c-printf"},
                   "error: placeholder occurrence limit 3 exceeded", {{}, 3, {}, {}}},
        DetectCase{"input_at_limit", "ab %s", {"c-printf"}, "3-5 c-printf value string @0",
                   {5, {}, {}, {}}},
        DetectCase{"input_over_limit", "abc %s", {"c-printf"},
                   "error: placeholder input is 6 bytes; limit is 5", {5, {}, {}, {}}},
        DetectCase{"balancing_scanner_stops_at_limit", "{abcdefghij", {},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"printf_only_ignores_open_brace", "{abcdefghij", {"c-printf"}, "",
                   {{}, {}, 5, {}}},
        DetectCase{"nesting_over_limit", "x{a{b{c{d}}}}", {},
                   "error: placeholder at byte 1 exceeds the nesting limit 2", {{}, {}, {}, 2}},
        DetectCase{"nesting_at_limit", "x{0:{w}}", {}, "1-8 python-brace value any 0 2-3",
                   {{}, {}, {}, 2}},
        DetectCase{"complete_placeholder_too_long", "%-100s", {"c-printf"},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"placeholder_at_byte_limit", "%-10s", {"c-printf"},
                   "0-5 c-printf value string @0", {{}, {}, 5, {}}},
        DetectCase{"dollar_brace_limit_names_brace", "x ${abcdefghij}", {"ecmascript-template"},
                   "error: placeholder at byte 3 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"dollar_brace_nesting", "${a{b{c}}}", {"ecmascript-template"},
                   "error: placeholder at byte 1 exceeds the nesting limit 2", {{}, {}, {}, 2}},
        // Each scanner's own length check, at the limit and one byte past it.
        DetectCase{"brace_at_byte_limit", "{abc}", {"python-brace"}, "0-5 python-brace value any abc 1-4", {{}, {}, 5, {}}},
        DetectCase{"brace_past_byte_limit", "{abcd}", {"python-brace"},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"mustache_at_byte_limit", "{{a}}", {"mustache"}, "0-5 mustache value any a 2-3", {{}, {}, 5, {}}},
        DetectCase{"mustache_past_byte_limit", "{{ab}}", {"mustache"},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"dollar_brace_at_byte_limit", "${ab}", {"ecmascript-template"},
                   "0-5 ecmascript-template value any ab 2-4", {{}, {}, 5, {}}},
        DetectCase{"dollar_brace_past_byte_limit", "${abc}", {"ecmascript-template"},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"mustache_too_long", "{{abcdef}}", {"mustache"},
                   "error: placeholder at byte 0 exceeds the 5-byte limit", {{}, {}, 5, {}}},
        DetectCase{"mustache_unclosed_many", "{{a {{b {{c", {"mustache"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class DetectPrintf : public ::testing::TestWithParam<DetectCase> {};
TEST_P(DetectPrintf, Finds) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

// The '%' family: printf variants, numbered, boost, Object Pascal, compiler.
INSTANTIATE_TEST_SUITE_P(
    Placeholder, DetectPrintf,
    ::testing::Values(
        DetectCase{"width_precision", "%5.2f", {"c"}, "0-5 c-printf value float @0"},
        DetectCase{"flags_length", "%-08.3lf", {"c"}, "0-8 c-printf value float @0"},
        DetectCase{"star_width", "%*d", {"c"}, "0-3 c-printf value integer @0"},
        DetectCase{"star_precision", "%.*s", {"c"}, "0-4 c-printf value string @0"},
        DetectCase{"long_long", "%lld", {"c"}, "0-4 c-printf value integer @0"},
        DetectCase{"size_t", "%zu", {"c"}, "0-3 c-printf value integer @0"},
        DetectCase{"i64", "%I64d", {"c"}, "0-5 c-printf value integer @0"},
        DetectCase{"apostrophe_flag", "%'d", {"c"}, "0-3 c-printf value integer @0"},
        DetectCase{"m_is_none", "%m", {"c"}, ""},
        DetectCase{"n_requested", "%n", {"c"}, "0-2 c-printf value pointer @0"},
        DetectCase{"n_automatic", "%n", {}, ""},
        DetectCase{"space_flag_requested", "% d", {"c"}, "0-3 c-printf value integer @0"},
        DetectCase{"space_flag_automatic", "% d", {}, ""},
        DetectCase{"positional", "%1$s %2$d", {"c"},
                   "0-4 c-printf value string 1 1-2; 5-9 c-printf value integer 2 6-7"},
        DetectCase{"positional_two_digits", "%10$s", {"c"}, "0-5 c-printf value string 10 1-3"},
        DetectCase{"python_named", "%(name)-10.2f", {"python-percent"},
                   "0-13 python-percent value float name 2-6"},
        DetectCase{"python_named_blank", "%(na me)s", {"python-percent"}, ""},
        DetectCase{"python_named_empty", "%()s", {"python-percent"}, ""},
        DetectCase{"ruby_brace_name", "%{name}x", {"ruby-format"},
                   "0-7 ruby-format value any name 2-6"},
        DetectCase{"ruby_angle_name", "%<name>.2f", {"ruby-format"},
                   "0-10 ruby-format value float name 2-6"},
        DetectCase{"go_index", "%[1]d", {"go-format"}, "0-5 go-format value integer 1 2-3"},
        DetectCase{"go_empty_index", "%[]d", {"go-format"}, "0-4 go-format value integer @0"},
        DetectCase{"java_date", "%tY", {"java-formatter"}, "0-3 java-formatter value date @0"},
        DetectCase{"java_relative", "%<s", {"java-formatter"}, "0-3 java-formatter value string @0"},
        DetectCase{"objc_object", "%@", {"objc"}, "0-2 objective-c-printf value string @0"},
        DetectCase{"javascript_json", "%j", {"javascript-format"},
                   "0-2 javascript-printf value string @0"},
        DetectCase{"j_is_a_length_modifier_elsewhere", "%jd %j", {"c"},
                   "0-3 c-printf value integer @0"},
        DetectCase{"modula_refuses_float", "%f", {"modula2-format"}, ""},
        DetectCase{"lua_t_is_conversion_not_modifier", "%td", {"lua-printf"}, ""},
        DetectCase{"d_any_letter", "%k", {"d-format"}, "0-2 d-format value any @0"},
        DetectCase{"qt_localized", "%L1", {"qt-arg"}, "0-3 qt-arg value any 1 2-3"},
        DetectCase{"qt_multi_digit", "%10", {"qt-arg"}, "0-3 qt-arg value any 10 1-3"},
        DetectCase{"qt_zero", "%0", {"qt-arg"}, "0-2 qt-arg value any 0 1-2"},
        DetectCase{"qt_plural_n", "%Ln", {"qt-plural"}, "0-3 qt-plural selector count n 2-3"},
        DetectCase{"ycp_one_digit", "%12", {"ycp"}, "0-2 ycp value any 1 1-2"},
        DetectCase{"smalltalk_zero", "%0", {"smalltalk"}, ""},
        DetectCase{"boost", "%1%", {"boost"}, "0-3 boost value any 1 1-2"},
        DetectCase{"boost_unclosed", "%1", {"boost"}, ""},
        DetectCase{"pascal_index", "%0:-5.2f", {"object-pascal"},
                   "0-8 object-pascal value float 0 1-2"},
        DetectCase{"pascal_upper_s", "%S", {"object-pascal"}, ""},
        DetectCase{"pascal_colon_only", "%:s", {"object-pascal"}, ""},
        DetectCase{"gcc_quoted", "%qs", {"gcc-internal"}, "0-3 gcc-internal value string @0"},
        DetectCase{"gcc_markup", "%< %'", {"gcc-internal"},
                   "0-2 gcc-internal markup any @0; 3-5 gcc-internal markup any @1"},
        DetectCase{"gcc_h_is_none", "%hd", {"gcc-internal"}, ""},
        DetectCase{"gcc_precision_string", "%.*s", {"gcc-internal"},
                   "0-4 gcc-internal value string @0"},
        DetectCase{"gfc", "%lL", {"gfc-internal"}, "0-3 gfc-internal value any @0"}),
    [](const auto& info) { return std::string(info.param.name); });

class DetectOther : public ::testing::TestWithParam<DetectCase> {};
TEST_P(DetectOther, Finds) { EXPECT_EQ(run(GetParam()), GetParam().expected); }

// Tilde, brace, message formats, Fluent, mustache, dollar and Swift.
INSTANTIATE_TEST_SUITE_P(
    Placeholder, DetectOther,
    ::testing::Values(
        DetectCase{"tilde_params", "~5,2F", {"lisp"}, "0-5 lisp value float @0"},
        DetectCase{"tilde_case_bracket", "~:@(", {"lisp"}, "0-4 lisp value any @0"},
        DetectCase{"tilde_call_is_none", "~/foo/ ~% ~)", {"lisp"}, ""},
        DetectCase{"tilde_string", "~a", {"scheme"}, "0-2 scheme value string @0"},
        DetectCase{"brace_empty", "{}", {"python-brace"}, "0-2 python-brace value any @0"},
        DetectCase{"brace_empty_dotnet", "{}", {"dotnet"}, ""},
        DetectCase{"brace_float_spec", "{0:.2f}", {"python-brace"},
                   "0-7 python-brace value number 0 1-2"},
        DetectCase{"brace_hex_spec", "{0:x}", {"python-brace"},
                   "0-5 python-brace value integer 0 1-2"},
        DetectCase{"brace_decimal_spec", "{0:d}", {"python-brace"},
                   "0-5 python-brace value integer 0 1-2"},
        DetectCase{"brace_octal_spec", "{0:o}", {"python-brace"},
                   "0-5 python-brace value integer 0 1-2"},
        DetectCase{"brace_upper_spec", "{0:>8X}", {"python-brace"},
                   "0-7 python-brace value integer 0 1-2"},
        DetectCase{"brace_exponent_spec", "{0:E}", {"python-brace"},
                   "0-5 python-brace value number 0 1-2"},
        DetectCase{"brace_string_spec", "{0:s}", {"python-brace"},
                   "0-5 python-brace value string 0 1-2"},
        DetectCase{"brace_conversion", "{name!s}", {"python-brace"},
                   "0-8 python-brace value string name 1-5"},
        DetectCase{"brace_repr_align", "{name!r:>10}", {"python-brace"},
                   "0-12 python-brace value any name 1-5"},
        DetectCase{"brace_attribute", "{0.name}", {"python-brace"},
                   "0-8 python-brace value any 0.name 1-7"},
        DetectCase{"brace_index", "{0[1]}", {"python-brace"}, "0-6 python-brace value any 0[1] 1-5"},
        DetectCase{"brace_blank_name", "{a b}", {"python-brace"}, ""},
        DetectCase{"brace_trimmed_name", "{ n }", {"rust-format"}, "0-5 rust-format value any n 2-3"},
        DetectCase{"brace_unicode_name", "{\xc3\xa9t\xc3\xa9}", {"python-brace"},
                   "0-7 python-brace value any \xc3\xa9t\xc3\xa9 1-6"},
        DetectCase{"icu_plural", "{n, plural, one{#} other{#}}", {"icu"},
                   "0-28 icu-message-format-1 selector number n 1-2"},
        DetectCase{"icu_select", "{g, select, male{he} other{they}}", {"icu"},
                   "0-33 icu-message-format-1 selector any g 1-2"},
        DetectCase{"icu_upper_plural", "{n, PLURAL, one{#}}", {"icu"},
                   "0-19 icu-message-format-1 value number n 1-2"},
        DetectCase{"icu_date", "{0, date, short}", {"icu"},
                   "0-16 icu-message-format-1 value date 0 1-2"},
        DetectCase{"icu_colon_name", "{0:.2f}", {"icu"},
                   "0-7 icu-message-format-1 value any 0:.2f 1-6"},
        DetectCase{"java_mf", "{0}", {"java-format"}, "0-3 java-message-format value any 0 1-2"},
        DetectCase{"mf2_markup", "{#b}{/b}", {"mf2"},
                   "0-4 unicode-message-format-2 markup any b 2-3; "
                   "4-8 unicode-message-format-2 markup any b 6-7"},
        DetectCase{"mf2_dotted", "{$a.b}", {"mf2"}, "0-6 unicode-message-format-2 value any a 2-3"},
        DetectCase{"mf2_function", "{$x :number}", {"mf2"},
                   "0-12 unicode-message-format-2 value any x 2-3"},
        DetectCase{"mf2_space_before_sigil", "{ $x }", {"mf2"}, ""},
        DetectCase{"fluent_selector", "{ $n -> [one] a *[other] b }", {"fluent"},
                   "0-28 fluent selector any n 3-4"},
        DetectCase{"fluent_term_and_function", "{ -term } { NUMBER($n) }", {"fluent"}, ""},
        DetectCase{"fluent_automatic", "{$user}", {}, "0-7 fluent value any user 2-6"},
        DetectCase{"mustache_sections", "{{#list}}{{/list}}{{^list}}{{>part}}", {"mustache"},
                   "0-9 mustache markup any list 3-7; 9-18 mustache markup any list 12-16; "
                   "18-27 mustache markup any list 21-25; 27-36 mustache markup any part 30-34"},
        DetectCase{"mustache_raw", "{{&raw}} {{{raw}}}", {"handlebars"},
                   "0-8 handlebars value any raw 3-6; 9-18 handlebars value any raw 12-15"},
        DetectCase{"mustache_none", "{{!c}} {{a b}} {{#each items}}", {"mustache"}, ""},
        DetectCase{"dollar_dotted", "${a.b}", {"ecmascript-template"},
                   "0-6 ecmascript-template value any a.b 2-5"},
        DetectCase{"dollar_expression", "${a + b}", {"ecmascript-template"}, ""},
        DetectCase{"dollar_automatic", "x ${ n }", {}, "2-8 ecmascript-template value any n 5-6"},
        DetectCase{"shell_default", "${name:-def}", {"shell"},
                   "0-12 shell-parameter value any name 2-6"},
        DetectCase{"shell_name", "$HOME/$_x1 $1 $$ $ x", {"shell"},
                   "0-5 shell-parameter value any HOME 1-5; 6-10 shell-parameter value any _x1 7-10"},
        DetectCase{"swift_call", "\\(f(x))", {"swift"},
                   "0-7 swift-interpolation value any f(x) 2-6"},
        DetectCase{"swift_quoted_paren", "\\(\")\")", {"swift"},
                   "0-6 swift-interpolation value any \")\" 2-5"},
        DetectCase{"swift_empty", "\\()", {"swift"}, "" }),
    [](const auto& info) { return std::string(info.param.name); });

// Detections on one thread with option sets that differ only in part (the
// requested list, the negated list, the automatic switch): each must be
// walked with its own set, also when an earlier set comes back.
TEST(DetectPlans, EveryOptionSetIsHonouredInTurn) {
  const std::string text = "%s {n} %1";
  const std::string printf_s = "0-2 c-printf value string @0";
  const std::string brace_n = "3-6 python-brace value any n 4-5";
  const std::string qt_1 = "7-9 qt-arg value any 1 8-9";
  const std::vector<std::pair<ph::Options, std::string>> steps = {
      {ph_test::options({"c"}), printf_s},
      {ph_test::options({"python-brace"}), brace_n},
      {ph_test::options({"c", "python-brace"}), printf_s + "; " + brace_n},
      {ph_test::options({}, {"no-c-format"}, true), brace_n + "; " + qt_1},
      {ph_test::options({}, {"no-c-format"}, false), ""},
      {ph_test::options({}, {"no-python-brace-format"}, true), printf_s + "; " + qt_1},
      {ph_test::options({"c"}), printf_s},
      {ph_test::options({}, {"no-c-format"}, true), brace_n + "; " + qt_1},
  };
  for (const auto& [options, expected] : steps) EXPECT_EQ(ph_test::detect(text, options), expected);
}

}  // namespace

namespace {

// Callers skip detection on texts without one of the start bytes, so no
// syntax, requested or automatic, may find a placeholder beginning elsewhere.
TEST(DetectStartBytes, NoSyntaxFindsAPlaceholderWithoutAStartByte) {
  std::string plain;
  for (int c = 1; c < 128; ++c)
    if (ph::kPlaceholderStartBytes.find(static_cast<char>(c)) == std::string_view::npos)
      plain += static_cast<char>(c);
  plain += "\xc3\xa9 \xe2\x80\xaf \xf0\x9f\x98\x80";  // non-ASCII, white space among it
  std::string reversed(plain.rbegin(), plain.rend());
  const std::vector<std::string> texts = {plain, reversed, plain + reversed + plain};
  ASSERT_FALSE(ph::may_hold_placeholder(plain));
  ASSERT_FALSE(ph::may_hold_placeholder(""));
  for (char start : ph::kPlaceholderStartBytes)
    EXPECT_TRUE(ph::may_hold_placeholder(plain + start + plain)) << start;
  std::vector<std::string> every_syntax;
  for (std::size_t s = 0; s < ph::kSyntaxCount; ++s)
    every_syntax.emplace_back(ph::syntax_name(static_cast<ph::SyntaxIndex>(s)));
  std::vector<ph::Options> option_sets = {ph_test::options(), ph_test::options(every_syntax)};
  for (const std::string& name : every_syntax) option_sets.push_back(ph_test::options({name}));
  for (const auto& options : option_sets) {
    for (const std::string& text : texts) EXPECT_EQ(ph_test::detect(text, options), "") << text;
  }
}

}  // namespace
