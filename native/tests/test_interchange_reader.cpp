#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tesra/engine_error.hpp"
#include "tesra/interchange.hpp"
#include "tesra/xml_pull.hpp"

namespace {

using namespace tesra::interchange;
using tesra::xml::Event;

struct Opened {
  std::unique_ptr<InterchangeReader> reader;
  std::vector<InterchangeUnit> units;
  std::string error;  // host message of the first error
};

Opened read_all(const std::string& doc, Format format = Format::Tmx, ReaderMode mode = ReaderMode::Full,
                std::optional<std::string> source = std::nullopt,
                std::optional<std::string> target = std::nullopt, bool strict = false,
                std::size_t n = 256) {
  Opened out;
  try {
    out.reader = InterchangeReader::open_bytes(doc, format, source, target, mode, strict);
  } catch (const InterchangeError& e) {
    out.error = e.host_message();
    return out;
  }
  for (;;) {
    InterchangeBatch batch = out.reader->read_units(n);
    for (auto& u : batch.units) out.units.push_back(std::move(u));
    if (batch.error) {
      out.error = batch.error->host_message();
      break;
    }
    if (batch.units.empty()) break;
  }
  return out;
}

std::string ext(const InterchangeUnit& u, std::string_view key) {
  const std::string* v = find_extension(u.extensions, key);
  return v ? *v : "<none>";
}

const std::string kTmxHead =
    "<?xml version=\"1.0\"?><tmx version=\"1.4\"><header srclang=\"en\" creationtool=\"T\" "
    "creationtoolversion=\"2\"/><body>";
const std::string kTmxTail = "</body></tmx>";

std::string tmx(const std::string& body) { return kTmxHead + body + kTmxTail; }

// ------------------------------------------------------------ tokenizer

TEST(XmlPull, EventsOffsetsAndAttributes) {
  const std::string doc = "<?xml version='1.0'?><!--c--><a x=\"1\" y='&lt;2'>t&amp;<b/><![CDATA[<]]></a>";
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  std::vector<Event> kinds;
  std::vector<std::string> raws;
  for (;;) {
    const Event e = p.next();
    if (e == Event::End) break;
    kinds.push_back(e);
    raws.emplace_back(p.raw());
    EXPECT_EQ(doc.substr(p.event_start(), p.event_end() - p.event_start()), p.raw());
    if (e == Event::StartTag) {
      auto it = p.attributes();
      auto x = it.next();
      auto y = it.next();
      ASSERT_TRUE(x && y);
      EXPECT_EQ(x->name, "x");
      EXPECT_EQ(y->raw_value, "&lt;2");
      EXPECT_FALSE(it.next());
    }
  }
  EXPECT_EQ(kinds, (std::vector<Event>{Event::Declaration, Event::Comment, Event::StartTag, Event::Text,
                                       Event::Reference, Event::EmptyTag, Event::CData, Event::EndTag}));
  EXPECT_EQ(raws[4], "&amp;");
}

TEST(XmlPull, LongTextComesInPiecesCutAtCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "\xC3\xA9";  // 100 kB of a two-byte letter
  const std::string doc = "<a>" + text + "</a>";
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  std::string joined;
  int pieces = 0;
  for (Event e = p.next(); e != Event::End; e = p.next()) {
    if (e != Event::Text) continue;
    EXPECT_EQ(tesra::xml::find_invalid_utf8(p.content()), std::string_view::npos);
    joined += p.content();
    ++pieces;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(p.buffer_capacity(), tesra::xml::PullParser::kReadBufferSize);
}

TEST(XmlPull, TranscodesDeclaredEncodings) {
  // "é" in windows-1252 is 0xE9.
  const std::string doc = "<?xml version=\"1.0\" encoding=\"latin1\"?><a v=\"\xE9\">\xE9</a>";
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  std::string text, value;
  for (Event e = p.next(); e != Event::End; e = p.next()) {
    if (e == Event::Text) text = p.content();
    if (e == Event::StartTag) value = p.attributes().next()->raw_value;
  }
  EXPECT_EQ(text, "\xC3\xA9");
  EXPECT_EQ(value, "\xC3\xA9");
  EXPECT_TRUE(p.transcoded());
  EXPECT_EQ(p.encoding(), "windows-1252");
  EXPECT_EQ(tesra::xml::whatwg_encoding_for_label(" Shift-JIS "), "Shift_JIS");
  EXPECT_EQ(tesra::xml::whatwg_encoding_for_label("nope"), "");
}

TEST(XmlPull, Utf16ByByteOrderMark) {
  // "<a>é</a>" in UTF-16LE after its byte-order mark.
  const std::string doc("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18);
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  std::string text;
  for (Event e = p.next(); e != Event::End; e = p.next()) {
    if (e == Event::Text) text = p.content();
  }
  EXPECT_EQ(text, "\xC3\xA9");
  EXPECT_EQ(p.encoding(), "UTF-16LE");
}

class DoctypeSubsets : public testing::TestWithParam<std::string> {};

// A doctype is one event, whatever its internal subset holds; one longer
// than the read buffer is passed over, its bytes not held.
TEST_P(DoctypeSubsets, EndAtTheDeclarationsEnd) {
  const std::string doctype = "<!DOCTYPE tmx [" + GetParam() + "]>";
  const std::string doc = doctype + "<tmx/>";
  tesra::xml::MemorySource source(doc);
  tesra::xml::PullParser p(source);
  ASSERT_EQ(p.next(), Event::Doctype);
  EXPECT_EQ(p.raw(), doctype.size() < tesra::xml::PullParser::kReadBufferSize ? doctype : "");
  EXPECT_EQ(p.event_end(), doctype.size());
  EXPECT_EQ(p.next(), Event::EmptyTag);
}

INSTANTIATE_TEST_SUITE_P(Table, DoctypeSubsets,
                         testing::Values("<!ENTITY e \"]>\">", "<!-- ]> -->", "<!-- don't -->", "<?p ]>?>",
                                         "<?p \"?>", "<!---->", "<!ENTITY e '<!--'><!-- ' -->",
                                         // Past the read buffer, over a comment cut between reads.
                                         std::string(65530, ' ') + "<!-- ]> " + std::string(70000, '-') + "->"),
                         [](const testing::TestParamInfo<std::string>& info) { return std::to_string(info.index); });

// Documents the tokenizer itself refuses.
class XmlPullErrors : public testing::TestWithParam<std::string> {};

TEST_P(XmlPullErrors, Refused) {
  tesra::xml::MemorySource source(GetParam());
  tesra::xml::PullParser p(source);
  EXPECT_THROW(
      {
        for (Event e = p.next(); e != Event::End; e = p.next()) {
        }
      },
      tesra::xml::XmlSyntaxError);
}

INSTANTIATE_TEST_SUITE_P(Table, XmlPullErrors,
                         testing::Values("<a x='1' x='2'/>", "<a x=1/>", "<a></b>", "<a><!-- x",
                                         "<a x='<'/>", "<a>]]></a>", "<a>&bad name;</a>", "<a b c/>",
                                         "<a><![CDATA[x</a>", "<a>&#xZZ;</a>", "<a x='&#;'/>",
                                         "<?xml encoding='utf-8'?><a/>",
                                         "<?xml version='1.0' encoding='no-such'?><a/>", "<a",
                                         "<!DOCTYPE a [<!-- ]> <a/>", "<!DOCTYPE a [<? ]> <a/>"));

// ------------------------------------------------------------ well-formedness, exact messages

struct Malformed {
  const char* name;
  std::string doc;
  std::string message;
};

class ReaderMessages : public testing::TestWithParam<Malformed> {};

TEST_P(ReaderMessages, ExactMessage) {
  const Malformed& m = GetParam();
  EXPECT_EQ(read_all(m.doc).error, m.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderMessages,
    testing::Values(
        Malformed{"Empty", "", "XML document does not contain the expected root element"},
        Malformed{"OnlyComments", "<?xml version='1.0'?><!-- x -->",
                  "XML document does not contain the expected root element"},
        Malformed{"WrongRoot", "<xliff/>", "expected TMX XML root, found xliff"},
        Malformed{"ElementAfterRoot", "<tmx/><x/>", "XML document contains an element after the root element"},
        Malformed{"TextAfterRoot", "<tmx/> x", "XML document contains text outside the root element"},
        Malformed{"TextBeforeRoot", "x<tmx/>", "XML document contains text outside the root element"},
        Malformed{"CdataOutside", "<tmx/><![CDATA[x]]>", "XML document contains CDATA outside the root element"},
        Malformed{"RefOutside", "<tmx/>&amp;", "XML document contains an entity reference outside the root element"},
        Malformed{"SpaceBeforeDecl", " <?xml version='1.0'?><tmx/>",
                  "XML declaration must be the first token and appear only once"},
        Malformed{"CommentBeforeDecl", "<!--c--><?xml version='1.0'?><tmx/>",
                  "XML declaration must be the first token and appear only once"},
        Malformed{"SecondDoctype", "<!DOCTYPE tmx><!DOCTYPE tmx><tmx/>",
                  "XML doctype must appear before the root element and only once"},
        Malformed{"DoctypeInRoot", "<tmx><!DOCTYPE tmx></tmx>",
                  "XML doctype must appear before the root element and only once"},
        Malformed{"CutInUnit", "<tmx><body><tu><tuv xml:lang='en'><seg>a",
                  "XML document ended inside a translation unit"},
        Malformed{"CutAfterUnit", "<tmx><body><tu/></body>", "XML document ended before the root element was closed"},
        Malformed{"ControlRef", "<tmx><body><tu><tuv xml:lang='en'><seg>&#1;</seg></tuv></tu></body></tmx>",
                  "XML character reference contains character U+0001, which is not permitted in XML 1.0"},
        Malformed{"Nbsp", "<tmx><body><tu><tuv xml:lang='en'><seg>&nbsp;</seg></tuv></tu></body></tmx>",
                  "unresolved XML entity reference: &nbsp;"},
        Malformed{"RawControl", "<tmx><body>\x01</body></tmx>",
                  "XML text contains character U+0001, which is not permitted in XML 1.0"},
        Malformed{"BadUtf8", "<tmx><body>\xFF</body></tmx>", "cannot decode XML text: invalid UTF-8 sequence at byte 0"},
        Malformed{"AttrControl", "<tmx><body><tu tuid='&#1;'/></body></tmx>",
                  "XML attribute value contains character U+0001, which is not permitted in XML 1.0"},
        Malformed{"Duplicate", "<tmx><body><tu a='1' a='2'/></body></tmx>", "invalid XML: duplicate attribute a"}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// The same depth as the host's XML parser: 2048 levels read, the 2049th is
// refused, an empty element included.
struct DepthCase {
  const char* name;
  int levels;       // open elements under the root, the root counted
  bool empty_leaf;  // one more, empty, element at the deepest level
  bool refused;
};

class NestingDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingDepth, OneLimitForEveryElement) {
  const DepthCase& c = GetParam();
  std::string doc = "<tmx><body><tu><tuv xml:lang='en'><seg>";
  const int inline_levels = c.levels - 5;
  for (int i = 0; i < inline_levels; ++i) doc += "<hi>";
  doc += c.empty_leaf ? "<ph/>" : "x";
  for (int i = 0; i < inline_levels; ++i) doc += "</hi>";
  doc += "</seg></tuv></tu></body></tmx>";
  const std::string error = read_all(doc).error;
  if (c.refused) {
    EXPECT_EQ(error, "elements nested deeper than 2048 levels");
  } else {
    EXPECT_EQ(error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NestingDepth,
                         testing::Values(DepthCase{"AtLimit", 2048, false, false},
                                         DepthCase{"EmptyPastLimit", 2048, true, true},
                                         DepthCase{"PastLimit", 2049, false, true},
                                         DepthCase{"FarPastLimit", 100000, false, true}),
                         [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// A segment holds at most 4096 inline codes, as the readers make them (a
// container two, what a single code holds none), and a unit at most 65536
// elements, comments and processing instructions; past either the read
// stops there, before what follows (here malformed) is read.
struct MarkupCase {
  const char* name;
  Format format;
  std::string unit;  // the unit's markup up to where the bound is passed, or the whole unit
  std::string message;  // "" when it reads
};

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class MarkupBounds : public testing::TestWithParam<MarkupCase> {};

TEST_P(MarkupBounds, StopTheReadWhereTheyArePassed) {
  const MarkupCase& c = GetParam();
  const bool whole = c.message.empty();
  std::string doc;
  if (c.format == Format::Tmx) {
    doc = tmx(c.unit + (whole ? "" : "</wrong>"));
  } else {
    doc = "<xliff version='1.2' xmlns='urn:oasis:names:tc:xliff:document:1.2'><file original='a' "
          "source-language='en' datatype='plaintext'><body>" + c.unit + (whole ? "" : "</wrong>") +
          "</body></file></xliff>";
  }
  EXPECT_EQ(read_all(doc, c.format).error, c.message);
}

const std::string kCodesRefused = "a segment of unit 'u' holds more than 4096 inline codes";
const std::string kNodesRefused = "unit 'u' holds more than 65536 elements, comments and processing instructions";

INSTANTIATE_TEST_SUITE_P(
    Table, MarkupBounds,
    testing::Values(
        MarkupCase{"TmxAtTheBound", Format::Tmx,
                   "<tu tuid='u'><tuv xml:lang='en'><seg>" + repeat("<hi>a</hi>", 2047) +
                       repeat("<ph>x<sub>s</sub></ph>", 2) + "</seg></tuv></tu>", ""},
        MarkupCase{"TmxPastTheBound", Format::Tmx,
                   "<tu tuid='u'><tuv xml:lang='en'><seg>" + repeat("<hi>a</hi>", 2048) + "<ph/>", kCodesRefused},
        MarkupCase{"TmxSegmentNotRead", Format::Tmx,
                   "<tu tuid='u'><tuv xml:lang='en'><seg>a</seg><seg>" + repeat("<ph/>", 4097), kCodesRefused},
        MarkupCase{"XliffForeignWithContentIsAContainer", Format::Xliff,
                   "<trans-unit id='u'><source>" + repeat("<f:ph xmlns:f='urn:f'>x</f:ph>", 2048) + "<x/>",
                   kCodesRefused},
        MarkupCase{"XliffOwnSingleCodesHoldNoCodes", Format::Xliff,
                   "<trans-unit id='u'><source>" + repeat("<ph>x<sub>s</sub></ph>", 4096) +
                       "</source></trans-unit>", ""},
        MarkupCase{"XliffUnknownElementTurnsContainerAtItsContent", Format::Xliff,
                   "<trans-unit id='u'><source>" + repeat("<z/>", 4095) + "<z>t", kCodesRefused},
        MarkupCase{"UnitOfManyElements", Format::Tmx, "<tu tuid='u'>" + repeat("<x/>", 65537), kNodesRefused},
        MarkupCase{"UnitOfManyComments", Format::Xliff,
                   "<trans-unit id='u'><source>a</source><note>" + repeat("<!---->", 65537), kNodesRefused},
        MarkupCase{"UnitAtTheBound", Format::Tmx,
                   "<tu tuid='u'>" + repeat("<x/>", 65533) + "<tuv xml:lang='en'><seg>a</seg></tuv></tu>", ""}),
    [](const testing::TestParamInfo<MarkupCase>& info) { return std::string(info.param.name); });

TEST(InterchangeReader, AnXliff2UnitCountsTheMarkupAroundItsSegmentsToo) {
  const std::string head =
      "<xliff version='2.0' xmlns='urn:oasis:names:tc:xliff:document:2.0' srcLang='en'><file id='f'><unit id='u'>"
      "<notes>";
  const std::string segments = repeat("<segment><source>a</source></segment>", 2);
  EXPECT_EQ(read_all(head + repeat("<!---->", 65531) + "</notes>" + segments + "</unit></file></xliff>",
                     Format::Xliff).error, "");
  EXPECT_EQ(read_all(head + repeat("<!---->", 65532) + "</notes>" + segments + "</wrong>", Format::Xliff).error,
            kNodesRefused);
}

// Each segment's record holds the unit's notes: the copies are bounded in
// number and in bytes, and refused at the segment that would pass the bound.
TEST(InterchangeReader, AnXliff2UnitsNoteCopiesAreBounded) {
  const std::string head =
      "<xliff version='2.0' xmlns='urn:oasis:names:tc:xliff:document:2.0' srcLang='en'><file id='f'><unit id='u'>"
      "<notes>";
  const std::string segment = "<segment><source>a</source></segment>";
  const std::string end = "</unit></file></xliff>";
  const std::string many = head + repeat("<note>n</note>", 256) + "</notes>";
  const auto at_bound = read_all(many + repeat(segment, 256) + end, Format::Xliff);
  EXPECT_EQ(at_bound.error, "");
  ASSERT_EQ(at_bound.units.size(), 256u);
  ASSERT_TRUE(at_bound.units[255].unit_notes);
  EXPECT_EQ(at_bound.units[255].unit_notes->at(255), "n");
  const std::string past = "unit 'u' has notes that, copied into each of its segments, come to more than ";
  EXPECT_EQ(read_all(many + repeat(segment, 257) + "</wrong>", Format::Xliff).error, past + "65536 notes");
  const std::string half(InterchangeReader::kMaxComplexUnitBytes / 2, 'n');
  const std::string large = head + "<note>" + half + "</note></notes>";
  EXPECT_EQ(read_all(large + repeat(segment, 2) + end, Format::Xliff).error, "");
  EXPECT_EQ(read_all(large + repeat(segment, 3) + "</wrong>", Format::Xliff).error, past + "67108864 bytes");
  // Notes of another unit are not this one's.
  const std::string next = "<unit id='v'>" + repeat(segment, 256) + "</unit>";
  EXPECT_EQ(read_all(many + repeat(segment, 200) + "</unit>" + next + "</file></xliff>", Format::Xliff).error, "");
}

// A note read after a segment is the later segments' only: the earlier one
// keeps the list it was given.
TEST(InterchangeReader, AnXliff2NoteAfterASegmentLeavesTheEarlierSegmentsNotes) {
  const auto r = read_all(
      "<xliff version='2.0' srcLang='en'><file id='f'><unit id='u'><notes><note>n1</note></notes>"
      "<segment id='a'><source>a</source></segment><notes><note>n2</note></notes>"
      "<segment id='b'><source>b</source></segment><segment id='c'><source>c</source></segment></unit>"
      "<unit id='v'><segment><source>d</source></segment></unit></file></xliff>",
      Format::Xliff);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 4u);
  EXPECT_EQ(*r.units[0].unit_notes, std::vector<std::string>{"n1"});
  EXPECT_EQ(*r.units[1].unit_notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(r.units[2].unit_notes, r.units[1].unit_notes);
  EXPECT_FALSE(r.units[3].unit_notes);
}

// ------------------------------------------------------------ records

TEST(InterchangeReader, TmxUnitsTargetsStatusAndIds) {
  const auto r = read_all(tmx(
      "<tu tuid='x'><prop type='x-status'> Final </prop><tuv xml:lang='en'><seg>A &lt;b&#x41;</seg></tuv>"
      "<tuv xml:lang='de_de'><seg>B</seg></tuv><tuv xml:lang='fr'><seg></seg></tuv></tu>"
      "<tu tuid='x'><tuv xml:lang='en'><seg>2</seg></tuv></tu><tu><tuv xml:lang='en'><seg>3</seg></tuv></tu>"
      "<tu tuid='auto_0'/><tu tuid='x'/>"),
      Format::Tmx, ReaderMode::TextStatus);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 5u);
  const InterchangeUnit& u = r.units[0];
  EXPECT_EQ(u.unit_id, "x");
  EXPECT_EQ(u.source, "A <bA");
  EXPECT_EQ(u.status, "approved");
  EXPECT_FALSE(u.target);
  EXPECT_EQ(u.targets, (std::vector<std::pair<std::string, std::string>>{{"de-DE", "B"}, {"fr", ""}}));
  EXPECT_FALSE(u.complex);
  std::vector<std::string> ids;
  for (const auto& x : r.units) ids.push_back(x.unit_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "x#2", "auto_0", "auto_0#2", "x#3"}));
  EXPECT_EQ(ext(r.units[2], "unit_id"), "");
  const auto& h = r.reader->header();
  EXPECT_EQ(h.source_locale, "en");
  EXPECT_EQ(h.target_locales, (std::vector<std::string>{"de-DE", "fr"}));
  EXPECT_FALSE(h.target_locale);
  EXPECT_EQ(h.export_origin, "T 2");
  EXPECT_EQ(*find_extension(h.extensions, "input_format"), "tmx");
}

TEST(InterchangeReader, UnknownStatusWordNeverOverridesAKnownOne) {
  const auto r = read_all(tmx("<tu><prop type='x-status'>reviewed</prop><prop type='status'>odd</prop>"
                              "<tuv xml:lang='en'><seg>a</seg></tuv></tu>"),
                          Format::Tmx, ReaderMode::TextStatus);
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].status, "reviewed");
}

TEST(InterchangeReader, RequestedTargetSelectsAndBothLanguagesSkipHeader) {
  const auto r = read_all(tmx("<tu><tuv xml:lang='en'><seg>a</seg></tuv><tuv xml:lang='de'><seg>b</seg></tuv>"
                              "<tuv xml:lang='fr'><seg>c</seg></tuv></tu><tu><tuv xml:lang='en'><seg>z</seg></tuv></tu>"),
                          Format::Tmx, ReaderMode::Full, "EN", "de");
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[0].target, "b");
  EXPECT_TRUE(r.units[0].targets.empty());
  EXPECT_FALSE(r.units[1].target);
  const auto& h = r.reader->header();
  EXPECT_EQ(h.target_locales, std::vector<std::string>{"de"});
  EXPECT_EQ(h.export_origin, "");
  EXPECT_EQ(find_extension(h.extensions, "input_format"), nullptr);
}

TEST(InterchangeReader, KeepHeaderReadsTheHeaderDespiteBothLanguages) {
  const std::string doc = "<tmx><header srclang='fr' creationtool='T'><prop type='x-po-metadata-json'>{}</prop>"
                          "</header><body/></tmx>";
  auto reader = InterchangeReader::open_bytes(doc, Format::Tmx, "en", "de", ReaderMode::Full, false, true);
  const InterchangeHeader& h = reader->header();
  EXPECT_EQ(h.source_locale, "en");  // the requested languages still win
  EXPECT_EQ(*find_extension(h.extensions, "property.x_po_metadata_json"), "{}");
  EXPECT_EQ(*find_extension(h.extensions, "input_format"), "tmx");
  EXPECT_EQ(h.export_origin, "T");
}

TEST(InterchangeReader, LongNamesAreClippedInMessages) {
  const std::string name(5000, 'x');
  const std::string error = read_all("<" + name + "/>").error;
  EXPECT_LT(error.size(), 300u);
  EXPECT_NE(error.find("(5000 bytes)"), std::string::npos);
}

// Complexity by mode: (unit body, complex in full, in text, in text_status).
struct ComplexCase {
  const char* name;
  std::string unit;
  bool full, text, text_status;
};

class Complexity : public testing::TestWithParam<ComplexCase> {};

TEST_P(Complexity, ByMode) {
  const ComplexCase& c = GetParam();
  const bool expected[] = {c.full, c.text, c.text_status};
  const ReaderMode modes[] = {ReaderMode::Full, ReaderMode::Text, ReaderMode::TextStatus};
  for (int i = 0; i < 3; ++i) {
    const auto r = read_all(tmx(c.unit), Format::Tmx, modes[i]);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.units.size(), 1u);
    EXPECT_EQ(r.units[0].complex, expected[i]) << "mode " << i;
    EXPECT_EQ(r.units[0].xml_fragment.has_value(), expected[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Complexity,
    testing::Values(
        ComplexCase{"Plain", "<tu tuid='a'><tuv xml:lang='en'><seg>a</seg></tuv></tu>", false, false, false},
        ComplexCase{"Attribute", "<tu creationdate='x'><tuv xml:lang='en'><seg>a</seg></tuv></tu>", true, false,
                    false},
        ComplexCase{"Note", "<tu><note>n</note><tuv xml:lang='en'><seg>a</seg></tuv></tu>", true, false, false},
        ComplexCase{"Prop", "<tu><prop type='x-a'>n</prop><tuv xml:lang='en'><seg>a</seg></tuv></tu>", true,
                    false, false},
        ComplexCase{"Inline", "<tu><tuv xml:lang='en'><seg>a<ph>x</ph></seg></tuv></tu>", true, true, true},
        ComplexCase{"NoLanguage", "<tu><tuv><seg>a</seg></tuv></tu>", true, true, true}),
    [](const testing::TestParamInfo<ComplexCase>& info) { return std::string(info.param.name); });

struct Xliff12UnitTag {
  const char* name;
  const char* attributes;
  bool complex;
  const char* id = "a";  // the first id under any prefix
  const char* space = "<none>";
  const char* resname = "<none>";  // read from the tag when the unit is flat
};

class Xliff12UnitAttributes : public testing::TestWithParam<Xliff12UnitTag> {};

TEST_P(Xliff12UnitAttributes, DecideWhetherTheUnitIsFlat) {
  const Xliff12UnitTag& c = GetParam();
  const std::string doc = std::string("<xliff version='1.2' xmlns:x='urn:x'><file source-language='en'><body>") +
                          "<trans-unit " + c.attributes + "><source>a</source></trans-unit></body></file></xliff>";
  const auto r = read_all(doc, Format::Xliff);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].complex, c.complex);
  EXPECT_EQ(ext(r.units[0], "unit_id"), c.id);
  EXPECT_EQ(ext(r.units[0], "space"), c.space);
  EXPECT_EQ(ext(r.units[0], "xliff_resname"), c.resname);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Xliff12UnitAttributes,
    testing::Values(Xliff12UnitTag{"IdAndSpace", "id='a' xml:space='preserve'", false},
                    Xliff12UnitTag{"Unread", "id='a' x:hint='h'", false},
                    Xliff12UnitTag{"ReadFromTheTag", "id='a' resname='k&amp;l' approved='yes' translate='no'", false,
                                   "a", "<none>", "k&l"},
                    Xliff12UnitTag{"PrefixedResname", "id='a' x:resname='k'", true},
                    Xliff12UnitTag{"Restype", "id='a' restype='x-gettext-domain-header'", true},
                    Xliff12UnitTag{"PrefixedId", "id='a' x:id='b'", true},
                    Xliff12UnitTag{"OtherSpace", "id='a' x:space='keep'", true, "a", "keep"},
                    Xliff12UnitTag{"EmptySpace", "id='a' xml:space=''", true, "a", ""},
                    Xliff12UnitTag{"PrefixedFirst", "x:space='a&amp;b' x:id='b' id='a' xml:space='default'", true,
                                   "b", "a&b"}),
    [](const testing::TestParamInfo<Xliff12UnitTag>& info) { return std::string(info.param.name); });

TEST(InterchangeReader, InlineTextStaysInSource) {
  const auto r = read_all(tmx("<tu><tuv xml:lang='en'><seg>a<ph>x</ph>b</seg></tuv></tu>"));
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].source, "axb");
}

TEST(InterchangeReader, FragmentCarriesNamespacesEscaped) {
  const std::string unit = "<tu a='1'><tuv xml:lang='en'><seg>a</seg></tuv></tu>";
  const std::string doc = "<tmx xmlns:x='u' xmlns:q='say \"hi\"'><body>" + unit + "</body></tmx>";
  const auto r = read_all(doc);
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(*r.units[0].xml_fragment,
            "<tesra-fragment xmlns:x=\"u\" xmlns:q=\"say &quot;hi&quot;\">" + unit + "</tesra-fragment>");
}

TEST(InterchangeReader, FragmentOfTranscodedDocumentIsUtf8) {
  const std::string doc =
      "<?xml version='1.0' encoding='iso-8859-1'?><tmx><body><tu a='1'><tuv xml:lang='en'><seg>\xE9</seg></tuv>"
      "</tu></body></tmx>";
  const auto r = read_all(doc);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].source, "\xC3\xA9");
  EXPECT_EQ(*r.units[0].xml_fragment,
            "<tesra-fragment><tu a='1'><tuv xml:lang='en'><seg>\xC3\xA9</seg></tuv></tu></tesra-fragment>");
}

