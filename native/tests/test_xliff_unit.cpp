#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tesra/codecs.hpp"
#include "tesra/interchange.hpp"
#include "tesra/xliff_unit.hpp"

namespace {

using namespace tesra::interchange;

InterchangeUnit complex_unit(const std::string& unit, std::string version_note = {}) {
  InterchangeUnit u;
  u.unit_id = "u";
  u.complex = true;
  u.xml_fragment = "<tesra-fragment xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">" + unit + "</tesra-fragment>";
  u.extensions = {{"resource", "f"}, {"resource_index", "0"}, {"unit_id", "u"}};
  if (!version_note.empty()) u.unit_notes = std::make_shared<const std::vector<std::string>>(1, version_note);
  return u;
}

XliffUnitContext context(std::string version = "1.2") { return XliffUnitContext{std::move(version), "de"}; }

TEST(XliffUnitRecord, CodesPairAndCountCharacters) {
  const auto record = xliff_unit_record(
      complex_unit("<trans-unit id=\"a\"><source>\xC3\xA4<bpt id=\"4\">&lt;b&gt;</bpt>x<ept id=\"4\"/>"
                   "<g ctype=\"bold\">y</g></source><target>t</target></trans-unit>"),
      context());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "\xC3\xA4xy");
  ASSERT_TRUE(record->tags);
  const auto& map = record->tags->source_tag_map;
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].second.position, 1);
  EXPECT_EQ(map[0].second.original_text, "<b>");
  EXPECT_EQ(map[1].second.pair_id, map[0].second.pair_id);
  EXPECT_EQ(tesra::tag_type_name(map[2].second.type), "b.open");
  EXPECT_EQ(map[2].second.position, 2);
  EXPECT_FALSE(map[2].second.original_text);
  ASSERT_EQ(record->targets.size(), 1u);
  EXPECT_EQ(record->targets[0].first, "de");
}

// An isolated code opens or closes what its pos says and pairs with nothing,
// not even a code of its id.
TEST(XliffUnitRecord, IsolatedCodesAreLoneCodesOfTheirPosition) {
  const auto record = xliff_unit_record(
      complex_unit("<trans-unit id=\"a\"><source>a<it id=\"1\" pos=\"open\" ctype=\"italic\">&lt;I&gt;</it>"
                   "<it id=\"1\" pos=\"End\">x</it><it id=\"2\">y</it><bpt id=\"1\">b</bpt>c<ept id=\"1\">d</ept>"
                   "</source></trans-unit>"),
      context());
  ASSERT_TRUE(record && record->tags);
  const auto& map = record->tags->source_tag_map;
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(tesra::tag_type_name(map[0].second.type), "custom.open");
  EXPECT_EQ(map[0].second.original_text, "<I>");
  EXPECT_EQ(tesra::tag_type_name(map[1].second.type), "custom.close");
  EXPECT_EQ(tesra::tag_type_name(map[2].second.type), "custom.standalone");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(map[i].second.pair_id) << i;
  ASSERT_TRUE(map[3].second.pair_id);
  EXPECT_EQ(map[3].second.pair_id, map[4].second.pair_id);
}

TEST(XliffUnitRecord, SegmentNotesFollowAndRecordExtensionsWin) {
  InterchangeUnit u = complex_unit("<segment id=\"s\" state=\"final\"><source>a</source><note>seg</note></segment>",
                                   " unit ");
  u.extensions.emplace_back("space", "keep");
  const auto record = xliff_unit_record(u, context("2.0"));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->comments.size(), 2u);
  EXPECT_EQ(record->comments[0].context, "seg");
  EXPECT_EQ(record->comments[1].context, " unit ");
  EXPECT_TRUE(record->comments[1].extensions.empty());
  EXPECT_EQ(record->extensions, (tesra::TextPairs{{"resource", "f"}, {"resource_index", "0"}, {"unit_id", "u"},
                                                  {"segment_id", "s"}, {"xliff_version", "2.0"}, {"space", "keep"}}));
}

TEST(XliffUnitRecord, CollapseMovesTheTargetAndItsCodes) {
  auto record = xliff_unit_record(
      complex_unit("<trans-unit id=\"a\"><source>a<x/></source><target state=\"final\">b</target></trans-unit>"),
      context());
  ASSERT_TRUE(record);
  collapse_single_target(*record, "de");
  EXPECT_TRUE(record->targets.empty());
  EXPECT_EQ(record->target, "b");
  EXPECT_EQ(tesra::status_name(record->status), std::optional<std::string_view>("approved"));
  ASSERT_TRUE(record->tags);
  EXPECT_TRUE(record->tags->target_parts.empty());
}

