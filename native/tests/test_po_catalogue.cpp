// The document catalogue: fields folded as polib folds them, entries built
// with the document writer's rules, and what it leaves to the host.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "tesra/po_catalogue.hpp"
#include "tesra/text_format.hpp"
#include "test_text_support.hpp"

namespace tesra::po {
namespace {

struct FieldCase {
  const char* label;
  std::string field;
  std::optional<std::string> expected;
};

class CatalogueField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CatalogueField, RendersAsPolib) {
  EXPECT_EQ(render_catalogue_field("msgid", "", GetParam().field), GetParam().expected);
}

const std::string kSeventy(70, 'a');
const std::string kWords =
    "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";

INSTANTIATE_TEST_SUITE_P(
    Fields, CatalogueField,
    ::testing::Values(
        FieldCase{"empty", "", "msgid \"\""},
        FieldCase{"escapes", "a\t\"b\"\\\b", "msgid \"a\\t\\\"b\\\"\\\\\\b\""},
        // 70 columns fit beside `msgid ""`; one more folds, but an escape
        // is counted as one column.
        FieldCase{"at the width", kSeventy, "msgid \"" + kSeventy + "\""},
        FieldCase{"over the width, unbroken", kSeventy + "b", "msgid \"\"\n\"" + kSeventy + "b\""},
        FieldCase{"escape counted once", kSeventy + "\"", "msgid \"" + kSeventy + "\\\"\""},
        FieldCase{"folded at spaces, spaces kept", kWords,
                  "msgid \"\"\n\"one two three four five six seven eight nine ten eleven twelve thirteen \"\n"
                  "\"fourteen\""},
        FieldCase{"lines", "one\ntwo\r\nthree\x1c" "four\xc2\x85", "msgid \"\"\n\"one\\n\"\n\"two\\r\\n\"\n"
                  "\"three\x1c\"\n\"four\xc2\x85\""},
        FieldCase{"one final line end is no line", "x\n", "msgid \"x\\n\""},
        FieldCase{"hyphenated words break after the hyphen",
                  std::string(55, 'x') + " well-known self-evident",
                  "msgid \"\"\n\"" + std::string(55, 'x') + " well-known self-\"\n\"evident\""},
        FieldCase{"no break beside a digit", std::string(60, 'x') + " abc-123456789012345",
                  "msgid \"\"\n\"" + std::string(60, 'x') + " \"\n\"abc-123456789012345\""},
        FieldCase{"an em-dash stands alone", std::string(70, 'x') + " ab--cd",
                  "msgid \"\"\n\"" + std::string(70, 'x') + " ab--\"\n\"cd\""},
        FieldCase{"hyphen beside non-ASCII letters is polib's", std::string(70, 'x') + " gr\xc3\xb6\xc3\x9f" "e-x",
                  std::nullopt},
        FieldCase{"non-ASCII without a hyphen", std::string(40, ' ') + std::string(20, 'x') + " \xc3\xa4\xc3\xa4 " +
                                                    std::string(20, 'y'),
                  "msgid \"\"\n\"" + std::string(40, ' ') + std::string(20, 'x') + " \xc3\xa4\xc3\xa4 \"\n\"" +
                      std::string(20, 'y') + "\""}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

UnitRecord unit(std::string source, std::optional<std::string> target, TextPairs extensions = {}) {
  UnitRecord u;
  u.source = std::move(source);
  u.target = std::move(target);
  u.status = 2;
  u.extensions = std::move(extensions);
  return u;
}

UnitRecord variant(std::string source, std::string target, std::optional<PluralCategoryCode> category) {
  UnitRecord u = unit(std::move(source), std::move(target));
  u.plural = PluralRecord{"files", std::nullopt, category, {}};
  return u;
}

std::string written(const PoCatalogue& catalogue) {
  tesra::text::testing::TempPath temp;
  text::NativeOutput out(::open(temp.path.c_str(), O_WRONLY | O_TRUNC));
  catalogue.write(out, [](const PoCatalogueEntry&) { return std::string("<polib>\n"); }, {});
  out.close();
  return temp.read();
}

TEST(PoCatalogue, ATakenKeyGetsTheUnitIdAsContextAndAMarker) {
  PoCatalogue catalogue(std::string("de"));
  EXPECT_EQ(catalogue.add("Open", unit("Open", "Auf")), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("o2", unit("Open", "Zu")), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("o3", unit("Open", "Ab", {{"po_msgctxt", "o2"}})), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("b", unit("", "leer", {{"po_msgid", ""}})), PoCatalogueStep::Entry);  // the header's key
  ASSERT_TRUE(catalogue.settle({}, std::nullopt, 0));
  EXPECT_EQ(written(catalogue),
            "\nmsgid \"Open\"\nmsgstr \"Auf\"\n"
            "\n#. tesra_unit_id_v1:6f32\nmsgctxt \"o2\"\nmsgid \"Open\"\nmsgstr \"Zu\"\n"
            "\n#. tesra_unit_id_v1:6f33\nmsgctxt \"o3\"\nmsgid \"Open\"\nmsgstr \"Ab\"\n"
            "\n#. tesra_unit_id_v1:62\nmsgctxt \"b\"\nmsgid \"\"\nmsgstr \"leer\"\n");
}

TEST(PoCatalogue, ObsoleteEntriesTakeNoKeyAndKeepTheirPreviousFields) {
  PoCatalogue catalogue(std::string("de"));
  EXPECT_EQ(catalogue.add("x", unit("Open", "Alt", {{"po_obsolete", " Yes "},
                                                    {"po_previous", "msgid \"Op\\x65n\"\n\"ed\""},
                                                    {"references", "a.c:1"}})),
            PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("Open", unit("Open", "Auf")), PoCatalogueStep::Entry);
  ASSERT_TRUE(catalogue.settle({}, std::nullopt, 0));
  EXPECT_EQ(written(catalogue),
            "\n#. tesra_unit_id_v1:78\n#: a.c:1\n#| msgid \"Opened\"\n#~ msgid \"Open\"\n#~ msgstr \"Alt\"\n"
            "\nmsgid \"Open\"\nmsgstr \"Auf\"\n");
}

// A comment line is never folded, however long; a line of references is.
TEST(PoCatalogue, AnEntryPolibMustFoldGoesToTheFallback) {
  PoCatalogue catalogue(std::string("de"));
  UnitRecord long_comment = unit("a", "b");
  long_comment.comments.push_back(CommentRecord{std::string(80, 'c'), std::nullopt, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(catalogue.add("a", long_comment), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("r", unit("r", "s", {{"references", std::string(80, 'f') + ".c:1"}})),
            PoCatalogueStep::Entry);
  ASSERT_TRUE(catalogue.settle({}, std::nullopt, 0));
  EXPECT_EQ(written(catalogue), "\n#. " + std::string(80, 'c') + "\nmsgid \"a\"\nmsgstr \"b\"\n\n<polib>\n");
}

TEST(PoCatalogue, PluralVariantsGatherByCategoryAndPadToTheDeclaredCount) {
  PoCatalogue catalogue(std::string("pl"));
  EXPECT_EQ(catalogue.add("f[1]", variant("%d files", "%d pliki", 4)), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.add("f[0]", variant("1 file", "1 plik", 2)), PoCatalogueStep::Entry);
  EXPECT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue.most_plural_forms({{2, 0}, {4, 1}, {5, 2}}), 3u);
  ASSERT_TRUE(catalogue.settle({{2, 0}, {4, 1}, {5, 2}}, 4u, 0));
  // No form for "many", which nothing fills: fuzzy, its forms kept.
  EXPECT_EQ(written(catalogue),
            "\n#. tesra_unit_id_v1:66\n#, fuzzy\nmsgid \"%d files\"\nmsgid_plural \"files\"\n"
            "msgstr[0] \"1 plik\"\nmsgstr[1] \"%d pliki\"\nmsgstr[2] \"\"\nmsgstr[3] \"\"\n");
  EXPECT_EQ(catalogue.forms_left_out(), (PoFormsLeftOut{{"f[1]", {5}}}));
}

// A plural whose forms are numbered for a rule of fewer forms than the
// language's (a two-form catalogue's, through XLIFF): the language's "one"
// takes the first form, every other category the last.
struct FewerFormsCase {
  const char* label;
  PoCategoryIndexes indexes;
  std::vector<std::string> forms;
  std::vector<std::string> written;
};

class CatalogueFewerForms : public ::testing::TestWithParam<FewerFormsCase> {};

TEST_P(CatalogueFewerForms, FillTheLanguagesFormsByCategory) {
  const FewerFormsCase& c = GetParam();
  PoCatalogue catalogue(std::string("xx"));
  for (std::size_t i = 0; i < c.forms.size(); ++i) {
    ASSERT_EQ(catalogue.add("f[" + std::to_string(i) + "]", variant("%d file", c.forms[i], std::nullopt)),
              PoCatalogueStep::Entry);
  }
  ASSERT_TRUE(catalogue.settle(c.indexes, static_cast<std::uint32_t>(c.written.size()), 0));
  std::string expected;
  for (std::size_t i = 0; i < c.written.size(); ++i) {
    expected += "msgstr[" + std::to_string(i) + "] \"" + c.written[i] + "\"\n";
  }
  const std::string text = written(catalogue);
  EXPECT_EQ(text.substr(text.find("msgstr[0]")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CatalogueFewerForms,
    ::testing::Values(
        FewerFormsCase{"one first", {{2, 0}, {5, 1}, {6, 2}}, {"S", "P"}, {"S", "P", "P"}},
        FewerFormsCase{"one after zero", {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}, {"S", "P"},
                       {"P", "S", "P", "P", "P", "P"}},
        FewerFormsCase{"the rule's own count", {{2, 0}, {5, 1}, {6, 2}}, {"S", "M", "P"}, {"S", "M", "P"}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

// A plural placed by category that leaves a category of the rule out: the
// form takes the group's "other", where the rule has a form for it or not,
// and in whatever order the forms come (category codes: one 2, few 4, many
// 5, other 6). Without one, a translated entry is written fuzzy with the
// forms it has, the categories left out told; an untranslated one as it is.
struct LeftOutCase {
  const char* label;
  PoCategoryIndexes indexes;
  std::vector<std::pair<PluralCategoryCode, std::string>> forms;
  std::vector<std::string> written;
  std::vector<PluralCategoryCode> left_out;
};

class CatalogueLeftOutCategory : public ::testing::TestWithParam<LeftOutCase> {};

TEST_P(CatalogueLeftOutCategory, TakesTheOtherForm) {
  const LeftOutCase& c = GetParam();
  PoCatalogue catalogue(std::string("xx"));
  for (std::size_t i = 0; i < c.forms.size(); ++i) {
    ASSERT_EQ(catalogue.add("f[" + std::to_string(i) + "]", variant("%d file", c.forms[i].second, c.forms[i].first)),
              PoCatalogueStep::Entry);
  }
  ASSERT_TRUE(catalogue.settle(c.indexes, static_cast<std::uint32_t>(c.written.size()), 0));
  std::string expected;
  for (std::size_t i = 0; i < c.written.size(); ++i) {
    expected += "msgstr[" + std::to_string(i) + "] \"" + c.written[i] + "\"\n";
  }
  const std::string text = written(catalogue);
  EXPECT_EQ(text.substr(text.find("msgstr[0]")), expected);
  EXPECT_EQ(text.find("#, fuzzy") != std::string::npos, !c.left_out.empty());
  const PoFormsLeftOut told = c.left_out.empty() ? PoFormsLeftOut{} : PoFormsLeftOut{{"f[0]", c.left_out}};
  EXPECT_EQ(catalogue.forms_left_out(), told);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CatalogueLeftOutCategory,
    ::testing::Values(
        LeftOutCase{"many left out", {{2, 0}, {5, 1}, {6, 2}}, {{2, "S"}, {6, "P"}}, {"S", "P", "P"}, {}},
        LeftOutCase{"other without a form", {{2, 0}, {4, 1}, {5, 2}}, {{2, "S"}, {5, "M"}, {6, "O"}},
                    {"S", "O", "M"}, {}},
        LeftOutCase{"other first", {{2, 0}, {4, 1}, {5, 2}}, {{6, "O"}, {2, "S"}, {5, "M"}}, {"S", "O", "M"}, {}},
        LeftOutCase{"no other to take", {{2, 0}, {5, 1}, {6, 2}}, {{2, "S"}}, {"S", "", ""}, {5, 6}},
        LeftOutCase{"one and few without many", {{2, 0}, {4, 1}, {5, 2}}, {{2, "S"}, {4, "F"}}, {"S", "F", ""},
                    {5}},
        LeftOutCase{"untranslated", {{2, 0}, {4, 1}, {5, 2}}, {{2, ""}, {4, ""}}, {"", "", ""}, {}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

struct DeclineCase {
  const char* label;
  std::string id;
  UnitRecord unit;
};

class CatalogueDeclines : public ::testing::TestWithParam<DeclineCase> {};

TEST_P(CatalogueDeclines, LeavesTheDocumentToTheHost) {
  PoCatalogue catalogue(std::string("de"));
  EXPECT_EQ(catalogue.add(GetParam().id, GetParam().unit), PoCatalogueStep::Declined);
  EXPECT_EQ(catalogue.add("next", unit("fine", "gut")), PoCatalogueStep::Declined);
  EXPECT_FALSE(catalogue.settle({}, std::nullopt, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Units, CatalogueDeclines,
    ::testing::Values(DeclineCase{"previous text unquoted", "a", unit("a", "b", {{"po_previous", "msgid x"}})},
                      DeclineCase{"previous escape past the last code point", "a",
                                  unit("a", "b", {{"po_previous", "msgid \"\\U00110000\""}})},
                      DeclineCase{"previous half a surrogate pair", "a",
                                  unit("a", "b", {{"po_previous", "msgid \"\\udc00\""}})},
                      DeclineCase{"obsolete spelt otherwise", "a", unit("a", "b", {{"obsolete", "ye\xc5\xbf"}})},
                      DeclineCase{"index not plain digits", "a", [] {
                                    UnitRecord u = variant("a", "b", 2);
                                    u.extensions = {{"gettext_index", " 1"}};
                                    return u;
                                  }()},
                      DeclineCase{"index too large", "a[4294967296]", variant("a", "b", 2)},
                      DeclineCase{"index of many digits", "a[" + std::string(5000, '0') + "1]", variant("a", "b", 2)},
                      DeclineCase{"digits of another script", "a[\xd9\xa1]", variant("a", "b", 2)}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.label)) name.push_back(c == ' ' ? '_' : c);
      return name;
    });

// A text a catalogue cannot carry is the host's to refuse, with its unit.
TEST(PoCatalogue, TextsACatalogueCannotCarryAreLeftToTheHost) {
  const std::vector<std::pair<const char*, UnitRecord>> faulty = {
      {"a", unit(std::string("a\0", 2), "b")},
      {"a", unit("a", "b\x04")},
      {"a", unit("a", "b", {{"po_msgctxt", "c\x04"}})},
      {"a", unit("a", "b", {{"references", std::string("f\0.c", 4)}})},
      {"f[1]", variant("many", std::string("x\0", 2), 5)},
  };
  for (const auto& [id, faulty_unit] : faulty) {
    PoCatalogue catalogue(std::string("de"));
    EXPECT_EQ(catalogue.add(id, faulty_unit), PoCatalogueStep::Entry) << id;
    EXPECT_FALSE(catalogue.settle({}, std::nullopt, 0)) << faulty_unit.source;
  }
  PoCatalogue catalogue(std::string("de"));
  EXPECT_EQ(catalogue.add("a", unit("a", "b", {{"flags", "x\x04"}})), PoCatalogueStep::Entry);
  EXPECT_TRUE(catalogue.settle({}, std::nullopt, 0));
}

TEST(PoCatalogue, HeaderUnitsAreHandedBack) {
  PoCatalogue catalogue(std::nullopt);
  UnitRecord header = unit("Project-Id-Version: x\n", std::nullopt, {{"xliff_restype", "x-gettext-domain-header"}});
  header.targets.push_back({"de", TargetRecord{}});
  EXPECT_EQ(catalogue.add("", header), PoCatalogueStep::Header);
  EXPECT_EQ(catalogue.seen_locales(), std::vector<std::string>{"de"});
  EXPECT_EQ(catalogue.size(), 0u);
}

}  // namespace
}  // namespace tesra::po

namespace tesra::po {
namespace {

TEST(PoTextTable, KeepsTheFirstNumberOfEachTextAcrossGrowth) {
  PoTextTable table;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    EXPECT_EQ(table.emplace("key " + std::to_string(i), i), std::make_pair(i, true));
  }
  for (std::uint32_t i = 0; i < 5000; ++i) {
    EXPECT_EQ(table.emplace("key " + std::to_string(i), 7), std::make_pair(i, false));
  }
  EXPECT_EQ(table.emplace("", 1), std::make_pair(1u, true));
  EXPECT_EQ(table.emplace(std::string_view("\0", 1), 2), std::make_pair(2u, true));
  EXPECT_EQ(table.emplace("", 3), std::make_pair(1u, false));
}

}  // namespace
}  // namespace tesra::po