TEST(InterchangeReader, EmptyRootAndEmptyFirstUnit) {
  auto r = read_all("<tmx/>");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.units.empty());
  EXPECT_TRUE(r.reader->finished());
  r = read_all(tmx("<tu tuid='a'/><tu tuid='b'/>"), Format::Tmx, ReaderMode::Full, std::nullopt, std::nullopt,
               false, 1);
  ASSERT_EQ(r.units.size(), 2u);
  EXPECT_EQ(r.units[0].unit_id, "a");
}

TEST(InterchangeReader, ErrorKeepsEarlierRecordsOfTheBatch) {
  auto reader = InterchangeReader::open_bytes(
      tmx("<tu tuid='a'/><tu tuid='b'/><tu tuid='c'/>&nbsp;"), Format::Tmx, std::nullopt, std::nullopt,
      ReaderMode::Full, false);
  InterchangeBatch batch = reader->read_units(10);
  EXPECT_EQ(batch.units.size(), 3u);
  ASSERT_TRUE(batch.error);
  EXPECT_EQ(batch.error->kind(), InterchangeError::Kind::Message);
  EXPECT_FALSE(batch.finished);
}

TEST(InterchangeReader, BatchesAreBoundedByEstimatedSize) {
  const std::string big(9 * 1024 * 1024, 'a');
  const std::string doc =
      tmx("<tu><tuv xml:lang='en'><seg>" + big + "</seg></tuv></tu><tu><tuv xml:lang='en'><seg>" + big +
          "</seg></tuv></tu>");
  auto reader = InterchangeReader::open_bytes(doc, Format::Tmx, std::nullopt, std::nullopt, ReaderMode::Full, false);
  EXPECT_EQ(reader->read_units(10).units.size(), 1u);
  EXPECT_EQ(reader->read_units(10).units.size(), 1u);
  auto last = reader->read_units(10);
  EXPECT_TRUE(last.units.empty());
  EXPECT_TRUE(last.finished);
}