// A note that annotates the target is the target's own, marked as such; the
// collapse onto the one target keeps the unit's notes, then the target's.
TEST(XliffUnitRecord, NotesOnTheTranslationAreTheTargets) {
  auto record = xliff_unit_record(
      complex_unit("<trans-unit id=\"a\"><source>a</source><target>b</target><note annotates=\"target\">t1</note>"
                   "<note>own</note><note from=\"po-translator\" annotates=\"target\">t2</note>"
                   "<note annotates=\"source\">on source</note></trans-unit>"),
      context());
  ASSERT_TRUE(record);
  const auto contexts = [](const std::vector<tesra::CommentRecord>& comments) {
    std::vector<std::string> out;
    for (const auto& comment : comments) out.push_back(comment.context + (tesra::is_target_note(comment) ? "*" : ""));
    return out;
  };
  EXPECT_EQ(contexts(record->comments), (std::vector<std::string>{"own", "on source"}));
  ASSERT_EQ(record->targets.size(), 1u);
  EXPECT_EQ(contexts(record->targets[0].second.comments), (std::vector<std::string>{"t1*", "t2*"}));
  EXPECT_EQ(record->targets[0].second.comments[1].extensions[0],
            (std::pair<std::string, std::string>("po_comment_kind", "translator")));
  collapse_single_target(*record, "de");
  EXPECT_EQ(contexts(record->comments), (std::vector<std::string>{"own", "on source", "t1*", "t2*"}));
}

TEST(XliffUnitRecord, CollapseKeepsCodesOnlyTheTargetHolds) {
  tesra::UnitRecord record;
  record.source = "Hello";
  tesra::TargetRecord with_code;
  with_code.text = "Hallo {TESRA_P1}";
  with_code.tags.emplace();
  with_code.tags->tag_map.emplace_back("p1", tesra::TagRecord{.id = "p1", .original_text = "{name}"});
  with_code.tags->parts = {tesra::TextPartRecord{"Hallo "}, tesra::CodePartRecord{"p1"}};
  record.targets.emplace_back("de", with_code);
  collapse_single_target(record, "de");
  ASSERT_TRUE(record.tags);
  EXPECT_TRUE(record.tags->source_tag_map.empty());
  EXPECT_EQ(record.tags->target_tag_map, with_code.tags->tag_map);
  EXPECT_EQ(record.tags->target_parts, with_code.tags->parts);

  // A target without codes gains no tags record.
  tesra::UnitRecord plain;
  tesra::TargetRecord no_code;
  no_code.text = "Tschüss";
  no_code.tags.emplace();
  plain.targets.emplace_back("de", no_code);
  collapse_single_target(plain, "de");
  EXPECT_FALSE(plain.tags);

  // Nor does one read inside segment markers: its parts are its text alone,
  // and would outlive a changed translation.
  auto segmented = xliff_unit_record(
      complex_unit("<trans-unit id=\"a\"><source>One.</source><target><mrk mtype=\"seg\" mid=\"1\">Eins.</mrk>"
                   "</target></trans-unit>"),
      context());
  ASSERT_TRUE(segmented);
  ASSERT_TRUE(segmented->targets[0].second.tags);
  collapse_single_target(*segmented, "de");
  EXPECT_EQ(segmented->target, "Eins.");
  EXPECT_FALSE(segmented->tags);
}

std::string nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "<g>";
  out += "x";
  for (int i = 0; i < depth; ++i) out += "</g>";
  return out;
}

class XliffDeclines : public ::testing::TestWithParam<std::string> {};

TEST_P(XliffDeclines, LeavesTheUnitToTheHost) { EXPECT_FALSE(xliff_unit_record(complex_unit(GetParam()), context())); }

INSTANTIATE_TEST_SUITE_P(
    XliffUnitRecord, XliffDeclines,
    ::testing::Values(
        // plural forms complete each other across units
        "<trans-unit id=\"m[1]\"><source>a</source><note>n</note></trans-unit>",
        "<group restype=\"x-gettext-plurals\"><trans-unit id=\"m\"><source>a</source></trans-unit></group>",
        // nesting the host walk refuses, and an empty section it may read as text
        "<trans-unit id=\"d\"><source>" + nested(250) + "</source></trans-unit>",
        "<trans-unit id=\"c\"><source>a<![CDATA[]]></source></trans-unit>",
        // an undeclared prefix
        "<trans-unit id=\"p\"><source>a<q:x/></source></trans-unit>",
        // comments and processing instructions an XML parser refuses
        "<trans-unit id=\"c\"><source>a<!-- b -- c --></source></trans-unit>",
        "<trans-unit id=\"c\"><source>a<!--\xEF\xBF\xBE--></source></trans-unit>",
        "<trans-unit id=\"c\"><?xML x?><source>a</source></trans-unit>",
        "<trans-unit id=\"c\"><source>a<?a:b x?></source></trans-unit>"));

}  // namespace

