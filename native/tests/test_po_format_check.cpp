// Whether a catalogue entry's translation keeps its message's placeholders
// as gettext's format checks ask, and how a plural rule's forms are reckoned.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tesra/po.hpp"
#include "tesra/po_format_check.hpp"

namespace {

using tesra::po::kPoFormatC;
using tesra::po::kPoFormatObjC;
using tesra::po::kPoFormatPython;
using tesra::po::kPoFormatPythonBrace;

struct Case {
  const char* name;
  std::uint32_t format;
  const char* msgid;
  const char* translation;
  bool kept;
};

class PoFormatKept : public ::testing::TestWithParam<Case> {};

// A singular: the translation must take exactly the message's arguments.
TEST_P(PoFormatKept, ComparesASingularsArguments) {
  const Case& c = GetParam();
  EXPECT_EQ(tesra::po::po_formats_kept(c.format, c.msgid, std::nullopt, {{0, c.translation}}, {}), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, PoFormatKept,
    ::testing::Values(
        Case{"c_same", kPoFormatC, "%d of %s", "%d de %s", true},
        Case{"c_reordered_by_number", kPoFormatC, "%s is %d", "%2$d: %1$s", true},
        Case{"c_signed_and_unsigned_differ", kPoFormatC, "%d", "%u", false},
        Case{"c_i_is_d", kPoFormatC, "%d", "%i", true},
        Case{"c_sizes_differ", kPoFormatC, "%d", "%ld", false},
        Case{"c_long_long_spellings", kPoFormatC, "%lld", "%qd", true},
        Case{"c_long_double", kPoFormatC, "%f", "%Lf", false},
        Case{"c_l_on_a_double_is_nothing", kPoFormatC, "%f", "%lf", true},
        Case{"c_width_argument", kPoFormatC, "%*d", "%d", false},
        Case{"c_numbered_gap", kPoFormatC, "%1$d %2$s", "%2$s", false},
        Case{"c_numbered_and_not_mixed", kPoFormatC, "%d %s", "%1$d %s", false},
        Case{"c_no_argument_directives", kPoFormatC, "%d%% %m", "%d %%", true},
        Case{"c_inttypes_macro", kPoFormatC, "%<PRId64> B", "%<PRId64> o", true},
        Case{"c_invalid_translation", kPoFormatC, "%d", "%d %", false},
        Case{"c_message_no_format_string", kPoFormatC, "100%", "%d", true},
        Case{"c_at_only_in_objc", kPoFormatC, "%s", "%@", false},
        Case{"objc_object", kPoFormatObjC, "%@ (%d)", "%@ (%d)", true},
        Case{"python_tuple_count", kPoFormatPython, "%s %d", "%s", false},
        Case{"python_s_and_r_one_type", kPoFormatPython, "%(a)s", "%(a)r", true},
        Case{"python_key_type", kPoFormatPython, "%(a)s", "%(a)d", false},
        Case{"python_key_missing", kPoFormatPython, "%(a)s %(b)s", "%(b)s", false},
        Case{"python_mapping_for_tuple", kPoFormatPython, "%s", "%(a)s", false},
        Case{"python_key_two_types_no_format_string", kPoFormatPython, "%(a)s %(a)d", "x", true},
        Case{"brace_field_by_its_whole_text", kPoFormatPythonBrace, "{a.b} {c[0]:>5}", "{c[0]:>5} {a.b}", true},
        Case{"brace_spec_is_part_of_the_field", kPoFormatPythonBrace, "{a:>5}", "{a}", false},
        Case{"brace_escaped", kPoFormatPythonBrace, "{a}", "{{a}}", false},
        Case{"brace_empty_no_format_string", kPoFormatPythonBrace, "{} files", "fichiers", true},
        Case{"two_formats_both_checked", kPoFormatC | kPoFormatPythonBrace, "{n} %s", "%s", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

using namespace tesra::po;  // NOLINT: the other formats' bits

// The other languages' formats, each as `msgfmt -c` decides it.
INSTANTIATE_TEST_SUITE_P(
    OtherLanguages, PoFormatKept,
    ::testing::Values(
        Case{"qt_drops_an_argument", kPoFormatQt, "%1 of %2", "%1 seulement", false},
        Case{"qt_reordered", kPoFormatQt, "%1 of %2", "%2 de %1", true},
        Case{"qt_repeated_once_used", kPoFormatQt, "%1 %1", "%1", true},
        Case{"qt_localized_is_the_same", kPoFormatQt, "%L1", "%1", true},
        Case{"qt_two_digits_at_most", kPoFormatQt, "%100", "%10", true},
        Case{"qt_adds_an_argument", kPoFormatQt, "a", "%1", false},
        Case{"qt_plural_drops_n", kPoFormatQtPlural, "%n files", "fichiers", false},
        Case{"qt_plural_localized", kPoFormatQtPlural, "%n files", "%Ln fichiers", true},
        Case{"kde_skips_two_numbers", kPoFormatKde, "%1 %2 %3", "%3", false},
        Case{"kde_skips_one_number", kPoFormatKde, "%1 %3", "%3 %1", true},
        Case{"kde_drops_one", kPoFormatKde, "%1 %2", "%2", false},
        Case{"kde_number_from_zero_is_text", kPoFormatKde, "%1", "%01", false},
        Case{"kde_numbers_of_any_length", kPoFormatKde, "%1 %2 %3 %4 %5 %6 %7 %8 %9 %10",
             "%1 %2 %3 %4 %5 %6 %7 %8 %9 %100", false},
        Case{"kuit_numbers_as_kde_s", kPoFormatKdeKuit, "<b>%1</b>", "<b>%01</b>", false},
        Case{"javascript_types_swapped", kPoFormatJavaScript, "%s %d", "%d %s", false},
        Case{"javascript_hex_is_a_number", kPoFormatJavaScript, "%x", "%d", true},
        Case{"javascript_numbered", kPoFormatJavaScript, "%1$s", "%s", true},
        Case{"javascript_json_is_not_a_string", kPoFormatJavaScript, "%s", "%j", false},
        Case{"csharp_counts_to_the_highest", kPoFormatCSharp, "{0} {2}", "{2} {0}", true},
        Case{"csharp_lower_highest", kPoFormatCSharp, "{0} {2}", "{0} {1}", false},
        Case{"csharp_repeated", kPoFormatCSharp, "{0}", "{0} {0}", true},
        Case{"java_type_differs", kPoFormatJava, "{0,number}", "{0}", false},
        Case{"java_drops_one", kPoFormatJava, "{0} {1}", "{1}", false},
        Case{"java_quoted_is_text", kPoFormatJava, "'{0}'", "x", true},
        Case{"perl_brace_drops_a_name", kPoFormatPerlBrace, "{a} {b}", "{b}", false},
        Case{"perl_brace_number_is_text", kPoFormatPerlBrace, "{0}", "x", true},
        Case{"sh_both_spellings", kPoFormatSh, "$a ${b}", "${a} $b", true},
        Case{"sh_drops_one", kPoFormatSh, "$a$b", "$b", false},
        Case{"sh_positional_is_text", kPoFormatSh, "$1", "x", true},
        Case{"ycp_drops_one", kPoFormatYcp, "%1 %2", "%2", false},
        Case{"smalltalk_one_digit", kPoFormatSmalltalk, "%10", "%1", true},
        Case{"lua_integer_spellings", kPoFormatLua, "%d", "%x", true},
        Case{"lua_quoted_is_not_a_string", kPoFormatLua, "%s", "%q", false},
        Case{"awk_signed_and_unsigned", kPoFormatAwk, "%d", "%u", false},
        Case{"php_padding_character", kPoFormatPhp, "%'x5d", "%d", true},
        Case{"perl_vector_flag", kPoFormatPerl, "%vd %s", "%2$s %1$vd", true},
        Case{"elisp_drops_one", kPoFormatElisp, "%s %d", "%s", false},
        Case{"tcl_numbered", kPoFormatTcl, "%s %d", "%2$d %1$s", true},
        Case{"java_printf_newline_takes_none", kPoFormatJavaPrintf, "%s%n", "%s", true},
        Case{"qt_simple_message_simple_translation", kPoFormatQt, "%1", "%L1", false},
        Case{"java_untyped_takes_the_other_s_type", kPoFormatJava, "{0,number}", "{0,number} {0}", true},
        Case{"java_choice_is_a_number", kPoFormatJava, "{0,number}", "{0,choice,1#a}", true},
        Case{"perl_brace_may_add_a_name", kPoFormatPerlBrace, "{a}", "{a} {b}", true},
        Case{"sh_digit_variable_no_format_string", kPoFormatSh, "$1 $a", "x", true},
        Case{"elisp_unnumbered_after_numbered", kPoFormatElisp, "%1$s%d", "%2$d %1$s", true},
        Case{"php_unnumbered_counted_apart", kPoFormatPhp, "%2$d %s", "%s %2$d", true},
        Case{"object_pascal_index_from_zero", kPoFormatObjectPascal, "%s %d", "%1:d %0:s", true},
        Case{"object_pascal_index_and_next_apart", kPoFormatObjectPascal, "%1:s %s", "%1:s %d", false},
        Case{"ruby_hash_reordered", kPoFormatRuby, "%<a>s %{b}", "%{b} %<a>s", true},
        Case{"ruby_brace_name_is_a_string", kPoFormatRuby, "%{a}", "%<a>d", false},
        Case{"ruby_list_and_hash_differ", kPoFormatRuby, "%s", "%<a>s", false},
        Case{"ruby_numbered_and_not_mixed", kPoFormatRuby, "%s %1$d", "x", true},
        Case{"ruby_flags_after_a_width", kPoFormatRuby, "%5-d", "x", true},
        Case{"ruby_star_is_an_integer", kPoFormatRuby, "%.*s", "%d%s", true},
        Case{"ruby_only_the_numbers_order_counts", kPoFormatRuby, "%1$s %3$d", "%1$s %2$d", true},
        Case{"lisp_kinds_of_number", kPoFormatLisp, "~d ~a", "~x ~s", true},
        Case{"lisp_reordered", kPoFormatLisp, "~d ~a", "~a ~d", false},
        Case{"lisp_skip_at_the_end_is_nothing", kPoFormatLisp, "~d~*", "~d", true},
        Case{"lisp_skip_is_an_object", kPoFormatLisp, "~d~*~a", "~d~d~a", false},
        Case{"lisp_skip_within_is_an_object", kPoFormatLisp, "~*~d", "~a~d", true},
        Case{"lisp_character_parameter_where_a_number_goes", kPoFormatLisp, "~d", "~'xd", false},
        Case{"lisp_conditional_as_written", kPoFormatLisp, "~[a~;b~]", "~[x~;y~]", true},
        Case{"lisp_conditional_with_another_argument", kPoFormatLisp, "~[a~;b~]", "~[x~;y~]~a", false},
        Case{"lisp_unclosed_no_format_string", kPoFormatLisp, "~(~a", "x", true},
        Case{"lisp_separator_outside_no_format_string", kPoFormatLisp, "~a~;", "x", true},
        Case{"scheme_character_of_a_parameter_takes_no_argument", kPoFormatScheme, "~c", "~3c", false},
        Case{"scheme_has_no_justification", kPoFormatScheme, "~a", "~<~a~>", false},
        Case{"kuit_markup_closed", kPoFormatKdeKuit, "<b>%1</b>", "<b>%1</b> !", true},
        Case{"kuit_markup_crossed", kPoFormatKdeKuit, "<b>%1</b>", "<b><i>%1</b></i>", false},
        Case{"kuit_ampersand_is_text", kPoFormatKdeKuit, "%1", "%1 & <a href='x'>y</a>", true},
        Case{"kuit_attribute_unquoted", kPoFormatKdeKuit, "%1", "<a b=c>%1</a>", false},
        Case{"gcc_quoted_string_is_a_string", kPoFormatGccInternal, "%qs", "%s", true},
        Case{"gcc_sizes_of_an_integer", kPoFormatGccInternal, "%ld", "%lld", false},
        Case{"gcc_error_text_on_both_sides", kPoFormatGccInternal, "%s: %m", "%s", false},
        Case{"gcc_precision_from_the_argument_before", kPoFormatGccInternal, "%2$.*1$s", "%d%s", true},
        Case{"gcc_flag_twice", kPoFormatGccInternal, "%D", "%++D", false},
        Case{"gfc_location_on_both_sides", kPoFormatGfcInternal, "%C: %d", "%d", false},
        Case{"gfc_unnumbered_after_numbered", kPoFormatGfcInternal, "%d %2$s %s", "%1$d %2$s %3$s", true},
        Case{"gfc_current_place_takes_a_number", kPoFormatGfcInternal, "%C%d", "%C%2$d", true},
        Case{"gfc_no_width", kPoFormatGfcInternal, "%d", "%5d", false},
        Case{"boost_numbered_reordered", kPoFormatBoost, "%1% of %2%", "%2% de %1%", true},
        Case{"boost_numbered_added", kPoFormatBoost, "%1% de %2%", "%1% de %2% %3%", false},
        Case{"boost_numbered_dropped", kPoFormatBoost, "%1% %2%", "%2%", false},
        Case{"boost_numbered_takes_any_type", kPoFormatBoost, "%1%", "%1$d", false},
        Case{"boost_bars_without_conversion", kPoFormatBoost, "%1%", "%|1$|", true},
        Case{"boost_bars_with_flags", kPoFormatBoost, "%1$s %2$d", "%|2$+5d| %|1$s|", true},
        Case{"boost_bars_unclosed", kPoFormatBoost, "%1$s", "%|1$s x|", false},
        Case{"boost_bars_take_no_percent_number", kPoFormatBoost, "%1%", "%|1%|", false},
        Case{"boost_numbered_and_unnumbered", kPoFormatBoost, "%1% %2%", "%1% %s", false},
        Case{"boost_no_argument_directives", kPoFormatBoost, "%d", "%t%Tx%n%d%%", true},
        Case{"boost_typed_use_gives_the_type", kPoFormatBoost, "%1$d (%1$s)", "%1$d", true},
        Case{"boost_uses_of_two_types", kPoFormatBoost, "%1$d", "%1$d %1$c", false},
        Case{"boost_number_wraps_at_32_bits", kPoFormatBoost, "%4294967297%", "%1%", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A plural's forms against msgid_plural: exactly where many counts take
// the form, loosely elsewhere; a plural of one form exactly.
TEST(PoFormatKept, ChecksAPluralsFormsByTheCountsThatTakeThem) {
  const std::vector<bool> french = tesra::po::po_plural_forms_often("nplurals=2; plural=(n > 1);");
  ASSERT_EQ(french, (std::vector<bool>{false, true}));
  EXPECT_TRUE(tesra::po::po_formats_kept(kPoFormatC, "One file", "%d files", {{0, "un"}, {1, "%d"}}, french));
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One file", "%d files", {{0, "%d"}, {1, "des"}}, french));
  // Loosely: arguments may be left off the end only.
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d in %s", {{0, "dans %s"}, {1, "%d %s"}}, french));
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d", {{0, "%d %s"}, {1, "%d"}}, french));
  // Loosely, a KDE form may leave out one of the arguments, no more.
  EXPECT_TRUE(tesra::po::po_formats_kept(kPoFormatKde, "One", "%3 x %1", {{0, "%1"}, {1, "%1%3%3"}}, french));
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatKde, "One", "%3 x %1", {{0, "un"}, {1, "%1%3%3"}}, french));
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatKdeKuit, "One", "%3 x %1", {{0, "un"}, {1, "%1%3%3"}}, french));
  // A form of only one: exact.
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One file", "%d files", {{0, "un"}}, french));
  // An untranslated entry is not checked.
  EXPECT_TRUE(tesra::po::po_formats_kept(kPoFormatC, "One file", "%d files", {{0, ""}, {1, ""}}, french));
  // Brace fields are compared only exactly.
  EXPECT_TRUE(
      tesra::po::po_formats_kept(kPoFormatPythonBrace, "One", "{n} files", {{0, "{m}"}, {1, "{n}"}}, french));
  // A rule that cannot be read leaves every form of several loose.
  EXPECT_TRUE(tesra::po::po_plural_forms_often("nplurals=2; plural=n/0;").empty());
  EXPECT_TRUE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d files", {{0, "un"}, {1, "des"}}, {}));
}

// A "range:" flag: a form that takes at most one of its counts is checked loosely.
TEST(PoFormatKept, ChecksAFormOfFewCountsOfItsRangeLoosely) {
  const char* russian =
      "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);";
  const std::vector<bool> often = tesra::po::po_plural_forms_often(russian);
  const std::vector<std::pair<std::int64_t, std::string_view>> forms{{0, "файл"}, {1, "%d"}, {2, "%d"}};
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d files", forms, often));
  EXPECT_EQ(tesra::po::po_plural_forms_taken(russian, 0, 4), (std::vector<std::uint32_t>{1, 3, 1}));
  EXPECT_TRUE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d files", forms, often,
                                         tesra::po::po_plural_forms_taken(russian, 0, 4)));
  EXPECT_FALSE(tesra::po::po_formats_kept(kPoFormatC, "One", "%d files", forms, often,
                                          tesra::po::po_plural_forms_taken(russian, 0, 30)));
  EXPECT_EQ(tesra::po::po_flags_range("#, c-format, range: 0..4\n"), std::make_pair(std::int64_t{0}, std::int64_t{4}));
  EXPECT_EQ(tesra::po::po_flags_range("#, range: 5..2"), std::nullopt);
  EXPECT_EQ(tesra::po::po_flags_range("#, c-format"), std::nullopt);
}

TEST(PoFormatKept, ReckonsTheFormsManyCountsTake) {
  EXPECT_EQ(tesra::po::po_plural_forms_often(
                "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"),
            (std::vector<bool>{true, true, true}));
  EXPECT_EQ(tesra::po::po_plural_forms_often("nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;"),
            (std::vector<bool>{false, false, true}));
  // Four counts are few; five are many.
  EXPECT_EQ(tesra::po::po_plural_forms_often("nplurals=2; plural=n<4 ? 0 : 1;"), (std::vector<bool>{false, true}));
  EXPECT_EQ(tesra::po::po_plural_forms_often("nplurals=2; plural=n<5 ? 0 : 1;"), (std::vector<bool>{true, true}));
}

TEST(PoFormatKept, ReadsTheFormatsAFlagsLineNames) {
  EXPECT_EQ(tesra::po::po_checked_formats("#, fuzzy, c-format, python-brace-format\n"),
            kPoFormatC | kPoFormatPythonBrace);
  EXPECT_EQ(tesra::po::po_checked_formats("#, possible-python-format"), kPoFormatPython);
  EXPECT_EQ(tesra::po::po_checked_formats("#, no-c-format, java-format"), tesra::po::kPoFormatJava);
  EXPECT_EQ(tesra::po::po_checked_formats("#, qt-format, possible-kde-format, qt-plural-format"),
            tesra::po::kPoFormatQt | tesra::po::kPoFormatKde | tesra::po::kPoFormatQtPlural);
  EXPECT_EQ(tesra::po::po_checked_formats("#, rust-format, gfc-internal-format"),
            tesra::po::kPoFormatGfcInternal);
  EXPECT_EQ(tesra::po::po_checked_formats("#, lisp-format, possible-ruby-format"),
            tesra::po::kPoFormatLisp | tesra::po::kPoFormatRuby);
  EXPECT_EQ(tesra::po::po_checked_formats("# c-format"), 0u);
}

}  // namespace