TEST(InterchangeReader, StrictChecksOnlyWhenAsked) {
  const std::string doc = "<!--\x01--><tmx/>";
  EXPECT_EQ(read_all(doc).error, "");
  EXPECT_EQ(read_all(doc, Format::Tmx, ReaderMode::Full, std::nullopt, std::nullopt, true).error,
            "XML comment contains character U+0001, which is not permitted in XML 1.0");
}

TEST(InterchangeReader, Xliff12FilesIdsAndStates) {
  const std::string doc =
      "<xliff version='1.2'><file original='f.txt' source-language='en' target-language='de' datatype='html'>"
      "<body><trans-unit><source>a</source><target state='needs-review-translation'>b</target></trans-unit>"
      "<trans-unit><source>c</source></trans-unit><trans-unit><source>d</source></trans-unit>"
      "<trans-unit id='k' xml:space='default'><source>e</source><alt-trans><source>no</source>"
      "<target>no</target></alt-trans></trans-unit></body></file>"
      "<file original='g' source-language='en'><body><trans-unit><source>x</source><target>y</target>"
      "</trans-unit><trans-unit id='1'><source>z</source></trans-unit></body></file></xliff>";
  const auto r = read_all(doc, Format::Xliff, ReaderMode::Text);
  ASSERT_EQ(r.error, "");
  std::vector<std::string> ids;
  for (const auto& u : r.units) ids.push_back(u.unit_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "0:0", "0:0#2", "k", "1", "1:1"}));
  EXPECT_EQ(r.units[0].targets, (std::vector<std::pair<std::string, std::string>>{{"de", "b"}}));
  EXPECT_EQ(r.units[0].status, "unknown");  // text mode reads no state
  EXPECT_EQ(r.units[3].source, "e");        // alternatives never leak into the unit's texts
  EXPECT_EQ(ext(r.units[3], "space"), "default");
  EXPECT_EQ(ext(r.units[0], "space"), "<none>");
  EXPECT_EQ(ext(r.units[0], "data_type"), "html");
  EXPECT_EQ(ext(r.units[0], "resource"), "f.txt");
  EXPECT_EQ(ext(r.units[4], "resource_index"), "1");
  // The second file names no target language: the header's one applies.
  EXPECT_EQ(r.units[4].targets, (std::vector<std::pair<std::string, std::string>>{{"de", "y"}}));
  const auto status = read_all(doc, Format::Xliff, ReaderMode::TextStatus);
  EXPECT_EQ(status.units[0].status, "draft");  // needs review
  EXPECT_EQ(status.units[1].status, "new");  // no target: still to be translated
  EXPECT_EQ(r.units[1].status, "unknown");
}