namespace {

// The record of each unit as a reader that builds them as it reads them
// gives it (flat with its plain notes and PO contexts, or built from its
// events) is the one read from the unit's fragment, and the same units
// decline. Units turn complex at their start tag, past their texts, or at
// their end; with namespaces declared around and inside them; whole in an
// empty tag.
std::optional<tesra::UnitRecord> record_of(InterchangeUnit& unit, const XliffUnitContext& context) {
  if (is_plain_xliff_record(unit)) return plain_xliff_unit(InterchangeUnit(unit), true);
  if (unit.xliff_record) return *unit.xliff_record;
  if (unit.xliff_deferred) return finish_deferred_xliff_unit(unit);
  return xliff_unit_record(unit, context);
}

class XliffBuiltAsRead : public ::testing::TestWithParam<std::string> {};

TEST_P(XliffBuiltAsRead, GivesTheFragmentsRecord) {
  const std::string document =
      "<?xml version=\"1.0\"?><xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\""
      " xmlns:q=\"urn:q\"><file original=\"f\" source-language=\"en\" target-language=\"de\" datatype=\"po\"><body>"
      "<trans-unit id=\"first\"><source>one</source><note>the unit in progress at open</note></trans-unit>" +
      GetParam() + "</body></file></xliff>";
  auto fragments = InterchangeReader::open_bytes(document, Format::Xliff, std::nullopt, std::nullopt,
                                                 ReaderMode::Full, false);
  auto built = InterchangeReader::open_bytes(document, Format::Xliff, std::nullopt, std::nullopt, ReaderMode::Full,
                                             false);
  built->build_xliff_records();
  // Trees left for later are read once the reader has read every unit.
  auto deferred = InterchangeReader::open_bytes(document, Format::Xliff, std::nullopt, std::nullopt,
                                                ReaderMode::Full, false);
  deferred->build_xliff_records(true);
  const XliffUnitContext opened = xliff_unit_context(fragments->header());
  InterchangeBatch a = fragments->read_units(100);
  InterchangeBatch b = built->read_units(100);
  InterchangeBatch c = deferred->read_units(100);
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  ASSERT_FALSE(c.error);
  ASSERT_EQ(a.units.size(), b.units.size());
  ASSERT_EQ(a.units.size(), c.units.size());
  for (std::size_t i = 0; i < a.units.size(); ++i) {
    InterchangeUnit& x = a.units[i];
    const std::optional<tesra::UnitRecord> expected = record_of(x, opened);
    for (InterchangeUnit* y : {&b.units[i], &c.units[i]}) {
      EXPECT_EQ(x.unit_id, y->unit_id);
      EXPECT_FALSE((y->xliff_record || y->xliff_deferred) && y->xml_fragment);
      const std::optional<tesra::UnitRecord> got = record_of(*y, opened);
      ASSERT_EQ(expected.has_value(), got.has_value()) << x.unit_id;
      if (expected) EXPECT_TRUE(*expected == *got) << x.unit_id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    XliffUnitRecord, XliffBuiltAsRead,
    ::testing::Values(
        "<trans-unit id=\"a\"><source>a &amp; b</source><target state=\"final\">c</target><note from=\"po-translator\">"
        " n </note><context-group><context context-type=\"x-po-flags\">fuzzy</context></context-group></trans-unit>",
        "<trans-unit id=\"b\" restype=\"x-k\" xml:space=\"default\"><source>a</source></trans-unit>",
        "<trans-unit id=\"c\"><source>a<g id=\"1\" ctype=\"bold\">b<x id=\"2\"/></g><bpt id=\"3\">&lt;i&gt;</bpt>"
        "</source><target>t<ex id=\"3\"/></target></trans-unit>",
        "<trans-unit id=\"d\" xmlns:r=\"urn:r\"><source>a<q:x r:k=\"v\"/><![CDATA[<c>]]><!-- c --></source>"
        "<target>t\r\nu</target><alt-trans><target>alt</target></alt-trans></trans-unit>",
        "<trans-unit id=\"e\" restype=\"x\"/>",
        "<trans-unit id=\"f\"><source>a<q:x/></source></trans-unit><trans-unit id=\"g\"><source>plain</source>"
        "</trans-unit>",
        "<trans-unit id=\"i\"><source>a<!-- b -- c --></source><note>n</note></trans-unit>",
        "<trans-unit id=\"j[1]\"><source>a</source><note>n</note></trans-unit>",
        // plain notes and PO contexts, and what makes them the XML reader's
        "<trans-unit id=\"k\"><note from=\"po-translator\"> t </note><source>a</source><note/><context-group>"
        "<context context-type=\"x-po-flags\">fuzzy</context><context context-type=\"x-po-previous\">p1</context>"
        "<context context-type=\"sourcefile\">f.c</context></context-group><context-group><context"
        " context-type=\"x-po-previous\">p2</context><context context-type=\"x-po-msgctxt\"></context>"
        "</context-group></trans-unit>",
        "<trans-unit id=\"l\"><source>a</source><note from=\"po&#45;translator\">n</note></trans-unit>",
        "<trans-unit id=\"m\"><source>a</source><note>n<!-- c -->m</note></trans-unit>",
        "<trans-unit id=\"n\"><source>a</source><note>n<![CDATA[]]></note></trans-unit>",
        "<trans-unit id=\"o\"><source>a</source><note>n<b>m</b></note><context context-type=\"x-po-flags\">x"
        "</context></trans-unit>",
        "<trans-unit id=\"p\"><source>a</source><q:note>n</q:note><context-group><context"
        " context-type=\"x-po-flags\">a<b/></context></context-group></trans-unit>",
        // bytes that are not XML text on a unit with plain notes, or in a
        // declaration around it, leave it to the XML reader
        "<trans-unit id=\"q\" \xFF=\"\"><source>a</source><note>n</note></trans-unit>",
        "<trans-unit id=\"r\" k=\"\x93\"><source>a</source><note>n</note></trans-unit>",
        "<trans-unit id=\"r2\" k=\"&#1;\"><source>a</source><note>n</note></trans-unit>",
        "<trans-unit id=\"u\"><source \xB5=\"\">a</source><note>n</note></trans-unit>",
        "<trans-unit id=\"v\"><source>a</source><target k=\"\xA2\">b</target><note>n</note></trans-unit>",
        // a repeated source or target: the first is read
        "<trans-unit id=\"w\"><source></source><source>x</source><target>t</target><target/><note>n</note>"
        "</trans-unit>",
        "<group xmlns:\x8B=\"u\"><trans-unit id=\"s\"><source>a</source><note>n</note></trans-unit>"
        "<trans-unit id=\"t\"><source>b</source></trans-unit></group>",
        "<group xmlns:k=\"&#1;\"><trans-unit id=\"x\"><source>a</source><context-group/></trans-unit></group>"));

// Inline content read inside the element that holds it: that element's text
// and codes, its prefixes resolved by its own declarations.
TEST(XliffInline, ReadsTheElementsContent) {
  const auto read = read_xliff_inline(
      "<x:w xmlns:x=\"urn:oasis:names:tc:xliff:document:1.2\">a &amp; <x:ph id=\"1\">%s</x:ph>"
      "<x:g id=\"2\">\xC3\xA4</x:g>!</x:w>");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "a & \xC3\xA4!");
  ASSERT_EQ(read->tag_map.size(), 3u);
  EXPECT_EQ(read->tag_map[0].second.original_name, "x:ph");
  EXPECT_EQ(read->tag_map[0].second.original_text, "%s");
  EXPECT_EQ(read->tag_map[0].second.attribute_data,
            "tesra:xml-namespaces\nx=urn:oasis:names:tc:xliff:document:1.2");
  EXPECT_EQ(read->tag_map[2].second.position, 5);
  EXPECT_EQ(read->tag_map[2].second.pair_id, read->tag_map[1].second.pair_id);
  EXPECT_EQ(read->parts.size(), 6u);
}

TEST(XliffInline, TextAloneHasNoParts) {
  const auto read = read_xliff_inline("<w>plain &lt;text&gt;</w>");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "plain <text>");
  EXPECT_TRUE(read->parts.empty());
  EXPECT_TRUE(read->tag_map.empty());
}

// What is no one element, or what the host's parser refuses or reads
// otherwise, is the host's to read (and to report).
class XliffInlineDeclines : public ::testing::TestWithParam<const char*> {};

TEST_P(XliffInlineDeclines, LeavesItToTheHost) { EXPECT_FALSE(read_xliff_inline(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Contents, XliffInlineDeclines,
    ::testing::Values("<w>a</w><w>b</w>", "<w>a</w>b", "x<w>a</w>", "<w>a", "<w>a<ph>b</w>", "<w>a</g></w>",
                      "<w>a &nbsp; b</w>", "<w><p:ph/></w>", "<w>a\x01</w>", "<w>a&#1;</w>", "<w>a\xFF</w>", ""));

}  // namespace
