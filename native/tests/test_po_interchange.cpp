// PO data read back from TMX/XLIFF units and interchange units regrouped
// into PO entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tesra/po_interchange.hpp"
#include "test_text_support.hpp"

namespace tesra::po {
namespace {

using interchange::InterchangeUnit;
using tesra::text::testing::TempPath;

std::string fragment(const std::string& body) {
  return "<tesra-fragment><tu>" + body + "</tu></tesra-fragment>";
}

TEST(PoInterchangeScan, PropertiesContextsAndNotes) {
  const auto data = scan_unit_po_data(fragment(
      "<prop type=\"X-PO-MsgCtxt\">ctx</prop>"
      "<prop type=\"x-po-msgid\">one &amp; <![CDATA[<two>]]>&#x41;</prop>"
      "<prop type=\" x po msgid plural \">many</prop>"
      "<prop type=\"x-po-flags\">fuzzy, c-format,,</prop><prop type=\"x-po-flags\">no-wrap</prop>"
      "<prop type=\"x-po-previous\">a\n\nb\n</prop>"
      "<prop type=\"x-po-references\">lib/a.txt:10,lib/b.txt</prop>"
      "<prop type=\"x-po-plural-index\">2</prop>"
      "<prop type=\"x-po-entry-index\">7</prop>"
      "<prop type=\"x-tesra-unit-id\">id</prop>"
      "<prop type=\"x-unknown\">ignored</prop>"
      "<note from=\"PO-Translator\">tr</note><note>tr</note><note>ex <ph>inner</ph></note><note>ex inner</note>"
      "<context context-type=\"x-po-translator-comment\">tr2</context>"));
  EXPECT_EQ(data.msgctxt, "ctx");
  EXPECT_EQ(data.msgid, "one & <two>A");
  EXPECT_EQ(data.msgid_plural, "many");
  EXPECT_EQ(data.flags, (std::vector<std::string>{"fuzzy", "c-format", "no-wrap"}));
  EXPECT_EQ(data.previous, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(data.references, (std::vector<PoReference>{{"lib/a.txt", "10"}, {"lib/b.txt", ""}}));
  EXPECT_EQ(data.plural_index, 2u);
  EXPECT_EQ(data.entry_index, "7");
  EXPECT_EQ(data.tesra_unit_id, "id");
  EXPECT_EQ(data.translator_comments, (std::vector<std::string>{"tr", "tr2"}));
  EXPECT_EQ(data.extracted_comments, std::vector<std::string>{"ex inner"});
  EXPECT_FALSE(data.is_domain_header);
}

TEST(PoInterchangeScan, EmptyPropertiesHeaderFlagAndIndexReset) {
  EXPECT_EQ(scan_unit_po_data(fragment("<prop type=\"x-po-msgctxt\"/>")).msgctxt, "");
  EXPECT_EQ(scan_unit_po_data(fragment("<prop type=\"x-po-msgctxt\"></prop>")).msgctxt, "");
  EXPECT_FALSE(scan_unit_po_data(fragment("<prop type=\"x-po-plural-index\">2</prop>"
                                          "<prop type=\"x-po-plural-index\">two</prop>"))
                   .plural_index);
  EXPECT_TRUE(scan_unit_po_data("<tesra-fragment><trans-unit restype=\"x-gettext-domain-header\">"
                                "</trans-unit></tesra-fragment>")
                  .is_domain_header);
  EXPECT_FALSE(scan_unit_po_data("<tesra-fragment><trans-unit restype=\"x-gettext-domain-header\">"
                                 "<segment/></trans-unit></tesra-fragment>")
                   .is_domain_header);
}

struct ScanErrorCase {
  std::string body;
  std::string message;
};

class PoInterchangeScanError : public ::testing::TestWithParam<ScanErrorCase> {};

TEST_P(PoInterchangeScanError, Fails) {
  try {
    scan_unit_po_data(fragment(GetParam().body));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scan, PoInterchangeScanError,
    ::testing::Values(
        ScanErrorCase{"<prop type=\"x-po-msgid\">a&#1;</prop>",
                      "interchange PO field contains U+0001, which is not permitted in XML 1.0"},
        ScanErrorCase{"text &nbsp; outside", "unresolved XML entity reference: &nbsp;"},
        ScanErrorCase{"&#0;", "invalid XML character reference: not a Unicode scalar value"},
        ScanErrorCase{"&#xD800;", "invalid XML character reference: not a Unicode scalar value"}));

TEST(PoInterchangeScan, XliffHeaderProperties) {
  TempPath file(
      "<?xml version=\"1.0\"?><xliff version=\"1.2\"><file original=\"o\" source-language=\"en\" datatype=\"po\">"
      "<header><prop-group><prop prop-type=\"x-po-header-flags\">first</prop>"
      "<prop prop-type=\"x_po_header_flags\">later</prop><prop type=\"X-PO-Metadata-JSON\">{}</prop>"
      "<prop/></prop-group></header><body><trans-unit id=\"1\"><source>s</source>"
      "<prop prop-type=\"after\">no</prop></trans-unit></body></file></xliff>");
  const auto props = scan_xliff_header_properties(file.path);
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(props.at("x_po_header_flags"), "later");
  EXPECT_EQ(props.at("x_po_metadata_json"), "{}");
}

// ------------------------------------------------------------ assembling

InterchangeUnit iunit(std::string id, std::string source, std::optional<std::string> target,
                      std::string status = "translated") {
  InterchangeUnit u;
  u.unit_id = std::move(id);
  u.source = std::move(source);
  u.target = std::move(target);
  u.status = std::move(status);
  return u;
}

InterchangeUnitPoData plural_data(std::string entry, std::uint32_t index) {
  InterchangeUnitPoData d;
  d.entry_index = std::move(entry);
  d.plural_index = index;
  d.msgid = "one file";
  d.msgid_plural = "some files";
  return d;
}

// Every case is assembled twice: into a fresh entry each time, and into one
// slot that keeps the entry completed before (as a writer reuses its
// written entries), which must change nothing.
std::vector<PoEntry> assemble_all(const std::vector<std::pair<InterchangeUnit, InterchangeUnitPoData>>& units,
                                  const TextPairs& metadata = {}) {
  std::vector<PoEntry> out[2];
  for (const bool reuse : {false, true}) {
    PoEntryAssembler assembler;
    PoEntry slot;
    auto take = [&](bool done) {
      if (!done) return;
      out[reuse].push_back(slot);
      if (!reuse) slot = PoEntry();
    };
    for (const auto& [u, d] : units) take(assembler.assemble(u, d, metadata, std::nullopt, slot));
    take(assembler.finish(slot));
  }
  EXPECT_EQ(out[0], out[1]);
  return out[0];
}

TEST(PoAssembler, PluralUnitsFormOneEntryOnlyWhenConsecutive) {
  const auto one = iunit("po-0[0]", "one file", "eine Datei");
  const auto many = iunit("po-0[1]", "some files", "Dateien");
  const auto together = assemble_all({{one, plural_data("7", 0)}, {many, plural_data("7", 1)}});
  ASSERT_EQ(together.size(), 1u);
  EXPECT_EQ(together[0].msgid, "one file");
  EXPECT_EQ(together[0].msgid_plural, "some files");
  EXPECT_EQ(together[0].msgstr_plural, (std::map<std::uint32_t, std::string>{{0, "eine Datei"}, {1, "Dateien"}}));
  const auto apart = assemble_all(
      {{one, plural_data("7", 0)}, {iunit("x", "x", "y"), {}}, {many, plural_data("7", 1)}});
  ASSERT_EQ(apart.size(), 3u);
  EXPECT_EQ(apart[2].msgid, "one file");
}

TEST(PoAssembler, IdSuffixesWithoutPoData) {
  const auto entries = assemble_all({{iunit("item[0]", "apple", "Apfel"), {}},
                                     {iunit("item[1]", "apples", "Äpfel"), {}},
                                     {iunit("[0]", "a", "b"), {}},
                                     {iunit("[1]", "c", "d"), {}}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].msgid, "apple");
  EXPECT_EQ(entries[0].msgid_plural, "apples");
  EXPECT_EQ(entries[0].msgstr_plural.size(), 2u);
  EXPECT_EQ(entries[1].msgstr, "b");
  EXPECT_EQ(entries[2].msgstr, "d");
}

TEST(PoAssembler, DeclaredCountDropsFormsAndLendsThePluralText) {
  const TextPairs metadata = {{"Plural-Forms", "nplurals=2; plural=(n != 1);"}};
  InterchangeUnitPoData first;
  first.plural_index = 0;
  first.entry_index = "1";
  InterchangeUnitPoData third = first;
  third.plural_index = 2;
  third.msgid_plural = "many";
  const auto entries = assemble_all({{iunit("a", "one", "eins"), first}, {iunit("c", "x", "y"), third}}, metadata);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msgid_plural, "many");
  EXPECT_EQ(entries[0].msgstr_plural.size(), 1u);
}

// A plural group that never gets a plural text keeps its translation as a
// singular entry rather than an empty msgstr.
TEST(PoAssembler, FormsWithoutPluralTextStaySingularWithTheirTranslation) {
  const auto entries = assemble_all({{iunit("item[0]", "apple", "Apfel"), {}}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].msgid_plural.empty());
  EXPECT_TRUE(entries[0].msgstr_plural.empty());
  EXPECT_EQ(entries[0].msgstr, "Apfel");
}

TEST(PoAssembler, MergesCommentsFlagsAndMarkers) {
  InterchangeUnitPoData a;
  a.translator_comments = {"t1"};
  a.flags = {"c-format"};
  a.references = {{"a.c", "1"}};
  a.tesra_unit_id = "a/b";
  InterchangeUnitPoData b;
  b.translator_comments = {"t1", "t2"};
  b.references = {{"a.c", "1"}, {"b.c", ""}};
  const auto entries = assemble_all({{iunit("same", "s", "first", "rejected"), a},
                                     {iunit("same", "s", "second", "draft"), b},
                                     {iunit("next", "n", "plain"), {}}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (PoEntry{.msgid = "n", .msgstr = "plain", .msgid_line = 1}));
  EXPECT_EQ(entries[0].msgstr, "second");
  EXPECT_EQ(entries[0].translator_comments, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(entries[0].flags, (std::vector<std::string>{"c-format", "fuzzy"}));
  EXPECT_EQ(entries[0].references.size(), 2u);
  EXPECT_EQ(entries[0].extracted_comments, std::vector<std::string>{"tesra_unit_id_v1:612f62"});
}

TEST(PoAssembler, TargetSelection) {
  InterchangeUnit u = iunit("u", "s", std::nullopt);
  u.targets = {{"de-DE", "Deutsch"}, {"fr-FR", "Français"}};
  EXPECT_EQ(select_po_target_text(u, std::string("de_de")), "Deutsch");
  EXPECT_EQ(select_po_target_text(u, std::string("it")), std::nullopt);
  try {
    select_po_target_text(u, std::nullopt);
    FAIL();
  } catch (const MessageError& e) {
    EXPECT_STREQ(e.what(), "translation unit \"u\" has multiple targets; select a target locale for PO export");
  }
}

TEST(PoAssembler, HeaderUnitSetsPairsInPlace) {
  PoHeaderBlock header;
  header.metadata = {{"Language", "fr"}, {"Project-Id-Version", "p"}};
  InterchangeUnitPoData data;
  data.is_domain_header = true;
  data.flags = {"fuzzy"};
  merge_po_header_unit(header, iunit("h", "", "Language: de\nno colon\nPlural-Forms: nplurals=2; plural=(n != 1);\n"),
                       data, std::nullopt);
  EXPECT_EQ(header.metadata, (TextPairs{{"Language", "de"}, {"Project-Id-Version", "p"},
                                        {"Plural-Forms", "nplurals=2; plural=(n != 1);"}}));
  EXPECT_EQ(header.flags, std::vector<std::string>{"fuzzy"});
  data.metadata_json = "[]";
  EXPECT_THROW(merge_po_header_unit(header, iunit("h", "", ""), data, std::nullopt), MessageError);
}

}  // namespace
}  // namespace tesra::po