TEST(InterchangeReader, Xliff2UnitsSegmentsAndNotes) {
  const std::string doc =
      "<xliff version='2.1' srcLang='en' trgLang='fr'><file id='f'><unit id='u1'><notes><note>  n1 </note>"
      "<note>n2</note></notes><segment id='s1' state='final'><source>a</source><target>b</target></segment>"
      "<segment id='s2'><source>c</source></segment><segment><source>d</source></segment></unit></file></xliff>";
  const auto r = read_all(doc, Format::Xliff);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.units.size(), 3u);
  EXPECT_EQ(r.units[0].unit_id, "u1:s1");
  EXPECT_EQ(r.units[1].unit_id, "u1:s2");
  EXPECT_EQ(r.units[2].unit_id, "u1");
  EXPECT_EQ(r.units[0].status, "approved");
  EXPECT_EQ(r.units[1].status, "new");  // a segment without a state is initial
  // The unit's notes, one list for all its segments.
  ASSERT_TRUE(r.units[0].unit_notes);
  EXPECT_EQ(*r.units[0].unit_notes, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(r.units[1].unit_notes, r.units[0].unit_notes);
  EXPECT_EQ(r.units[2].unit_notes, r.units[0].unit_notes);
  EXPECT_TRUE(r.units[0].complex);
  EXPECT_EQ(r.units[0].targets, (std::vector<std::pair<std::string, std::string>>{{"fr", "b"}}));
  EXPECT_EQ(*find_extension(r.reader->header().extensions, "xliff_version"), "2.1");
}

