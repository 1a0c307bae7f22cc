// The writers' own TMX/XLIFF layout: frames, units, segments with inline
// codes, and the values the renderer leaves to the host writer.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tesra/interchange_layout.hpp"

namespace {

using namespace tesra::interchange::layout;

Document document(std::optional<Text> target = Text("de")) {
  Document d;
  d.source_locale = "en";
  d.target_locale = target;
  return d;
}

Code code(Text key, Text type, std::int64_t order, std::optional<Text> pair = std::nullopt,
          std::optional<Text> name = std::nullopt, TextPairList attributes = {}) {
  Code c;
  c.key = key;
  c.id = key;
  c.type = type;
  c.order = order;
  c.pair_id = pair;
  c.original_name = name;
  c.attributes = std::move(attributes);
  return c;
}

Part text(Text value) { return {false, value}; }
Part ref(Text key) { return {true, key}; }

std::string tmx(const Unit& unit, const Document& doc = document()) {
  std::string out = "kept";
  if (!render_tmx_unit(unit, doc, out)) {
    EXPECT_EQ(out, "kept");  // nothing of a declined unit is left behind
    return "declined";
  }
  return out.substr(4);
}

std::string xliff(const Unit& unit, const Document& doc = document()) {
  std::string out;
  return render_xliff_unit(unit, "id", doc, out) ? out : "declined";
}

TEST(InterchangeLayout, Frames) {
  Document d = document();
  d.export_timestamp = "now";
  d.extensions = {{"tool_name", ""}, {"property.a", "x & y"}, {"property.", ""}};
  EXPECT_EQ(tmx_layout_head(d),
            "<?xml version='1.0' encoding='UTF-8'?>\n<tmx version=\"1.4\">\n  <header creationtool=\"\" "
            "creationtoolversion=\"0.1\" segtype=\"sentence\" o-tmf=\"tesra\" adminlang=\"en\" srclang=\"en\" "
            "datatype=\"text\" creationdate=\"now\">\n    <prop type=\"a\">x &amp; y</prop>\n    "
            "<prop type=\"\"></prop>\n  </header>\n  <body>");
  d.source_locale = "";
  d.extensions = {{"property.bad", "\x01"}};
  EXPECT_EQ(tmx_layout_head(d), "");  // the host's XML library refuses it
  EXPECT_EQ(xliff_layout_head(document(std::nullopt), "plaintext"),
            "<?xml version='1.0' encoding='UTF-8'?>\n<xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" "
            "version=\"1.2\">\n  <file original=\"tesra\" datatype=\"plaintext\" source-language=\"en\">\n    "
            "<header/>\n    <body>");
}

TEST(InterchangeLayout, TmxUnitMapping) {
  Unit u;
  u.key = "k\"1";
  u.source = "a\r<b>\n\t\"c\"";
  u.target = "t";
  u.created = "c";
  u.usage_count = 0;
  u.status = 2;
  u.comments = {{"note", Text("sys"), std::nullopt, Text("ann")}, {"", std::nullopt, Text("proj"), std::nullopt}};
  u.next_context = Context{std::nullopt, Text("next"), Text("")};
  u.extensions = {{"property.p", Extension::Kind::text, "v"}, {"property.e", Extension::Kind::text, ""}};
  EXPECT_EQ(tmx(u),
            "\n    <tu tuid=\"k&quot;1\" creationdate=\"c\" creationid=\"ann\" usagecount=\"0\">"
            "\n      <prop type=\"x-status\">translated</prop>\n      <prop type=\"x-next-source-text\">next</prop>"
            "\n      <prop type=\"x-project\">proj</prop>\n      <prop type=\"x-system\">sys</prop>"
            "\n      <prop type=\"p\">v</prop>\n      <note>note</note>"
            "\n      <tuv xml:lang=\"en\">\n        <seg>a&#13;&lt;b&gt;\n\t\"c\"</seg>\n      </tuv>"
            "\n      <tuv xml:lang=\"de\">\n        <seg>t</seg>\n      </tuv>\n    </tu>");
  // An own "unit_id" replaces the key; empty, it leaves the attribute out.
  Unit v;
  v.source = "s";
  v.extensions = {{"unit_id", Extension::Kind::text, ""}};
  EXPECT_EQ(tmx(v, document(std::nullopt)),
            "\n    <tu>\n      <tuv xml:lang=\"en\">\n        <seg>s</seg>\n      </tuv>\n    </tu>");
}

TEST(InterchangeLayout, TmxSegmentsWithCodes) {
  Unit u;
  u.source = "a b";
  u.source_segment.parts = {ref("h"), text("a"), ref("e"), text(" "), ref("o"), text("b"), ref("c"), ref("s"),
                            ref("x1"), text(""), ref("x2")};
  u.source_segment.tag_map = {code("h", "b.open", 5, Text("P"), Text("hi")),
                              code("e", "b.close", 6, Text("P"), Text("hi")),
                              code("o", "i.open", 2, Text("Q")),
                              code("c", "i.close", 3, Text("Q")),
                              code("s", "br.standalone", 0, std::nullopt, Text("ph"), {{"i", "0"}, {"x", "7"}}),
                              code("x1", "span.open", 9, Text("R"), Text("sub")),
                              code("x2", "span.close", 10, Text("R"), Text("sub"))};
  // Pairs numbered by order (Q 0, P 1, R 2); a ph has no `i` in TMX, and a
  // segment holds no sub of its own (a pair of codes stands for it). A code
  // with no content of its own is written empty. An empty key is still the
  // tuid.
  EXPECT_EQ(tmx(u, document(std::nullopt)),
            "\n    <tu tuid=\"\">\n      <tuv xml:lang=\"en\">\n        <seg><hi>a</hi> <bpt i=\"0\" type=\"italic\"/>"
            "b<ept i=\"0\"/><ph x=\"7\"/><bpt i=\"2\" type=\"x-span\"/><ept i=\"2\"/></seg>\n      </tuv>\n    </tu>");
}

TEST(InterchangeLayout, TmxIdOfASegment) {
  // A segment of an XLIFF 2 unit is written under the id it was read with.
  struct Case {
    std::vector<Extension> extensions;
    const char* tu;
  };
  const std::vector<Case> cases = {
      {{{"unit_id", Extension::Kind::text, "u"}, {"segment_id", Extension::Kind::text, "s"}}, "<tu tuid=\"u:s\">"},
      {{{"unit_id", Extension::Kind::text, ""}, {"segment_id", Extension::Kind::text, "s"}}, "<tu tuid=\"s\">"},
      {{{"unit_id", Extension::Kind::text, "u"}, {"segment_id", Extension::Kind::text, ""}}, "<tu tuid=\"u\">"},
      {{{"unit_id", Extension::Kind::text, "u"}, {"segment_id", Extension::Kind::other, {}}}, nullptr},
  };
  for (const Case& c : cases) {
    Unit u;
    u.key = "k";
    u.source = "x";
    u.extensions = c.extensions;
    const std::string out = tmx(u);
    if (c.tu == nullptr) EXPECT_EQ(out, "declined");
    else EXPECT_NE(out.find(c.tu), std::string::npos) << out;
  }
}

// An opening or closing code whose partner is not in its segment is TMX's
// isolated code, never a bpt or ept TMX would look for a partner of.
struct LoneCase {
  const char* name;
  std::vector<Part> parts;
  std::vector<Code> codes;
  const char* seg;
};

Code with_text(Code c, Text content) {
  c.original_text = content;
  return c;
}

class TmxLoneCodes : public ::testing::TestWithParam<LoneCase> {};

TEST_P(TmxLoneCodes, AreIsolatedCodes) {
  Unit u;
  u.source = "ab";
  u.source_segment.parts = GetParam().parts;
  u.source_segment.tag_map = GetParam().codes;
  const std::string out = tmx(u, document(std::nullopt));
  EXPECT_NE(out.find(GetParam().seg), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TmxLoneCodes,
    ::testing::Values(
        LoneCase{"OpenWithoutClose", {text("a"), ref("o"), text("b")}, {code("o", "b.open", 0, Text("P"))},
                 "<seg>a<it pos=\"begin\" x=\"0\" type=\"bold\"/>b</seg>"},
        // Its halves would tie to no code of the other variants: the host refuses it.
        LoneCase{"CloseBeforeOpenIsDeclined",
                 {ref("c"), text("ab"), ref("o")},
                 {code("c", "custom.close", 0, Text("P")), code("o", "custom.open", 1, Text("P"))},
                 "declined"},
        LoneCase{"BptKeepsContentXAndType",
                 {text("ab"), ref("o")},
                 {with_text(code("o", "custom.open", 3, Text("P"), Text("bpt"), {{"i", "1"}, {"x", "2"}, {"type", "bold"}}),
                            "<b>")},
                 "<seg>ab<it pos=\"begin\" x=\"2\" type=\"bold\">&lt;b&gt;</it></seg>"},
        LoneCase{"EptOfNoPair",
                 {text("ab"), ref("e")},
                 {with_text(code("e", "custom.close", 1, std::nullopt, Text("ept"), {{"i", "1"}}), "</b>")},
                 "<seg>ab<it pos=\"end\" x=\"1\">&lt;/b&gt;</it></seg>"},
        LoneCase{"SubsOfTwoPairs",
                 {ref("s"), text("ab"), ref("t")},
                 {code("s", "custom.open", 0, Text("P"), Text("sub")), code("t", "custom.close", 1, Text("Q"), Text("sub"))},
                 "<seg><it pos=\"begin\" x=\"0\"/>ab<it pos=\"end\" x=\"1\"/></seg>"}),
    [](const ::testing::TestParamInfo<LoneCase>& info) { return std::string(info.param.name); });

// A translation's TMX codes take the numbers of the source codes they stand
// for, whatever their ids look like and whatever else the segment holds; a
// code the source lacks takes a number no source code has.
struct TieCase {
  const char* name;
  std::vector<Code> source, target;
  std::vector<Part> target_parts;
  const char* source_seg;
  const char* target_seg;
};

Code xliff_code(Text key, Text type, std::int64_t order, std::optional<Text> pair, Text name, Text id) {
  return code(key, type, order, pair, name, {{"id", id}});
}

class TmxTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(TmxTies, NumberTheTranslationAsTheSource) {
  Unit u;
  u.source = "ab";
  u.source_segment.parts = {ref("s0"), text("a"), ref("s1"), ref("s2"), text("b"), ref("s3")};
  u.source_segment.tag_map = GetParam().source;
  u.target = "ba";
  u.target_segment.parts = GetParam().target_parts;
  u.target_segment.tag_map = GetParam().target;
  const std::string out = tmx(u);
  EXPECT_NE(out.find(GetParam().source_seg), std::string::npos) << out;
  EXPECT_NE(out.find(GetParam().target_seg), std::string::npos) << out;
}

const std::vector<Code> kOwnIds = {xliff_code("s0", "custom.open", 0, Text("p0"), "bx", "t0"),
                                   xliff_code("s1", "custom.close", 1, Text("p0"), "ex", "t1"),
                                   xliff_code("s2", "custom.open", 2, Text("p1"), "bx", "t2"),
                                   xliff_code("s3", "custom.close", 3, Text("p1"), "ex", "t3")};
const std::vector<Code> kNumbered = {xliff_code("s0", "custom.open", 0, Text("p0"), "bx", "1"),
                                     xliff_code("s1", "custom.close", 1, Text("p0"), "ex", "1"),
                                     xliff_code("s2", "custom.open", 2, Text("p1"), "bx", "2"),
                                     xliff_code("s3", "custom.close", 3, Text("p2"), "ex", "9")};

INSTANTIATE_TEST_SUITE_P(
    Shapes, TmxTies,
    ::testing::Values(
        TieCase{"OwnIdsMoved", kOwnIds,
                {xliff_code("c0", "custom.open", 0, Text("q0"), "bx", "t2"),
                 xliff_code("c1", "custom.close", 1, Text("q0"), "ex", "t3"),
                 xliff_code("c2", "custom.open", 2, Text("q1"), "bx", "t0"),
                 xliff_code("c3", "custom.close", 3, Text("q1"), "ex", "t1")},
                {ref("c0"), text("b"), ref("c1"), ref("c2"), text("a"), ref("c3")},
                "<seg><bpt i=\"0\"/>a<ept i=\"0\"/><bpt i=\"1\"/>b<ept i=\"1\"/></seg>",
                "<seg><bpt i=\"1\"/>b<ept i=\"1\"/><bpt i=\"0\"/>a<ept i=\"0\"/></seg>"},
        // A closing code whose pair opens in another unit leaves the others their ids.
        TieCase{"NumericIdsBesideALoneClose", kNumbered,
                {xliff_code("c0", "custom.open", 0, Text("q0"), "bx", "2"),
                 xliff_code("c1", "custom.open", 1, Text("q1"), "bx", "1"),
                 xliff_code("c2", "custom.close", 2, Text("q1"), "ex", "1"),
                 xliff_code("c3", "custom.close", 3, Text("q2"), "ex", "9")},
                {ref("c0"), text("b"), ref("c1"), ref("c2"), text("a"), ref("c3")},
                "<seg><bpt i=\"1\" x=\"1\"/>a<ept i=\"1\"/><it pos=\"begin\" x=\"2\"/>b<it pos=\"end\" x=\"9\"/></seg>",
                "<seg><it pos=\"begin\" x=\"2\"/>b<bpt i=\"1\" x=\"1\"/><ept i=\"1\"/>a<it pos=\"end\" x=\"9\"/></seg>"},
        // A code the source lacks: a number no source code has.
        TieCase{"ExtraCode", kOwnIds,
                {xliff_code("c0", "custom.open", 0, Text("q0"), "bx", "t2"),
                 xliff_code("c1", "custom.close", 1, Text("q0"), "ex", "t3"),
                 xliff_code("c2", "custom.open", 2, Text("q9"), "bx", "new"),
                 xliff_code("c3", "custom.close", 3, Text("q9"), "ex", "new2")},
                {ref("c0"), text("b"), ref("c1"), ref("c2"), text("a"), ref("c3")},
                "<seg><bpt i=\"0\"/>a<ept i=\"0\"/><bpt i=\"1\"/>b<ept i=\"1\"/></seg>",
                "<seg><bpt i=\"1\"/>b<ept i=\"1\"/><bpt i=\"2\"/>a<ept i=\"2\"/></seg>"}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// A translation's codes are written under the ids and pairs of the source
// codes TMX names them as (x, then i), whatever their order.
TEST(InterchangeLayout, XliffTargetCodesTakeTheIdsOfTheSourceCodesTheyStandFor) {
  Unit u;
  u.source = "ab";
  u.source_segment = {{ref("c0"), text("a"), ref("c1"), text("b"), ref("c2")},
                      {code("c0", "custom.standalone", 0, std::nullopt, Text("ph"), {{"x", "1"}}),
                       code("c1", "custom.open", 1, Text("p0"), Text("bpt"), {{"i", "1"}}),
                       code("c2", "custom.close", 2, Text("p0"), Text("ept"), {{"i", "1"}})}};
  u.target = "BA";
  u.target_segment = {{ref("c0"), text("B"), ref("c1"), text("A"), ref("c2")},
                      {code("c0", "custom.open", 0, Text("p0"), Text("bpt"), {{"i", "1"}}),
                       code("c1", "custom.close", 1, Text("p0"), Text("ept"), {{"i", "1"}}),
                       code("c2", "custom.standalone", 2, std::nullopt, Text("ph"), {{"x", "1"}})}};
  const std::string out = xliff(u);
  // A code read from TMX is written under its x, a pair under its i.
  EXPECT_NE(out.find("<target><bx id=\"c1\" rid=\"1\"/>B<ex id=\"c2\" rid=\"1\"/>A<x id=\"1\"/></target>"),
            std::string::npos)
      << out;
}

// Codes read from XLIFF, moved in the translation: each keeps the id that
// ties it to its source code (a closing XLIFF 2 code, the id it closes), in
// XLIFF as the source code's id and in TMX as the number of its pair.
Unit moved_xliff_codes() {
  Unit u;
  u.source = "ab";
  u.source_segment = {{ref("c0"), text("a"), ref("c1"), ref("c2"), text("b"), ref("c3"), ref("c4")},
                      {code("c0", "b.open", 0, Text("p0"), Text("g"), {{"id", "1"}}),
                       code("c1", "b.close", 1, Text("p0"), Text("g"), {{"id", "1"}}),
                       code("c2", "custom.open", 2, Text("p1"), Text("sc"), {{"id", "2"}}),
                       code("c3", "custom.close", 3, Text("p1"), Text("ec"), {{"startRef", "2"}}),
                       code("c4", "custom.standalone", 4, std::nullopt, Text("x"), {{"id", "3"}})}};
  u.target = "BA";
  u.target_segment = {{ref("c0"), ref("c1"), text("B"), ref("c2"), ref("c3"), text("A"), ref("c4")},
                      {code("c0", "custom.standalone", 0, std::nullopt, Text("x"), {{"id", "3"}}),
                       code("c1", "custom.open", 1, Text("p0"), Text("sc"), {{"id", "2"}}),
                       code("c2", "custom.close", 2, Text("p0"), Text("ec"), {{"startRef", "2"}}),
                       code("c3", "b.open", 3, Text("p1"), Text("g"), {{"id", "1"}}),
                       code("c4", "b.close", 4, Text("p1"), Text("g"), {{"id", "1"}})}};
  return u;
}

TEST(InterchangeLayout, MovedXliffCodesKeepTheirTies) {
  const Unit u = moved_xliff_codes();
  std::string out = xliff(u);
  EXPECT_NE(out.find("<target><x id=\"c4\"/><bx id=\"c2\" rid=\"p1\"/>B<ex id=\"c3\" rid=\"p1\"/>"
                     "<bx id=\"c0\" rid=\"p0\"/>A<ex id=\"c1\" rid=\"p0\"/></target>"),
            std::string::npos)
      << out;
  Unit as_tmx = u;
  as_tmx.source_segment = u.target_segment;
  as_tmx.source = *u.target;
  // (Their kinds aside: only the numbers tie them.)
  const auto untyped = [](const std::string& text) { return std::regex_replace(text, std::regex(" type=\"[^\"]*\""), ""); };
  out = untyped(tmx(as_tmx, document(std::nullopt)));
  EXPECT_NE(out.find("<seg><ph x=\"3\"/><bpt i=\"2\" x=\"2\"/>B<ept i=\"2\"/><bpt i=\"1\" x=\"1\"/>A<ept i=\"1\"/></seg>"),
            std::string::npos)
      << out;
  // A page's own element is no XLIFF code, whatever its id: numbered by order.
  Unit page;
  page.source = "a";
  page.source_segment = {{ref("e0"), text("a"), ref("e1")},
                         {code("e0", "em.open", 0, Text("P"), Text("em"), {{"id", "7"}}),
                          code("e1", "em.close", 1, Text("P"), Text("em"))}};
  out = untyped(tmx(page, document(std::nullopt)));
  EXPECT_NE(out.find("<seg><bpt i=\"0\"/>a<ept i=\"0\"/></seg>"), std::string::npos) << out;
}

TEST(InterchangeLayout, DeclinesWhatTheHostJudges) {
  const Code br = code("br", "br.standalone", 0);
  struct Case {
    const char* name;
    Unit unit;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    Unit u;
    u.source = "x";
    change(u);
    cases.push_back({name, std::move(u)});
  };
  add("refused character", [](Unit& u) { u.source = "a\x0b"; });
  add("U+FFFF", [](Unit& u) { u.source = "\xef\xbf\xbf"; });
  add("codes lost", [&](Unit& u) { u.source_segment = {{text("y"), ref("br")}, {br}}; });
  add("missing code", [](Unit& u) { u.source_segment = {{text("x"), ref("gone")}, {}}; });
  add("not nested", [](Unit& u) {
    u.source_segment = {{ref("a"), text("x"), ref("b")},
                        {code("a", "b.open", 0, Text("A"), Text("hi")), code("b", "b.close", 1, Text("B"), Text("hi"))}};
  });
  add("not closed", [](Unit& u) { u.source_segment = {{ref("a"), text("x")}, {code("a", "b.open", 0, Text("A"), Text("hi"))}}; });
  add("extension not text", [](Unit& u) { u.extensions = {{"k", Extension::Kind::none, {}}}; });
  for (const Case& c : cases) EXPECT_EQ(tmx(c.unit), "declined") << c.name;
  // Parts that spell another text without codes: the text alone.
  Unit u;
  u.source = "x";
  u.source_segment = {{text("y")}, {}};
  EXPECT_NE(tmx(u).find("<seg>x</seg>"), std::string::npos);
}

TEST(InterchangeLayout, XliffTargets) {
  Unit u;
  u.source = "s";
  u.status = 1;
  u.comments = {{"n<", {}, {}, {}}};
  Target fr;
  fr.locale = "fr";
  fr.text = Text("fr");
  fr.status = 4;
  Target de;
  de.locale = "DE_de";
  de.text = Text("de <x>");
  u.targets = {fr, de};
  // The entry for the file's locale in another spelling, with the unit's status.
  EXPECT_EQ(xliff(u, document(Text("de-DE"))),
            "\n      <trans-unit id=\"id\" xml:space=\"preserve\" approved=\"no\">\n        <source>s</source>"
            "\n        <target state=\"needs-review-translation\">de &lt;x&gt;</target>\n        <note>n&lt;</note>"
            "\n      </trans-unit>");
  // The chosen translation's notes follow the unit's; another's are not shown.
  fr.comments = {{"fr note", {}, {}, {}}};
  de.comments = {{"de note", {}, {}, {}}};
  u.targets = {fr, de};
  const std::string both = xliff(u, document(Text("de-DE")));
  EXPECT_NE(both.find("<note>n&lt;</note>\n        <note annotates=\"target\">de note</note>\n      </trans-unit>"),
            std::string::npos);
  EXPECT_EQ(both.find("fr note"), std::string::npos);
  u.targets = {fr};  // the only entry, without a target of the unit's own
  EXPECT_NE(xliff(u, document(std::nullopt)).find("<target state=\"final\">fr</target>"), std::string::npos);
  u.targets = {fr, de};
  EXPECT_EQ(xliff(u, document(std::nullopt)).find("<target"), std::string::npos);
  u.extensions = {{"space", Extension::Kind::other, {}}};
  EXPECT_EQ(xliff(u), "declined");
}

// A unit that holds its one translation in its own fields keeps that
// translation's notes among its own, marked: XLIFF writes them as notes on
// the target, TMX into the translation's tuv (the tu's when it has none).
TEST(InterchangeLayout, NotesOfTheTranslationAUnitHolds) {
  Unit u;
  u.source = "s";
  u.target = Text("t");
  Comment own{"own"};
  Comment translator{"by translator"};
  translator.translator = true;
  translator.on_target = true;
  Comment on_target{"on target"};
  on_target.on_target = true;
  u.comments = {own, translator, on_target};
  EXPECT_NE(xliff(u).find("<note>own</note>\n        <note from=\"po-translator\" annotates=\"target\">by translator"
                          "</note>\n        <note annotates=\"target\">on target</note>\n      </trans-unit>"),
            std::string::npos);
  EXPECT_EQ(tmx(u),
            "\n    <tu tuid=\"\">\n      <note>own</note>\n      <tuv xml:lang=\"en\">\n        <seg>s</seg>\n      </tuv>"
            "\n      <tuv xml:lang=\"de\">\n        <note>by translator</note>\n        <note>on target</note>"
            "\n        <seg>t</seg>\n      </tuv>\n    </tu>");
  const std::string without_tuv = tmx(u, document(std::nullopt));
  EXPECT_NE(without_tuv.find("<note>own</note>\n      <note>by translator</note>\n      <note>on target</note>"),
            std::string::npos);
}

TEST(InterchangeLayout, XliffIds) {
  for (std::size_t in_memory : {0, 1, 1000}) {  // the registry, then the table (grown, then not)
    UniqueIds ids(in_memory);
    EXPECT_EQ(ids.unique("x"), "x");
    EXPECT_EQ(ids.unique("x"), "x#2");
    EXPECT_EQ(ids.unique("x#3"), "x#3");
    EXPECT_EQ(ids.unique("x"), "x#4");
    EXPECT_EQ(ids.unique("x#2"), "x#2#2");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ids.unique("u" + std::to_string(i)), "u" + std::to_string(i));
    EXPECT_EQ(ids.unique("u7"), "u7#2");
    EXPECT_EQ(ids.unique(""), "");
    EXPECT_EQ(ids.unique(""), "#2");
  }
  // A stream's ids seen long before (past those the registry keeps in
  // memory) are still known, and so are their numbered variants.
  UniqueIds stream(0);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(stream.unique("v" + std::to_string(i)), "v" + std::to_string(i));
  EXPECT_EQ(stream.unique("v0"), "v0#2");
  EXPECT_EQ(stream.unique("v0"), "v0#3");
  EXPECT_EQ(stream.unique("v0#2"), "v0#2#2");
  EXPECT_EQ(stream.unique("v39999"), "v39999#2");
  const Extension none{"unit_id", Extension::Kind::none, {}};
  const Extension other{"unit_id", Extension::Kind::other, {}};
  const Extension own{"unit_id", Extension::Kind::text, "own"};
  EXPECT_EQ(preferred_xliff_id(nullptr, "", 5), "tu-5");
  EXPECT_EQ(preferred_xliff_id(&none, "k", 5), "k");
  EXPECT_EQ(preferred_xliff_id(&own, "k", 5), "own");
  EXPECT_EQ(preferred_xliff_id(&other, "k", 5), std::nullopt);
  // A segment keeps the id it was read under.
  const Extension segment{"segment_id", Extension::Kind::text, "s1"};
  const Extension no_segment{"segment_id", Extension::Kind::text, ""};
  EXPECT_EQ(preferred_xliff_id(&own, "k", 5, &segment), "own:s1");
  EXPECT_EQ(preferred_xliff_id(&none, "k", 5, &segment), "s1");
  EXPECT_EQ(preferred_xliff_id(&own, "k", 5, &no_segment), "own");
  EXPECT_EQ(preferred_xliff_id(&own, "k", 5, &other), std::nullopt);
  // A unit read as a numbered repeat of its id keeps that id.
  EXPECT_EQ(preferred_xliff_id(&own, "own#2", 5), "own#2");
  for (const Text key : {"own#", "own#2a", "own:2", "other#2", "own2"}) {
    EXPECT_EQ(preferred_xliff_id(&own, key, 5), "own") << key;
  }
}

}  // namespace

namespace {

// Texts are passed eight bytes at a time up to anything to escape or judge:
// each such byte, at every place of a longer text, is still seen.
class LayoutEscapesEverywhere
    : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

TEST_P(LayoutEscapesEverywhere, AtEveryPosition) {
  const auto& [special, in_text, in_attribute] = GetParam();
  for (std::size_t at = 0; at <= 20; ++at) {
    const std::string source = std::string(at, 'a') + special + std::string(20 - at, 'b');
    Unit u;
    u.key = source;
    u.source = source;
    const std::string xml = xliff(u);
    if (in_text == "declined") {
      EXPECT_EQ(xml, "declined") << at;
      continue;
    }
    const std::string expected_text = std::string(at, 'a') + in_text + std::string(20 - at, 'b');
    const std::string expected_id = std::string(at, 'a') + in_attribute + std::string(20 - at, 'b');
    EXPECT_NE(xml.find("<source>" + expected_text + "</source>"), std::string::npos) << at << xml;
    const Unit& keyed = u;
    std::string out;
    ASSERT_TRUE(render_xliff_unit(keyed, source, document(), out));
    EXPECT_NE(out.find("id=\"" + expected_id + "\""), std::string::npos) << at << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    InterchangeLayout, LayoutEscapesEverywhere,
    ::testing::Values(std::make_tuple("&", "&amp;", "&amp;"), std::make_tuple("<", "&lt;", "&lt;"),
                      std::make_tuple(">", "&gt;", "&gt;"), std::make_tuple("\"", "\"", "&quot;"),
                      std::make_tuple("\r", "&#13;", "&#13;"), std::make_tuple("\t", "\t", "&#9;"),
                      std::make_tuple("\n", "\n", "&#10;"), std::make_tuple("\xC3\xA9", "\xC3\xA9", "\xC3\xA9"),
                      std::make_tuple("\xEF\xBB\xBF", "\xEF\xBB\xBF", "\xEF\xBB\xBF"),
                      std::make_tuple("\x01", "declined", ""), std::make_tuple("\xEF\xBF\xBE", "declined", ""),
                      std::make_tuple("\x7F", "\x7F", "\x7F")));

}  // namespace
