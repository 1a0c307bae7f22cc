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
  EXPECT_EQ(tesra::po::po_checked_formats("#, no-c-format, java-format"), 0u);
  EXPECT_EQ(tesra::po::po_checked_formats("# c-format"), 0u);
}

}  // namespace