// Units read into the memory of spent ones (recycled after every batch of
// one) are the units a reader that keeps nothing hands out: no text, list
// or extension of an earlier unit shows through.
struct RecycledDoc {
  const char* name;
  Format format;
  std::string doc;
  std::optional<std::string> target;
  friend void PrintTo(const RecycledDoc& d, std::ostream* os) { *os << d.name; }
};

class RecycledUnits : public testing::TestWithParam<RecycledDoc> {};

TEST_P(RecycledUnits, ReadAsIfFresh) {
  const RecycledDoc& p = GetParam();
  const auto fresh = read_all(p.doc, p.format, ReaderMode::Full, std::nullopt, p.target);
  ASSERT_EQ(fresh.error, "");
  ASSERT_GE(fresh.units.size(), 4u);
  auto reader = InterchangeReader::open_bytes(p.doc, p.format, std::nullopt, p.target, ReaderMode::Full, false);
  std::vector<InterchangeUnit> seen;
  for (;;) {
    InterchangeBatch batch = reader->read_units(1);
    ASSERT_FALSE(batch.error);
    if (batch.units.empty()) break;
    seen.push_back(batch.units.front());
    reader->recycle(std::move(batch.units));
    EXPECT_TRUE(batch.units.empty());
  }
  ASSERT_EQ(seen.size(), fresh.units.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const InterchangeUnit& a = fresh.units[i];
    const InterchangeUnit& b = seen[i];
    EXPECT_EQ(a.unit_id, b.unit_id) << i;
    EXPECT_EQ(a.source, b.source) << i;
    EXPECT_EQ(a.target, b.target) << i;
    EXPECT_EQ(a.targets, b.targets) << i;
    EXPECT_EQ(a.status, b.status) << i;
    EXPECT_EQ(a.extensions, b.extensions) << i;
    EXPECT_EQ(a.complex, b.complex) << i;
    EXPECT_EQ(a.xml_fragment, b.xml_fragment) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RecycledUnits,
    testing::Values(
        RecycledDoc{"Tmx", Format::Tmx,
                    tmx("<tu tuid='a'><tuv xml:lang='en'><seg>long source text of the first unit</seg></tuv>"
                        "<tuv xml:lang='de'><seg>erste</seg></tuv><tuv xml:lang='fr'><seg>premier</seg></tuv></tu>"
                        "<tu><tuv xml:lang='en'><seg>s</seg></tuv></tu>"
                        "<tu tuid='c' x='1'><tuv xml:lang='en'><seg>c</seg></tuv><tuv xml:lang='de'><seg>d</seg>"
                        "</tuv></tu><tu tuid='a'><prop type='x-status'>final</prop><tuv xml:lang='en'><seg/>"
                        "</tuv></tu><tu tuid='e'><tuv xml:lang='de'><seg>only a target</seg></tuv></tu>"),
                    std::nullopt},
        RecycledDoc{"TmxRequestedTarget", Format::Tmx,
                    tmx("<tu tuid='a'><tuv xml:lang='en'><seg>one</seg></tuv><tuv xml:lang='de'><seg>eins</seg>"
                        "</tuv></tu><tu tuid='b'><tuv xml:lang='en'><seg>two</seg></tuv></tu><tu tuid='c'>"
                        "<tuv xml:lang='fr'><seg>trois</seg></tuv><tuv xml:lang='en'><seg>three</seg></tuv></tu>"
                        "<tu tuid='d'><tuv xml:lang='de'><seg>vier</seg></tuv></tu>"),
                    "de"},
        RecycledDoc{"Xliff12", Format::Xliff,
                    "<xliff version='1.2'><file original='f.txt' source-language='en' target-language='de' "
                    "datatype='html'><body><trans-unit id='a' xml:space='default'><source>a long first source "
                    "text</source><target state='final'>b</target></trans-unit><trans-unit id='b'><source>c"
                    "</source></trans-unit></body></file><file original='g' source-language='en'><body>"
                    "<trans-unit><source>x</source><target>y</target></trans-unit><trans-unit id='b' "
                    "restype='r'><source>z</source><target>t</target></trans-unit></body></file></xliff>",
                    std::nullopt},
        RecycledDoc{"Xliff2", Format::Xliff,
                    "<xliff version='2.0' srcLang='en' trgLang='fr'><file id='f'><unit id='u1'><notes><note>n"
                    "</note></notes><segment id='s1' state='final'><source>a</source><target>b</target>"
                    "</segment></unit><unit id='u2'><segment><source>c</source></segment></unit><unit id='u3'>"
                    "<segment><source>d</source><target>e</target></segment><segment id='x'><source>f</source>"
                    "</segment></unit></file></xliff>",
                    std::nullopt}),
    [](const testing::TestParamInfo<RecycledDoc>& info) { return std::string(info.param.name); });

std::vector<InterchangeUnit> read_grouped(const std::string& doc, bool group_context) {
  auto reader = InterchangeReader::open_bytes(doc, Format::Xliff, std::nullopt, std::nullopt, ReaderMode::Full,
                                              false, false, group_context);
  InterchangeBatch batch = reader->read_units(256);
  EXPECT_FALSE(batch.error);
  return std::move(batch.units);
}

TEST(InterchangeReader, PluralGroupMembersComeWrappedInTheirGroup) {
  const std::string doc =
      "<?xml version='1.0' encoding='ISO-8859-1'?><x:xliff version='1.2' xmlns:x='urn:x'><x:file "
      "original='f' source-language='en'><x:body><x:group id='g' restype='x-gettext-plurals'><x:note>gn\xe9</x:note>"
      "<!--c--><x:trans-unit id='g[0]'><x:source>a</x:source></x:trans-unit><x:note>late</x:note>"
      "<x:trans-unit id='g[1]'><x:source>b</x:source></x:trans-unit>"
      "<x:group restype='x-other'><x:note>inner</x:note><x:trans-unit id='i'><x:source>c</x:source>"
      "</x:trans-unit></x:group></x:group><x:trans-unit id='after'><x:source>d</x:source></x:trans-unit>"
      "</x:body></x:file></x:xliff>";
  const auto units = read_grouped(doc, true);
  ASSERT_EQ(units.size(), 4u);
  const std::string open = "<tesra-fragment xmlns:x=\"urn:x\"><x:group id='g' restype='x-gettext-plurals'>";
  // The first form takes what the group held before it (transcoded to UTF-8).
  EXPECT_EQ(*units[0].xml_fragment, open + "<x:note>gn\xc3\xa9</x:note><!--c--><x:trans-unit id='g[0]'>"
                                    "<x:source>a</x:source></x:trans-unit></x:group></tesra-fragment>");
  EXPECT_EQ(*units[1].xml_fragment,
            open + "<x:trans-unit id='g[1]'><x:source>b</x:source></x:trans-unit></x:group></tesra-fragment>");
  // Units of a nested group of another kind, and units after the group, are as before.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_FALSE(units[i].complex) << i;
    EXPECT_FALSE(units[i].xml_fragment) << i;
  }
  EXPECT_TRUE(units[0].complex && units[1].complex);
  // Without the option nothing changes for the members either.
  for (const auto& u : read_grouped(doc, false)) EXPECT_FALSE(u.complex) << u.unit_id;
}

TEST(InterchangeReader, GroupsNestedTooDeepAreCountedNotKept) {
  std::string nest;
  for (int i = 0; i < 300; ++i) nest += "<group>";
  nest += "<group restype='x-gettext-plurals'><note>deep</note><trans-unit id='d[0]'><source>a</source>"
          "</trans-unit></group>";
  for (int i = 0; i < 300; ++i) nest += "</group>";
  const std::string doc =
      "<xliff version='1.2'><file source-language='en'><body><group id='g' restype='x-gettext-plurals'>"
      "<note>n</note>" + nest + "<trans-unit id='g[0]'><source>b</source></trans-unit></group></body></file></xliff>";
  const auto units = read_grouped(doc, true);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_FALSE(units[0].complex);  // too deep to be read with its group
  // The outer group's content is whole again once the deep ones have closed.
  EXPECT_EQ(*units[1].xml_fragment,
            "<tesra-fragment><group id='g' restype='x-gettext-plurals'><note>n</note><trans-unit id='g[0]'>"
            "<source>b</source></trans-unit></group></tesra-fragment>");
}

// ------------------------------------------------------------ helpers

TEST(InterchangeHelpers, LocaleTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"EN", "en"}, {"EN_us", "en-US"}, {"zh_hant_tw", "zh-Hant-TW"}, {"sr-LATN", "sr-Latn"},
      {"es-419", "es-419"}, {"en-", "en-"}, {"en_gb_oxendict", "en-GB-oxendict"}, {"x-ab", "x-AB"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_locale_tag(in), out) << in;
  // A locale with a modifier as its language tag (the host's table checks
  // the two agree): empty subtags dropped, the currency merged into the
  // tag's own extension; a shape that makes no tag is refused.
  const std::pair<const char*, const char*> modifiers[] = {
      {"sr_RS.UTF-8@latin", "sr-Latn-RS"}, {"ca_ES@valencia", "ca-ES-valencia"}, {"de_DE@euro", "de-DE-u-cu-eur"},
      {"en-x-a@b.c", "en-x-a-b-c"}, {"en@verylongmodifier", "en-x-verylong-modifier"}, {"sr_@latin", "sr-Latn"},
      {"sr_RS_x@latin", "sr-Latn-RS"}, {"de-u-nu-latn@euro", "de-u-cu-eur-nu-latn"}, {"de", "de"}};
  for (const auto& [in, out] : modifiers) EXPECT_EQ(tesra::bcp47_locale_tag(in), out) << in;
  for (const char* refused : {"@", "@@-", "_@latin", "x@verylongmodifier", "sr-toolongsubtag@latin"}) {
    EXPECT_THROW(tesra::bcp47_locale_tag(refused), tesra::MessageError) << refused;
    EXPECT_FALSE(tesra::modifier_language_tag(refused)) << refused;
    EXPECT_TRUE(tesra::same_locale_tag(refused, refused)) << refused;  // compared as written
  }
  for (const char* formed : {"sr-Latn-RS", "de-u-cu-eur-nu-latn", "en-x-a", "es-419", "de-CH-1901", "zh-yue-HK",
                             "x-klingon", "X-pseudo", "x-a", "i-klingon", "i-default", "en-GB-oed", "sgn-BE-FR"}) {
    EXPECT_TRUE(tesra::is_well_formed_tag(formed)) << formed;
  }
  for (const char* malformed : {"", "-Latn", "sr-Latn-", "sr-Latn-RS-x", "de-u-nu-latn-u-cu-eur", "x", "x-", "i-other", "Latn",
                                "de-1901-1901", "sr-Latn-Cyrl-Latn", "en-toolongsubtag"}) {
    EXPECT_FALSE(tesra::is_well_formed_tag(malformed)) << malformed;
  }
  EXPECT_TRUE(tesra::same_locale_tag("sr@latin", "SR-latn"));
  EXPECT_EQ(tesra::locale_match_rank("sr_RS@latin", "sr-Latn"), 1);
  EXPECT_EQ(tesra::catalogue_locale_tag("sr_rs@latin"), "sr_rs@latin");
  EXPECT_EQ(primary_language_subtag("sr@latin"), "sr");
  EXPECT_EQ(primary_language_subtag("FR-ca"), "fr");
  EXPECT_EQ(primary_language_subtag("_fr"), "");
  const std::tuple<const char*, const char*, bool> same[] = {
      {"en-US", "EN_us", true}, {"fr-fr", "FR-FR", true}, {"de", "DE", true}, {"", "", true},
      {"en-US", "en-GB", false}, {"en", "en-US", false}, {"fr-FR", "fr-FRA", false}};
  for (const auto& [a, b, equal] : same) EXPECT_EQ(tesra::same_locale_tag(a, b), equal) << a << " " << b;
  std::vector<std::pair<std::string, int>> entries = {{"de", 1}, {"FR-fr", 2}, {"fr-FR", 3}};
  EXPECT_EQ(tesra::find_locale_entry(entries, "fr-FR")->second, 3);  // the exact key first
  EXPECT_EQ(tesra::find_locale_entry(entries, "fr_fr")->second, 2);
  EXPECT_EQ(tesra::find_locale_entry(entries, "it"), nullptr);
  // A tag asked for finds itself, then its other spellings, then the tags
  // that extend it by whole subtags: of several, the last.
  const std::tuple<const char*, const char*, int> ranks[] = {
      {"zh-Hant", "zh-Hant", 4}, {"zh-Hant-TW", "zh-Hant", 1}, {"zh_hant_tw", "ZH-hant", 1}, {"zh-Hantx", "zh-Hant", 0},
      {"zh", "zh-Hant", 0}, {"en-US", "en", 1}, {"en", "", 0}, {"EN_us", "en-US", 4},
      // the same language spelt otherwise, below the tag itself
      {"zh-Hant-", "zh-Hant", 3}, {"zh-Hans", "zh", 2}, {"sr_RS@latin", "sr-Latn-RS", 3}, {"zh-TW", "zh-Hant", 1},
      {"fil-PH", "fi", 0}, {"fil", "fi", 0}, {"pt_BR", "pt", 1}, {"PT-br", "pt", 1}};
  for (const auto& [tag, wanted, rank] : ranks) EXPECT_EQ(tesra::locale_match_rank(tag, wanted), rank) << tag << " " << wanted;
  // Two regions that say different things answer none; that agree, one.
  entries = {{"zh-Hantx", 1}, {"zh-Hant-TW", 2}, {"zh-Hant-HK", 3}, {"zh-Hans", 4}};
  bool differ = false;
  EXPECT_EQ(tesra::find_locale_entry(entries, "zh-Hant", &differ), nullptr);
  EXPECT_TRUE(differ);
  entries[2].second = 2;
  EXPECT_EQ(tesra::find_locale_entry(entries, "zh-Hant", &differ)->second, 2);
  EXPECT_FALSE(differ);
  entries.push_back({"ZH_hant", 5});
  EXPECT_EQ(tesra::find_locale_entry(entries, "zh-Hant")->second, 5);
}

// Other tools write language codes in any case: the targets still come, keyed
// by the canonical tag the header lists.
TEST(InterchangeReader, LanguageCodesInAnyCaseKeepTheirTargets) {
  for (const char* code : {"FR-FR", "fr-fr", "fr_FR", "fr-FR"}) {
    const std::string x12 = std::string("<xliff version='1.2'><file source-language='EN-US' target-language='") +
                            code + "'><body><trans-unit id='1'><source>a</source><target>b</target></trans-unit>"
                            "</body></file></xliff>";
    const auto x = read_all(x12, Format::Xliff);
    ASSERT_EQ(x.units.size(), 1u) << code;
    EXPECT_EQ(x.units[0].targets, (std::vector<std::pair<std::string, std::string>>{{"fr-FR", "b"}})) << code;
    EXPECT_EQ(x.reader->header().target_locale, "fr-FR");
    EXPECT_EQ(x.reader->header().source_locale, "en-US");
    const std::string x20 = std::string("<xliff version='2.0' srcLang='EN' trgLang='") + code +
                            "'><file id='f'><unit id='u'><segment><source>a</source><target>b</target></segment>"
                            "</unit></file></xliff>";
    const auto y = read_all(x20, Format::Xliff);
    ASSERT_EQ(y.units.size(), 1u) << code;
    EXPECT_EQ(y.units[0].targets, (std::vector<std::pair<std::string, std::string>>{{"fr-FR", "b"}})) << code;
    const std::string body = std::string("<tu><tuv xml:lang='EN'><seg>a</seg></tuv><tuv xml:lang='") + code +
                             "'><seg>b</seg></tuv></tu>";
    const auto t = read_all(tmx(body), Format::Tmx, ReaderMode::Full, "en", "FR_fr");
    ASSERT_EQ(t.units.size(), 1u) << code;
    EXPECT_EQ(t.units[0].source, "a") << code;
    EXPECT_EQ(t.units[0].target, "b") << code;
  }
}

TEST(InterchangeHelpers, StatusTablesAndKeys) {
  EXPECT_EQ(map_tmx_status_value("Signed-Off"), "approved");
  EXPECT_EQ(map_tmx_status_value(" final"), "unknown");
  EXPECT_EQ(map_xliff12_state("needs-l10n"), "new");  // not yet done
  EXPECT_EQ(xliff12_target_status("needs-l10n", "", true), "draft");
  EXPECT_EQ(xliff12_target_status("needs-translation", "", false), "new");
  EXPECT_EQ(xliff12_target_status("needs-translation", "yes", true), "approved");
  EXPECT_EQ(xliff12_target_status("translated", "yes", true), "translated");
  EXPECT_EQ(xliff12_target_status("signed-off", "yes", true), "reviewed");
  EXPECT_EQ(map_xliff12_state("Needs-Review-Adaptation"), "draft");  // still to be reviewed
  EXPECT_EQ(map_xliff12_state("signed-off"), "reviewed");
  EXPECT_EQ(map_xliff12_state("final" + std::string(40, ' ')), "unknown");  // longer than any word
  EXPECT_EQ(map_xliff2_state(std::string(33, 'x')), "unknown");
  EXPECT_EQ(map_xliff2_state("Final"), "approved");
  EXPECT_EQ(map_xliff2_state(""), "new");
  // A translation in the initial state is a draft; one of a segment naming
  // no state is of no known state.
  EXPECT_EQ(xliff2_segment_status("initial", true), "draft");
  EXPECT_EQ(xliff2_segment_status("Initial", false), "new");
  EXPECT_EQ(xliff2_segment_status(std::nullopt, true), "unknown");
  EXPECT_EQ(xliff2_segment_status(std::nullopt, false), "new");
  EXPECT_EQ(xliff2_segment_status("final", true), "approved");
  EXPECT_TRUE(is_status_property_name("x-tool-status"));
  EXPECT_FALSE(is_status_property_name("x-statu"));
  EXPECT_FALSE(is_status_property_name("status-x"));
  EXPECT_EQ(make_property_key("x-Project Name"), "x_project_name");
}

TEST(InterchangeHelpers, FuzzyFlagGivesWayToMarksThatSayDone) {
  struct Case {
    std::string_view status, flags, settled;
    std::optional<std::string_view> kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"unknown", "c-format, fuzzy", "draft", "c-format, fuzzy"},
           {"new", "fuzzy", "draft", "fuzzy"},
           {"draft", " fuzzy ", "draft", " fuzzy "},
           {"translated", "c-format", "translated", "c-format"},
           {"translated", "fuzzy, c-format,  no-wrap", "translated", "c-format, no-wrap"},
           {"reviewed", "fuzzy", "reviewed", std::nullopt},
           {"approved", "Fuzzy", "approved", "Fuzzy"},
       }) {
    ExtensionMap extensions{{"flags", std::string(c.flags)}};
    EXPECT_EQ(settle_fuzzy_flag(c.status, extensions), c.settled) << c.flags;
    const std::string* kept = find_extension(extensions, "flags");
    EXPECT_EQ(kept ? std::optional<std::string_view>(*kept) : std::nullopt, c.kept) << c.flags;
  }
}

// A restype as XLIFF 1.2 takes it.
TEST(InterchangeHelpers, RestypesAsXliff12TakesThem) {
  struct Case {
    std::string_view value, written;
  };
  for (const Case& c : {
           Case{"versionstring", "x-versionstring"},  // an older file's
           Case{"button", "button"},                  // of the 1.2 list
           Case{"x-button", "x-button"},              // of 1.2's own form, a listed name after "x-"
           Case{"gettext-plurals", "x-gettext-plurals"},
           Case{"x-", "x-x-"},                        // "x-" names nothing
           Case{"a b", "x-a_b"},                     // 1.2's own names hold no white space
           Case{"x-a \t\nb", "x-x-a_b"},
       }) {
    EXPECT_EQ(written_restype(c.value), c.written) << c.value;
  }
}

TEST(InterchangeHelpers, XmlTextAndAttributes) {
  EXPECT_NO_THROW(check_xml_text("XML text", "\t\n\r\xEF\xBF\xBD\xF0\x9F\x98\x80"));
  try {
    check_xml_text("XML text", "a\x0B");
    FAIL();
  } catch (const InterchangeError& e) {
    EXPECT_STREQ(e.what(), "XML text contains character U+000B, which is not permitted in XML 1.0");
  }
  EXPECT_FALSE(is_xml_text("\xEF\xBF\xBE"));  // U+FFFE
  EXPECT_EQ(find_xml_attribute(" x:id=\"a\" id=\"b\"", "id"), "a");
  EXPECT_EQ(find_xml_attribute(" id=\"a&amp;b\"", "id"), "a&b");
  EXPECT_EQ(find_xml_attribute(" id=''", "id"), "");
  EXPECT_FALSE(has_unexpected_attribute(" tuid='1' xmlns:x='u'", {"tuid"}));
  EXPECT_TRUE(has_unexpected_attribute(" tuid='1' srclang='en'", {"tuid"}));
}

}  // namespace
